// lumox-app's OPC UA server as a whole program (examples/opcua-server with its analog inputs
// multiplied), beside the bare stack in the same run:
// - BM_AppStart: lumox-app on 1 000, 10 000 and 50 000 analog inputs: the time from its exec
//   until a client's first Read of an input is answered, the CPU it used and its resident memory
//   then; and the same with the inputs left out of the OPC UA server (InUse 0: the gateway holds
//   the objects, the server publishes none, its first Read is of the server's clock), so that
//   the server's own share per variable shows (KB and microseconds of CPU per variable); each
//   figure the median of three starts of each. Every start is given the server's key and
//   certificate, made once by a start of lumox-app before the measured ones, and loads them as
//   an installed unit does after its first start (making a new RSA key takes 0.1-0.5 s of CPU,
//   at random, which would drown the server's share).
// - BM_AppRead / BM_BareStackRead: Read requests per second of 100 variables out of 10 000, or
//   of one, from one and from eight node-opcua clients (each a process of its own), against
//   lumox-app's server and against the stack alone, iterated by a thread of its own; the round
//   trip's median and 99th percentile of the first client, and the server's CPU per request
//   (the process's CPU over the run less what it uses idle over as long).
// - BM_AppMonitoredItems: lumox-app on 10 000 analog inputs while one anonymous session (ua_flood,
//   a process of its own) asks for 1 000 000 monitored items: how many it got and how many were
//   refused, the server's resident memory before and after and the CPU it uses while it samples
//   them, and how long a new client then takes for its session and a Read.
// - BM_AppFill: lumox-app on 10 000 analog inputs under one and two sessions whose 10 000 items
//   ask queues of 1 000 values of a changing value and never publish, and under 100 channels
//   that pipeline requests and read no answer: its peak resident memory, its CPU, a new client's
//   session and Read meanwhile, and its memory after the clients left.
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "uastack/NodePeer.h"
#include "uastack/RawClient.h"
#include "uastack/TestServer.h"

#include "uastack/AddressSpace.h"
#include "uastack/Server.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

