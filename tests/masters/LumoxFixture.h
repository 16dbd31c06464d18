#pragma once
// A Lumox master built from an XML setup, on a channel whose active port is a pair of buffers,
// with a clock the test moves, and the scripted outstation of LumoxOutstation.h on that pair.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "LumoxOutstation.h"
#include "database/Events.h"
#include "masters/lumox/LumoxAccess.h"
#include "masters/lumox/LumoxMaster.h"
#include "protocol/Channel2.h"
#include "protocol/Clock.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Timer.h"

namespace lumox::test {

// One object of the setup.
struct LumoxObj {
    std::string type;
    std::string address;  // "" for no Address element
    std::string more;     // more child elements
};

class LumoxFixture : public ::testing::Test, public ObjectRecorder {
protected:
    void SetUp() override {
        SetTestClock([this] { return now; });
        InstallRecordingFactories(sinks, buffers);
    }
    void TearDown() override {
        // The gateway's order: the channel goes before its protocol.
        cycle.reset();
        master.reset();
        channel.reset();
        gateway.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
        SetTestClock({});
    }

public:
    // Object ids are the type and the position: "DI_0", "AO_3".
    static std::string ObjectsXml(const std::vector<LumoxObj>& objects) {
        std::string xml;
        int n = 0;
        for (const LumoxObj& o : objects) {
            const std::string id = o.type + "_" + std::to_string(n++);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\">";
            if (!o.address.empty()) xml += "<Address>" + o.address + "</Address>";
            xml += o.more + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        }
        return xml;
    }

    // typeAttributes go into the protocol's Type element (SubVersion="22"); protocolMore into
    // its Protocol element. "DI_status" (no point) is the protocol's status input when
    // withStatus.
    Gateway::Protocol::Lumox::LumoxMaster& Make(const std::vector<LumoxObj>& objects,
                                                 const std::string& typeAttributes = "SubVersion=\"6\"",
                                                 const std::string& address = "1",
                                                 const std::string& protocolMore = "", bool withStatus = false) {
        const std::string text =
            "<Setup><Channel id=\"chan_1\" comment=\"lumox\"><Device id=\"dev\"><Protocol id=\"lx_1\" "
            "comment=\"lx\"><Type isMaster=\"1\" " +
            typeAttributes + ">Lumox v</Type><Address>" + address + "</Address><PollingTimeout>" +
            std::to_string(pollingTimeoutMs) + "</PollingTimeout><CommunicationDelay>" +
            (commDelayText.empty() ? std::to_string(commDelayMs) : commDelayText) +
            "</CommunicationDelay>" + (withStatus ? "<Status ref=\"DI_status\"/>" : "") + protocolMore +
            "</Protocol><Objects>" + ObjectsXml(objects) +
            (withStatus ? "<Object type=\"DI\" id=\"DI_status\"><Address>60</Address><Filter class=\"Sink\"/>"
                          "<Buffer id=\"DI_status_buf\"/></Object>"
                        : "") +
            "</Objects></Device></Channel></Setup>";
        master.reset();
        cycle.reset();
        channel.reset();
        gateway.reset();
        Gateway::ObjectLocator::Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        gateway = std::make_unique<FakeGateway>();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Channel");
        channel = std::make_unique<LineChannel>(*gateway, channelNode, line.port);
        ChannelIface* on = channel.get();
        if (cyclePort) {
            cycle = std::make_unique<Channel2>(gateway.get(), nullptr, channelNode);
            cycle->AddPort(cyclePort);
            on = cycle.get();
        }
        master = std::make_unique<Gateway::Protocol::Lumox::LumoxMaster>(on, nullptr, channelNode.GetChild("Device"));
        master->Register();
        master->ConfigureProtocolNode();
        return *master;
    }

    void Advance(int ms) { now += boost::posix_time::milliseconds(ms); }

    // One step of the master and of the outstation; the step's result.
    int Step() {
        const int result = master->Process();
        results.push_back(result);
        const Bytes answer = outstation.Take(line.Sent(), now);
        line.Receive(answer);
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
    void Run(int ms) {
        for (int i = 0; i < ms; ++i) {
            Step();
            Advance(1);
        }
    }
    // Runs until the outstation has seen that many more requests.
    bool Requests(std::size_t count, int maxMs = 20000) {
        const std::size_t target = outstation.requests.size() + count;
        return RunUntil([&] { return outstation.requests.size() >= target; }, maxMs);
    }

    // A command as the output controller puts it into the output's buffer.
    // Without activation: a deactivation.
    void DigitalCommand(const std::string& id, uint8_t value, bool select = false, bool activation = true) {
        DigitalCommandAt(id, value, select, now, activation);
    }

    boost::posix_time::ptime now{boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10)};
    XmlConfig::XMLNodeExt setupXml;
    LinePair line;
    Outstation outstation;
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<LineChannel> channel;
    // With cyclePort set, Make puts the master on the gateway's channel of self-scheduled
    // protocols over that port (cycle; the test starts it) instead of the channel the test plays.
    ChannelIface::PortSharedPtr cyclePort;
    std::unique_ptr<Channel2> cycle;
    std::unique_ptr<Gateway::Protocol::Lumox::LumoxMaster> master;
    std::vector<int> results;
    unsigned pollingTimeoutMs = 500;
    unsigned commDelayMs = 10;
    std::string commDelayText;  // in place of commDelayMs
};

}  // namespace lumox::test
