// lumox-app's OPC UA server as a whole program (examples/opcua-server with its analog inputs
// multiplied), beside the bare stack in the same run:
// - BM_AppStart: lumox-app on 10 000 or 50 000 analog inputs, from its start until the server
//   listens, and its resident memory then.
// - BM_AppRead / BM_BareStackRead: Read requests per second of 100 variables out of 10 000 from
//   one and from eight node-opcua clients (each a process of its own), against lumox-app's server
//   and against the stack alone, iterated by a thread of its own.
// - BM_AppSingleRead / BM_BareStackSingleRead: the round trip of a Read of one variable from one
//   client, its median and 99th percentile.
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "uastack/NodePeer.h"
#include "uastack/TestServer.h"

#include "uastack/AddressSpace.h"
#include "uastack/Server.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: the benchmark's sources compile as one unit.
namespace appbench {

namespace Stack = Gateway::OpcUaStack;
using lumox::test::SourcePath;
using lumox::test::uastack::NodePeerAvailable;
using lumox::test::uastack::RunNode;

constexpr int kReadVariables = 10000;
constexpr uint32_t kFirstInput = 100;
constexpr int kReadSeconds = 5;

// examples/opcua-server's setup with `inputs` analog inputs more, node ids kFirstInput on.
std::string SetupWithInputs(int inputs) {
    std::ifstream in(SourcePath("examples/opcua-server/setup.xml"));
    std::stringstream text;
    text << in.rdbuf();
    std::string setup = text.str();
    std::string objects;
    objects.reserve(static_cast<size_t>(inputs) * 400);
    for (int i = 0; i < inputs; ++i) {
        const std::string n = std::to_string(kFirstInput + static_cast<uint32_t>(i));
        objects += "<Object type=\"AI\" id=\"AI_" + n + "\" oldId=\"" + n + "\" comment=\"Input " + n + "\"><Address>" +
                   n + "</Address><Buffer id=\"AI_" + n + "_buf\"><Depth>10</Depth></Buffer><OPCUA><NodeID>" + n +
                   "</NodeID><Attributes><Type>AI</Type><FeederIdx>1</FeederIdx><InUse>1</InUse><BrowseName>Input" +
                   n + "</BrowseName></Attributes></OPCUA></Object>\n";
    }
    const auto end = setup.find("</Objects>");
    if (end != std::string::npos) setup.insert(end, objects);
    return setup;
}

long StatusKb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    long value = -1;
    while (status >> word)
        if (word == key) {
            status >> value;
            break;
        }
    return value;
}

