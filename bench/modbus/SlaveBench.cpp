// Requests per second and the median and 99th-percentile round trip of the Modbus slave on
// loopback TCP (reads of ten holding registers by libmodbus clients), for one client and for 16
// clients on 16 slave ports, beside minimal libmodbus servers under the same clients and
// workload in the same run. The slaves run as in the gateway: the socket manager's threads
// (two per core) move the bytes of the ports, a read request is answered on the thread that
// received it, each slave's channel (the gateway's Channel2 on the task runner) runs its cycle.
// The 16 slaves run once more with a socket manager of one thread, as before it had several.
// BM_SlaveBesideLibmodbus prints the pair the goal is set on (at least 0.9 of libmodbus's rate):
// 1 and 16 clients, the log at WARN and at INFO writing to a file, rounds interleaved.
#include "protocol/ProtocolDoubles.h"
#include "support/FreePort.h"

#include "FileLog.h"

#include "database/Events.h"
#include "modbus/ModbusSlave.h"
#include "port/SocketManagerGroup.h"
#include "port/TcpIpPort.h"
#include "port/TcpIpSetup.h"
#include "port/ThreadSafeBuffer.h"
#include "protocol/Channel2.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Gateway::Port;
using namespace Gateway::Port::Network;

namespace {

constexpr int kRegisters = 10;

template <class F>
void Wait(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("bench set-up timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The gateway's slave with ten int16 holding registers behind a TCP server port of the given
// socket manager.
class GatewaySlave {
public:
    explicit GatewaySlave(SocketManager& manager) {
        std::string objects;
        for (int i = 0; i < kRegisters; ++i) {
            objects += "<Object id=\"hr" + std::to_string(i) + "\" type=\"AI\" comment=\"mbtype:int16\"><Address>" +
                       std::to_string(40001 + i) + "</Address></Object>";
        }
        device_ = XmlConfig::XMLNodeExt(
            ("<Device><Protocol><Type>Modbus</Type></Protocol><Objects>" + objects + "</Objects></Device>").c_str());
        number = lumox::test::FreePortNumber();
        port_ = std::make_shared<TcpIpPort>(&manager, new TcpIpServerSetup(&interface_, number, 1, IpAddress("0.0.0.0")),
                                            &buffers_.pair);
        channel_ = std::make_unique<Channel2>(&gateway_, nullptr, channelNode_);
        channel_->AddPort(port_);
        slave_ = std::make_unique<Gateway::Protocol::Modbus::ModbusSlave>(channel_.get(), nullptr, device_);
        slave_->Configure(device_.GetChild("Protocol"));
        slave_->Register();
        for (int i = 0; i < kRegisters; ++i) {
            *slave_->GetSlaveAccess()->FindInputObjectById("hr" + std::to_string(i))->GetValueHolder() =
                Gateway::Value::MakeAnalogEvent(i, 0, {});
        }
        port_->Configure();
        channel_->Start();
    }
    ~GatewaySlave() {
        channel_.reset();  // the channel before its protocol
        slave_.reset();
    }
    uint16_t number = 0;

private:
    struct Buffers {
        libcpp::Communication::ThreadSafeBuffer in{new PortRingBuffer()};
        libcpp::Communication::ThreadSafeBuffer out{new PortRingBuffer()};
        IoBufferImpl pair{&in, &out};
    };
    InterfaceSetup interface_{"lo", IpAddress("127.0.0.1"), 8, IpAddress(0, 0, 0, 0)};
    Buffers buffers_;
    std::shared_ptr<TcpIpPort> port_;
    lumox::test::FakeGateway gateway_;
    XmlConfig::XMLNodeExt device_;
    XmlConfig::XMLNodeExt channelNode_{"<Channel comment=\"bench\"><Device/></Channel>"};
    std::unique_ptr<Channel2> channel_;
    std::unique_ptr<Gateway::Protocol::Modbus::ModbusSlave> slave_;
};

// Slaves on ports of one socket manager, listening once made.
class GatewaySlaves {
public:
    // threads: of the socket manager, 0 for the gateway's number.
    GatewaySlaves(int count, unsigned threads)
        : manager_(threads != 0 ? threads : SocketManagerGroup::DefaultThreadCount()) {
        for (int i = 0; i < count; ++i) slaves_.push_back(std::make_unique<GatewaySlave>(manager_));
        manager_.Start();
        Wait([&] { return manager_.ListenerCount() == slaves_.size(); });
    }
    ~GatewaySlaves() {
        manager_.Stop();
        slaves_.clear();
        Gateway::ObjectLocator::Clear();
    }
    std::vector<uint16_t> Numbers() const {
        std::vector<uint16_t> numbers;
        for (const auto& slave : slaves_) numbers.push_back(slave->number);
        return numbers;
    }
    std::size_t Threads() const { return manager_.ThreadCount(); }

private:
    SocketManagerGroup manager_;
    std::vector<std::unique_ptr<GatewaySlave>> slaves_;
};

// A minimal libmodbus server: one client, answers from a register map until it goes.
class LibmodbusServer {
public:
    LibmodbusServer() : number(lumox::test::FreePortNumber()) {
        mapping_ = modbus_mapping_new(0, 0, kRegisters, 0);
        for (int i = 0; i < kRegisters; ++i) mapping_->tab_registers[i] = static_cast<uint16_t>(i);
        context_ = modbus_new_tcp("127.0.0.1", number);
        listener_ = modbus_tcp_listen(context_, 1);
        if (listener_ < 0) throw std::runtime_error("libmodbus listen failed");
        thread_ = std::thread([this] {
            if (modbus_tcp_accept(context_, &listener_) < 0) return;
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(context_, query);
                if (n > 0) {
                    modbus_reply(context_, query, n, mapping_);
                } else if (n < 0) {
                    break;
                }
            }
        });
    }
    ~LibmodbusServer() {
        thread_.join();
        ::close(listener_);
        modbus_close(context_);
        modbus_free(context_);
        modbus_mapping_free(mapping_);
    }
    uint16_t number;

private:
    modbus_mapping_t* mapping_;
    modbus_t* context_;
    int listener_ = -1;
    std::thread thread_;
};

// Libmodbus servers, one per port.
class LibmodbusServers {
public:
    explicit LibmodbusServers(int count) {
        for (int i = 0; i < count; ++i) servers_.push_back(std::make_unique<LibmodbusServer>());
    }
    std::vector<uint16_t> Numbers() const {
        std::vector<uint16_t> numbers;
        for (const auto& server : servers_) numbers.push_back(server->number);
        return numbers;
    }

private:
    std::vector<std::unique_ptr<LibmodbusServer>> servers_;
};

constexpr double kSlaveSeconds = 3.0;

// One libmodbus client per port, each reading ten holding registers as fast as it is answered
// for kSlaveSeconds: requests per second of all together, and the median and 99th percentile of
// every request's round trip.
void ReadFromEveryPort(benchmark::State& state, const std::vector<uint16_t>& numbers) {
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(numbers.size());
        std::atomic<int64_t> failures{0};
        std::atomic<bool> connectFailed{false};
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(kSlaveSeconds);
        std::vector<std::thread> clients;
        for (std::size_t c = 0; c < numbers.size(); ++c) {
            clients.emplace_back([&, c] {
                modbus_t* client = modbus_new_tcp("127.0.0.1", numbers[c]);
                modbus_set_response_timeout(client, 2, 0);
                modbus_set_slave(client, 1);
                if (modbus_connect(client) != 0) {
                    connectFailed = true;
                    modbus_free(client);
                    return;
                }
                uint16_t registers[kRegisters];
                auto& mine = latencies[c];
                mine.reserve(200000);
                for (auto now = std::chrono::steady_clock::now(); now < end;) {
                    if (modbus_read_registers(client, 0, kRegisters, registers) != kRegisters) ++failures;
                    const auto after = std::chrono::steady_clock::now();
                    mine.push_back(std::chrono::duration<double, std::micro>(after - now).count());
                    now = after;
                }
                modbus_close(client);
                modbus_free(client);
            });
        }
        for (auto& client : clients) client.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (connectFailed) {
            state.SkipWithError("connect failed");
            return;
        }
        std::vector<double> all;
        for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
        std::sort(all.begin(), all.end());
        const auto at = [&](double share) {
            return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(share * all.size()))];
        };
        state.SetIterationTime(elapsed);
        state.SetItemsProcessed(static_cast<int64_t>(all.size()));
        state.counters["clients"] = static_cast<double>(numbers.size());
        state.counters["failures"] = static_cast<double>(failures);
        state.counters["requests_per_second"] = static_cast<double>(all.size()) / elapsed;
        state.counters["median_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
    }
}

