// ASDUs received by an IEC 60870-5 station, as its link hands them over: the controlled
// station (serving a control centre) or the controlling one (polling an outstation), by the first
// byte's lowest bit; 104 by default, with its fourth bit the balanced 101 station instead, which
// is both (its gateway initialised), with its fifth bit the unbalanced 101 station of that role.
// The next two bits choose the value format of the analog object. The rest is a run of ASDUs,
// each preceded by its length octet, so that a select can meet its execute; after each the
// station's send passes run and the records for the core are taken off. Each kind of station on
// a small setup (one input, analog, counter and output each) is built once per process and takes
// every input of its kind, as a running station takes one ASDU after another.
#include "IecStationSupport.h"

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

enum class Kind { Iec104, Balanced101, Unbalanced101 };

CSetupProtocol::EProtocol TypeOf(bool controlling, Kind kind) {
    if (kind == Kind::Balanced101) return CSetupProtocol::PROTOCOL_IEC101_B;
    if (kind == Kind::Unbalanced101)
        return controlling ? CSetupProtocol::PROTOCOL_IEC101_UB_MASTER : CSetupProtocol::PROTOCOL_IEC101_UB_SLAVE;
    return controlling ? CSetupProtocol::PROTOCOL_IEC104_MASTER : CSetupProtocol::PROTOCOL_IEC104_SLAVE;
}

// One station in a channel of one port: common address 1, object addresses of two octets,
// originator address in 104; di0 at IOA 100, ai0 at 200, cn0 at 300, do0 a single command output.
class Station : lumox::fuzz::StationParts {
public:
    Station(bool controlling, uint8_t aiFormat, Kind kind, const std::string& prefix)
        : StationParts(TypeOf(controlling, kind), controlling || kind == Kind::Balanced101,
                       R"(<Channel comment="iec" logger="iec"><Device/></Channel>)",
                       lumox::fuzz::StationDeviceXml(controlling, prefix, 1)) {
        setup_.AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        Open(nullptr, std::make_shared<lumox::test::TestPort>("P0"), prefix + "iec");
        auto* access = protocol_->GetProtocolAccess();
        const uint32_t di = access->GetDigitalInputs().at(0)->GetIndex();
        const uint32_t ai = access->GetAnalogInputs().at(0)->GetIndex();
        const uint32_t cn = access->GetCounters().at(0)->GetIndex();
        if (kind == Kind::Balanced101) {
            lumox::fuzz::ConfigureObject(*stack_, 0, di, 100, 0, 8);
            lumox::fuzz::ConfigureObject(*stack_, 1, ai, 200, aiFormat, 16);
            lumox::fuzz::ConfigureObject(*stack_, 2, cn, 300, 0, 8);
            lumox::fuzz::ConfigureObject(*stack_, 10, di, 100, 1, 12);
            lumox::fuzz::ConfigureObject(*stack_, 11, ai, 200, aiFormat, 20);
            lumox::fuzz::ConfigureObject(*stack_, 12, cn, 300, 0, 8);
            const std::vector<uint8_t> initialised(4, 0);
            iec_put_event(stack_, 50, initialised.data(), 4);
        } else if (controlling) {
            lumox::fuzz::ConfigureObject(*stack_, 0, di, 100, 0, 8);
            lumox::fuzz::ConfigureObject(*stack_, 1, ai, 200, aiFormat, 16);
            lumox::fuzz::ConfigureObject(*stack_, 2, cn, 300, 0, 8);
        } else {
            lumox::fuzz::ConfigureObject(*stack_, 10, di, 100, 1, 12);
            lumox::fuzz::ConfigureObject(*stack_, 11, ai, 200, aiFormat, 20);
            lumox::fuzz::ConfigureObject(*stack_, 12, cn, 300, 0, 8);
            if (kind == Kind::Iec104) {
                // STARTDT act: transfer started, so the station answers.
                const uint8_t start[] = {0x68, 4, 0x07, 0, 0, 0};
                uint8_t tx[4096];
                uint32_t length = 0;
                iec_process(stack_, start, sizeof start, tx, &length, sizeof tx, 0, 1);
            }
        }
    }
    iec60870::CIecStationLayer& Layer() { return dynamic_cast<iec60870::CIecStationLayer&>(stack_->GetDataLayer()); }
    CIecStack& Stack() { return *stack_; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::StationProcess shared("iec");
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 4096) return 0;
    choice &= 0x1f;
    if (choice & 8) choice &= 0x0f;  // balanced 101 has no unbalanced variant
    Station* const station = &lumox::fuzz::KeptStation<Station, 32>(choice, [choice] {
        const Kind kind = (choice & 8) ? Kind::Balanced101 : (choice & 16) ? Kind::Unbalanced101 : Kind::Iec104;
        return new Station((choice & 1) != 0, static_cast<uint8_t>((choice >> 1) & 3), kind,
                           "s" + std::to_string(choice) + "_");
    });
    iec60870::CIecStationLayer& layer = station->Layer();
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
        station->Stack().GetInputEvents().Clear();
        station->Stack().GetOutputEvents().Clear();
    }
    return 0;
}
