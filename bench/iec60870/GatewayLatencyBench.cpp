// The latency of one event through the gateway: a change of a single point at a 104 outstation
// (the benchmark's own, on loopback) travels through lumox-app's 104 controlling station, the
// core (the master object's UpdateValue and AddToBuffer into the controlled station's object)
// and its 104 controlled station to a 104 control centre (the benchmark again). 1 000 changes,
// each sent while the unit is idle (3 to 23 ms after the centre received the previous one, so
// that the changes fall at every point of the unit's cycles); the time from the outstation's
// send to the centre's receipt: median and 99th percentile (goal: under 10 ms).
// BM_EventLatencyDirect: the same outstation and centre without the gateway, the outstation's
// connection going to the centre itself: what loopback TCP and the two peers take.
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: the benchmark's sources compile as one unit.
namespace latencybench {

using Clock = std::chrono::steady_clock;
using lumox::test::SourcePath;
using lumox::test::TempDir;

constexpr int kEvents = 1000;
constexpr uint32_t kIoa = 100;

int Listen(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int Connect(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int Accept(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// One end of a 104 connection: whole APDUs in, frames out; it numbers its I-frames, acknowledges
// what it receives (an S-frame every 8) and answers STARTDT and TESTFR at once.
class Peer {
public:
    explicit Peer(int s) : s_(s) {
        const int one = 1;
        ::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Peer() {
        if (s_ >= 0) ::close(s_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next I-frame's ASDU within ms (U- and S-frames handled on the way); empty when none.
    std::string NextAsdu(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::string apdu;
            while (!TakeApdu(apdu)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
                if (left <= 0 || !Fill(static_cast<int>(left))) return {};
            }
            const uint8_t control = static_cast<uint8_t>(apdu[2]);
            if ((control & 0x01) == 0) {
                if (++received_ % 8 == 0) SendS();
                return apdu.substr(6);
            }
            if (control == 0x07) Send(std::string("\x68\x04\x0B\x00\x00\x00", 6));
            if (control == 0x43) Send(std::string("\x68\x04\x83\x00\x00\x00", 6));
            if (control == 0x0B) started_ = true;
        }
    }
    void SendI(const std::string& asdu) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint16_t ns = static_cast<uint16_t>(sent_++ << 1);
        const uint16_t nr = static_cast<uint16_t>(received_ << 1);
        std::string frame{'\x68', static_cast<char>(asdu.size() + 4), static_cast<char>(ns & 0xFF),
                          static_cast<char>(ns >> 8), static_cast<char>(nr & 0xFF), static_cast<char>(nr >> 8)};
        frame += asdu;
        Write(frame);
    }
    void Send(const std::string& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        Write(frame);
    }
    bool Started() const { return started_; }

private:
    void SendS() {
        const uint16_t nr = static_cast<uint16_t>(received_ << 1);
        Send(std::string{'\x68', '\x04', '\x01', '\x00', static_cast<char>(nr & 0xFF), static_cast<char>(nr >> 8)});
    }
    void Write(const std::string& bytes) { ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    bool Fill(int ms) {
        pollfd p{s_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        char chunk[4096];
        const ssize_t n = ::recv(s_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        in_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    bool TakeApdu(std::string& apdu) {
        if (in_.size() < 2) return false;
        const std::size_t length = static_cast<uint8_t>(in_[1]) + 2u;
        if (in_.size() < length) return false;
        apdu = in_.substr(0, length);
        in_.erase(0, length);
        return true;
    }

    int s_;
    std::string in_;
    std::mutex mutex_;
    uint32_t sent_ = 0;
    std::atomic<uint32_t> received_{0};
    std::atomic<bool> started_{false};
};

// M_SP_NA_1 of IOA 100 with the cause and the state (common address 1 of two octets, a cause of two
// octets, IOAs of three).
std::string SinglePoint(uint8_t cause, bool on) {
    return std::string{'\x01', '\x01', static_cast<char>(cause), '\x00', '\x01', '\x00', static_cast<char>(kIoa),
                       '\x00', '\x00', static_cast<char>(on ? 1 : 0)};
}

bool IsSinglePoint(const std::string& asdu, uint8_t cause, bool on) {
    return asdu.size() >= 10 && asdu[0] == '\x01' && (asdu[2] & 0x3F) == cause && (asdu[9] & 0x01) == (on ? 1 : 0);
}

// The outstation's answers to the gateway's controlling station, on a thread of its own: STARTDT,
// the interrogation (confirmation, the point, termination), clock synchronisation and test
// frames; the benchmark sends the changes.
class Outstation {
public:
    explicit Outstation(int s) : peer_(s), thread_([this] { Run(); }) {}
    ~Outstation() {
        stop_ = true;
        thread_.join();
    }
    void Change(bool on) { peer_.SendI(SinglePoint(3, on)); }
    Peer& Link() { return peer_; }

private:
    void Run() {
        while (!stop_) {
            const std::string asdu = peer_.NextAsdu(50);
            if (asdu.size() < 3) continue;
            std::string answer = asdu;
            answer[2] = 7;
            if (asdu[0] == '\x64') {  // C_IC_NA_1
                peer_.SendI(answer);
                peer_.SendI(SinglePoint(20, false));
                answer[2] = 10;
                peer_.SendI(answer);
            } else if (asdu[0] == '\x67' || asdu[0] == '\x68') {  // C_CS_NA_1, C_TS_NA_1
                peer_.SendI(answer);
            }
        }
    }

    Peer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// lumox-app on a setup of its own: a 104 controlling station to the outstation's port (IOA 100
// single point, UpdateValue and AddToBuffer into the station's object) and a 104 controlled
// station at the centre's port serving it, ended with Ctrl-C.
class App {
public:
    App(uint16_t outstationPort, uint16_t centrePort) {
        const std::string run = (dir_.Path() / "unit").string();
        const std::string prepare = "source '" + SourcePath("examples/run-dir.sh").string() + "' && prepare_run_dir '" +
                                    run + "' '" + SourcePath("examples/iec104-master").string() +
                                    "' 'db.buffer.policy=memory'";
        if (std::system(("/bin/bash -c \"" + prepare + "\"").c_str()) != 0) return;
        // Only warnings and errors are written: the run measures the path, not the log.
        std::system(("sed -i 's|<priority value=\"info\"/>|<priority value=\"warn\"/>|' '" + run +
                     "/etc/log-conf.xml'")
                        .c_str());
        std::ofstream(run + "/etc/setup.xml") << Setup(outstationPort, centrePort);
        app_ = std::make_unique<lumox::test::ChildProcess>(std::vector<std::string>{
            std::string(LUMOX_BINARY_DIR) + "/apps/lumox-app/lumox-app", "--conf-path=" + run + "/etc/lumox-gw.conf",
            "--hw-conf=" + run + "/etc/hw-conf.xml"});
    }
    bool Running() const { return app_ != nullptr; }
    // The end of lumox-app's output, for a run that failed.
    std::string LogTail() {
        std::string text;
        for (const std::string& line : app_->Lines()) text += line + "\n";
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }

private:
    static std::string Address() {
        return "<Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1"
               "</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength>"
               "</Address><Iec104Params><t0>30</t0><t1>15</t1><t2>10</t2><t3>20</t3><w>8</w><k>12</k>"
               "</Iec104Params>";
    }
    static std::string Setup(uint16_t outstationPort, uint16_t centrePort) {
        return R"(<?xml version="1.0" encoding="UTF-8"?>
<Setup device="Gateway"><Device id="Gateway">
<QNV><Version>6.1.0.2190</Version><SetupDevice>BENCH-IEC104-LATENCY</SetupDevice><Date>16.12.2026</Date>
<Time>09:00:00</Time><UserName>engineer</UserName><ComputerNetName>workstation</ComputerNetName></QNV>
<Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask>
<Gateway>0.0.0.0</Gateway></Interface></Interfaces>
<Objects><Object type="DI" id="DI_0_comm" oldId="0" comment="Outstation communication"><Address>0</Address>
<MxValue id="DI_0_comm_value"><Value>0</Value></MxValue><SubType>Single</SubType></Object></Objects>
<Channel id="chan_0" comment="Outstation"><InitializationTimeout unit="second">20</InitializationTimeout>
<PriorityChannel>false</PriorityChannel>
<Port class="TcpIpClient"><IpAddress>127.0.0.1</IpAddress><PortNumber>)" +
               std::to_string(outstationPort) + R"(</PortNumber><Interface>lo</Interface></Port>
<Device id="dev_0_0"><Protocol id="iec104m_1" comment="Outstation" unique="1">
<Type isMaster="1" SubVersion="0">IEC104</Type>)" +
               Address() + R"(<GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
<TimeSync isEnabled="false"/><PollingTimeout unit="millisecond">1000</PollingTimeout>
<TimeoutRemoveTime unit="second">20</TimeoutRemoveTime><TimeoutRemoveCount>5</TimeoutRemoveCount>
<Status ref="DI_0_comm"/></Protocol>
<Objects><Object type="DI" id="DI_M_sp" oldId="1" comment="Breaker ready"><Address>100</Address>
<MxValue id="DI_M_sp_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>
<SubType>Single</SubType><Filter class="UpdateValue"><Target ref="DI_M_sp_value"/>
<Filter class="AddToBuffer"><Target ref="B_S_sp"/></Filter></Filter></Object></Objects></Device></Channel>
<Channel id="chan_1" comment="Control centre"><InitializationTimeout unit="second">20</InitializationTimeout>
<PriorityChannel>false</PriorityChannel>
<Port class="TcpIpServer"><PortNumber>)" +
               std::to_string(centrePort) + R"(</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>
<Device id="dev_1_0"><Protocol id="iec104s_1" comment="Control centre"><Type isMaster="0" SubVersion="0">IEC104</Type>)" +
               Address() + R"(<TimeSync isEnabled="false"/><TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
<TimeoutRemoveCount>5</TimeoutRemoveCount></Protocol>
<Objects><Object type="DI" id="DI_S_sp" oldId="1" comment="Breaker ready"><Address>100</Address>
<MxValue ref="DI_M_sp_value"/><SubType>Single</SubType><Buffer id="B_S_sp"><Depth>10</Depth></Buffer></Object>
</Objects></Device></Channel></Device></Setup>
)";
    }

    TempDir dir_;
    std::unique_ptr<lumox::test::ChildProcess> app_;
};

// Sends the changes at the outstation and times each until the centre has it.
std::vector<double> Measure(Outstation& outstation, Peer& centre, benchmark::State& state) {
    std::vector<double> ms;
    ms.reserve(kEvents);
    bool on = true;
    for (int i = 0; i < kEvents; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 21));
        const auto sent = Clock::now();
        outstation.Change(on);
        for (;;) {
            const std::string asdu = centre.NextAsdu(5000);
            if (asdu.empty()) {
                state.SkipWithError("a change did not reach the centre");
                return ms;
            }
            if (IsSinglePoint(asdu, 3, on)) break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        on = !on;
    }
    return ms;
}

void Report(benchmark::State& state, std::vector<double> ms, const char* what) {
    if (ms.size() != static_cast<std::size_t>(kEvents)) return;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[ms.size() * 99 / 100];
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = ms.back();
    std::printf("%s: %d events, median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, kEvents, median, p99, ms.back());
}

// The centre's connection: STARTDT, then its interrogation until it ends (asked again while the
// gateway, not initialised yet, refuses it).
bool StartCentre(Peer& centre) {
    centre.Send(std::string("\x68\x04\x07\x00\x00\x00", 6));
    const std::string interrogation("\x64\x01\x06\x00\x01\x00\x00\x00\x00\x14", 10);
    const auto end = Clock::now() + std::chrono::seconds(60);
    centre.SendI(interrogation);
    while (Clock::now() < end) {
        const std::string asdu = centre.NextAsdu(1000);
        if (asdu.size() < 3 || asdu[0] != '\x64') continue;
        if ((asdu[2] & 0x3F) == 10) return true;
        if ((asdu[2] & 0x40) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            centre.SendI(interrogation);
        }
    }
    return false;
}

void BM_EventLatencyThroughTheGateway(benchmark::State& state) {
    for (auto _ : state) {
        const uint16_t outstationPort = lumox::test::FreePortNumber();
        const uint16_t centrePort = lumox::test::FreePortNumber();
        const int listener = Listen(outstationPort);
        App app(outstationPort, centrePort);
        if (listener < 0 || !app.Running()) {
            state.SkipWithError("no outstation port or no lumox-app");
            return;
        }
        const int link = Accept(listener, 30000);
        ::close(listener);
        if (link < 0) {
            std::fprintf(stderr, "%s\n", app.LogTail().c_str());
            state.SkipWithError("the gateway's controlling station did not connect");
            return;
        }
        Outstation outstation(link);
        int s = -1;
        for (int i = 0; i < 300 && s < 0; ++i) {
            s = Connect(centrePort);
            if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (s < 0) {
            state.SkipWithError("the gateway's controlled station did not listen");
            return;
        }
        Peer centre(s);
        if (!StartCentre(centre)) {
            state.SkipWithError("the centre's interrogation did not end");
            return;
        }
        // The gateway settles: its own interrogation of the outstation is over.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        while (!centre.NextAsdu(200).empty()) {
        }
        Report(state, Measure(outstation, centre, state), "through the gateway");
    }
}
BENCHMARK(BM_EventLatencyThroughTheGateway)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventLatencyDirect(benchmark::State& state) {
    for (auto _ : state) {
        const uint16_t port = lumox::test::FreePortNumber();
        const int listener = Listen(port);
        const int outstationSide = Connect(port);
        const int centreSide = Accept(listener, 5000);
        ::close(listener);
        if (outstationSide < 0 || centreSide < 0) {
            state.SkipWithError("no loopback connection");
            return;
        }
        Outstation outstation(outstationSide);
        Peer centre(centreSide);
        if (!StartCentre(centre)) {
            state.SkipWithError("the centre's interrogation did not end");
            return;
        }
        Report(state, Measure(outstation, centre, state), "direct");
    }
}
BENCHMARK(BM_EventLatencyDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace latencybench
