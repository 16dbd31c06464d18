#include "ServerHarness.h"

#include "formula/PythonClient.h"
#include "formula/PythonServerProcess.h"
#include "support/Descriptors.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Gateway::PythonCalc;
using lumox::test::TempDir;

namespace {

using namespace std::chrono_literals;

PythonServerOptions Options(const TempDir& tmp) {
    PythonServerOptions o;
    o.serverExecutable = PYTHON_SERVER_EXE;
    o.modulePath = pytest::ModulePath("calc");
    o.runDirectory = tmp.Path() / "run";
    o.startTimeout = std::chrono::seconds(20);
    o.exchangeTimeout = std::chrono::milliseconds(1500);
    return o;
}

// With these time limits: a call's, the first back-off, and the longest it grows to.
PythonServerOptions Options(const TempDir& tmp, std::chrono::milliseconds exchange, std::chrono::milliseconds restart,
                            std::chrono::milliseconds longest = PythonServerOptions{}.longestBackoff) {
    PythonServerOptions o = Options(tmp);
    o.exchangeTimeout = exchange;
    o.restartDelay = restart;
    o.longestBackoff = longest;
    return o;
}

log4cxx::LoggerPtr Logger() { return log4cxx::Logger::getLogger("Gw.PythonAccess"); }

TEST(PythonClient, CallsBeforeConnectAndTwiceConnected) {
    PythonClient client;
    char name[PYTHON_OPERATION_NAME_SIZE] = "add";
    uint16_t id = 77;
    EXPECT_EQ(-613, client.Associate(name, &id));
    EXPECT_EQ(77, id);
    PythonEvent result;
    EXPECT_EQ(-613, client.Calculate(nullptr, &result));

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);
    close(pair[0]);
    TempDir tmp;
    EXPECT_EQ(-601, client.Connect((tmp.Path() / "nothing.sock").string()));
    EXPECT_FALSE(client.IsConnected());
}

