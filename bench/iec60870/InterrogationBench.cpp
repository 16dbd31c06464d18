// A general interrogation of 10,000 digital inputs answered by the 104 controlled station: the
// confirmation, the windows of status requests to the core (answered here at once, as the core
// does), the ASDUs of interrogated data and the termination; wall time and send passes per
// interrogation. The limit is the bare encoding of the same values into ASDUs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include "iec60870/C101Data.h"
#include "iec60870/CIecStack.h"
#include "iec60870/IecStationLayer.h"
#include "iec60870/StackCreator.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/Events.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"

namespace {

// Runs a controlled station inside the process, with no socket: Station builds settings, channel,
// protocol and stack, and the benchmarks call the layer directly. A general interrogation goes in
// through ReceiveAsdu; each send pass then leaves at most one ASDU to count, and the output queue
// is drained, with an answer pushed into the input queue for each status request. Both queues and
// the send buffer belong to the stack and live on between iterations, so a round has to run to its
// termination before the next one starts. The second benchmark uses C101Data alone, as the
// yardstick.
constexpr uint32_t kInputs = 10000;

// A registered 104 station serving kInputs digital inputs, data transfer started.
struct Station {
    Station() {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.iec104.k", uint32_t{12});
        settings.Set("protocol.iec104.w", uint32_t{8});
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        char flags[] = "/tmp/lumox-bench-iec-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array. If it fails, flagsDir stays empty and the destructor removes nothing.
        if (::mkdtemp(flags) != nullptr) flagsDir = flags;
        settings.Set("protocol.iec.flags.path", boost::any(flagsDir));
        iec60870::InstallStackCreator();
        lumox::test::InstallDiscardingFactories(4);
        setup = std::make_unique<CSetupProtocol>(CSetupProtocol::PROTOCOL_IEC104_SLAVE, 1, false, 0);
        setup->AddConf(new CSetupGeneralConf(7, 2, 1, 3, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        channelNode = XmlConfig::XMLNodeExt(R"(<Channel comment="bench" logger="bench"><Device/></Channel>)");
        channel = std::make_unique<CChannel>(&gateway, nullptr, channelNode);
        std::string xml = R"(<Device><Protocol comment="bench"><Type isMaster="0">IEC104</Type></Protocol><Objects>)";
        for (uint32_t i = 0; i < kInputs; ++i) {
            xml += "<Object id=\"di" + std::to_string(i) + "\" type=\"DI\"/>";
        }
        xml += "</Objects></Device>";
        device = XmlConfig::XMLNodeExt(xml.c_str());
        protocol = std::make_unique<CProtocolIec>(channel.get(), setup.get(), device);
        protocol->SetId("iec");
        protocol->ConfigureProtocolNode();
        protocol->Register();
        channel->CancelTask();
        stack = dynamic_cast<CIecStack*>(protocol->GetStack());
        // Each input becomes a 12-octet record with its index at offset 0 and 1000 + index at
        // offset 4, both little-endian. Index 5 gives 05 00 00 00 ED 03 00 00 01 00 00 00. The
        // base of 1000 matches the addresses the bare encoding uses.
        for (auto* object : protocol->GetProtocolAccess()->GetDigitalInputs()) {
            uint8_t record[12] = {};
            protocol::PutLe32(record, object->GetIndex());
            protocol::PutLe32(record + 4, 1000 + object->GetIndex());
            record[8] = 1;
            iec_configure_object(stack, 10, record, sizeof record);
        }
        // A STARTDT activation: start octet 0x68, four octets following, control octet 0x07. A 104
        // controlled station sends no user data before it, so it comes ahead of the first send
        // pass. The reply written to tx is not looked at.
        const uint8_t startdt[] = {0x68, 4, 0x07, 0, 0, 0};
        uint8_t tx[512];
        uint32_t length = 0;
        iec_process(stack, startdt, sizeof startdt, tx, &length, sizeof tx, 0, 1);
        layer = &dynamic_cast<iec60870::CIecStationLayer&>(stack->GetDataLayer());
        coreToProt::SEventGatewayInitialized initialised;
        const auto image = initialised.Encode();
        iec_put_event(stack, static_cast<int32_t>(initialised.GetEventCode()), image.data(),
                      static_cast<uint32_t>(image.size()));
        // One pass lets the start-up events take effect; whatever it produced is then thrown away,
        // so that the first measured interrogation begins with an empty send buffer and empty
        // queues.
        layer->general_procSendData();
        layer->SendData().Clear();
        stack->GetInputEvents().Clear();
        stack->GetOutputEvents().Clear();
    }
    ~Station() {
        // The channel goes before the protocol here; left to the members' reverse order, the
        // protocol would go first. The gateway, the setup and the XML nodes are declared earlier
        // and so outlive both.
        channel.reset();
        protocol.reset();
        protocol::iec::InstallStackCreator({});
        Gateway::ObjectLocator::Clear();
        if (!flagsDir.empty()) std::filesystem::remove_all(flagsDir);
    }

    std::string flagsDir;
    lumox::test::FakeGateway gateway;
    std::unique_ptr<CSetupProtocol> setup;
    XmlConfig::XMLNodeExt channelNode;
    XmlConfig::XMLNodeExt device;
    std::unique_ptr<CChannel> channel;
    std::unique_ptr<CProtocolIec> protocol;
    // Both pointers are borrowed from the protocol's stack and must not be used once the protocol
    // is reset.
    CIecStack* stack = nullptr;
    iec60870::CIecStationLayer* layer = nullptr;
};

void BM_GeneralInterrogationOf10000Inputs(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    Station station;
    // Type 100 (C_IC_NA_1), one object, cause 6 (activation), originator 0, common address 1 in
    // two octets, object address 0 in three, and qualifier 20 for a station interrogation.
    const uint8_t gi[] = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20};
    uint64_t passes = 0;
    uint64_t asdus = 0;
    uint64_t values = 0;
    for (auto _ : state) {
        station.layer->ReceiveAsdu(gi, sizeof gi);
        // The termination is the only way out of this loop. A pass that sends nothing still
        // counts, since the station may be waiting for answers that are pushed further down.
        for (bool ended = false; !ended;) {
            station.layer->general_procSendData();
            ++passes;
            C101Data& sent = station.layer->SendData();
            if (!sent.IsEmpty()) {
                ++asdus;
                if (sent.GetRawTypeId() == C101Data::M_SP_NA_1) values += sent.GetObjectCount();
                // Confirmation and termination share type C_IC_NA_1, so the cause decides: 7
                // confirms, 10 terminates. This has to be read before Clear empties the buffer.
                ended = sent.GetRawTypeId() == C101Data::C_IC_NA_1 && sent.GetCot() == 10;
                sent.Clear();
            }
            // The core: each status request answered with the input's state.
            CEventQueue& out = station.stack->GetOutputEvents();
            CEventQueue::CEvent request;
            while (out.Front(request)) {
                if (request.GetCode() == static_cast<int32_t>(protToCore::PollInputStatus)) {
                    const auto poll = protToCore::SEventPollInputStatus::Decode(request.GetData(), request.GetLength());
                    coreToProt::SEventDigitalInputStatus status;
                    // The answer carries the index taken from the request, which is how it is
                    // matched to its input.
                    status.index = poll.objectId;
                    status.state = 2;
                    const auto image = status.Encode();
                    station.stack->GetInputEvents().Push(
                        CEventQueue::CEvent(static_cast<int32_t>(status.GetEventCode()), image));
                }
                // Requests with other codes are dropped unanswered. Without the Pop, Front would
                // hand out the same record again and the loop would not end.
                out.Pop();
            }
        }
    }
    const auto n = static_cast<double>(state.iterations());
    // The total over all iterations, from which the library derives the rate; the counters below
    // are divided by n to give figures for one interrogation.
    state.SetItemsProcessed(static_cast<int64_t>(values));
    state.counters["passes/GI"] = static_cast<double>(passes) / n;
    state.counters["asdus/GI"] = static_cast<double>(asdus) / n;
    state.counters["values/GI"] = static_cast<double>(values) / n;
}
BENCHMARK(BM_GeneralInterrogationOf10000Inputs)->Unit(benchmark::kMillisecond);

// The limit: the same 10,000 single points encoded into ASDUs of 61 objects, nothing else.
void BM_BareEncodingOf10000SinglePoints(benchmark::State& state) {
    C101Data asdu;
    uint64_t asdus = 0;
    for (auto _ : state) {
        // 10,000 inputs take 164 rounds: 163 of 61 objects cover 9,943, and the last, starting at
        // i = 9943, is cut to 57 by the test against kInputs.
        for (uint32_t i = 0; i < kInputs; i += 61) {
            asdu.SetHeader(C101Data::M_SP_NA_1, false, true, 20, 1, 2, 3, 0);
            for (uint32_t j = i; j < i + 61 && j < kInputs; ++j) {
                asdu.AddObject(1000 + j, 0, 1, -1, -1, -1, -1, -1, -1, -1, false, false);
            }
            // Makes the buffer count as used, so the compiler cannot drop the encoding.
            benchmark::DoNotOptimize(asdu.GetBuffer());
            ++asdus;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
    state.counters["asdus/GI"] = static_cast<double>(asdus) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareEncodingOf10000SinglePoints)->Unit(benchmark::kMillisecond);

}  // namespace