// Requests per second of one libmodbus client per port, reading ten holding registers as fast
// as answered for kPairSeconds.
constexpr double kPairSeconds = 2.0;
double RequestsPerSecond(const std::vector<uint16_t>& numbers) {
    std::atomic<int64_t> done{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(kPairSeconds);
    std::vector<std::thread> clients;
    for (uint16_t number : numbers) {
        clients.emplace_back([&, number] {
            modbus_t* client = modbus_new_tcp("127.0.0.1", number);
            modbus_set_response_timeout(client, 2, 0);
            modbus_set_slave(client, 1);
            if (modbus_connect(client) != 0) {
                modbus_free(client);
                return;
            }
            uint16_t registers[kRegisters];
            int64_t mine = 0;
            while (std::chrono::steady_clock::now() < end) {
                if (modbus_read_registers(client, 0, kRegisters, registers) == kRegisters) ++mine;
            }
            done += mine;
            modbus_close(client);
            modbus_free(client);
        });
    }
    for (auto& client : clients) client.join();
    return static_cast<double>(done.load()) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using modbusbench::FileLog;

void BM_GatewaySlaveReadRegisters(benchmark::State& state) {
    FileLog log(log4cxx::Level::getError(), "slave");
    GatewaySlaves slaves(static_cast<int>(state.range(0)), static_cast<unsigned>(state.range(1)));
    ReadFromEveryPort(state, slaves.Numbers());
    state.counters["manager_threads"] = static_cast<double>(slaves.Threads());
}
// Arguments: clients (one slave port each), socket manager threads (0: the gateway's number).
BENCHMARK(BM_GatewaySlaveReadRegisters)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseManualTime();

// The pair the goal is set on: the gateway's slaves and libmodbus servers under the same clients,
// interleaved (three rounds of each, alternating), with the root logger at WARN (0) or INFO (1)
// writing to a file as in the program. Prints both rates, their ratio (the median of the rounds'
// ratios; goal at least 0.9) and the bytes the gateway's log grew by.
void BM_SlaveBesideLibmodbus(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    FileLog log(state.range(1) == 0 ? log4cxx::Level::getWarn() : log4cxx::Level::getInfo(), "slave");
    GatewaySlaves slaves(clients, 0);
    std::vector<double> gatewayRates;
    std::vector<double> libmodbusRates;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            gatewayRates.push_back(RequestsPerSecond(slaves.Numbers()));
            LibmodbusServers servers(clients);
            libmodbusRates.push_back(RequestsPerSecond(servers.Numbers()));
            ratios.push_back(gatewayRates.back() / libmodbusRates.back());
        }
        state.SetIterationTime(1.0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["clients"] = clients;
    state.counters["lumox_rps"] = median(gatewayRates);
    state.counters["libmodbus_rps"] = median(libmodbusRates);
    state.counters["ratio"] = median(ratios);
    state.counters["log_bytes"] = static_cast<double>(log.Bytes());
    state.SetLabel(state.range(1) == 0 ? "WARN" : "INFO");
}
// Arguments: clients (one port each), log level (0 WARN, 1 INFO).
BENCHMARK(BM_SlaveBesideLibmodbus)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseManualTime();

void BM_LibmodbusServerReadRegisters(benchmark::State& state) {
    LibmodbusServers servers(static_cast<int>(state.range(0)));
    ReadFromEveryPort(state, servers.Numbers());
}
BENCHMARK(BM_LibmodbusServerReadRegisters)->Arg(1)->Arg(16)->Iterations(1)->UseManualTime();

}  // namespace
