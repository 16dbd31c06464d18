#pragma once
// An IEC 60870-5-104 station as the gateway runs it: CProtocolIec's stack on a CChannel over a TCP
// port of a socket manager (a server for the controlled station, a client for the controlling
// one), its cycles run by the task runner. The station serves or reads `points` single points at
// IOA 1000 + n (common address 1, IOAs of three octets, k 12, w 8). The filter and buffer factories
// of the database are the caller's: InstallCountingFactories gives the controlled station's
// objects buffers and counts what reaches the controlling station's objects.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "database/AccessFactories.h"
#include "database/HolderAccess.h"
#include "database/DbObject.h"
#include "database/Events.h"
#include "database/ProtocolAccess.h"
#include "filter/FilterBase.h"
#include "iec60870/CIecStack.h"
#include "iec60870/StackCreator.h"
#include "port/TcpTestSupport.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/Events.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"
#include "support/BufferDouble.h"

namespace lumox::test {

// The end of a controlling station's object chain: counts the values it is given.
class CountingFilter : public Gateway::Filter::FilterBase {
public:
    CountingFilter(const std::string& id, std::shared_ptr<std::atomic<uint64_t>> count)
        : FilterBase(id, "Count"), count_(std::move(count)) {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>&) override {
        count_->fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<uint64_t>> count_;
};

// Object chains count into `values`; object buffers keep up to `depth` events.
inline void InstallCountingFactories(std::shared_ptr<std::atomic<uint64_t>> values, std::size_t depth) {
    namespace Db = Gateway::Database;
    Db::SetFilterChainFactory([values](const XmlConfig::XMLNodeExt&, const std::string& id,
                                       Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
        return std::unique_ptr<Gateway::Filter::FilterInterface>(std::make_unique<CountingFilter>(id, values));
    });
    Db::SetBufferFactory([depth](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
        return std::unique_ptr<Db::DataEventBufferInterface>(std::make_unique<BufferDouble>(id, depth));
    });
}

// The gateway of a station: the core's doubles, with a store of I/O-board payloads.
class StationGateway : public FakeGateway {
public:
    Gateway::RetranslationStore& GetRetranslation() override { return retranslation; }
    Gateway::RetranslationStore retranslation;
};

class TcpStation {
public:
    TcpStation(FakeGateway& gateway, Gateway::Port::Network::SocketManager& manager, bool controlling,
               uint16_t portNumber, uint32_t points, const std::string& comment) {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.iec104.k", uint32_t{12});
        settings.Set("protocol.iec104.w", uint32_t{8});
        setup_ = std::make_unique<CSetupProtocol>(
            controlling ? CSetupProtocol::PROTOCOL_IEC104_MASTER : CSetupProtocol::PROTOCOL_IEC104_SLAVE, 1,
            controlling, 0);
        // Link address 7, common address 1 (two octets), IOAs of three octets, response time-out
        // 500 ms; t1 15 s, t2 10 s, t3 20 s, w 8, k 12.
        setup_->AddConf(new CSetupGeneralConf(7, 2, 1, 3, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        channelNode_ = XmlConfig::XMLNodeExt(
            ("<Channel comment=\"" + comment + "\" logger=\"" + comment + "\"><Device/></Channel>").c_str());
        channel_ = std::make_unique<CChannel>(&gateway, nullptr, channelNode_);
        Gateway::Port::PortSetup* portSetup =
            controlling ? porttest::Client(portNumber) : porttest::Server(portNumber, "0.0.0.0");
        port_ = std::make_shared<Gateway::Port::Network::TcpIpPort>(&manager, portSetup, &buffers_.pair);
        channel_->AddPort(port_);
        std::string xml = "<Device><Protocol comment=\"" + comment + "\"><Type isMaster=\"" +
                          (controlling ? "1" : "0") + "\">IEC104</Type></Protocol><Objects>";
        for (uint32_t i = 0; i < points; ++i) {
            const std::string id = comment + "_di" + std::to_string(i);
            xml += "<Object id=\"" + id + "\" type=\"DI\"><MxValue id=\"" + id + "_value\"><Value>0</Value></MxValue>";
            xml += controlling ? "<Filter class=\"Count\"/>" : "<Buffer id=\"" + id + "_buf\"/>";
            xml += "</Object>";
        }
        xml += "</Objects></Device>";
        device_ = XmlConfig::XMLNodeExt(xml.c_str());
        protocol_ = std::make_unique<CProtocolIec>(channel_.get(), setup_.get(), device_);
        protocol_->SetId(comment);
        protocol_->ConfigureProtocolNode();
        protocol_->Register();
        stack_ = dynamic_cast<CIecStack*>(protocol_->GetStack());
        for (auto* object : protocol_->GetProtocolAccess()->GetDigitalInputs()) {
            uint8_t record[12] = {};
            protocol::PutLe32(record, object->GetIndex());
            protocol::PutLe32(record + 4, 1000 + object->GetIndex());
            record[8] = 1;  // single point
            iec_configure_object(stack_, controlling ? 0 : 10, record, controlling ? 8 : 12);
            inputs_.push_back(object);
        }
    }
    ~TcpStation() {
        // The core's order: the channel first, then its protocol.
        channel_.reset();
        protocol_.reset();
    }
    TcpStation(const TcpStation&) = delete;
    TcpStation& operator=(const TcpStation&) = delete;

    // Registers the port with the socket manager and starts the channel's cycle; the gateway is
    // initialised.
    void Start() {
        channel_->RegisterTcpPorts();
        const auto image = coreToProt::SEventGatewayInitialized().Encode();
        protocol_->PutEvent(coreToProt::GatewayInitialized, image.data(), static_cast<uint32_t>(image.size()));
        channel_->Start();
    }
    // The value and a spontaneous event of every point: state on (2) or off (1).
    void SetValues(uint8_t state) {
        for (auto* object : inputs_) {
            const boost::shared_ptr<Gateway::Value::EventInterface> event =
                boost::make_shared<Gateway::Value::DigitalInputEvent>(state, 0u, protocol::UtcNow());
            if (object->GetValueHolder() != nullptr) Gateway::Database::StoreHolder(object->GetValueHolder(), event);
        }
    }
    void AddEvents(uint8_t state) {
        for (auto* object : inputs_) {
            auto event = boost::make_shared<Gateway::Value::DigitalInputEvent>(state, 0u, protocol::UtcNow());
            if (object->GetBuffer() != nullptr) object->GetBuffer()->Push(event);
        }
    }

    CProtocolIec& Protocol() { return *protocol_; }
    CIecStack& Stack() { return *stack_; }
    Gateway::Port::Network::TcpIpPort& Port() { return *port_; }
    CChannel& Channel() { return *channel_; }
    const std::vector<Gateway::Database::DigitalInputObject*>& Inputs() const { return inputs_; }

private:
    std::unique_ptr<CSetupProtocol> setup_;
    XmlConfig::XMLNodeExt channelNode_;
    XmlConfig::XMLNodeExt device_;
    porttest::TestBuffers buffers_;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port_;
    std::unique_ptr<CChannel> channel_;
    std::unique_ptr<CProtocolIec> protocol_;
    CIecStack* stack_ = nullptr;
    std::vector<Gateway::Database::DigitalInputObject*> inputs_;
};

}  // namespace lumox::test
