/*
 * Tests the Python calculation server from outside, over its socket, and its argument parsing in
 * process. The fixture starts one server per test, connects to it, and offers Associate and
 * Calculate, which each write one request and read one fixed-size answer on the same connection. A
 * function name must be associated first; the id that comes back is what Calculate sends. The
 * ServerProgram tests start their own processes and check exit codes, output and the socket file.
 */
#include "ServerHarness.h"

#include "pythonserver/PythonProtocol.h"
#include "pythonserver/Server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>

using namespace Gateway::PythonCalc;
using lumox::test::TempDir;

namespace {

// A connection to a freshly started server on the calc.py module.
class ServerTest : public ::testing::Test {
protected:
    // The socket path lies in the test's own directory, so servers of different tests do not meet.
    // The fatal assertion skips the test body when no connection came about.
    void SetUp() override {
        socket_ = (tmp_.Path() / "run" / "py.sock").string();
        server_ = pytest::Spawn({pytest::ModulePath(module_), socket_, "-l"}, (tmp_.Path() / "out.txt").string());
        fd_ = pytest::ConnectWhenReady(socket_);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    // The request is one service type byte followed by the encoded name; the answer holds the
    // status in bytes 0 and 1 and the id from byte 2. The checks are EXPECT, since gtest's ASSERT
    // macros need a function returning void.
    std::pair<int16_t, uint16_t> Associate(const std::string& name) {
        uint8_t out[1 + kAssociateRequestSize];
        out[0] = PythonServiceType::Associate;
        wire::EncodeName(name, out + 1);
        EXPECT_EQ(long(sizeof out), SocketWriteExact(fd_, out, sizeof out));
        uint8_t in[kAssociateResponseSize];
        EXPECT_EQ(long(sizeof in), SocketReadExact(fd_, in, sizeof in));
        return {wire::Take<int16_t>(in), wire::Take<uint16_t>(in + 2)};
    }

    struct CalcAnswer {
        int16_t status;
        uint16_t id;
        PythonEvent result;
        // True if every answer byte after status and id is zero, which is how a failed calculation
        // must look.
        bool allZero;
    };
    // Sends the events under the given id and splits the answer into status, id and, from byte 4,
    // the result event. The events must fit into the request's array; the count travels as one
    // byte.
    CalcAnswer Calculate(uint16_t id, std::vector<PythonEvent> events) {
        PythonCalculateRequest r;
        r.operationId = id;
        r.eventCount = static_cast<uint8_t>(events.size());
        for (size_t i = 0; i < events.size(); ++i) r.events[i] = events[i];
        uint8_t out[1 + kCalculateRequestSize];
        out[0] = PythonServiceType::Calculate;
        wire::EncodeCalculateRequest(r, out + 1);
        EXPECT_EQ(long(sizeof out), SocketWriteExact(fd_, out, sizeof out));
        uint8_t in[kCalculateResponseSize];
        EXPECT_EQ(long(sizeof in), SocketReadExact(fd_, in, sizeof in));
        CalcAnswer a{wire::Take<int16_t>(in), wire::Take<uint16_t>(in + 2), wire::DecodeEvent(in + 4), true};
        // Starts at 4 because status and id are not zero in a failure answer.
        for (size_t i = 4; i < sizeof in; ++i) a.allZero = a.allZero && in[i] == 0;
        return a;
    }

    // Read in SetUp, so a derived fixture can still change it in its constructor.
    std::string module_ = "calc";
    TempDir tmp_;
    std::string socket_;
    // Declared after tmp_ and therefore destroyed before it: the process is gone before its
    // directory object is.
    pytest::Child server_;
    int fd_ = -1;
};

TEST_F(ServerTest, AssociateHandsOutIdsAndSkipsFailures) {
    EXPECT_EQ(std::make_pair(int16_t(0), uint16_t(1)), Associate("add"));
    // Unknown names and non-callables fail with the next candidate id, which is not used up.
    EXPECT_EQ(std::make_pair(int16_t(-613), uint16_t(2)), Associate("no_such_function"));
    EXPECT_EQ(std::make_pair(int16_t(-613), uint16_t(2)), Associate("not_callable"));
    EXPECT_EQ(std::make_pair(int16_t(0), uint16_t(2)), Associate("add"));  // same name, new id
    // The values add up to 3.75, the result carries the later timestamp 2000, and flags 1 and 4
    // combine to 5.
    auto a = Calculate(1, {{1000, 1, 1.5}, {2000, 4, 2.25}});
    auto b = Calculate(2, {{1000, 1, 1.5}, {2000, 4, 2.25}});
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(1, a.id);
    EXPECT_DOUBLE_EQ(3.75, a.result.value);
    EXPECT_EQ(2000u, a.result.timestamp);
    EXPECT_EQ(5u, a.result.flags);
    EXPECT_EQ(a.result.value, b.result.value);
}

TEST_F(ServerTest, CalculateStatusTable) {
    // The table below relies on ids 1 to 5 in this order. A failed association uses up no id and
    // would shift the ones after it, hence ASSERT.
    ASSERT_EQ(0, Associate("constant").first);       // 1
    ASSERT_EQ(0, Associate("raises").first);         // 2
    ASSERT_EQ(0, Associate("returns_none").first);   // 3
    ASSERT_EQ(0, Associate("wrong_type").first);     // 4
    ASSERT_EQ(0, Associate("bad_flags").first);      // 5
    struct Case {
        uint16_t id;
        size_t events;
        int16_t status;
    } cases[] = {
        {0, 0, -622}, {9, 0, -622},            // never handed out
        {1, 0, 0},                             // no events: called without arguments
        {2, 1, -621}, {3, 1, -621},            // raises, returns nothing
        {4, 1, -621}, {5, 1, -621},            // result without attributes, flags out of range
        {1, 0, 0},                             // an earlier Python error left nothing pending
    };
    // All cases run on one connection, so each also shows that the failures before it left the
    // server answering. The id is echoed even when it was never handed out.
    for (const auto& c : cases) {
        std::vector<PythonEvent> events(c.events, PythonEvent{1, 2, 3.0});
        auto a = Calculate(c.id, events);
        EXPECT_EQ(c.status, a.status) << "id " << c.id;
        EXPECT_EQ(c.id, a.id);
        if (c.status != 0) EXPECT_TRUE(a.allZero) << "id " << c.id;
        else EXPECT_DOUBLE_EQ(42.5, a.result.value);
    }
}

TEST_F(ServerTest, UnknownServiceClosesWithoutAnswerAndServerExits) {
    uint8_t bad = 3;
    ASSERT_EQ(1, SocketWriteExact(fd_, &bad, 1));
    uint8_t in[4];
    EXPECT_EQ(-100, SocketReadExact(fd_, in, sizeof in));  // end of stream, nothing sent
    // Waiting for the exit comes first, so that the socket file and the error output are looked at
    // in their final state.
    EXPECT_EQ(0, server_.Wait());
    EXPECT_FALSE(std::filesystem::exists(socket_));
    std::string err = TempDir::Read(tmp_.Path() / "out.txt.err");
    EXPECT_NE(std::string::npos, err.find("Unknown service type received: 3"));
}

TEST_F(ServerTest, ShortCalculateRecordAnswers608) {
    // One type byte and ten zero bytes, fewer than a calculate record has.
    uint8_t out[1 + 10] = {PythonServiceType::Calculate};
    ASSERT_EQ(long(sizeof out), SocketWriteExact(fd_, out, sizeof out));
    // Closes only the sending side: the server sees the stream end inside the record, while its
    // answer can still be read here.
    shutdown(fd_, SHUT_WR);
    uint8_t in[kCalculateResponseSize];
    ASSERT_EQ(long(sizeof in), SocketReadExact(fd_, in, sizeof in));
    EXPECT_EQ(-608, wire::Take<int16_t>(in));
    EXPECT_EQ(0, wire::Take<uint16_t>(in + 2));
    EXPECT_EQ(0, server_.Wait());
}

class NoEventModuleTest : public ServerTest {
protected:
    // Runs before SetUp, which passes the module name to the server.
    NoEventModuleTest() { module_ = "noevent"; }
};

// Associating still succeeds in this module; the error shows only when an event has to be passed
// to the function.
TEST_F(NoEventModuleTest, MissingLumoxEventAnswers617) {
    ASSERT_EQ(0, Associate("add").first);
    EXPECT_EQ(-617, Calculate(1, {{0, 0, 1.0}}).status);
}

TEST(ServerProgram, HelpPrintsUsageWithPrivateDefaultSocket) {
    std::string usage = ServerUsage("lumoxpythonserver");
    EXPECT_EQ(
        "Usage: lumoxpythonserver [<path_to_python_module>] [<path_to_unix_domain_socket>] [--enable-logging|-l]\n"
        "default path to path_to_python_module: \"/usr/local/etc/lumox/python/functions\"\n"
        "default path to path_to_unix_domain_socket: \"/var/local/lumox/run/lumox_python.sock\"\n",
        usage);
    TempDir tmp;
    auto child = pytest::Spawn({"-h"}, (tmp.Path() / "help.txt").string());
    EXPECT_EQ(0, child.Wait());
    std::string out = TempDir::Read(tmp.Path() / "help.txt");
    EXPECT_NE(std::string::npos, out.find("Usage: "));
    EXPECT_NE(std::string::npos, out.find("/var/local/lumox/run/lumox_python.sock"));
}

// Arguments count by position. "-h" asks for help only in first place: in {"m", "-h"} it is taken
// as the socket path, and as third argument it changes nothing. An extra argument after the
// logging switch is ignored.
TEST(ServerProgram, ArgumentTable) {
    struct Case {
        std::vector<std::string> args;
        bool help, logging;
        std::string module, socket;
    } cases[] = {
        {{}, false, false, kDefaultModulePath, kDefaultSocketPath},
        {{"-h"}, true, false, kDefaultModulePath, kDefaultSocketPath},
        {{"m", "-h"}, false, false, "m", "-h"},
        {{"m", "s", "-h"}, false, false, "m", "s"},
        {{"m", "s", "-l"}, false, true, "m", "s"},
        {{"m", "s", "--enable-logging", "x"}, false, true, "m", "s"},
    };
    for (const auto& c : cases) {
        auto o = ParseServerArguments(c.args);
        EXPECT_EQ(c.help, o.help);
        // With help requested the remaining fields are not compared.
        if (c.help) continue;
        EXPECT_EQ(c.logging, o.logging);
        EXPECT_EQ(c.module, o.modulePath);
        EXPECT_EQ(c.socket, o.socketPath);
    }
}

TEST(ServerProgram, ModulePathEndingInSlashExits1WithoutSocket) {
    TempDir tmp;
    std::string socket = (tmp.Path() / "run" / "s.sock").string();
    // The trailing slash leaves no module name after the directory. The server ends by itself, so
    // the test waits for the exit code instead of connecting.
    auto child = pytest::Spawn({std::string(PYTHON_FUNCTIONS_DIR) + "/", socket});
    EXPECT_EQ(1, child.Wait());
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(ServerProgram, StaleSocketFileIsReplacedAndOpenDirectoryRefused) {
    TempDir tmp;
    auto run = tmp.Path() / "run";
    std::filesystem::create_directory(run);
    // Set explicitly, so that the umask does not decide whether others can enter the directory.
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    // An ordinary file at the socket path. Connecting to it fails, so ConnectWhenReady keeps
    // trying until the server has put its socket there.
    std::ofstream(run / "s.sock") << "stale";
    auto child = pytest::Spawn({pytest::ModulePath("calc"), (run / "s.sock").string()});
    int fd = pytest::ConnectWhenReady((run / "s.sock").string());
    EXPECT_GE(fd, 0);
    // The server exits with 0 once its client has gone.
    close(fd);
    EXPECT_EQ(0, child.Wait());

    auto open = tmp.Path() / "open";
    std::filesystem::create_directory(open);
    // Open to everyone, unlike the directory above: the server exits with 4 and creates no socket.
    std::filesystem::permissions(open, std::filesystem::perms::all);
    auto refused = pytest::Spawn({pytest::ModulePath("calc"), (open / "s.sock").string()});
    EXPECT_EQ(4, refused.Wait());
    EXPECT_FALSE(std::filesystem::exists(open / "s.sock"));
}

}  // namespace
