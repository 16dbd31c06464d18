// ASDUs received by an IEC 60870-5-104 station, as its link hands them over: the controlled
// station (serving a control centre) or the controlling one (polling an outstation), by the first
// byte's lowest bit; with its fourth bit the balanced 101 station instead, which is both (one
// octet of cause, its gateway initialised). The next two bits choose the value format of the
// analog object. The rest is
// a run of ASDUs, each preceded by its length octet, so that a select can meet its execute; after
// each the station's send passes run and the records for the core are taken off. A fresh station
// on a small setup (one input, analog, counter and output each) takes every input.
#include "FuzzSupport.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec60870/CIecStack.h"
#include "iec60870/IecStationLayer.h"
#include "iec60870/StackCreator.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ChannelDoubles.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"

namespace {

using lumox::test::BufferDouble;
using lumox::test::SinkFilter;

// A gateway that keeps retranslation payloads and takes clock values and resets without acting.
class StationGateway : public lumox::test::FakeGateway {
public:
    ::Gateway::RetranslationStore& GetRetranslation() override { return retranslation; }
    void TimeSync(boost::posix_time::ptime, const boost::posix_time::time_duration&, CProtocol*, const std::string&,
                  bool) override {}
    CProtocol* FindProtocol(const std::string&) override { throw std::runtime_error("protocol not found!"); }
    ::Gateway::RetranslationStore retranslation;
};

struct Shared {
    Shared() : flags(lumox::fuzz::ProcessPath("iec-flags")), actions(lumox::fuzz::ProcessPath("iec-actions")) {
        std::filesystem::create_directories(flags);
        auto& settings = ::Gateway::System::Settings::Instance();
        settings.Set("protocol.iec104.k", uint32_t{12});
        settings.Set("protocol.iec104.w", uint32_t{8});
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.iec.flags.path", boost::any(flags.string()));
        settings.Set("system.actions.record", actions);
        iec60870::InstallStackCreator();
        lumox::test::InstallRecordingFactories(sinks, buffers);
    }
    std::filesystem::path flags;
    std::filesystem::path actions;
    std::map<std::string, SinkFilter*> sinks;
    std::map<std::string, BufferDouble*> buffers;
};

// Hands the stack one object record: its id, address and format byte.
void Configure(CIecStack& stack, uint32_t kind, uint32_t id, uint32_t address, uint8_t conf, uint32_t size) {
    std::vector<uint8_t> r(size, 0);
    protocol::PutLe32(r.data(), id);
    protocol::PutLe32(r.data() + 4, address);
    if (size > 8) r[8] = conf;
    iec_configure_object(&stack, kind, r.data(), size);
}

CSetupProtocol::EProtocol TypeOf(bool controlling, bool balanced) {
    if (balanced) return CSetupProtocol::PROTOCOL_IEC101_B;
    return controlling ? CSetupProtocol::PROTOCOL_IEC104_MASTER : CSetupProtocol::PROTOCOL_IEC104_SLAVE;
}

// One 104 station (or the balanced 101 station) in a channel of one port: common address 1,
// object addresses of two octets, originator address in 104; di0 at IOA 100, ai0 at 200, cn0 at
// 300, do0 a single command output.
class Station {
public:
    Station(bool controlling, uint8_t aiFormat, bool balanced)
        : setup_(TypeOf(controlling, balanced), 1, controlling || balanced, 0),
          channelNode_(R"(<Channel comment="iec" logger="iec"><Device/></Channel>)"),
          device_((std::string("<Device><Protocol comment=\"p\"><Type isMaster=\"") + (controlling ? "1" : "0") +
                   "\">IEC104</Type></Protocol><Objects>"
                   R"(<Object id="di0" type="DI"><Filter class="Sink"/><Buffer id="di0_buf"/></Object>)"
                   R"(<Object id="ai0" type="AI"><Filter class="Sink"/><Buffer id="ai0_buf"/></Object>)"
                   R"(<Object id="cn0" type="CN"><Filter class="Sink"/><Buffer id="cn0_buf"/></Object>)"
                   R"(<Object id="do0" type="DO"><Filter class="Sink"/><Buffer id="do0_buf"/></Object>)"
                   "</Objects></Device>")
                      .c_str()) {
        setup_.AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        channel_ = std::make_unique<CChannel>(&gateway_, nullptr, channelNode_);
        channel_->AddPort(std::make_shared<lumox::test::TestPort>("P0"));
        protocol_ = std::make_unique<CProtocolIec>(channel_.get(), &setup_, device_);
        protocol_->SetId("iec");
        protocol_->ConfigureProtocolNode();
        protocol_->Register();
        channel_->CancelTask();
        protocol_->SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        stack_ = dynamic_cast<CIecStack*>(protocol_->GetStack());
        if (stack_ == nullptr) throw std::logic_error("no IEC station");
        auto* access = protocol_->GetProtocolAccess();
        const uint32_t di = access->GetDigitalInputs().at(0)->GetIndex();
        const uint32_t ai = access->GetAnalogInputs().at(0)->GetIndex();
        const uint32_t cn = access->GetCounters().at(0)->GetIndex();
        if (balanced) {
            Configure(*stack_, 0, di, 100, 0, 8);
            Configure(*stack_, 1, ai, 200, aiFormat, 16);
            Configure(*stack_, 2, cn, 300, 0, 8);
            Configure(*stack_, 10, di, 100, 1, 12);
            Configure(*stack_, 11, ai, 200, aiFormat, 20);
            Configure(*stack_, 12, cn, 300, 0, 8);
            const std::vector<uint8_t> initialised(4, 0);
            iec_put_event(stack_, 50, initialised.data(), 4);
        } else if (controlling) {
            Configure(*stack_, 0, di, 100, 0, 8);
            Configure(*stack_, 1, ai, 200, aiFormat, 16);
            Configure(*stack_, 2, cn, 300, 0, 8);
        } else {
            Configure(*stack_, 10, di, 100, 1, 12);
            Configure(*stack_, 11, ai, 200, aiFormat, 20);
            Configure(*stack_, 12, cn, 300, 0, 8);
            // STARTDT act: transfer started, so the station answers.
            const uint8_t start[] = {0x68, 4, 0x07, 0, 0, 0};
            uint8_t tx[4096];
            uint32_t length = 0;
            iec_process(stack_, start, sizeof start, tx, &length, sizeof tx, 0, 1);
        }
    }
    ~Station() {
        stack_ = nullptr;
        protocol_.reset();
        channel_.reset();
        ::Gateway::ObjectLocator::Clear();
    }
    iec60870::CIecStationLayer& Layer() { return dynamic_cast<iec60870::CIecStationLayer&>(stack_->GetDataLayer()); }
    CIecStack& Stack() { return *stack_; }

private:
    StationGateway gateway_;
    CSetupProtocol setup_;
    XmlConfig::XMLNodeExt channelNode_;
    XmlConfig::XMLNodeExt device_;
    std::unique_ptr<CChannel> channel_;
    std::unique_ptr<CProtocolIec> protocol_;
    CIecStack* stack_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Shared shared;
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 4096) return 0;
    Station station((choice & 1) != 0, static_cast<uint8_t>((choice >> 1) & 3), (choice & 8) != 0);
    iec60870::CIecStationLayer& layer = station.Layer();
    while (size > 0) {
        const size_t length = data[0] < size - 1 ? data[0] : size - 1;
        layer.ReceiveAsdu(data + 1, static_cast<uint32_t>(length));
        data += 1 + length;
        size -= 1 + length;
        for (int i = 0; i < 8; ++i) {
            if (layer.SendData().IsEmpty()) layer.general_procSendData();
            if (layer.SendData().IsEmpty()) break;
            if (layer.SendData().GetLength() > C101Data::kMaxLength) __builtin_trap();
            layer.SendData().Clear();
        }
        station.Stack().GetInputEvents().Clear();
        station.Stack().GetOutputEvents().Clear();
    }
    return 0;
}
