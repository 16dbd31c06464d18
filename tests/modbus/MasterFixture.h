/*
 * Make turns a list of objects into setup XML, parses it and builds the adapter, gateway, channel
 * and master on it, in that order. A test then queues a command or moves the clock, lets
 * NextRequest step the master until a frame leaves, and hands a response PDU to Answer, which
 * wraps it in the transaction and unit that NextRequest kept. Make therefore comes before both,
 * and NextRequest before Answer. Timings, port and channel factory are read while Make runs, so a
 * test sets them before calling it.
 */
#pragma once
// A Modbus master built from an XML setup, on a channel whose active port is a pair of buffers
// that the test reads and fills, with a clock the test moves.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FramingDoubles.h"
#include "database/Events.h"
#include "modbus/ModbusMaster.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "runtime/Timer.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace lumox::test {

class SetupGateway : public FakeGateway {
public:
    SetupIface* GetSetup() override { return setup; }
    SetupIface* GetSetup() const override { return setup; }
    // Not owned: Make points it at the fixture's adapter, which has to outlive the gateway.
    SetupIface* setup = nullptr;
};

class PortChannel : public FakeChannel {
public:
    PortChannel(FakeGateway& gateway, const XmlConfig::XMLNodeExt& node, PortSharedPtr port)
        : FakeChannel(gateway, "mb", node), port_(std::move(port)) {}
    PortSharedPtr GetActivePort() override { return port_; }

private:
    PortSharedPtr port_;
};

// One object of the fixture's setup.
struct Obj {
    std::string type;  // DI, AI, DO, AO
    // The number selects table and offset: 40001 is read with function 3 at offset 0, 10001 with
    // function 2 at offset 0, and 17 as a coil at offset 16. An output with select coils lists
    // three, as in 101/102/103.
    std::string address;
    std::string subType;
    // Also carries per-object options, such as _do_fn15=4 for a write of four coils.
    std::string comment;
    std::string extra;  // more attributes, e.g. bitIndex="3"
};

template <class Master = Gateway::Protocol::Modbus::ModbusMaster>
class MasterFixture : public ::testing::Test, public ObjectRecorder {
protected:
    void SetUp() override {
        // The lambda reads the member through this, so TearDown must replace the clock before the
        // fixture is gone.
        SetTestClock([this] { return now; });
        auto& settings = Gateway::System::Settings::Instance();
        // The settings are a shared instance, so they are written again before each test.
        // boost::any keeps the exact type, hence the explicit uint16_t.
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(15)));
        settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(20)));
        InstallRecordingFactories(sinks, buffers);
    }
    void TearDown() override {
        // Users go before what they use: the master was given a raw channel pointer, the channel a
        // gateway reference, and the gateway points at the adapter.
        master.reset();
        channel.reset();
        gateway.reset();
        adapter.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
        SetTestClock({});
    }

