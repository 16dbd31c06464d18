// The event queues of an IEC 60870-5 station as a redundant partner's state brings them, and what
// becomes of their records: the text is read as the station's two queues (its "InputEvents",
// the core's records for the station, and its "OutputEvents", the station's records for the
// core), then the station's send passes turn the input records into ASDUs (digital, analog and
// counter values with and without time tags, interrogation answers, commands and their answers,
// clock requests) and the channel takes the output records into the gateway's objects (values,
// commands, answers, acknowledgements, polls, clock settings), each record decoded as the unit
// decodes it. The first input byte chooses the station: bit 0 the controlling one (else the
// controlled one), bit 1 the balanced 101 station (else 104); the rest is the JSON text. A text
// that is refused must leave both queues as they were. Each kind of station is built once per
// process, as a running station takes the states of its partner one after another.
#include "IecStationSupport.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec60870/CIecStack.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "setup/SetupObjects.h"

namespace {

CSetupProtocol::EProtocol TypeOf(bool controlling, bool balanced) {
    if (balanced) return CSetupProtocol::PROTOCOL_IEC101_B;
    return controlling ? CSetupProtocol::PROTOCOL_IEC104_MASTER : CSetupProtocol::PROTOCOL_IEC104_SLAVE;
}

// One station in a channel of one port: common address 1, object addresses of two octets,
// originator address; the inputs at IOA 100/101 (digital), 200/201 (analog), 300/301 (counters).
// Two objects of each kind, so that records of an id without an object meet the lookup too.
class Station : lumox::fuzz::StationParts {
public:
    Station(bool controlling, bool balanced, const std::string& prefix)
        : StationParts(TypeOf(controlling, balanced), controlling || balanced,
                       R"(<Channel comment="iec" logger="iec"><Device/></Channel>)",
                       lumox::fuzz::StationDeviceXml(controlling, prefix, 2)) {
        setup_.AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        Open(nullptr, std::make_shared<lumox::test::TestPort>("P0"), prefix + "iec");
        auto* access = protocol_->GetProtocolAccess();
        for (uint32_t n = 0; n < 2; ++n) {
            const uint32_t di = access->GetDigitalInputs().at(n)->GetIndex();
            const uint32_t ai = access->GetAnalogInputs().at(n)->GetIndex();
            const uint32_t cn = access->GetCounters().at(n)->GetIndex();
            if (controlling || balanced) {
                lumox::fuzz::ConfigureObject(*stack_, 0, di, 100 + n, 0, 8);
                lumox::fuzz::ConfigureObject(*stack_, 1, ai, 200 + n, static_cast<uint8_t>(n), 16);
                lumox::fuzz::ConfigureObject(*stack_, 2, cn, 300 + n, 0, 8);
            }
            if (!controlling || balanced) {
                lumox::fuzz::ConfigureObject(*stack_, 10, di, 100 + n, static_cast<uint8_t>(n), 12);
                lumox::fuzz::ConfigureObject(*stack_, 11, ai, 200 + n, static_cast<uint8_t>(n + 1), 20);
                lumox::fuzz::ConfigureObject(*stack_, 12, cn, 300 + n, 0, 8);
            }
        }
        if (balanced) {
            const std::vector<uint8_t> initialised(4, 0);
            iec_put_event(stack_, 50, initialised.data(), 4);
        } else if (!controlling) {
            // STARTDT act: transfer started, so the station sends what it is given.
            const uint8_t start[] = {0x68, 4, 0x07, 0, 0, 0};
            uint8_t tx[4096];
            uint32_t length = 0;
            iec_process(stack_, start, sizeof start, tx, &length, sizeof tx, 0, 1);
        }
        Drain();
    }

    // The station's send passes until its input records are taken (or stop moving), then the
    // channel's taking of its output records; what either leaves is dropped.
    void Drain() {
        auto& layer = dynamic_cast<iec60870::CIecStationLayer&>(stack_->GetDataLayer());
        CEventQueue& in = stack_->GetInputEvents();
        for (int pass = 0; pass < 64 && !in.Empty(); ++pass) {
            const std::size_t before = in.Size();
            layer.general_procSendData();
            if (layer.SendData().GetLength() > C101Data::kMaxLength) __builtin_trap();
            const bool sent = !layer.SendData().IsEmpty();
            layer.SendData().Clear();
            if (!sent && in.Size() == before) break;
        }
        channel_->ProcessProtocolEvents(protocol_.get());
        in.Clear();
        stack_->GetOutputEvents().Clear();
    }

    CIecStack& Stack() { return *stack_; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::StationProcess shared("iec-events");
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 65536) return 0;
    choice &= 3;
    Station* const station = &lumox::fuzz::KeptStation<Station, 4>(choice, [choice] {
        return new Station((choice & 1) != 0, (choice & 2) != 0, "e" + std::to_string(choice) + "_");
    });
    CIecStack& stack = station->Stack();
    const nlohmann::json state = nlohmann::json::parse(data, data + size, nullptr, false);
    if (state.is_discarded()) return 0;
    const std::string inputBefore = stack.GetInputEvents().ToJsonString();
    const std::string outputBefore = stack.GetOutputEvents().ToJsonString();
    try {
        stack.GetDataLayer().EventsFromJson(state);
    } catch (const std::exception&) {
        if (stack.GetInputEvents().ToJsonString() != inputBefore ||
            stack.GetOutputEvents().ToJsonString() != outputBefore)
            __builtin_trap();
        return 0;
    }
    station->Drain();
    return 0;
}
