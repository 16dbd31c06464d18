#pragma once
// An IEC protocol of the adapter on a polling channel, with this library's stack creator
// installed: each test builds the protocol it needs and reaches its stack.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/Events.h"
#include "iec60870/CIecDataLayer.h"
#include "iec60870/CIecStack.h"
#include "iec60870/StackCreator.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ByteImage.h"
#include "port/PortSetup.h"
#include "protocol/ChannelDoubles.h"
#include "protocol/Events.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"

namespace lumox::test {

// A gateway that keeps retranslation payloads and the clock values handed to it.
class IecGateway : public FakeGateway {
public:
    Gateway::RetranslationStore& GetRetranslation() override { return retranslation; }
    void TimeSync(boost::posix_time::ptime time, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override {
        synced.push_back(time);
    }
    CProtocol* FindProtocol(const std::string& id) override {
        for (CProtocol* protocol : known) {
            if (protocol->GetId() == id) return protocol;
        }
        throw std::runtime_error("protocol not found!");
    }
    void RefreshAllValues(CProtocol* requester) override { refreshed.push_back(requester); }
    void Reset(Lumox::Reset::EResetMode mode) override { resets.push_back(mode); }
    void ConnectPowerEvent(PowerEventCallback callback) override { powerEvents.push_back(std::move(callback)); }
    // Master protocols by device number; device 0 is the gateway.
    CProtocol* GetConnectedMasterProtocol(uint32_t deviceNr) override {
        if (deviceNr == 0) return nullptr;
        const auto it = devices.find(deviceNr);
        if (it == devices.end()) throw std::runtime_error("device doesn't exist");
        return it->second;
    }
    std::map<uint32_t, CProtocol*> devices;
    Gateway::RetranslationStore retranslation;
    std::vector<boost::posix_time::ptime> synced;
    std::vector<CProtocol*> known;
    std::vector<CProtocol*> refreshed;
    std::vector<Lumox::Reset::EResetMode> resets;
    std::vector<PowerEventCallback> powerEvents;
};

// A port whose setup is a serial line of 9600 baud, 8 data bits, even parity, 1 stop bit.
class SerialTestPort : public TestPort {
public:
    SerialTestPort() : TestPort("ttyS1") {
        setup_.SetBaudrate(9600);
        setup_.SetDataBits(8);
        setup_.SetParity(Gateway::Port::SerialPortSetup::ParityEven);
        setup_.SetStopBits(1);
    }
    Gateway::Port::PortSetup* GetSetup() override { return &setup_; }
    const Gateway::Port::PortSetup* GetSetup() const override { return &setup_; }

private:
    libcpp::Configuration::SerialPortConfTemplate setup_;
};

// A port of connections, as a TCP server port: each new connection gets the next serial.
class ConnectionTestPort : public TestPort {
public:
    ConnectionTestPort() : TestPort("P0") {}
    uint64_t GetConnectionSerial() const override { return serial_; }
    uint64_t StartConnection() override {
        ClearComBuffers();
        return ++serial_;
    }

private:
    std::atomic<uint64_t> serial_{0};
};

class StackFixture : public ::testing::Test {
protected:
    using P = CSetupProtocol;

    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.iec104.k", uint32_t{12});
        settings.Set("protocol.iec104.w", uint32_t{8});
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        iec60870::InstallStackCreator();
        InstallRecordingFactories(sinks, buffers);
    }
    void TearDown() override {
        channel.reset();
        protocols.clear();
        protocol::iec::InstallStackCreator({});
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
    }