// examples/opcua-server's setup with `inputs` analog inputs more, node ids kFirstInput on; with
// `served` false the server leaves them out (InUse 0).
std::string SetupWithInputs(int inputs, bool served = true) {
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
                   "</NodeID><Attributes><Type>AI</Type><FeederIdx>1</FeederIdx><InUse>" + (served ? "1" : "0") +
                   "</InUse><BrowseName>Input" +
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

// CPU seconds (user and system) the process used, -1 when it is gone.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 on: utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string CommandName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The Value of one node read on a new session; false unless it came back Good with a value.
bool ReadsValue(uint16_t port, const std::string& url, const Stack::NodeId& node) {
    lumox::test::uastack::RawClient c(port);
    if (!c.Connect(url) || !c.OpenSession(url)) return false;
    Stack::ReadRequest r;
    Stack::ReadValueId id;
    id.nodeId = node;
    id.attributeId = 13;
    r.nodesToRead = {id};
    const auto resp = c.SessionCall(r);
    if (!resp || resp->encodingId != Stack::ReadResponse::kBinaryEncodingId) return false;
    try {
        const auto read = Stack::DecodeAll<Stack::ReadResponse>(resp->body);
        return read.results.size() == 1 && read.results[0].hasValue && !read.results[0].status.IsBad();
    } catch (const Stack::DecodeError&) {
        return false;
    }
}

// lumox-app on the example with the inputs, in a process group of its own, ended with Ctrl-C.
class App {
public:
    // `pki`: a directory holding the server's key and certificate, copied into the unit's
    // configuration before the start; empty: the server makes them.
    App(int inputs, uint16_t port, bool served = true, const std::filesystem::path& pki = {}) : port_(port) {
        if (!pki.empty()) {
            std::filesystem::create_directories(PkiDirectory().parent_path());
            std::filesystem::copy(pki, PkiDirectory(), std::filesystem::copy_options::recursive);
        }
        const auto setup = dir_ / "setup.xml";
        std::ofstream(setup) << SetupWithInputs(inputs, served);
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
    // From the exec of lumox-app (run.sh prepares its run directory before) until the Read of
    // `node` is answered: seconds, the CPU lumox-app used meanwhile and its resident memory
    // then (-1 when it did not answer in time).
    struct FirstRead {
        double seconds = -1, cpuSeconds = -1;
        long rssKb = -1;
    };
    FirstRead UntilFirstRead(const Stack::NodeId& node, std::chrono::seconds limit) {
        FirstRead f;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (CommandName(pid_) != "lumox-app") {
            if (std::chrono::steady_clock::now() > end || waitpid(pid_, nullptr, WNOHANG) == pid_) return f;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto exec = std::chrono::steady_clock::now();
        const double cpuBefore = CpuSeconds(pid_);   // what bash used before the exec
        while (std::chrono::steady_clock::now() < end) {
            if (ReadsValue(port_, Url(), node)) {
                f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - exec).count();
                f.cpuSeconds = CpuSeconds(pid_) - cpuBefore;
                f.rssKb = StatusKb(pid_, "VmRSS:");
                return f;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return f;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f;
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
    // Where the server keeps its key and certificate (protocol.opc-ua.pki.path's default).
    std::filesystem::path PkiDirectory() const { return dir_ / "unit" / "etc" / "protocol" / "opc-ua" / "pki"; }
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
    double cpuMsPerRead = -1;
};

// CPU seconds of the server: a process's, or this program's own (the bare stack's thread).
using CpuClock = std::function<double()>;

double OwnCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The read script in one process per client at once, reading `perRead` of the variables
// ns=<ns>;i=<first>... in each request; `cpu` is the server's CPU clock.
ReadFigures ReadRate(const std::string& url, int ns, uint32_t first, int clients, int perRead, const CpuClock& cpu) {
    // A first short run makes the clients' certificate, which they then share.
    RunNode("bench-read.js", {url, std::to_string(ns), "1", "1", std::to_string(kReadVariables), std::to_string(first),
                              std::to_string(perRead)},
            60);
    // What the server uses idle (its timers), to be taken off the run's CPU.
    const auto idleStart = std::chrono::steady_clock::now();
    const double idleCpu = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleRate =
        (cpu() - idleCpu) / std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();
    const auto runStart = std::chrono::steady_clock::now();
    const double runCpu = cpu();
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
    const double usedCpu = cpu() - runCpu -
        idleRate * std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    ReadFigures f;
    double sum = 0, requests = 0;
    for (const auto& j : results) {
        if (!j.is_object() || !j.contains("requests")) return f;
        sum += j["requests"].get<double>() / j["seconds"].get<double>();
        requests += j["requests"].get<double>();
    }
    f.rate = sum;
    if (requests > 0) f.cpuMsPerRead = 1000.0 * usedCpu / requests;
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
    state.counters["cpu_ms_per_read"] = f.cpuMsPerRead;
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
    const pid_t pid = app.Pid();
    for (auto _ : state) f = ReadRate(app.Url(), 1, kFirstInput, clients, perRead, [pid] { return CpuSeconds(pid); });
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
            n.value = Stack::ValueOf(Stack::Variant::Of(body));
            nodes.AddNode(n, Stack::NodeId(0, Stack::Ids::ObjectsFolder), Stack::NodeId(0, Stack::Ids::Organizes),
                          Stack::NodeId(), nullptr);
        }
    };
    lumox::test::uastack::TestServer server(o);
    ReadFigures f;
    for (auto _ : state) f = ReadRate(server.Url(), server.Namespace(), 1000000, clients, perRead, OwnCpuSeconds);
    Report(state, f, perRead);
}

// Arguments: clients, variables per Read.
void BM_AppRead(benchmark::State& state) {
    AppRead(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}
void BM_BareStackRead(benchmark::State& state) {
    BareStackRead(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

// The median of each figure of three starts.
App::FirstRead Median(std::vector<App::FirstRead> runs) {
    auto middle = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(static_cast<double>(r.*field));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    App::FirstRead m;
    m.seconds = middle(&App::FirstRead::seconds);
    m.cpuSeconds = middle(&App::FirstRead::cpuSeconds);
    m.rssKb = static_cast<long>(middle(&App::FirstRead::rssKb));
    return m;
}

// The server's key and certificate, made by one start of lumox-app on the example (the first
// call; empty when that start failed), for all the starts of the program.
const std::filesystem::path& ServerPki() {
    static lumox::test::TempDir home;
    static const std::filesystem::path pki = [] {
        const auto made = home / "pki";
        App app(0, lumox::test::FreePortNumber(), false);
        if (app.UntilFirstRead(Stack::NodeId(0, Stack::Ids::CurrentTime), std::chrono::seconds(600)).seconds < 0 ||
            !std::filesystem::exists(app.PkiDirectory() / "server-key.pem"))
            return std::filesystem::path();
        std::filesystem::copy(app.PkiDirectory(), made, std::filesystem::copy_options::recursive);
        return made;
    }();
    return pki;
}

void BM_AppStart(benchmark::State& state) {
    const int inputs = static_cast<int>(state.range(0));
    const std::filesystem::path& pki = ServerPki();
    if (pki.empty()) {
        state.SkipWithError("lumox-app did not make the server's key");
        return;
    }
    App::FirstRead served, bare;
    for (auto _ : state) {
        std::vector<App::FirstRead> servedRuns, bareRuns;
        // Alternating, so that a change of the machine's load touches both alike.
        for (int round = 0; round < 3; ++round) {
            {
                App app(inputs, lumox::test::FreePortNumber(), true, pki);
                servedRuns.push_back(app.UntilFirstRead(Stack::NodeId(1, kFirstInput), std::chrono::seconds(1200)));
            }
            {
                App app(inputs, lumox::test::FreePortNumber(), false, pki);
                bareRuns.push_back(
                    app.UntilFirstRead(Stack::NodeId(0, Stack::Ids::CurrentTime), std::chrono::seconds(1200)));
            }
            if (servedRuns.back().seconds < 0 || bareRuns.back().seconds < 0) {
                state.SkipWithError("lumox-app did not answer a Read");
                return;
            }
        }
        served = Median(servedRuns);
        bare = Median(bareRuns);
    }
    state.counters["first_read_s"] = served.seconds;
    state.counters["cpu_s"] = served.cpuSeconds;
    state.counters["rss_mb"] = static_cast<double>(served.rssKb) / 1024.0;
    state.counters["bare_first_read_s"] = bare.seconds;
    state.counters["bare_cpu_s"] = bare.cpuSeconds;
    state.counters["bare_rss_mb"] = static_cast<double>(bare.rssKb) / 1024.0;
    state.counters["kb_per_var"] = static_cast<double>(served.rssKb - bare.rssKb) / inputs;
    state.counters["cpu_us_per_var"] = 1e6 * (served.cpuSeconds - bare.cpuSeconds) / inputs;
}

// The first line of the child that begins with the prefix, waited for; empty when none came.
std::string LineOf(lumox::test::ChildProcess& child, const std::string& prefix, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& line : child.Lines())
            if (line.rfind(prefix, 0) == 0) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// lumox-app's own process: run.sh's bash runs it as its child named so; -1 when not found.
pid_t ServerProcess(pid_t pid) {
    pid_t server = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t candidate = static_cast<pid_t>(std::stol(name));
        if (CommandName(candidate) != "lumox-app") continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        std::istringstream fields(close == std::string::npos ? std::string() : text.substr(close + 2));
        std::string st;
        long parent = 0;
        fields >> st >> parent;
        if (parent == pid || candidate == pid) server = candidate;
    }
    return server;
}

void BM_AppMonitoredItems(benchmark::State& state) {
    const auto asked = static_cast<size_t>(state.range(0));
    if (std::string(UA_FLOOD_PATH).empty()) {
        state.SkipWithError("ua_flood is built with the tests only");
        return;
    }
    App app(kReadVariables, lumox::test::FreePortNumber());
    if (app.SecondsUntilListening(std::chrono::seconds(600)) < 0 || !app.Initialised(std::chrono::seconds(60))) {
        state.SkipWithError("lumox-app did not start");
        return;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoi(app.Url().substr(app.Url().rfind(':') + 1)));
    const pid_t server = ServerProcess(app.Pid());
    if (server < 0) {
        state.SkipWithError("lumox-app's process not found");
        return;
    }
    const long before = StatusKb(server, "VmRSS:");
    double good = 0, refused = 0, after = -1, cpuCores = -1, newClientMs = -1;
    for (auto _ : state) {
        lumox::test::ChildProcess flood({UA_FLOOD_PATH, "items", std::to_string(port), std::to_string(asked), "1",
                                         std::to_string(kFirstInput)});
        const std::string result = LineOf(flood, "RESULT ", std::chrono::seconds(300));
        const auto out = nlohmann::json::parse(result.empty() ? std::string("null") : result.substr(7), nullptr, false);
        if (!out.is_object() || !out.contains("items")) {
            state.SkipWithError("the monitored items were not asked");
            return;
        }
        for (const auto& [code, n] : out["items"].items()) (code == "Good" ? good : refused) += n.get<double>();
        // The server samples what it granted: its CPU over 3 s, then a new client.
        const double cpuStart = CpuSeconds(server);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        cpuCores = (CpuSeconds(server) - cpuStart) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        after = static_cast<double>(StatusKb(server, "VmRSS:"));
        const auto asking = std::chrono::steady_clock::now();
        if (ReadsValue(port, app.Url(), Stack::NodeId(1, kFirstInput)))
            newClientMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asking).count();
    }
    state.counters["items_granted"] = good;
    state.counters["items_refused"] = refused;
    state.counters["rss_mb_before"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_mb_after"] = after / 1024.0;
    state.counters["cpu_cores_sampling"] = cpuCores;
    state.counters["new_client_ms"] = newClientMs;
}

// lumox-app on 10 000 analog inputs under a load that would fill its memory, each from ua_flood
// processes: (0) `sessions` anonymous sessions of 10 000 items of the server's clock asking
// queues of 1 000 values, sampled every 20 ms, never publishing; (1) `sessions` x 25 channels
// pipelining GetEndpoints and reading no answer. The server's resident memory before, its peak
// over 20 s (sampled every 100 ms), the CPU it used meanwhile, a new client's session and Read
// at the end of it, and its resident memory 3 s after the clients left.
void BM_AppFill(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int sessions = static_cast<int>(state.range(1));
    if (std::string(UA_FLOOD_PATH).empty()) {
        state.SkipWithError("ua_flood is built with the tests only");
        return;
    }
    App app(kReadVariables, lumox::test::FreePortNumber());
    if (app.SecondsUntilListening(std::chrono::seconds(600)) < 0 || !app.Initialised(std::chrono::seconds(60))) {
        state.SkipWithError("lumox-app did not start");
        return;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoi(app.Url().substr(app.Url().rfind(':') + 1)));
    const pid_t server = ServerProcess(app.Pid());
    if (server < 0) {
        state.SkipWithError("lumox-app's process not found");
        return;
    }
    const long before = StatusKb(server, "VmRSS:");
    long peak = before, after = -1;
    double cpuCores = -1, newClientMs = -1;
    for (auto _ : state) {
        {
            std::vector<std::unique_ptr<lumox::test::ChildProcess>> load;
            for (int i = 0; i < (kind == 0 ? 1 : sessions); ++i) {
                std::vector<std::string> argv =
                    kind == 0 ? std::vector<std::string>{UA_FLOOD_PATH, "hold", std::to_string(port), std::to_string(sessions),
                                                         "1", "10000", "1000", "20", "0", "2258", "stay"}
                              : std::vector<std::string>{UA_FLOOD_PATH, "pipeline", std::to_string(port), "25"};
                load.push_back(std::make_unique<lumox::test::ChildProcess>(argv));
                if (LineOf(*load.back(), kind == 0 ? "RESULT " : "READY", std::chrono::seconds(300)).empty()) {
                    state.SkipWithError("the load did not start");
                    return;
                }
            }
            const double cpuStart = CpuSeconds(server);
            const auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
                peak = std::max(peak, StatusKb(server, "VmRSS:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            cpuCores = (CpuSeconds(server) - cpuStart) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto asking = std::chrono::steady_clock::now();
            if (ReadsValue(port, app.Url(), Stack::NodeId(1, kFirstInput)))
                newClientMs =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asking).count();
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        after = StatusKb(server, "VmRSS:");
    }
    state.counters["rss_mb_before"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_mb_peak"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_mb_after_leave"] = static_cast<double>(after) / 1024.0;
    state.counters["cpu_cores"] = cpuCores;
    state.counters["new_client_ms"] = newClientMs;
}

}  // namespace appbench

// Interleaved, the stack alone next to lumox-app at each load: 1 and 8 clients reading 100 of
// 10 000 variables, then one.
BENCHMARK(appbench::BM_BareStackRead)->Args({1, 100})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppRead)->Args({1, 100})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_BareStackRead)->Args({8, 100})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppRead)->Args({8, 100})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_BareStackRead)->Args({1, 1})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppRead)->Args({1, 1})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_BareStackRead)->Args({8, 1})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppRead)->Args({8, 1})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppStart)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(appbench::BM_AppMonitoredItems)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);
// Queues of 1 and 2 sessions that never publish; 4 x 25 pipelining channels.
BENCHMARK(appbench::BM_AppFill)->Args({0, 1})->Args({0, 2})->Args({1, 4})->Iterations(1)->Unit(benchmark::kSecond);
