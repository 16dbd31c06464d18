// Value records into monitor ASDUs by a controlled station: 1,000 analog events a round over
// 100, 1,000 and 10,000 served objects. The limit is the 100-object rate: an object's lookup must
// not grow with the table.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/EventQueue.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/Events.h"
#include "protocol/ProtocolDoubles.h"

namespace {

// Measures how fast a controlled station's layer turns queued analog events into ASDUs, calling
// its event handler directly instead of going through send passes. The events are encoded once,
// then copied into the input queue before each round with the clock stopped. The timed part is the
// loop that hands the front record to the handler until the queue is empty, clearing the send
// buffer after each call.
constexpr int kEvents = 1000;

void BM_AnalogEventsIntoAsdus(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    const auto objects = static_cast<uint32_t>(state.range(0));
    lumox::test::FakeGateway gateway;
    XmlConfig::XMLNodeExt channelNode("<Channel comment=\"bench\"><Device/></Channel>");
    XmlConfig::XMLNodeExt device("<Device><Protocol comment=\"bench\"/></Device>");
    lumox::test::FakeChannel channel(gateway, "bench", channelNode);
    lumox::test::RecordingProtocol protocol(&channel, nullptr, device);
    CIec101UBLinkLayerSlave link(1, 1, 0);
    CEventQueue in;
    CEventQueue out;
    CConfigurationEngine master;
    CConfigurationEngine slave;
    SAiConf conf;
    conf.words[2] = 1;  // short float
    for (uint32_t id = 0; id < objects; ++id) slave.AnalogInputs().addObject(id, 1000 + id, conf);
    iec60870::SStackParams params;
    params.block.asduAddressLength = 2;
    params.block.objectAddressLength = 3;
    params.protocol = &protocol;
    iec60870::CIec101UbSrvDataLayer layer(params, iec60870::SLayerParts{&link, &in, &out, &master, &slave});

    std::vector<CEventQueue::CEvent> events;
    for (int i = 0; i < kEvents; ++i) {
        coreToProt::SEventAnalogInput r;
        // Spreads the events over the table instead of walking it in order: with 100 objects, i =
        // 1, 2, 3 give 19, 38, 57. As 7919 shares no factor with the table sizes, 100 objects get
        // ten events apiece, and with 1,000 or more no object repeats within a round.
        r.index = static_cast<uint32_t>(i * 7919) % objects;
        r.value = static_cast<float>(i);
        events.emplace_back(static_cast<int32_t>(r.GetEventCode()), r.Encode());
    }
    std::size_t asdus = 0;
    for (auto _ : state) {
        state.PauseTiming();
        in.Clear();
        out.Clear();
        for (const auto& event : events) in.Push(event);
        state.ResumeTiming();
        CEventQueue::CEvent front;
        // Nothing is popped here, so the loop relies on the handler to take records off the queue.
        while (in.Front(front)) {
            layer.procEvent_analogInputEvent(front);
            asdus += layer.SendData().IsEmpty() ? 0 : 1;
            layer.SendData().Clear();
        }
    }
    // Items are events, not ASDUs, which keeps the rates of the three table sizes comparable.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
    state.counters["asdus/round"] = static_cast<double>(asdus) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnalogEventsIntoAsdus)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