    // The setup protocol: its general configuration (link address 7, common address 1, object
    // address length 2, response time-out 500 ms, explicit 104 timers or not).
    CSetupProtocol& Setup(P::EProtocol type, bool master, bool explicitTimers = false, uint32_t t1 = 15,
                          uint32_t t2 = 10, uint32_t t3 = 20) {
        setup = std::make_unique<CSetupProtocol>(type, 1, master, 0);
        setup->AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, pollingTimeoutMs, 30, t1, t2, t3, 8,
                                             12, explicitTimers));
        return *setup;
    }

    // The protocol in a channel of one port; objects di0, ai0, cn0 and do0 with buffers.
    CProtocolIec& Make(const std::string& comment = "p", const std::string& protocolExtra = "",
                       CSetupChannel* setupChannel = nullptr) {
        channelNode = XmlConfig::XMLNodeExt(R"(<Channel comment="iec" logger="iec"><Device/></Channel>)");
        channel = std::make_unique<CChannel>(&gateway, setupChannel, channelNode);
        if (serialPort)
            port = std::make_shared<SerialTestPort>();
        else if (connectionPort)
            port = std::make_shared<ConnectionTestPort>();
        else
            port = std::make_shared<TestPort>("P0");
        channel->AddPort(port);
        const std::string xml = "<Device><Protocol comment=\"" + comment + "\"><Type isMaster=\"" +
                                (setup && setup->IsMaster() ? "1" : "0") + "\">" + typeText + "</Type>" + protocolExtra +
                                "</Protocol><Objects>"
                                R"(<Object id="di0" type="DI"><Filter class="Sink"/><Buffer id="di0_buf"/></Object>)"
                                R"(<Object id="ai0" type="AI"><Filter class="Sink"/><Buffer id="ai0_buf"/></Object>)"
                                R"(<Object id="cn0" type="CN"><Filter class="Sink"/><Buffer id="cn0_buf"/></Object>)"
                                R"(<Object id="do0" type="DO">)" + doSubType +
                                R"(<Filter class="Sink"/><Buffer id="do0_buf"/></Object>)" + extraObjects +
                                "</Objects></Device>";
        device = XmlConfig::XMLNodeExt(xml.c_str());
        protocols.push_back(std::make_unique<CProtocolIec>(channel.get(), setup.get(), device));
        return static_cast<CProtocolIec&>(*protocols.back());
    }

    // Gives the stack one object record: its id, address and, for longer records, its format byte.
    static void Configure(CIecStack& stack, uint32_t kind, uint32_t id, uint32_t address, uint8_t conf, uint32_t size) {
        std::vector<uint8_t> r(size, 0);
        protocol::PutLe32(r.data(), id);
        protocol::PutLe32(r.data() + 4, address);
        if (size > 8) r[8] = conf;
        iec_configure_object(&stack, kind, r.data(), size);
    }
    // Hands the stack one event of the core, as the adapter does.
    template <class Record>
    static void Put(CIecStack& stack, const Record& record) {
        const auto bytes = record.Encode();
        iec_put_event(&stack, static_cast<int32_t>(record.GetEventCode()), bytes.data(),
                      static_cast<uint32_t>(bytes.size()));
    }

    // The flag octet of an output response to the core: state, select << 2, negative << 3,
    // termination << 4, activation << 5.
    static uint8_t ResponseFlags(const CEventQueue::CEvent& e) {
        const auto r = protToCore::SEventDigitalOutputResponse::Decode(e.GetData(), e.GetLength());
        return static_cast<uint8_t>(r.state | r.select << 2 | r.negative << 3 | r.termination << 4 |
                                    r.activation << 5);
    }
    // The flag octets of the output responses the stack handed to the core, everything taken off
    // the queue.
    static std::vector<uint8_t> TakeResponses(CIecStack& stack) {
        std::vector<uint8_t> flags;
        CEventQueue::CEvent e;
        while (stack.GetOutputEvents().Front(e)) {
            stack.GetOutputEvents().Pop();
            if (e.GetCode() == static_cast<int32_t>(protToCore::DigitalOutputResponse)) flags.push_back(ResponseFlags(e));
        }
        return flags;
    }

    // The records of the core taken off OutputEvents, polls for events left out.
    static std::vector<CEventQueue::CEvent> ToCore(CIecStack& stack) {
        std::vector<CEventQueue::CEvent> found;
        CEventQueue::CEvent event;
        while (stack.GetOutputEvents().Front(event)) {
            stack.GetOutputEvents().Pop();
            if (event.GetCode() != static_cast<int32_t>(protToCore::PollEvents)) found.push_back(event);
        }
        return found;
    }

    CIecStack& StackOf(CProtocolIec& p) {
        auto* stack = dynamic_cast<CIecStack*>(p.GetStack());
        if (stack == nullptr) throw std::logic_error("no stack of the library");
        return *stack;
    }

    // The SubType element of do0 and further Object elements of the next Make.
    std::string doSubType;
    std::string extraObjects;
    uint32_t pollingTimeoutMs = 500;
    // The text of the protocol's Type element (its status takes the 104 rules from "IEC104").
    std::string typeText = "IEC104";
    bool serialPort = false;      // Make gives the channel a SerialTestPort
    bool connectionPort = false;  // Make gives the channel a ConnectionTestPort
    IecGateway gateway;
    std::unique_ptr<CSetupProtocol> setup;
    XmlConfig::XMLNodeExt channelNode;
    XmlConfig::XMLNodeExt device;
    std::unique_ptr<CChannel> channel;
    std::shared_ptr<TestPort> port;
    std::vector<std::unique_ptr<CProtocol>> protocols;
    std::map<std::string, SinkFilter*> sinks;
    std::map<std::string, BufferDouble*> buffers;
};

}  // namespace lumox::test