bool Accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// lumox-app on the example with the inputs, in a process group of its own, ended with Ctrl-C.
class App {
public:
    App(int inputs, uint16_t port) : port_(port) {
        const auto setup = dir_ / "setup.xml";
        std::ofstream(setup) << SetupWithInputs(inputs);
        log_ = dir_ / "run.log";
        start_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (!freopen(log_.c_str(), "w", stdout) || !freopen(log_.c_str(), "a", stderr)) _exit(127);
            setenv("LUMOX_RUN_DIR", (dir_ / "unit").c_str(), 1);
            setenv("LUMOX_OPCUA_PORT", std::to_string(port).c_str(), 1);
            setenv("LUMOX_OPCUA_SETUP", setup.c_str(), 1);
            const std::string script = SourcePath("examples/opcua-server/run.sh").string();
            execl("/bin/bash", "bash", script.c_str(), LUMOX_BINARY_DIR, static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~App() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGINT);
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Seconds from the start until the server accepts connections; -1 when it did not in time.
    double SecondsUntilListening(std::chrono::seconds limit) {
        while (std::chrono::steady_clock::now() - start_ < limit) {
            if (Accepts(port_)) return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    // Waits until the gateway is initialised (the server serves only then).
    bool Initialised(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream log(log_);
            std::stringstream text;
            text << log.rdbuf();
            if (text.str().find("Gateway initialized") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    pid_t Pid() const { return pid_; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

private:
    lumox::test::TempDir dir_;
    std::filesystem::path log_;
    uint16_t port_;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point start_;
};

struct ReadFigures {
    double rate = -1, p50Ms = -1, p99Ms = -1;
};

// The read script in one process per client at once, reading `perRead` of the variables
// ns=<ns>;i=<first>... in each request.
ReadFigures ReadRate(const std::string& url, int ns, uint32_t first, int clients, int perRead) {
    // A first short run makes the clients' certificate, which they then share.
    RunNode("bench-read.js", {url, std::to_string(ns), "1", "1", std::to_string(kReadVariables), std::to_string(first),
                              std::to_string(perRead)},
            60);
    std::vector<nlohmann::json> results(static_cast<size_t>(clients));
    std::vector<std::thread> runs;
    for (int c = 0; c < clients; ++c) {
        runs.emplace_back([&, c] {
            const auto r = RunNode("bench-read.js", {url, std::to_string(ns), "1", std::to_string(kReadSeconds),
                                                     std::to_string(kReadVariables), std::to_string(first),
                                                     std::to_string(perRead)},
                                   kReadSeconds + 60);
            const auto at = r.out.rfind("RESULT ");
            if (at == std::string::npos) return;
            results[static_cast<size_t>(c)] =
                nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), nullptr, false);
        });
    }
    for (auto& t : runs) t.join();
    ReadFigures f;
    double sum = 0;
    for (const auto& j : results) {
        if (!j.is_object() || !j.contains("requests")) return f;
        sum += j["requests"].get<double>() / j["seconds"].get<double>();
    }
    f.rate = sum;
    f.p50Ms = results[0]["p50Ms"].get<double>();
    f.p99Ms = results[0]["p99Ms"].get<double>();
    return f;
}

void Report(benchmark::State& state, const ReadFigures& f, int perRead) {
    if (f.rate < 0) {
        state.SkipWithError("the read script failed");
        return;
    }
    state.counters["reads_per_s"] = f.rate;
    state.counters["values_per_s"] = f.rate * perRead;
    state.counters["p50_ms"] = f.p50Ms;
    state.counters["p99_ms"] = f.p99Ms;
}

bool PeerMissing(benchmark::State& state) {
    if (NodePeerAvailable()) return false;
    state.SkipWithError("node-opcua not installed");
    return true;
}

void AppRead(benchmark::State& state, int clients, int perRead) {
    if (PeerMissing(state)) return;
    lumox::test::TempDir home;
    setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    App app(kReadVariables, lumox::test::FreePortNumber());
    if (app.SecondsUntilListening(std::chrono::seconds(600)) < 0 || !app.Initialised(std::chrono::seconds(60))) {
        state.SkipWithError("lumox-app did not start");
        return;
    }
    ReadFigures f;
    for (auto _ : state) f = ReadRate(app.Url(), 1, kFirstInput, clients, perRead);
    Report(state, f, perRead);
}

// The stack alone with 10 000 variables ns=2;i=1000000... whose values are structures of the
// analog inputs' shape ({flags UInt32, value Double}, its type declared to clients as lumox-app
// declares its own), iterated by its own thread: the client decodes the same answers from both.
void BareStackRead(benchmark::State& state, int clients, int perRead) {
    if (PeerMissing(state)) return;
    lumox::test::TempDir home;
    setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    lumox::test::uastack::TestServer::Options o;
    o.pkiDirectory = home / "server-pki";
    o.beforeStartup = [](UA_Server* s) {
        auto& nodes = Stack::ServerOf(s).Nodes();
        const Stack::NodeId type(2, 3000), encoding(2, 3001);
        Stack::StructureField flags, value;
        flags.name = "flags";
        flags.dataType = Stack::NodeId(0, 7);
        flags.valueRank = -1;
        value.name = "value";
        value.dataType = Stack::NodeId(0, 11);
        value.valueRank = -1;
        nodes.AddStructureType(type, Stack::QualifiedName{2, "AnalogValue"}, encoding, {flags, value});
        for (int i = 0; i < kReadVariables; ++i) {
            Stack::Node n;
            n.nodeClass = Stack::NodeClass::Variable;
            n.id = Stack::NodeId(2, static_cast<uint32_t>(1000000 + i));
            n.browseName = Stack::QualifiedName{2, "V" + std::to_string(i)};
            n.dataType = type;
            n.valueRank = -1;
            Stack::ExtensionObject body;
            body.typeId = encoding;
            body.body = Stack::ExtensionObject::Body::Binary;
            Stack::Encoder e(body.bytes);
            e.Put(uint32_t{0});
            e.Put(static_cast<double>(i));
            n.value.hasValue = true;
            n.value.value = Stack::Variant::Of(body);
            nodes.AddNode(n, Stack::NodeId(0, Stack::Ids::ObjectsFolder), Stack::NodeId(0, Stack::Ids::Organizes),
                          Stack::NodeId(), nullptr);
        }
    };
    lumox::test::uastack::TestServer server(o);
    ReadFigures f;
    for (auto _ : state) f = ReadRate(server.Url(), server.Namespace(), 1000000, clients, perRead);
    Report(state, f, perRead);
}

void BM_AppRead(benchmark::State& state) { AppRead(state, static_cast<int>(state.range(0)), 100); }
void BM_BareStackRead(benchmark::State& state) { BareStackRead(state, static_cast<int>(state.range(0)), 100); }
void BM_AppSingleRead(benchmark::State& state) { AppRead(state, 1, 1); }
void BM_BareStackSingleRead(benchmark::State& state) { BareStackRead(state, 1, 1); }

void BM_AppStart(benchmark::State& state) {
    const int inputs = static_cast<int>(state.range(0));
    double seconds = -1;
    long rssKb = -1, peakKb = -1;
    for (auto _ : state) {
        App app(inputs, lumox::test::FreePortNumber());
        seconds = app.SecondsUntilListening(std::chrono::seconds(1200));
        if (seconds >= 0) {
            rssKb = StatusKb(app.Pid(), "VmRSS:");
            peakKb = StatusKb(app.Pid(), "VmHWM:");
        }
    }
    if (seconds < 0) {
        state.SkipWithError("lumox-app did not listen");
        return;
    }
    state.counters["s_to_listen"] = seconds;
    state.counters["rss_mb"] = static_cast<double>(rssKb) / 1024.0;
    state.counters["peak_mb"] = static_cast<double>(peakKb) / 1024.0;
}

}  // namespace appbench

// Interleaved, the stack alone next to lumox-app at each load.
BENCHMARK(appbench::BM_BareStackRead)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppRead)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_BareStackRead)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppRead)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_BareStackSingleRead)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppSingleRead)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppStart)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);
