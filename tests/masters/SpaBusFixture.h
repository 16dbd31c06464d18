#pragma once
// A SPA-bus master built from an XML setup through the setup model, on a channel whose active
// port is a pair of buffers, with a clock the test moves, and the relay of SpaRelay.h answering
// on that pair.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "LumoxOutstation.h"
#include "SpaRelay.h"
#include "masters/spabus/SpaBusMaster.h"
#include "protocol/Clock.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace lumox::test {

class SpaSetupGateway : public FakeGateway {
public:
    SetupIface* GetSetup() override { return setup; }
    SetupIface* GetSetup() const override { return setup; }
    SetupIface* setup = nullptr;
};

// One object of the setup: its type, the text of its Address and the Address's attributes.
struct SpaObj {
    SpaObj(std::string t, std::string a, std::string attrs, std::string old = "")
        : type(std::move(t)), address(std::move(a)), attributes(std::move(attrs)), oldId(std::move(old)) {}
    std::string type;
    std::string address;
    std::string attributes;  // channelNumber="1" dataType="I" onEvent="64" ...
    std::string oldId;       // "" for the object's position
};

// A DI without events: every event code 64 (none).
inline std::string NoEvents(const std::string& channel, const std::string& dataType) {
    return "channelNumber=\"" + channel + "\" dataType=\"" + dataType +
           "\" onEvent=\"64\" offEvent=\"64\" medEvent=\"64\" errorEvent=\"64\"";
}

class SpaFixture : public ::testing::Test, public ObjectRecorder {
protected:
    void SetUp() override {
        SetTestClock([this] { return now; });
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        InstallRecordingFactories(sinks, buffers);
    }
    void TearDown() override {
        Reset();
        RemoveRecordingFactories();
        SetTestClock({});
    }
    void Reset() {
        master.reset();
        channel.reset();
        gateway.reset();
        adapter.reset();
        Gateway::ObjectLocator::Clear();
        origins.clear();
    }

public:
    // Object ids are the type and the position: "DI_0", "DO_3".
    static std::string ObjectsXml(const std::vector<SpaObj>& objects) {
        std::string xml;
        int n = 0;
        for (const SpaObj& o : objects) {
            const std::string id = o.type + "_" + std::to_string(n);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\" oldId=\"" + (o.oldId.empty() ? std::to_string(n) : o.oldId) + "\"><Address " +
                   o.attributes + ">" + o.address + "</Address><Filter class=\"Sink\"/><Buffer id=\"" + id +
                   "_buf\"/></Object>";
            ++n;
        }
        return xml;
    }

    Gateway::Protocol::SpaBus::SpaBusMasterProtocol& Make(const std::vector<SpaObj>& objects,
                                                          const std::string& linkAddress = "1",
                                                          const std::string& subVersion = "9",
                                                          const std::string& more = "") {
        const std::string text =
            "<Setup><Device id=\"gw\"><Channel id=\"chan_1\" comment=\"spa\"><Port class=\"SerialPort\"><Name>1</Name>"
            "</Port><Device id=\"dev\"><Protocol id=\"spa_1\" comment=\"relay\"><Type isMaster=\"1\" SubVersion=\"" +
            subVersion + "\">Spabus Standard</Type><Address><LinkAddress>" + linkAddress +
            "</LinkAddress></Address><PollingTimeout>" + std::to_string(pollingTimeoutMs) +
            "</PollingTimeout><CommunicationDelay>" + std::to_string(commDelayMs) +
            "</CommunicationDelay><Status ref=\"DI_99_status\"/>" +
            (more.find("TimeSync") == std::string::npos ? "<TimeSync isEnabled=\"false\"/>" : "") + more + "</Protocol><Objects>" +
            ObjectsXml(objects) + "</Objects></Device></Channel></Device></Setup>";
        Reset();
        line.in.Clear();
        line.out.Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        adapter = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(setupXml.GetChild("Device"));
        gateway = std::make_unique<SpaSetupGateway>();
        gateway->setup = adapter.get();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Device").GetChild("Channel");
        channel = std::make_unique<LineChannel>(*gateway, channelNode, line.port);
        CSetupProtocol* setupProtocol = adapter->GetChannel(0)->GetProtocol(0);
        master = std::make_unique<Gateway::Protocol::SpaBus::SpaBusMasterProtocol>(
            channel.get(), setupProtocol, SetupNode(channelNode.GetChild("Device")));
        master->Register();
        master->ConfigureProtocolNode();
        return *master;
    }

    void Advance(int ms) { now += boost::posix_time::milliseconds(ms); }

    // One call of Process; what the master sent goes to the relay, its answer onto the line.
    int Step() {
        const int result = master->Process();
        results.push_back(result);
        const Bytes sent = line.Sent();
        const std::string answer = relay.Take(std::string(sent.begin(), sent.end()));
        line.Receive(Bytes(answer.begin(), answer.end()));
        return result;
    }
    // Steps (1 ms of clock each) until the condition holds; false at the limit.
    bool RunUntil(const std::function<bool()>& done, int maxMs = 20000) {
        for (int i = 0; i < maxMs; ++i) {
            Step();
            if (done()) return true;
            Advance(1);
        }
        return done();
    }
    // Runs until the relay has seen that many more requests.
    bool Requests(std::size_t count, int maxMs = 20000) {
        const std::size_t target = relay.requests.size() + count;
        return RunUntil([&] { return relay.requests.size() >= target; }, maxMs);
    }
    // Runs until a Process call returns a cycle's end (1 or -1); that result.
    int CycleEnd(int maxMs = 20000) {
        const std::size_t from = results.size();
        RunUntil([&] { return results.size() > from && results.back() != 0; }, maxMs);
        return results.back();
    }
    uint32_t LastBits(const std::string& id) const {
        auto found = sinks.find(id + "_filter");
        if (found == sinks.end() || found->second->Events().empty()) return 0;
        return found->second->Events().back()->GetBits().Word();
    }

    boost::posix_time::ptime now{boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10)};
    XmlConfig::XMLNodeExt setupXml;
    LinePair line;
    SpaRelay relay;
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> adapter;
    std::unique_ptr<SpaSetupGateway> gateway;
    std::unique_ptr<LineChannel> channel;
    std::unique_ptr<Gateway::Protocol::SpaBus::SpaBusMasterProtocol> master;
    std::vector<int> results;
    unsigned pollingTimeoutMs = 500;
    unsigned commDelayMs = 10;
};

}  // namespace lumox::test
