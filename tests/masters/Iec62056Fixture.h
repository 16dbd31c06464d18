#pragma once
// An IEC 62056-21 master or slave built from an XML setup through the setup model, on a
// channel whose active port is a pair of buffers the test reads and fills (a serial port setup
// of a given speed), with a clock the test moves.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LumoxOutstation.h"
#include "masters/iec62056/Iec62056Master.h"
#include "masters/iec62056/Iec62056Slave.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace lumox::test {

class Iec62056Gateway : public FakeGateway {
public:
    SetupIface* GetSetup() override { return setup; }
    SetupIface* GetSetup() const override { return setup; }
    SetupIface* setup = nullptr;
};

// One object of the setup: "AI" or "CN", the Address text, more child elements.
struct MeterObj {
    MeterObj(std::string type, std::string address, std::string more = "")
        : type(std::move(type)), address(std::move(address)), more(std::move(more)) {}
    std::string type;
    std::string address;
    std::string more;
};

// A line whose port carries a serial setup of the given speed (0: a port without one).
class MeterLine : public LinePair {
public:
    explicit MeterLine(uint32_t baud = 9600) { SetBaud(baud); }
    void SetBaud(uint32_t baud) {
        Gateway::Port::PortSetup* setup = new Gateway::Port::NoPortSetup();
        if (baud != 0) {
            auto* serial = new libcpp::Configuration::SerialPortConfTemplate();
            serial->SetBaudrate(baud);
            setup = serial;
        }
        port = std::make_shared<Gateway::Port::FakePort>(setup, &io);
    }
    std::string SentText() {
        const Bytes bytes = Sent();
        return std::string(bytes.begin(), bytes.end());
    }
    void Receive(const std::string& text) { LinePair::Receive(Bytes(text.begin(), text.end())); }
};

// The protocol under test, its setup model, gateway, channel and line, with a clock the caller
// moves (tests and benchmarks).
class Iec62056Rig {
public:
    ~Iec62056Rig() { Reset(); }
    void Reset() {
        protocol.reset();
        channel.reset();
        gateway.reset();
        adapter.reset();
        Gateway::ObjectLocator::Clear();
    }

    // Object ids are the type and the position: "AI_0", "CN_1".
    static std::string ObjectsXml(const std::vector<MeterObj>& objects) {
        std::string xml;
        int n = 0;
        for (const MeterObj& o : objects) {
            const std::string id = o.type + "_" + std::to_string(n);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\" oldId=\"" + std::to_string(n) +
                   "\"><Address>" + o.address + "</Address>" + o.more + "<Filter class=\"Sink\"/><Buffer id=\"" +
                   id + "_buf\"/></Object>";
            ++n;
        }
        return xml;
    }

    // protocolMore goes into the Protocol element (Mode, MCC).
    template <class Protocol = Gateway::Protocol::Iec62056::Master>
    Protocol& Make(const std::vector<MeterObj>& objects, const std::string& protocolMore = "<Mode>C</Mode>",
                   const std::string& address = "1", bool master = true) {
        const std::string text =
            "<Setup><Device id=\"gw\"><Channel id=\"chan_1\"><Port class=\"SerialPort\"><Name>1</Name>"
            "<Baudrate>9600</Baudrate></Port><Device id=\"dev\"><Protocol id=\"mt_1\" comment=\"meter\"><Type isMaster=\"" +
            std::string(master ? "1" : "0") + "\">IEC 62056-21</Type><Address>" + address +
            "</Address><PollingTimeout>" + std::to_string(pollingTimeoutMs) +
            "</PollingTimeout><CommunicationDelay>" + std::to_string(commDelayMs) +
            "</CommunicationDelay><Status ref=\"DI_99_status\"/><TimeSync isEnabled=\"false\"/>" +
            protocolMore + "</Protocol><Objects>" + ObjectsXml(objects) + "</Objects></Device></Channel></Device></Setup>";
        Reset();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        adapter = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(setupXml.GetChild("Device"));
        gateway = std::make_unique<Iec62056Gateway>();
        gateway->setup = adapter.get();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Device").GetChild("Channel");
        channel = std::make_unique<LineChannel>(*gateway, channelNode, line.port);
        CSetupProtocol* setupProtocol = adapter->GetChannel(0)->GetProtocol(0);
        auto made = std::make_unique<Protocol>(channel.get(), setupProtocol, channelNode.GetChild("Device"));
        Protocol& result = *made;
        protocol = std::move(made);
        protocol->SetId("mt_1");
        protocol->Register();
        protocol->ConfigureProtocolNode();
        return result;
    }

    XmlConfig::XMLNodeExt setupXml;
    MeterLine line;
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> adapter;
    std::unique_ptr<Iec62056Gateway> gateway;
    std::unique_ptr<LineChannel> channel;
    std::unique_ptr<Gateway::Protocol::Iec62056::Common> protocol;
    unsigned pollingTimeoutMs = 1500;
    unsigned commDelayMs = 100;
};

class Iec62056Fixture : public ::testing::Test, public ObjectRecorder, public Iec62056Rig {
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

public:
    void Advance(int ms) { now += boost::posix_time::milliseconds(ms); }

    // One step; its result is also kept in results.
    int Step() {
        const int r = protocol->Process();
        results.push_back(r);
        return r;
    }
    // Steps (1 ms of clock each) until something was sent; the text sent.
    std::string NextSent(int maxMs = 5000) {
        for (int i = 0; i < maxMs; ++i) {
            Step();
            const std::string sent = line.SentText();
            if (!sent.empty()) return sent;
            Advance(1);
        }
        return {};
    }
    // Steps (1 ms each) until a step returns something other than 0; that result.
    int NextResult(int maxMs = 10000) {
        for (int i = 0; i < maxMs; ++i) {
            const int r = Step();
            if (r != 0) return r;
            Advance(1);
        }
        return 0;
    }

    boost::posix_time::ptime now{boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10)};
    std::vector<int> results;
};

// A data message with a right BCC around the lines.
inline std::string DataMessage(const std::string& lines) {
    uint8_t bcc = 0;
    const std::string body = lines + "!\r\n\x03";
    for (char c : body) bcc ^= static_cast<uint8_t>(c);
    return "\x02" + body + std::string(1, static_cast<char>(bcc));
}

}  // namespace lumox::test
