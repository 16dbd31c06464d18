// Monitor data of an outstation into input records by a 104 controlling station: 249-octet
// ASDUs of single points with CP56Time2a (22 objects each) and of short floats with CP56Time2a
// (16 objects each), every object configured, over 100 and 20,000 configured objects. The limit
// is the 100-object rate: finding an object by its address must not grow with the table.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/EventQueue.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/ProtocolDoubles.h"

namespace {

constexpr int kAsdus = 100;

// One ASDU of the 104 layout (cause and common address of two octets, object address of three)
// filled to 249 octets with objects of that type at addresses first, first + step, ...
std::vector<uint8_t> Asdu(uint8_t type, uint32_t elementLength, uint32_t first, uint32_t step, uint32_t objects) {
    const uint32_t count = (249 - 6) / (3 + elementLength);
    std::vector<uint8_t> asdu = {type, static_cast<uint8_t>(count), 3, 0, 1, 0};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = 1000 + (first + i * step) % objects;
        asdu.push_back(static_cast<uint8_t>(address));
        asdu.push_back(static_cast<uint8_t>(address >> 8));
        asdu.push_back(static_cast<uint8_t>(address >> 16));
        std::vector<uint8_t> element(elementLength, 0);
        if (type == 36) {
            const float value = 1.5f * static_cast<float>(i);
            std::memcpy(element.data(), &value, sizeof value);
        } else {
            element[0] = static_cast<uint8_t>(i & 1);
        }
        // CP56Time2a: 2024-03-05 06:07:08.009.
        const uint8_t tag[7] = {0x49, 0x1F, 7, 6, 5, 3, 24};
        std::memcpy(element.data() + elementLength - 7, tag, 7);
        asdu.insert(asdu.end(), element.begin(), element.end());
    }
    return asdu;
}

void BM_MonitorAsdusIntoRecords(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    const auto objects = static_cast<uint32_t>(state.range(0));
    const auto type = static_cast<uint8_t>(state.range(1));
    lumox::test::FakeGateway gateway;
    XmlConfig::XMLNodeExt channelNode("<Channel comment=\"bench\"><Device/></Channel>");
    XmlConfig::XMLNodeExt device("<Device><Protocol comment=\"bench\"/></Device>");
    lumox::test::FakeChannel channel(gateway, "bench", channelNode);
    lumox::test::RecordingProtocol protocol(&channel, nullptr, device);
    protocol.SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
    CIec101UBLinkLayerSlave link(1, 1, 0);
    CEventQueue in;
    CEventQueue out;
    CConfigurationEngine master;
    CConfigurationEngine slave;
    for (uint32_t id = 0; id < objects; ++id) {
        master.DigitalInputs().addObject(id, 1000 + id, SDiConf{});
        master.AnalogInputs().addObject(id, 1000 + id, SAiConf{});
    }
    iec60870::SStackParams params;
    params.block.asduAddress = 1;
    params.block.asduAddressLength = 2;
    params.block.objectAddressLength = 3;
    params.hasOriginatorAddress = true;
    params.protocol = &protocol;
    iec60870::CIec104CliDataLayer layer(params, iec60870::SLayerParts{&link, &in, &out, &master, &slave});

    const uint32_t element = type == 36 ? 12 : 8;
    std::vector<std::vector<uint8_t>> asdus;
    for (int i = 0; i < kAsdus; ++i) asdus.push_back(Asdu(type, element, static_cast<uint32_t>(i) * 7919, 97, objects));
    int64_t records = 0;
    for (auto _ : state) {
        for (const auto& asdu : asdus) layer.ReceiveAsdu(asdu.data(), static_cast<uint32_t>(asdu.size()));
        state.PauseTiming();
        records += static_cast<int64_t>(out.Size());
        out.Clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(records);
    state.counters["records/round"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MonitorAsdusIntoRecords)->Args({100, 30})->Args({20000, 30})->Args({100, 36})->Args({20000, 36});

}  // namespace
