// Read requests per second of 100 variables out of 10 000, from one and from eight node-opcua
// clients (each a process of its own), against this stack's server and, in the same run, against
// node-opcua's own server; and the address space's reads alone, without network and client.
#include "NodePeer.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/AddressSpace.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace Gateway::OpcUaStack;
using namespace lumox::test::uastack;

namespace {

// Handed to the read script as its run length; RunNode's own limit is built on it, 5 + 60 = 65, so
// a client gets time to start and connect beyond the measured span.
constexpr int kSeconds = 5;
// Has to stay a multiple of 100: the benchmarks below cut the variables into kVariables / 100
// requests of 100, and BM_FindNode steps through its ids by 100 without a bounds check.
constexpr int kVariables = 10000;

// The variable V<i>: a string id in namespace `ns` or, with `numeric`, the number 1 000 000 + i.
NodeId Variable(uint16_t ns, int i, bool numeric) {
    // For i = 42 this gives the string id "V42" or the number 1000042.
    return numeric ? NodeId(ns, static_cast<uint32_t>(1000000 + i)) : NodeId::Text(ns, "V" + std::to_string(i));
}

void AddVariables(AddressSpace& nodes, uint16_t ns, bool numeric) {
    for (int i = 0; i < kVariables; ++i) {
        Node n;
        n.nodeClass = NodeClass::Variable;
        n.id = Variable(ns, i, numeric);
        n.browseName = QualifiedName{ns, "V" + std::to_string(i)};
        n.dataType = NodeId(0, 11);
        n.valueRank = -1;
        n.value = ValueOf(Variant::Of(static_cast<double>(i)));
        nodes.AddNode(n, NodeId(0, Ids::ObjectsFolder), NodeId(0, Ids::Organizes), NodeId(), nullptr);
    }
}

// Runs the read script in one process per client at once; returns requests per second, or -1.
double ReadRate(const std::string& url, int ns, int clients) {
    // Each client starts at -1, so one that ends without a usable result is told apart from a slow
    // one. The vector has its full size before the threads start and each thread writes only its
    // own element, so no lock is needed.
    std::vector<double> rates(static_cast<size_t>(clients), -1);
    std::vector<std::thread> runs;
    for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        runs.emplace_back([&, c] {
            const auto r = RunNode("bench-read.js", {url, std::to_string(ns), "1", std::to_string(kSeconds),
                                                     std::to_string(kVariables)},
                                   kSeconds + 60);
            // Takes the last RESULT line, so earlier output does no harm. With "RESULT " at 10 and
            // the line end at 40, the JSON is the 23 characters from 17; without a line end the
            // length is huge and substr stops at the end of the text.
            const auto at = r.out.rfind("RESULT ");
            if (at == std::string::npos) return;
            const auto j = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
            // The script's own measured seconds are the divisor, not kSeconds; a result without
            // "requests" leaves the -1.
            if (j.contains("requests")) rates[static_cast<size_t>(c)] = j["requests"].get<double>() / j["seconds"].get<double>();
        });
    }
    for (auto& t : runs) t.join();
    double sum = 0;
    for (double r : rates) {
        // One failed client makes the whole result -1, as a sum over fewer clients would pass for
        // a low rate.
        if (r < 0) return -1;
        sum += r;
    }
    return sum;
}

// node-opcua's server as a child process, stopped by closing its standard input.
class PeerServer {
public:
    // Blocks until the child prints its PORT line or its output ends. On failure port_ stays 0,
    // which the caller has to test through Port().
    explicit PeerServer(const std::string& dir) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the write end of its own input, or it would never see the
            // end of input when the parent closes stdin_.
            close(in[1]);
            close(out[0]);
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl("/usr/bin/node", "node", "bench-server.js", std::to_string(kVariables).c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit leaves out the exit handlers and stdio buffers
            // copied from the parent; the child's end closes the pipe, so the parent's fgets
            // returns null.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy of the write end closed, fgets sees the end of the output if the
        // child dies before printing a port.
        close(out[1]);
        stdin_ = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[4096];
        while (f && std::fgets(line, sizeof(line), f)) {
            if (std::sscanf(line, "PORT %d", &port_) == 1) break;
        }
        // Kept open after the port is known, since closing the read end would make the child's
        // later writes fail.
        output_ = f;
    }
    // Closing the input asks the child to stop; it then has 100 polls of 50 ms, about 5 s, before
    // it is killed. Either way waitpid collects it, so no zombie remains.
    ~PeerServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    // The child is already collected here, so its number may be reused; -1 keeps
                    // the SIGKILL below from reaching another process.
                    pid_ = -1;
                    break;
                }
                usleep(50000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (output_) std::fclose(output_);
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    FILE* output_ = nullptr;
};

void BM_StackRead(benchmark::State& state) {
    if (!NodePeerAvailable()) {
        state.SkipWithError("node-opcua not installed");
        return;
    }
    lumox::test::TempDir home;
    setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    TestServer::Options o;
    o.pkiDirectory = home / "server-pki";
    // The variables go into namespace 2 before startup, while the clients are told
    // server.Namespace(): the two have to agree.
    o.beforeStartup = [](UA_Server* s) { AddVariables(ServerOf(s).Nodes(), 2, false); };
    TestServer server(o);
    double rate = -1;
    for (auto _ : state) rate = ReadRate(server.Url(), server.Namespace(), static_cast<int>(state.range(0)));
    if (rate < 0) state.SkipWithError("the read script failed");
    state.counters["reads_per_s"] = rate;
    // Each request carries 100 variables, so 250 reads per second are 25 000 values per second.
    state.counters["values_per_s"] = rate * 100;
}

