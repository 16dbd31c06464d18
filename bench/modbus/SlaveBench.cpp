// Requests per second that the Modbus slave answers to one client on loopback TCP (reads of
// ten holding registers by a libmodbus client), beside a minimal libmodbus server under the
// same client and workload in the same run. The slave runs as in the gateway: the socket
// manager thread moves the bytes, its channel (the gateway's Channel2, woken by the port's
// data signal on the task runner) runs Process.
#include "protocol/ProtocolDoubles.h"

#include "database/Events.h"
#include "modbus/ModbusSlave.h"
#include "port/SocketManager.h"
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Gateway::Port;
using namespace Gateway::Port::Network;

nlohmann::json lumox::test::FakeChannel::ToJson() const { return nlohmann::json::object(); }

namespace {

constexpr int kRegisters = 10;

uint16_t FreePortNumber() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

template <class F>
void Wait(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("bench set-up timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The gateway's slave with ten int16 holding registers behind a TCP server port.
class GatewaySlave {
public:
    GatewaySlave() {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
        std::string objects;
        for (int i = 0; i < kRegisters; ++i) {
            objects += "<Object id=\"hr" + std::to_string(i) + "\" type=\"AI\" comment=\"mbtype:int16\"><Address>" +
                       std::to_string(40001 + i) + "</Address></Object>";
        }
        device_ = XmlConfig::XMLNodeExt(
            ("<Device><Protocol><Type>Modbus</Type></Protocol><Objects>" + objects + "</Objects></Device>").c_str());
        number = FreePortNumber();
        port_ = std::make_shared<TcpIpPort>(&manager_, new TcpIpServerSetup(&interface_, number, 1, IpAddress("0.0.0.0")),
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
        manager_.Start();
        Wait([&] { return manager_.ListenerCount() == 1; });
        channel_->Start();
    }
    ~GatewaySlave() {
        channel_.reset();  // the channel before its protocol
        manager_.Stop();
        slave_.reset();
        port_.reset();
        Gateway::ObjectLocator::Clear();
    }
    uint16_t number = 0;

private:
    struct Buffers {
        libcpp::Communication::ThreadSafeBuffer in{new PortRingBuffer()};
        libcpp::Communication::ThreadSafeBuffer out{new PortRingBuffer()};
        IoBufferImpl pair{&in, &out};
    };
    InterfaceSetup interface_{"lo", IpAddress("127.0.0.1"), 8, IpAddress(0, 0, 0, 0)};
    SocketManagerImpl manager_;
    Buffers buffers_;
    std::shared_ptr<TcpIpPort> port_;
    lumox::test::FakeGateway gateway_;
    XmlConfig::XMLNodeExt device_;
    XmlConfig::XMLNodeExt channelNode_{"<Channel comment=\"bench\"><Device/></Channel>"};
    std::unique_ptr<Channel2> channel_;
    std::unique_ptr<Gateway::Protocol::Modbus::ModbusSlave> slave_;
};

// A minimal libmodbus server: one client, answers from a register map until it goes.
class LibmodbusServer {
public:
    LibmodbusServer() : number(FreePortNumber()) {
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

// Reads ten holding registers per iteration from the server at the port.
void ReadLoop(benchmark::State& state, uint16_t number) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", number);
    modbus_set_response_timeout(client, 2, 0);
    modbus_set_slave(client, 1);
    if (modbus_connect(client) != 0) {
        modbus_free(client);
        state.SkipWithError("connect failed");
        return;
    }
    uint16_t registers[kRegisters];
    int64_t failures = 0;
    for (auto _ : state) {
        if (modbus_read_registers(client, 0, kRegisters, registers) != kRegisters) ++failures;
        benchmark::DoNotOptimize(registers);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    modbus_close(client);
    modbus_free(client);
}

void BM_GatewaySlaveReadRegisters(benchmark::State& state) {
    GatewaySlave slave;
    ReadLoop(state, slave.number);
}
BENCHMARK(BM_GatewaySlaveReadRegisters)->UseRealTime()->MinTime(2.0);

void BM_LibmodbusServerReadRegisters(benchmark::State& state) {
    LibmodbusServer server;
    ReadLoop(state, server.number);
}
BENCHMARK(BM_LibmodbusServerReadRegisters)->UseRealTime()->MinTime(2.0);

}  // namespace
