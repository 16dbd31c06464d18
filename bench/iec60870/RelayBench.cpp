// ASDUs relayed from a 104 controlling station to its partner 104 controlled station and sent on
// by the partner: full M_ME_TC_1 ASDUs (22 short floats with CP24Time2a, each relayed as two
// M_ME_TF_1 ASDUs with CP56Time2a) and full M_ME_TF_1 ASDUs (16 objects) passed as they are. The limit is cloning
// the received ASDU into a queue and taking it off again.
#include <deque>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/EventQueue.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/Retranslation.h"

namespace {

constexpr int kRelayedAsdus = 100;

// As many objects of the type as one ASDU holds, at IOA 1000 on (104 layout: originator, 2-octet
// common address, 3-octet object addresses), common address 1.
std::vector<uint8_t> Asdu(uint8_t type, uint32_t tagLength) {
    const uint32_t count = (249 - 6) / (3 + 5 + tagLength);
    std::vector<uint8_t> asdu{type, static_cast<uint8_t>(count), 3, 0, 1, 0};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t ioa = 1000 + i;
        asdu.insert(asdu.end(), {static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), 0, 0, 0, 0x48, 0x41, 0});
        const uint8_t tag[7] = {0x10, 0x27, 5, 8, 10, 3, 25};
        asdu.insert(asdu.end(), tag, tag + tagLength);
    }
    return asdu;
}

// A gateway whose retranslation store is empty (the send step looks into it).
class BenchGateway : public lumox::test::FakeGateway {
public:
    Gateway::RetranslationStore& GetRetranslation() override { return store; }
    Gateway::RetranslationStore store;
};

struct RelayPair {
    RelayPair()
        : channel(gateway, "bench", channelNode), master(&channel, nullptr, device), slave(&channel, nullptr, device) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
        iec60870::SStackParams params;
        params.block.asduAddress = 1;
        params.block.asduAddressLength = 2;
        params.block.objectAddressLength = 3;
        params.hasOriginatorAddress = true;
        params.protocol = &master;
        masterLayer = std::make_unique<iec60870::CIec104CliDataLayer>(
            params, iec60870::SLayerParts{&masterLink, &masterIn, &masterOut, &tables, &tables});
        params.protocol = &slave;
        slaveLayer = std::make_unique<iec60870::CIec104SrvDataLayer>(
            params, iec60870::SLayerParts{&slaveLink, &slaveIn, &slaveOut, &tables, &tables});
        masterLink.SetSystemInterface(&masterLayer->GetSystemInterface());
        slaveLink.SetSystemInterface(&slaveLayer->GetSystemInterface());
        masterLink.SetLinkTarget(&slaveLink);
        slaveLink.SetLinkTarget(&masterLink);
        slaveLink.CommunicationOk();
    }
    BenchGateway gateway;
    XmlConfig::XMLNodeExt channelNode{"<Channel comment=\"bench\"><Device/></Channel>"};
    XmlConfig::XMLNodeExt device{"<Device><Protocol comment=\"bench\"/></Device>"};
    lumox::test::FakeChannel channel;
    lumox::test::RecordingProtocol master;
    lumox::test::RecordingProtocol slave;
    CIec104LinkLayer masterLink{15000, 10000, 20000, true, 12, 8, false};
    CIec104LinkLayer slaveLink{15000, 10000, 20000, false, 12, 8, false};
    CEventQueue masterIn, masterOut, slaveIn, slaveOut;
    CConfigurationEngine tables;
    std::unique_ptr<iec60870::CIec104CliDataLayer> masterLayer;
    std::unique_ptr<iec60870::CIec104SrvDataLayer> slaveLayer;
};

// Received by the controlling station, relayed, and sent by the controlled station.
void Relay(benchmark::State& state, uint8_t type, uint32_t tagLength) {
    RelayPair pair;
    const std::vector<uint8_t> asdu = Asdu(type, tagLength);
    std::size_t sent = 0;
    C101Data& out = pair.slaveLayer->SendData();
    for (auto _ : state) {
        for (int i = 0; i < kRelayedAsdus; ++i) {
            pair.masterLayer->ReceiveAsdu(asdu.data(), static_cast<uint32_t>(asdu.size()));
            for (;;) {
                pair.slaveLayer->general_procSendData();
                if (out.IsEmpty()) break;
                ++sent;
                out.Clear();
            }
        }
        pair.slaveIn.Clear();
        pair.slaveOut.Clear();
        pair.masterOut.Clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRelayedAsdus);
    state.counters["sent/received"] =
        static_cast<double>(sent) / static_cast<double>(state.iterations() * kRelayedAsdus);
}

void BM_RelayShortTimeTagsSplit(benchmark::State& state) { Relay(state, 14, 3); }
void BM_RelayLongTimeTagsAsTheyAre(benchmark::State& state) { Relay(state, 36, 7); }

// The limit: the received ASDU cloned into a queue and taken off again.
void BM_CloneAndQueue(benchmark::State& state) {
    const std::vector<uint8_t> bytes = Asdu(14, 3);
    C101Data received;
    std::copy(bytes.begin(), bytes.end(), received.GetBuffer());
    received.Init(static_cast<uint32_t>(bytes.size()), true, 2, 3);
    std::deque<std::unique_ptr<C101Data>> queue;
    C101Data out;
    for (auto _ : state) {
        for (int i = 0; i < kRelayedAsdus; ++i) queue.push_back(received.Clone());
        while (!queue.empty()) {
            out = *queue.front();
            queue.pop_front();
            benchmark::DoNotOptimize(out.GetBuffer());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRelayedAsdus);
}

BENCHMARK(BM_RelayShortTimeTagsSplit);
BENCHMARK(BM_RelayLongTimeTagsAsTheyAre);
BENCHMARK(BM_CloneAndQueue);

}  // namespace