TEST(PythonServerProcess, ComputesAcrossThreads) {
    TempDir tmp;
    PythonServerProcess server(Options(tmp), Logger());
    ASSERT_EQ(0, server.Start());
    uint16_t add = 0;
    ASSERT_EQ(0, server.Associate("add", &add));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                PythonEvent in[2] = {{0, 0, double(t)}, {0, 0, double(i)}};
                PythonEvent out;
                if (server.Calculate(add, in, 2, &out) != 0 || out.value != double(t + i)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(PythonServerProcess, KilledServerIsReapedAndReplaced) {
    TempDir tmp;
    PythonServerProcess server(Options(tmp), Logger());
    ASSERT_EQ(0, server.Start());
    uint16_t constant = 0, add = 0;
    ASSERT_EQ(0, server.Associate("constant", &constant));
    ASSERT_EQ(0, server.Associate("add", &add));
    pid_t first = server.ServerPid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    usleep(100 * 1000);

    PythonEvent out;
    PythonEvent in{5, 1, 2.0};
    int r = server.Calculate(add, &in, 1, &out);  // meets the dead connection
    EXPECT_NE(0, r);
    EXPECT_EQ(-1, server.ServerPid());
    EXPECT_EQ(-1, waitpid(first, nullptr, WNOHANG));  // already reaped by the client

    ASSERT_EQ(0, server.Calculate(add, &in, 1, &out));  // a new server, functions associated again
    EXPECT_DOUBLE_EQ(2.0, out.value);
    ASSERT_EQ(0, server.Calculate(constant, nullptr, 0, &out));
    EXPECT_DOUBLE_EQ(42.5, out.value);
    EXPECT_NE(first, server.ServerPid());
    EXPECT_EQ(1u, server.Restarts());
}

TEST(PythonServerProcess, HangingFunctionTimesOutAndLaterCallsGetTheirOwnAnswers) {
    TempDir tmp;
    PythonServerProcess server(Options(tmp), Logger());
    ASSERT_EQ(0, server.Start());
    uint16_t sleeper = 0, add = 0;
    ASSERT_EQ(0, server.Associate("sleeper", &sleeper));
    ASSERT_EQ(0, server.Associate("add", &add));
    PythonEvent out;
    EXPECT_EQ(PY_TIMEOUT, server.Calculate(sleeper, nullptr, 0, &out));
    for (int i = 0; i < 3; ++i) {
        PythonEvent in{0, 0, double(i)};
        ASSERT_EQ(0, server.Calculate(add, &in, 1, &out));
        EXPECT_DOUBLE_EQ(double(i), out.value);
    }
}

// A function that timed out is not called again before its back-off has passed, and the
// back-off doubles with each further time-out; the others go on meanwhile.
TEST(PythonServerProcess, HangingFunctionWaitsAGrowingBackoff) {
    TempDir tmp;
    auto o = Options(tmp, 300ms, 400ms);
    PythonServerProcess server(o, Logger());
    ASSERT_EQ(0, server.Start());
    uint16_t sleeper = 0, add = 0;
    ASSERT_EQ(0, server.Associate("sleeper", &sleeper));
    ASSERT_EQ(0, server.Associate("add", &add));
    PythonEvent out;
    EXPECT_EQ(PY_TIMEOUT, server.Calculate(sleeper, nullptr, 0, &out));
    EXPECT_EQ(std::chrono::milliseconds(400), server.Backoff(sleeper));
    const unsigned restarts = server.Restarts();
    // Within the back-off: refused at once, no server is started for it.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(PY_SUSPENDED, server.Calculate(sleeper, nullptr, 0, &out));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(restarts, server.Restarts());
    PythonEvent in{0, 0, 3.0};
    ASSERT_EQ(0, server.Calculate(add, &in, 1, &out));
    EXPECT_DOUBLE_EQ(3.0, out.value);
    // After it: called again, timed out again, and the back-off doubles.
    ASSERT_TRUE(lumox::test::WaitFor([&] { return server.Calculate(sleeper, nullptr, 0, &out) == PY_TIMEOUT; }));
    EXPECT_EQ(std::chrono::milliseconds(800), server.Backoff(sleeper));
    EXPECT_EQ(0, server.Backoff(add).count());
}

// A function whose back-off has passed is tried on a server of its own: while the try waits for
// an answer the others are answered at once by their server, which stays. A try that answers
// ends the back-off, and the function stays on its own server.
TEST(PythonServerProcess, ASuspendedFunctionIsTriedApartFromTheOthers) {
    TempDir tmp;
    const pytest::StuckFlag flag(tmp.Path());
    auto o = Options(tmp, 600ms, 200ms, 400ms);
    PythonServerProcess server(o, Logger());
    ASSERT_EQ(0, server.Start());
    uint16_t stuck = 0, sleeper = 0, add = 0;
    ASSERT_EQ(0, server.Associate("stuck_while_flagged", &stuck));
    ASSERT_EQ(0, server.Associate("sleeper", &sleeper));
    ASSERT_EQ(0, server.Associate("add", &add));
    PythonEvent out;
    ASSERT_EQ(PY_TIMEOUT, server.Calculate(stuck, nullptr, 0, &out));
    ASSERT_EQ(PY_TIMEOUT, server.Calculate(sleeper, nullptr, 0, &out));
    EXPECT_TRUE(server.HasOwnServer(stuck));
    EXPECT_TRUE(server.HasOwnServer(sleeper));
    EXPECT_FALSE(server.HasOwnServer(add));
    PythonEvent in{0, 0, 1.0};
    ASSERT_EQ(0, server.Calculate(add, &in, 1, &out));
    const pid_t mainPid = server.ServerPid();
    const unsigned restarts = server.Restarts();
    EXPECT_EQ(2u, restarts);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // both back-offs have passed

    int tries[2] = {0, 0};
    std::thread tried([&] {
        PythonEvent result;
        tries[0] = server.Calculate(stuck, nullptr, 0, &result);
    });
    std::thread slept([&] {
        PythonEvent result;
        tries[1] = server.Calculate(sleeper, nullptr, 0, &result);
    });
    // both are tried at the same time, each on a server of its own
    ASSERT_TRUE(lumox::test::WaitFor(
        [&] { return server.OwnServerPid(stuck) > 0 && server.OwnServerPid(sleeper) > 0; }));
    EXPECT_NE(server.OwnServerPid(stuck), mainPid);
    EXPECT_NE(server.OwnServerPid(stuck), server.OwnServerPid(sleeper));
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        PythonEvent value{0, 0, double(i)};
        ASSERT_EQ(0, server.Calculate(add, &value, 1, &out));
        EXPECT_DOUBLE_EQ(double(i), out.value);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    tried.join();
    slept.join();
    EXPECT_EQ(PY_TIMEOUT, tries[0]);
    EXPECT_EQ(PY_TIMEOUT, tries[1]);
    EXPECT_EQ(std::chrono::milliseconds(400), server.Backoff(stuck));
    EXPECT_EQ(-1, server.OwnServerPid(stuck));
    EXPECT_EQ(mainPid, server.ServerPid());

    flag.Remove();
    ASSERT_TRUE(lumox::test::WaitFor([&] { return server.Calculate(stuck, nullptr, 0, &out) == PY_OK; }));
    EXPECT_DOUBLE_EQ(7.0, out.value);
    EXPECT_EQ(0, server.Backoff(stuck).count());
    const pid_t own = server.OwnServerPid(stuck);
    ASSERT_EQ(0, server.Calculate(stuck, nullptr, 0, &out));  // still on its own server
    EXPECT_GT(own, 0);
    EXPECT_EQ(own, server.OwnServerPid(stuck));
    EXPECT_TRUE(server.HasOwnServer(stuck));
    EXPECT_EQ(mainPid, server.ServerPid());
    EXPECT_EQ(restarts, server.Restarts());
}

// Functions that time out once run on servers of their own from then on: whatever they do after,
// the server of the others is never stopped again (no call of theirs comes to it), and each call
// of a healthy function is answered well within the time limit while the stuck ones keep being
// tried, several at the same time.
struct StuckCase {
    const char* name;
    std::vector<std::string> functions;  // associated in this order, before "add"
    std::size_t firstTimeouts;           // time-outs on the server of the others: one per name
    bool recovers;                       // stuck_while_flagged answers after its first try alone
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckFunctions : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckFunctions, RunOnServersOfTheirOwnFromTheirFirstTimeout) {
    const StuckCase& c = GetParam();
    TempDir tmp;
    const pytest::StuckFlag flag(tmp.Path());
    auto o = Options(tmp, 500ms, 200ms, 400ms);
    PythonServerProcess server(o, Logger());
    ASSERT_EQ(0, server.Start());
    std::vector<uint16_t> handles;
    for (const std::string& name : c.functions) {
        uint16_t h = 0;
        ASSERT_EQ(0, server.Associate(name, &h)) << name;
        handles.push_back(h);
    }
    uint16_t add = 0;
    ASSERT_EQ(0, server.Associate("add", &add));

    // The first call of each: a time-out on the server of the others, except for a name that
    // timed out there already.
    PythonEvent out;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const bool named = std::find(c.functions.begin(), c.functions.begin() + i, c.functions[i]) !=
                           c.functions.begin() + i;
        EXPECT_EQ(named, server.HasOwnServer(handles[i])) << i;
        EXPECT_EQ(PY_TIMEOUT, server.Calculate(handles[i], nullptr, 0, &out)) << i;
        EXPECT_TRUE(server.HasOwnServer(handles[i])) << i;
    }
    EXPECT_FALSE(server.HasOwnServer(add));
    PythonEvent one{0, 0, 1.0};
    ASSERT_EQ(0, server.Calculate(add, &one, 1, &out));
    const pid_t mainPid = server.ServerPid();
    EXPECT_EQ(c.firstTimeouts, server.Restarts());

    // Each stuck function is called over and over as its arguments change.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> timeouts(handles.size());
    std::vector<std::atomic<int>> answers(handles.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        callers.emplace_back([&, i] {
            while (!stop) {
                PythonEvent result;
                const int r = server.Calculate(handles[i], nullptr, 0, &result);
                if (r == PY_TIMEOUT) ++timeouts[i];
                if (r == PY_OK && result.value == 7.0) ++answers[i];
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    auto settled = [&] {
        for (std::size_t i = 0; i < handles.size(); ++i) {
            if (c.recovers) {
                if (answers[i] < 5) return false;
            } else if (timeouts[i] < 2) {
                return false;
            }
        }
        return true;
    };
    // Meanwhile the healthy function is called every 20 ms; none of its calls waits for a stuck one.
    std::chrono::steady_clock::duration slowest{};
    int healthy = 0;
    bool recovered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        if (c.recovers && !recovered && timeouts[0] >= 1) {
            flag.Remove();  // it answers from its next try on
            recovered = true;
        }
        PythonEvent in{0, 0, double(healthy)};
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(0, server.Calculate(add, &in, 1, &out)) << healthy;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        EXPECT_DOUBLE_EQ(double(healthy), out.value);
        ++healthy;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(settled()) << c.name;
    EXPECT_LT(slowest, o.exchangeTimeout * 4 / 5)
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    EXPECT_GT(healthy, 20);
    EXPECT_EQ(mainPid, server.ServerPid());
    EXPECT_EQ(c.firstTimeouts, server.Restarts());
    for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_TRUE(server.HasOwnServer(handles[i]));
        if (c.recovers) {
            EXPECT_EQ(0, server.Backoff(handles[i]).count());
            EXPECT_GT(server.OwnServerPid(handles[i]), 0);
            EXPECT_NE(mainPid, server.OwnServerPid(handles[i]));
        } else {
            EXPECT_GT(server.Backoff(handles[i]).count(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckFunctions,
    ::testing::Values(StuckCase{"OneStuck", {"sleeper"}, 1, false},
                      StuckCase{"TwoStuck", {"sleeper", "stuck_while_flagged"}, 2, false},
                      StuckCase{"OneStuckInTwoPlaces", {"sleeper", "sleeper"}, 1, false},
                      StuckCase{"OneThatRecovers", {"stuck_while_flagged"}, 1, true}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// No more servers of their own run than allowed: an idle one makes room and starts again when
// its function is called next.
TEST(PythonServerProcess, AnIdleServerOfItsOwnMakesRoom) {
    TempDir tmp;
    const pytest::StuckFlag flag(tmp.Path());
    auto o = Options(tmp, 400ms, 1ms);
    o.ownServerCalls = 1;
    o.ownServers = 1;
    PythonServerProcess server(o, Logger());
    ASSERT_EQ(0, server.Start());
    uint16_t first = 0, second = 0;
    ASSERT_EQ(0, server.Associate("stuck_while_flagged", &first));
    ASSERT_EQ(0, server.Associate("sleeper", &second));
    PythonEvent out;
    ASSERT_EQ(PY_TIMEOUT, server.Calculate(first, nullptr, 0, &out));
    ASSERT_EQ(PY_TIMEOUT, server.Calculate(second, nullptr, 0, &out));
    flag.Remove();
    ASSERT_TRUE(lumox::test::WaitFor([&] { return server.Calculate(first, nullptr, 0, &out) == PY_OK; }));
    const pid_t idle = server.OwnServerPid(first);
    ASSERT_GT(idle, 0);
    // the stuck one's try stops the idle server first
    ASSERT_TRUE(lumox::test::WaitFor([&] { return server.Calculate(second, nullptr, 0, &out) == PY_TIMEOUT; }));
    EXPECT_EQ(-1, server.OwnServerPid(first));
    EXPECT_EQ(-1, ::waitpid(idle, nullptr, WNOHANG));
    ASSERT_EQ(0, server.Calculate(first, nullptr, 0, &out));
    EXPECT_DOUBLE_EQ(7.0, out.value);
    EXPECT_GT(server.OwnServerPid(first), 0);
}

TEST(PythonServerProcess, RelativeExecutableAndMissingModuleFailCleanly) {
    TempDir tmp;
    auto o = Options(tmp);
    o.serverExecutable = "lumoxpythonserver";
    PythonServerProcess relative(o, Logger());
    EXPECT_EQ(PY_SERVER_START, relative.Start());

    auto m = Options(tmp);
    m.modulePath = pytest::ModulePath("does_not_exist");
    PythonServerProcess missing(m, Logger());
    EXPECT_EQ(PY_SERVER_START, missing.Start());
    EXPECT_EQ(-1, missing.ServerPid());
}

TEST(PythonServerProcess, ServerInheritsNoDescriptorOfTheProgram) {
    TempDir tmp;
    // An acceptor, a file and a pipe of the program, none close-on-exec.
    lumox::test::InheritableStandIns standIns(tmp.Path() / "open-file");
    ASSERT_EQ(standIns.Targets().size(), 4u);
    PythonServerProcess server(Options(tmp), Logger());
    ASSERT_EQ(0, server.Start());
    EXPECT_FALSE(lumox::test::OpenDescriptors(server.ServerPid()).empty());
    EXPECT_EQ(lumox::test::DescriptorLines(standIns.HeldBy(server.ServerPid())), "");
}

TEST(PythonServerProcess, UnknownFunctionLeavesTheServerRunning) {
    TempDir tmp;
    PythonServerProcess server(Options(tmp), Logger());
    ASSERT_EQ(0, server.Start());
    const pid_t pid = server.ServerPid();
    uint16_t missing = 0, notCallable = 0, add = 0;
    EXPECT_EQ(PY_NOT_INITIALIZED, server.Associate("no_such_function", &missing));
    EXPECT_EQ(0, missing);
    EXPECT_EQ(PY_NOT_INITIALIZED, server.Associate("not_callable", &notCallable));
    EXPECT_EQ(0, notCallable);
    ASSERT_EQ(0, server.Associate("add", &add));
    PythonEvent in{0, 0, 4.0};
    PythonEvent out;
    ASSERT_EQ(0, server.Calculate(add, &in, 1, &out));
    EXPECT_DOUBLE_EQ(4.0, out.value);
    EXPECT_EQ(pid, server.ServerPid());
    EXPECT_EQ(0u, server.Restarts());
}

TEST(PythonServerProcess, FunctionNamedWhileNoServerRunsIsAssociatedByTheNextOne) {
    TempDir tmp;
    auto o = Options(tmp);
    std::filesystem::create_directories(tmp.Path() / "module");
    o.modulePath = tmp.Path() / "module" / "calc";  // not there yet: the server cannot start
    o.restartDelay = std::chrono::milliseconds(300);
    PythonServerProcess server(o, Logger());
    EXPECT_EQ(PY_SERVER_START, server.Start());
    uint16_t add = 0;
    EXPECT_EQ(PY_SERVER_START, server.Associate("add", &add));  // within the restart delay: no new try
    EXPECT_NE(0, add);
    PythonEvent in{0, 0, 6.0};
    PythonEvent out;
    EXPECT_EQ(PY_SERVER_START, server.Calculate(add, &in, 1, &out));

    std::filesystem::copy_file(pytest::ModulePath("calc") + ".py", tmp.Path() / "module" / "calc.py");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_EQ(0, server.Calculate(add, &in, 1, &out));
    EXPECT_DOUBLE_EQ(6.0, out.value);
}

}  // namespace

namespace {

// A one-connection fake server that answers each request with scripted bytes.
class FakeServer {
public:
    FakeServer(const std::string& path, std::vector<std::vector<uint8_t>> answers, bool closeAfterService = false)
        : path_(path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 1);
        thread_ = std::thread([this, answers, closeAfterService] {
            int fd = accept(listen_, nullptr, nullptr);
            for (const auto& answer : answers) {
                uint8_t service = 0;
                if (read(fd, &service, 1) != 1) break;
                std::vector<uint8_t> record(service == 1 ? kAssociateRequestSize : kCalculateRequestSize);
                // Take the whole request first, so the client's write never meets a closed socket.
                if (SocketReadExact(fd, record.data(), long(record.size())) != long(record.size())) break;
                if (closeAfterService) break;
                // Answer in two segments, so the client has to put a split answer together.
                SocketWriteExact(fd, answer.data(), 10 < long(answer.size()) ? 10 : long(answer.size()));
                usleep(20 * 1000);
                if (answer.size() > 10) SocketWriteExact(fd, answer.data() + 10, long(answer.size()) - 10);
            }
            close(fd);
        });
    }
    ~FakeServer() {
        thread_.join();
        close(listen_);
    }

private:
    std::string path_;
    int listen_;
    std::thread thread_;
};

std::vector<uint8_t> AssociateAnswer(int16_t status, uint16_t id) {
    std::vector<uint8_t> b(kAssociateResponseSize);
    wire::EncodeAssociateResponse(status, id, b.data());
    return b;
}

std::vector<uint8_t> CalculateAnswer(int16_t status, uint16_t id, double value) {
    std::vector<uint8_t> b(kCalculateResponseSize);
    PythonEvent e{7, 8, value};
    wire::EncodeCalculateResponse(status, id, &e, b.data());
    return b;
}

TEST(PythonClient, PassesServerStatusesThroughAndLeavesOutputsAlone) {
    TempDir tmp;
    std::string path = (tmp.Path() / "f.sock").string();
    FakeServer fake(path, {AssociateAnswer(-613, 5), AssociateAnswer(0, 3), CalculateAnswer(-622, 3, 0),
                           CalculateAnswer(0, 3, 9.5)});
    PythonClient client;
    ASSERT_EQ(0, client.Connect(path));
    EXPECT_EQ(-613, client.Connect(path));  // connecting twice changes nothing
    char name[PYTHON_OPERATION_NAME_SIZE] = "f";
    uint16_t id = 77;
    EXPECT_EQ(-613, client.Associate(name, &id));
    EXPECT_EQ(77, id);
    EXPECT_EQ(0, client.Associate(name, &id));
    EXPECT_EQ(3, id);
    PythonCalculateRequest request;
    request.operationId = 3;
    PythonEvent result{1, 1, 1.0};
    EXPECT_EQ(-622, client.Calculate(&request, &result));
    EXPECT_EQ(1.0, result.value);
    EXPECT_EQ(0, client.Calculate(&request, &result));  // answer arrives split in two reads
    EXPECT_EQ(9.5, result.value);
    EXPECT_EQ(7u, result.timestamp);
    EXPECT_EQ(8u, result.flags);
    EXPECT_EQ(-615, client.Calculate(nullptr, &result));
    EXPECT_EQ(-615, client.Calculate(&request, nullptr));
}

TEST(PythonClient, ServerClosingWithoutAnswerGives607) {
    TempDir tmp;
    std::string path = (tmp.Path() / "f.sock").string();
    FakeServer fake(path, {AssociateAnswer(0, 1)}, true);
    PythonClient client;
    ASSERT_EQ(0, client.Connect(path));
    char name[PYTHON_OPERATION_NAME_SIZE] = "f";
    uint16_t id = 0;
    EXPECT_EQ(-607, client.Associate(name, &id));
    EXPECT_FALSE(client.IsConnected());  // dropped: a new connection is needed
}

}  // namespace
