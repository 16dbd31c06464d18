// Read requests per second of 100 variables, from one and from four node-opcua clients, against
// this stack's server and, in the same run, against node-opcua's own server.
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
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace Gateway::OpcUaStack;
using namespace lumox::test::uastack;

namespace {

constexpr int kSeconds = 5;

void AddVariables(UA_Server* s) {
    auto& nodes = ServerOf(s).Nodes();
    for (int i = 0; i < 100; ++i) {
        Node n;
        n.nodeClass = NodeClass::Variable;
        n.id = NodeId::Text(2, "V" + std::to_string(i));
        n.browseName = QualifiedName{2, "V" + std::to_string(i)};
        n.dataType = NodeId(0, 11);
        n.valueRank = -1;
        n.value.hasValue = true;
        n.value.value = Variant::Of(static_cast<double>(i));
        nodes.AddNode(n, NodeId(0, Ids::ObjectsFolder), NodeId(0, Ids::Organizes), NodeId(), nullptr);
    }
}

// Runs the read script; returns requests per second, or -1.
double ReadRate(const std::string& url, int ns, int clients) {
    const auto r = RunNode("bench-read.js", {url, std::to_string(ns), std::to_string(clients), std::to_string(kSeconds)},
                           kSeconds + 60);
    const auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos) return -1;
    const auto j = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
    if (!j.contains("requests")) return -1;
    return j["requests"].get<double>() / j["seconds"].get<double>();
}

// node-opcua's server as a child process, stopped by closing its standard input.
class PeerServer {
public:
    explicit PeerServer(const std::string& dir) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl("/usr/bin/node", "node", "bench-server.js", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[4096];
        while (f && std::fgets(line, sizeof(line), f)) {
            if (std::sscanf(line, "PORT %d", &port_) == 1) break;
        }
        output_ = f;
    }
    ~PeerServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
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
    o.beforeStartup = AddVariables;
    TestServer server(o);
    double rate = -1;
    for (auto _ : state) rate = ReadRate(server.Url(), server.Namespace(), static_cast<int>(state.range(0)));
    if (rate < 0) state.SkipWithError("the read script failed");
    state.counters["reads_per_s"] = rate;
    state.counters["values_per_s"] = rate * 100;
}

void BM_NodeOpcuaServerRead(benchmark::State& state) {
    if (!NodePeerAvailable() || !std::filesystem::exists(lumox::test::SourcePath("tests/uastack/node/node_modules/node-opcua-server"))) {
        state.SkipWithError("node-opcua-server not installed");
        return;
    }
    lumox::test::TempDir home;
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

}  // namespace

BENCHMARK(BM_StackRead)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NodeOpcuaServerRead)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);