void BM_NodeOpcuaServerRead(benchmark::State& state) {
    if (!NodePeerAvailable() || !std::filesystem::exists(lumox::test::SourcePath("tests/uastack/node/node_modules/node-opcua-server"))) {
        state.SkipWithError("node-opcua-server not installed");
        return;
    }
    lumox::test::TempDir home;
    // Has to come before PeerServer forks, because execl passes on the environment as it is at
    // that moment.
    setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    PeerServer peer(lumox::test::SourcePath("tests/uastack/node").string());
    if (peer.Port() == 0) {
        state.SkipWithError("node-opcua's server did not start");
        return;
    }
    double rate = -1;
    for (auto _ : state)
        rate = ReadRate("opc.tcp://127.0.0.1:" + std::to_string(peer.Port()), 1, static_cast<int>(state.range(0)));
    if (rate < 0) state.SkipWithError("the read script failed");
    state.counters["reads_per_s"] = rate;
    state.counters["values_per_s"] = rate * 100;
}

// The server's own work for one Read of 100 variables out of 10 000, string or numeric ids.
void BM_AddressSpaceRead(benchmark::State& state) {
    const bool numeric = state.range(0) != 0;
    AddressSpace nodes;
    AddVariables(nodes, 2, numeric);
    // Request k of 100 reads V(k), V(k + 100), V(k + 200) ...
    std::vector<std::vector<ReadValueId>> requests(kVariables / 100, std::vector<ReadValueId>(100));
    for (size_t k = 0; k < requests.size(); ++k)
        for (size_t i = 0; i < 100; ++i) {
            // There are 100 requests, so request 3 reads V3, V103 up to V9903, and together they
            // cover each variable exactly once; the highest index is 99 + 99 * 100 = 9999.
            requests[k][i].nodeId = Variable(2, static_cast<int>(k + i * requests.size()), numeric);
            requests[k][i].attributeId = static_cast<uint32_t>(AttributeId::Value);
        }
    size_t next = 0;
    for (auto _ : state) {
        for (const auto& r : requests[next]) benchmark::DoNotOptimize(nodes.Read(r, TimestampsToReturn::Both));
        // Moving to the next request each time keeps the loop from reading the same 100 nodes over
        // and over out of a warm cache.
        next = (next + 1) % requests.size();
    }
    state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Finding 100 variables out of 10 000 by their ids, string or numeric.
void BM_FindNode(benchmark::State& state) {
    const bool numeric = state.range(0) != 0;
    AddressSpace nodes;
    AddVariables(nodes, 2, numeric);
    std::vector<NodeId> ids;
    // 7919 shares no factor with 10 000, so this visits each variable once in scattered order: V0,
    // V7919, V5838 and so on. The product stays within int up to about 271 000 variables.
    for (int i = 0; i < kVariables; ++i) ids.push_back(Variable(2, (i * 7919) % kVariables, numeric));
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(nodes.Find(ids[next + static_cast<size_t>(i)]));
        next = (next + 100) % ids.size();
    }
    state.counters["lookups_per_s"] = benchmark::Counter(100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The server's whole work for one Read request of 100 variables out of 10 000, string or numeric
// ids: decoding the request, finding and reading the variables, encoding the response.
void BM_ReadService(benchmark::State& state) {
    const bool numeric = state.range(0) != 0;
    UA_ServerConfig config;
    // A field the next call does not set is then null or 0 instead of whatever was on the stack.
    std::memset(&config, 0, sizeof(config));
    UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
    UA_Server* ua = UA_Server_newWithConfig(&config);
    Server& server = ServerOf(ua);
    AddVariables(server.Nodes(), 2, numeric);
    Session* session = server.Sessions().Create("bench", 60000, 1, 0);
    // Set by hand, as no activation request runs here; the service is called directly, without
    // network or handshake.
    session->activated = true;
    SecureChannel channel(1, ChannelLimits{}, server.Handler(), nullptr, 0);
    const ServiceEntry* read = server.Services().Find(ReadRequest::kBinaryEncodingId);
    // Request k of 100 reads V(k), V(k + 100), V(k + 200) ...
    std::vector<std::vector<uint8_t>> requests(kVariables / 100);
    for (size_t k = 0; k < requests.size(); ++k) {
        // Only the body is encoded, in the order OPC UA gives it: maximum age, timestamps, nodes
        // to read. The request header goes to the service separately through ServiceCall.
        Encoder e(requests[k]);
        e.Put(0.0);
        e.Put(TimestampsToReturn::Both);
        std::vector<ReadValueId> ids(100);
        for (size_t i = 0; i < ids.size(); ++i) {
            ids[i].nodeId = Variable(2, static_cast<int>(k + i * requests.size()), numeric);
            ids[i].attributeId = static_cast<uint32_t>(AttributeId::Value);
        }
        e.PutArray(ids);
    }
    const RequestHeader header;
    size_t next = 0;
    for (auto _ : state) {
        Decoder in(requests[next]);
        // A new response buffer each time, so its growth while encoding is part of the measured
        // work.
        std::vector<uint8_t> response;
        Encoder out(response);
        ServiceCall call{channel, session, header, 0, 1};
        if (read->function(call, in, out) != Status::Good) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(response.data());
        next = (next + 1) % requests.size();
    }
    state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    UA_Server_delete(ua);
}

}  // namespace

// The argument is the number of clients. One iteration is enough, since it already lasts kSeconds.
BENCHMARK(BM_StackRead)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NodeOpcuaServerRead)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
// Here and below, argument 0 means string ids and 1 numeric ids.
BENCHMARK(BM_FindNode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressSpaceRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadService)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