public:
    static std::string ObjectsXml(const std::vector<Obj>& objects) {
        std::string xml;
        int n = 0;
        for (const Obj& o : objects) {
            // The number is the position in the whole list, not per type: a DI followed by a DO
            // gives DI_0 and DO_1.
            const std::string id = o.type + "_" + std::to_string(n);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\" oldId=\"" + std::to_string(n) + "\" comment=\"" +
                   o.comment + "\" " + o.extra + "><Address>" + o.address + "</Address>";
            if (!o.subType.empty()) xml += "<SubType>" + o.subType + "</SubType>";
            xml += "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
            ++n;
        }
        return xml;
    }

    // typeAttributes go into the protocol's Type element, e.g. subType="TCP".
    Master& Make(const std::vector<Obj>& objects, const std::string& typeAttributes = "subType=\"TCP\"",
                 const std::string& channelComment = "", unsigned subVersion = 0, const std::string& more = "") {
        const std::string text =
            "<Setup><Device id=\"gw\"><Channel id=\"chan_1\" comment=\"" + channelComment +
            "\"><Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>1</PortNumber></Port>"
            "<Device id=\"dev\"><Protocol id=\"mb_1\" comment=\"mb\"><Type isMaster=\"1\" SubVersion=\"" +
            std::to_string(subVersion) + "\" " + typeAttributes +
            ">ModBus</Type><Address>1</Address><PollingTimeout>" + std::to_string(pollingTimeoutMs) + "</PollingTimeout><CommunicationDelay>" + std::to_string(commDelayMs) + "</CommunicationDelay><Status ref=\"DI_99_status\"/>"
            "<TimeSync isEnabled=\"false\"/>" +
            more + "</Protocol><Objects>" + ObjectsXml(objects) + "</Objects></Device></Channel></Device></Setup>";
        // A test may call Make repeatedly. Without these resets, make_unique would build each new
        // object while its predecessor was still alive.
        master.reset();
        channel.reset();
        gateway.reset();
        adapter.reset();
        Gateway::ObjectLocator::Clear();
        origins.clear();
        // Leftover bytes of the previous master would otherwise pass for traffic of the new one.
        line.in.Clear();
        line.out.Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        adapter = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(setupXml.GetChild("Device"));
        gateway = std::make_unique<SetupGateway>();
        gateway->setup = adapter.get();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Device").GetChild("Channel");
        // A factory takes precedence; activePort and the buffer pair are then not passed on.
        if (makeChannel)
            channel = makeChannel(*gateway, channelNode);
        else
            channel = std::make_unique<PortChannel>(*gateway, channelNode, activePort ? activePort : line.port);
        CSetupProtocol* setupProtocol = adapter->GetChannel(0)->GetProtocol(0);
        // This is the inner Device, dev, that holds the protocol and its objects, not the outer
        // gw.
        master = std::make_unique<Master>(channel.get(), setupProtocol, channelNode.GetChild("Device"));
        master->SetId("mb_1");
        master->Register();
        master->ConfigureProtocolNode();
        return *master;
    }

    void Advance(int ms) { now += boost::posix_time::milliseconds(ms); }

    // Steps the master until it writes a frame; the PDU of that frame (TCP framing).
    Bytes NextRequest(int maxSteps = 50) {
        // Each silent step costs 1 ms, so the default covers 50 ms; a test with a 100 ms
        // communication delay passes 200. If nothing is sent, the result is empty and the last
        // request's fields stay as they were.
        for (int i = 0; i < maxSteps; ++i) {
            master->Process();
            Bytes sent = line.Sent();
            if (!sent.empty()) {
                lastRequestFrame = sent;
                // The TCP header takes seven bytes: transaction, protocol and length of two each,
                // then the unit. RTU frames have no such header, so RTU tests read line.Sent()
                // themselves.
                lastTransaction = static_cast<uint16_t>((sent[0] << 8) | sent[1]);
                lastUnit = sent[6];
                return Bytes(sent.begin() + 7, sent.end());
            }
            Advance(1);
        }
        return {};
    }
    // Answers the last request with a PDU; what the master's step that takes it returns.
    CProtocol::ProcessReturnValue Answer(const Bytes& pdu) {
        // The length field counts the unit byte as well: the PDU 02 01 01 gives 00 04. A test can
        // change lastTransaction first to play a late answer to an older request.
        Bytes frame = {static_cast<uint8_t>(lastTransaction >> 8), static_cast<uint8_t>(lastTransaction & 0xFF), 0, 0,
                       static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>((pdu.size() + 1) & 0xFF),
                       lastUnit};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        lastAnswerFrame = frame;
        line.Receive(frame);
        return master->Process();
    }
    // A command event as the output controller puts it into the output's buffer.
    // Without activation: a deactivation.
    void DigitalCommand(const std::string& id, uint8_t value, bool select = false, bool activation = true) {
        // State 2 is on and 1 is off: for coil 17 they write FF 00 and 00 00.
        DigitalCommandAt(id, value, select, now, activation);
    }
    void AnalogCommand(const std::string& id, double value, bool normalised = false, bool select = false,
                       bool activation = true) {
        // With normalised set, 0.5 reaches a Normalized output as 40 00; without it, 12 is written
        // as 00 0C.
        AnalogCommandAt(id, value, normalised, select, now, activation);
    }

    // Make does not set the clock back, so time runs on across several masters in one test.
    boost::posix_time::ptime now{boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10)};
    XmlConfig::XMLNodeExt setupXml;
    PortBuffers line;
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> adapter;
    std::unique_ptr<SetupGateway> gateway;
    std::unique_ptr<ChannelIface> channel;
    // Makes the channel in place of the test's own (a channel class of the framework).
    std::function<std::unique_ptr<ChannelIface>(SetupGateway&, const XmlConfig::XMLNodeExt&)> makeChannel;
    std::unique_ptr<Master> master;
    // Goes into the XML as PollingTimeout, so a change affects only the next Make. Tests advance
    // 501 ms to pass the default.
    unsigned pollingTimeoutMs = 500;
    unsigned commDelayMs = 0;
    // The channel's port; the test's buffer pair when not set.
    ChannelIface::PortSharedPtr activePort;
    Bytes lastRequestFrame;
    Bytes lastAnswerFrame;
    uint16_t lastTransaction = 0;
    uint8_t lastUnit = 0;
};

}  // namespace lumox::test
