// lumox-app as a child process on the example setup, in a unit directory of its own.
#include "AppTestSupport.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lumox::test::TempDir;
using lumox::test::WriteFile;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One unit: its directories, options, board without GPIO lines and a record of system actions.
class Unit {
public:
    Unit() {
        for (const char* d : {"var/stats", "var/errors", "etc/gpio", "sys/class/gpio", "proc/device-tree",
                              "sys/firmware/devicetree/base"})
            fs::create_directories(dir_ / d);
        WriteFile(dir_ / "sys/class/gpio/export", "");
        fs::copy_file(lumox::test::SourcePath("examples/basic/setup.xml"), Etc() / "setup.xml");
        fs::copy_file(lumox::test::SourcePath("examples/basic/hw-conf.xml"), Etc() / "hw-conf.xml");
        WriteFile(Etc() / "log-conf.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="file" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" + (dir_ / "lumox.log").string() + R"("/>
    <param name="Append" value="false"/>
    <param name="ImmediateFlush" value="true"/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%-5p %c - %m%n"/></layout>
  </appender>
  <root><priority value="info"/><appender-ref ref="file"/></root>
</log4j:configuration>
)");
        WriteFile(Etc() / "user.conf", "");
        options_ = "conf.user.path=" + (Etc() / "user.conf").string() + "\n" +
                   "var.lumox.path=" + Var().string() + "\n" +
                   "etc.lumox.path=" + Etc().string() + "\n" +
                   "conf.xml.path=" + (Etc() / "setup.xml").string() + "\n" +
                   "conf.bin.path=" + (Etc() / "gwSetup.bin").string() + "\n" +
                   "conf.log.path=" + (Etc() / "log-conf.xml").string() + "\n" +
                   "system.actions.record=" + Actions().string() + "\n" +
                   "path.sys.class.gpio=" + (dir_ / "sys/class/gpio").string() + "\n" +
                   "path.proc.device-tree=" + (dir_ / "proc/device-tree").string() + "\n" +
                   "path.sys.firmware.devicetree=" + (dir_ / "sys/firmware/devicetree/base").string() + "\n" +
                   "path.gpio.definitions=" + (Etc() / "gpio").string() + "\n" +
                   "watchdog.vpath=" + (Var() / "watchdog").string() + "\n";
    }

    fs::path Var() const { return dir_ / "var"; }
    fs::path Etc() const { return dir_ / "etc"; }
    fs::path Actions() const { return Var() / "system-actions.log"; }
    void AddOption(const std::string& line) { options_ += line + "\n"; }
    std::string Log() const { return TempDir::Read(dir_ / "lumox.log"); }
    std::string Stderr() const { return TempDir::Read(dir_ / "stderr"); }

    // Starts the program; the environment pairs are added to the child's environment.
    void Start(const char* program, std::vector<std::string> args = {},
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        WriteFile(Etc() / "lumox-gw.conf", options_);
        if (args.empty())
            args = {"--conf-path=" + (Etc() / "lumox-gw.conf").string(), "--hw-conf=" + (Etc() / "hw-conf.xml").string()};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program, argv.data());
            ::_exit(127);
        }
    }
    // The wait status, or -1 when the program did not end in time (it is then killed).
    int WaitForExit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Kill();
        return -1;
    }
    bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return condition();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~Unit() { Kill(); }

private:
    TempDir dirHolder_;
    fs::path dir_ = dirHolder_.Path();
    std::string options_;
    pid_t pid_ = -1;
};

int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool IsUp(const Unit& unit) {
    return unit.Log().find("Start-up complete") != std::string::npos;
}

TEST(LumoxApp, ComesUpOnTheExampleSetupAndShutsDownInOrderOnSigterm) {
    Unit unit;
    WriteFile(unit.Var() / "stats/app_start_count", "9");
    WriteFile(unit.Var() / "stats/app_start_count_total", "41");
    unit.Start(LUMOX_APP_PATH);
    ASSERT_TRUE(unit.WaitFor([&] { return IsUp(unit); }, std::chrono::seconds(60)))
        << unit.Stderr() << "\n" << unit.Log();

    EXPECT_EQ(TempDir::Read(unit.Var() / "stats/app_start_count"), "10");
    EXPECT_EQ(TempDir::Read(unit.Var() / "stats/app_start_count_total"), "42");
    const std::string features = TempDir::Read(unit.Var() / "enabled_features");
    EXPECT_EQ(features.rfind("DO_FN\nMODBUS_AI_BIT\n", 0), 0u);
    EXPECT_EQ(Count(features, "\n"), 27u);
    EXPECT_EQ(TempDir::Read(unit.Var() / "stats/qnv-version"), std::to_string(2190));
    EXPECT_EQ(TempDir::Read(unit.Actions()), "killall mmsprovd\n");
    EXPECT_TRUE(fs::exists(unit.Var() / "errors" / "gateway_not_initialized") ||
                fs::exists(unit.Var() / "errors" / "gateway_initialized"));

    unit.Signal(SIGTERM);
    const int status = unit.WaitForExit(std::chrono::seconds(60));
    const std::string log = unit.Log();
    EXPECT_EQ(ExitCodeOf(status), 0) << unit.Stderr() << "\n" << log;
    EXPECT_NE(unit.Stderr().find("Closing application, caught signal: 0000000015\n"), std::string::npos);
    // Each start-up step, in order, then the orderly end.
    const std::vector<std::string> steps = {
        "Logger set up, configuration file: ",
        "Old limits -> soft limit= ",
        "Command line: ",
        "Application start-count: 10",
        "Application total-start-count: 42",
        "Kill all IEC61850 providers",
        "Setup channel count: ",
        "QNV file location: ",
        "Hardware: ",
        "IO thread count: 2",
        "Start-up complete",
        "Thread finished!",
        "Program end reached",
    };
    std::size_t at = 0;
    for (const auto& step : steps) {
        const auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found;
    }
    EXPECT_FALSE(fs::exists(unit.Var() / "no-restart-lumoxgw"));
}

// A kept core dump stops new ones; a battery-powered unit powers itself off after the
// connect time-out, handing the I/O board a wake-up one retry period later.
TEST(LumoxApp, KeptCoreDumpAndBatteryPowerOff) {
    Unit unit;
    WriteFile(unit.Var() / "core.kept", "");
    WriteFile(unit.Var() / "ordercode/battery_powered", "");
    unit.AddOption("core.dump.path=" + (unit.Var() / "core.kept").string());
    unit.AddOption("protocol.session.connect-timeout=00:00:01");
    unit.AddOption("protocol.session.retry-period=00:15:00");
    const auto started = std::chrono::system_clock::now();
    unit.Start(LUMOX_APP_PATH);
    ASSERT_TRUE(unit.WaitFor([&] { return IsUp(unit); }, std::chrono::seconds(60))) << unit.Stderr();
    // The file exists from the moment it is opened: wait for the number in it.
    std::string written;
    ASSERT_TRUE(unit.WaitFor(
        [&] {
            const fs::path file = unit.Var() / "next_scheduled_wakeup";
            written = fs::exists(file) ? TempDir::Read(file) : std::string();
            return !written.empty();
        },
        std::chrono::seconds(30)));
    const long long wakeup = std::stoll(written);
    const long long start = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    EXPECT_GE(wakeup, start + 900);
    EXPECT_LE(wakeup, start + 900 + 60);
    unit.Signal(SIGTERM);
    EXPECT_EQ(ExitCodeOf(unit.WaitForExit(std::chrono::seconds(60))), 0);
    const std::string log = unit.Log();
    EXPECT_NE(log.find("Program will not override existing core dump"), std::string::npos);
    EXPECT_NE(log.find("New limits -> soft limit= 0, hard limit= 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Next device wakeup in 00:1"), std::string::npos);
}

TEST(LumoxApp, ResetCommandFileRestartsWithExitZero) {
    Unit unit;
    unit.Start(LUMOX_APP_PATH);
    ASSERT_TRUE(unit.WaitFor([&] { return IsUp(unit); }, std::chrono::seconds(60))) << unit.Stderr();
    WriteFile(unit.Var() / "reboot", "");
    const int status = unit.WaitForExit(std::chrono::seconds(60));
    EXPECT_EQ(ExitCodeOf(status), 0) << unit.Stderr();
    EXPECT_FALSE(fs::exists(unit.Var() / "reboot"));
    EXPECT_TRUE(fs::exists(unit.Var() / "no-restart-lumoxgw"));
    EXPECT_EQ(TempDir::Read(unit.Actions()), "killall mmsprovd\nreboot Restart Gateway\n");
    EXPECT_NE(unit.Log().find("Command file, reboot, found"), std::string::npos);
}

TEST(LumoxApp, HelpAndBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string stderrStart;
    };
    const Case cases[] = {
        {{"--help"}, 1, "Allowed options"},
        {{"--no-such-option"}, 2, "Exception error: "},
        {{"--thread.count=many"}, 2, "Exception error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Unit unit;
        unit.Start(LUMOX_APP_PATH, c.args);
        const int status = unit.WaitForExit(std::chrono::seconds(30));
        EXPECT_EQ(ExitCodeOf(status), c.code);
        const std::string err = unit.Stderr();
        EXPECT_EQ(err.rfind(c.stderrStart, 0), 0u) << err;
        if (c.code == 2) { EXPECT_LE(Count(err, "\n"), 1u) << err; }
    }
}

TEST(LumoxApp, MissingHardwareConfigurationIsATypeCast) {
    Unit unit;
    // Recorded: the start's killall of the IEC 61850 providers must not end other units' daemons.
    unit.Start(LUMOX_APP_PATH, {"--conf-path=" + (unit.Etc() / "none.conf").string(),
                                "--system.actions.record=" + unit.Actions().string()});
    EXPECT_EQ(ExitCodeOf(unit.WaitForExit(std::chrono::seconds(30))), 5) << unit.Stderr();
    EXPECT_EQ(TempDir::Read(unit.Actions()), "killall mmsprovd\n");
}

// A setup of generated points (the benchmark's generator): master points whose field devices are
// absent (or at that field port, polled with that delay), served again by slave objects.
std::string PointsSetup(const Unit& unit, int points, int block, uint16_t fieldPort = 1, int delayMs = 0) {
    const fs::path out = unit.Etc() / "points.xml";
    const std::string command = "python3 " + lumox::test::SourcePath("bench/app/points_setup.py").string() + " " +
                                std::to_string(points) + " " + out.string() + " --block " + std::to_string(block) +
                                " --slave-port-base " + std::to_string(lumox::test::FreePortNumber()) +
                                " --field-port " + std::to_string(fieldPort) + " --delay-ms " + std::to_string(delayMs);
    if (std::system(command.c_str()) != 0) return {};
    return TempDir::Read(out);
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(LumoxApp, SigtermDuringALongSetupLoadEndsInOrder) {
    Unit unit;
    const std::string setup = PointsSetup(unit, 10000, 1000);
    ASSERT_FALSE(setup.empty());
    WriteFile(unit.Etc() / "setup.xml", setup);
    unit.Start(LUMOX_APP_PATH);
    ASSERT_TRUE(unit.WaitFor([&] { return unit.Log().find("XML Setup found") != std::string::npos; },
                             std::chrono::seconds(60)));
    unit.Signal(SIGTERM);
    const int status = unit.WaitForExit(std::chrono::seconds(120));
    const std::string log = unit.Log();
    EXPECT_EQ(ExitCodeOf(status), 0) << unit.Stderr();
    EXPECT_NE(unit.Stderr().find("Closing application, caught signal: 0000000015\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  Gateway - Program end reached"), std::string::npos) << log.substr(log.size() - 2000);
}

// Bad parts of a setup cost only themselves, each named in the log: TCP port numbers outside
// 1-65535, an unknown protocol type, a master object without an address.
TEST(LumoxApp, BadChannelsAndObjectsAreDroppedAloneAndNamed) {
    Unit unit;
    std::string setup = PointsSetup(unit, 14, 2);
    ASSERT_FALSE(setup.empty());
    // Channels chan_1, chan_3, ... are the slaves; their ports count up from the base.
    const std::vector<std::string> bad = {"0", "65536", "70000", "-5", "abc"};
    for (std::size_t b = 0; b < bad.size(); ++b) {
        const auto channel = setup.find("<Channel id=\"chan_" + std::to_string(2 * b + 1) + "\"");
        ASSERT_NE(channel, std::string::npos);
        const auto open = setup.find("<PortNumber>", channel) + std::string("<PortNumber>").size();
        const auto close = setup.find("</PortNumber>", open);
        setup.replace(open, close - open, bad[b]);
    }
    Replace(setup, "<Type isMaster=\"1\" SubVersion=\"0\">ModBus TCP</Type>", "<Type isMaster=\"1\">Foo Bus</Type>");
    const auto second = setup.find("<Channel id=\"chan_2\"");
    ASSERT_NE(second, std::string::npos);
    setup.erase(setup.find("<Address>40002</Address>", second), std::string("<Address>40002</Address>").size());
    WriteFile(unit.Etc() / "setup.xml", setup);
    std::string logConf = TempDir::Read(unit.Etc() / "log-conf.xml");
    Replace(logConf, "<priority value=\"info\"/>", "<priority value=\"debug\"/>");
    WriteFile(unit.Etc() / "log-conf.xml", logConf);
    unit.Start(LUMOX_APP_PATH);
    ASSERT_TRUE(unit.WaitFor([&] { return IsUp(unit); }, std::chrono::seconds(60))) << unit.Stderr() << unit.Log();
    const std::string log = unit.Log();
    for (std::size_t b = 0; b < bad.size(); ++b) {
        EXPECT_EQ(Count(log, "Channel chan_" + std::to_string(2 * b + 1) + ": TCP/IP port number '" + bad[b] +
                                 "' is not a number in 1-65535; the channel is dropped"),
                  1u)
            << bad[b];
    }
    EXPECT_EQ(Count(log, "Channel chan_0: unknown protocol type \"Foo Bus\"; the channel is dropped"), 1u);
    EXPECT_EQ(Count(log, "Object AI_2_1 (oldId "), 1u) << log;
    EXPECT_NE(log.find("Setup channel count: 14"), std::string::npos);
    // The slaves of the last two pairs are whole (their registers are told at DEBUG).
    EXPECT_EQ(Count(log, "to Input Registers"), 4u);
    unit.Signal(SIGTERM);
    EXPECT_EQ(ExitCodeOf(unit.WaitForExit(std::chrono::seconds(60))), 0);
}

// Only files that SQLite finds damaged are deleted at start; a file that cannot be opened (as a
// full disk or a failing medium) keeps every file and ends with 8.
TEST(LumoxApp, DamagedDatabaseIsResetAndOneThatCannotBeOpenedIsKept) {
    {
        Unit unit;
        unit.AddOption("db.sqlite.path=" + (unit.Var() / "db").string());
        WriteFile(unit.Var() / "db", "not a database");
        fs::create_directories(unit.Var() / "db-outputs");  // cannot be opened as a file
        unit.Start(LUMOX_APP_PATH);
        const int status = unit.WaitForExit(std::chrono::seconds(60));
        EXPECT_EQ(ExitCodeOf(status), 8) << unit.Stderr();
        EXPECT_EQ(unit.Stderr().rfind("Database init error: ", 0), 0u) << unit.Stderr();
        EXPECT_EQ(TempDir::Read(unit.Var() / "db"), "not a database");
        EXPECT_TRUE(fs::is_directory(unit.Var() / "db-outputs"));
    }
    {
        Unit unit;
        unit.AddOption("db.sqlite.path=" + (unit.Var() / "db").string());
        WriteFile(unit.Var() / "db", std::string(4096, 'x'));
        unit.Start(LUMOX_APP_PATH);
        const int status = unit.WaitForExit(std::chrono::seconds(60));
        EXPECT_EQ(ExitCodeOf(status), 7) << unit.Stderr();
        EXPECT_EQ(unit.Stderr().rfind("Database create error: ", 0), 0u) << unit.Stderr();
        EXPECT_FALSE(fs::exists(unit.Var() / "db"));
    }
}

// Failures after the database context exists keep the database files.
TEST(LumoxApp, LaterFailuresExitWithTheirCodeAndKeepTheDatabase) {
    struct Case {
        const char* stage;
        const char* fault;
        int code;
        const char* stderrText;
    };
    const Case cases[] = {
        {"configured", "db-runtime", 6, "Run cmd in database error: injected query failure"},
        {"running", "db-init", 8, "Database init error: injected init failure"},
        {"configured", "runtime", 3, "Runtime error: injected failure"},
        {"database", "db-create", 7, "Database create error: injected create failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Unit unit;
        unit.AddOption("db.sqlite.path=" + (unit.Var() / "db").string());
        unit.Start(LUMOX_FAULTY_APP_PATH, {}, {{"LUMOX_TEST_FAULT_STAGE", c.stage}, {"LUMOX_TEST_FAULT", c.fault}});
        const int status = unit.WaitForExit(std::chrono::seconds(60));
        EXPECT_EQ(ExitCodeOf(status), c.code) << unit.Stderr();
        EXPECT_NE(unit.Stderr().find(c.stderrText), std::string::npos) << unit.Stderr();
        if (std::string(c.stage) == "configured") {
            EXPECT_NE(unit.Stderr().find("Gateway configuration failed: "), std::string::npos);
        }
        EXPECT_TRUE(fs::exists(unit.Var() / "db"));
        EXPECT_TRUE(fs::exists(unit.Var() / "db-outputs"));
    }
}

// The event ids of every stored event by buffer, read from the main database file; the text of
// its integrity check ("ok"), or why it could not be read.
struct StoredEvents {
    std::map<std::string, std::set<int64_t>> ids;
    std::size_t count = 0;
    std::string integrity;
};

StoredEvents ReadStoredEvents(const fs::path& file) {
    StoredEvents stored;
    if (!fs::exists(file)) {
        stored.integrity = "ok";  // killed before the file was made
        return stored;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        stored.integrity = sqlite3_errmsg(db);
        sqlite3_close(db);
        return stored;
    }
    sqlite3_busy_timeout(db, 10000);
    auto each = [db](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
    };
    const std::string failed = each("PRAGMA integrity_check", [&](sqlite3_stmt* stmt) {
        stored.integrity += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    });
    stored.integrity += failed;
    // a file killed before its tables were made has none
    const std::string error = each("SELECT BufferId, EventId FROM buffers", [&](sqlite3_stmt* stmt) {
        stored.ids[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))].insert(sqlite3_column_int64(stmt, 1));
        ++stored.count;
    });
    if (!error.empty() && error.find("no such table") == std::string::npos) stored.integrity += " " + error;
    sqlite3_close(db);
    return stored;
}

// lumox-app killed with SIGKILL at random moments of its start and first synchronisations, with
// every point's buffer in SQLite and analog events stored: each start buffers one event per point. An event on file stays
// there through every later kill; the events still in memory at a kill are the ones lost by
// design, and a buffer's next start numbers its events after the stored ones, so the event ids
// of every buffer stay 1, 2, 3 ... without a gap. A last start runs until every event of it is
// stored and ends in order.
TEST(LumoxApp, StoredEventsSurviveSigkillAtRandomMoments) {
    constexpr int kPoints = 2000;
    Unit unit;
    const std::string setup = PointsSetup(unit, kPoints, 1000);
    ASSERT_FALSE(setup.empty());
    WriteFile(unit.Etc() / "setup.xml", setup);
    const fs::path file = unit.Var() / "db";
    unit.AddOption("db.sqlite.path=" + file.string());
    unit.AddOption("db.buffer.policy=sqlite");
    unit.AddOption("db.sqlite.analog=true");  // analog events are stored, not only periodic ones
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(50, 3000);
    StoredEvents before;
    std::size_t notStored = 0;
    auto check = [&](const StoredEvents& now) {
        EXPECT_EQ(now.integrity, "ok");
        for (const auto& [buffer, ids] : before.ids) {
            const auto found = now.ids.find(buffer);
            ASSERT_NE(found, now.ids.end()) << "every stored event of " << buffer << " lost";
            for (int64_t id : ids) ASSERT_EQ(found->second.count(id), 1u) << buffer << " lost stored event " << id;
        }
        for (const auto& [buffer, ids] : now.ids) {
            ASSERT_EQ(*ids.rbegin(), static_cast<int64_t>(ids.size())) << buffer << " has a gap in its event ids";
        }
    };
    for (int round = 0; round < 8; ++round) {
        const int wait = delay(random);
        SCOPED_TRACE("killed after " + std::to_string(wait) + " ms");
        unit.Start(LUMOX_APP_PATH);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        unit.Kill();
        const StoredEvents now = ReadStoredEvents(file);
        check(now);
        const std::size_t added = now.count - before.count;
        notStored += added < static_cast<std::size_t>(kPoints) ? kPoints - added : 0;
        before = now;
    }
    std::printf("8 kills: %zu events stored, %zu buffered events were still in memory at a kill\n", before.count,
                notStored);
    unit.Start(LUMOX_APP_PATH);
    ASSERT_TRUE(unit.WaitFor([&] { return IsUp(unit); }, std::chrono::seconds(120))) << unit.Stderr();
    StoredEvents last;
    EXPECT_TRUE(unit.WaitFor(
        [&] {
            last = ReadStoredEvents(file);
            return last.count >= before.count + kPoints;
        },
        std::chrono::seconds(120)))
        << last.count << " stored, " << before.count + kPoints << " expected";
    check(last);
    EXPECT_EQ(last.ids.size(), static_cast<std::size_t>(kPoints));
    unit.Signal(SIGTERM);
    EXPECT_EQ(ExitCodeOf(unit.WaitForExit(std::chrono::seconds(120))), 0) << unit.Stderr();
    before = last;
    check(ReadStoredEvents(file));
}

// Events flow from a field device whose registers count up while lumox-app stops in order
// (SIGTERM), ten times: every event that reached a buffer is on file after the stop. Each object
// logs every event its buffer took ("event buffered", at DEBUG); the rows a run added to each
// buffer must match them one for one.
TEST(LumoxApp, AnOrderlyStopStoresEveryBufferedEvent) {
    constexpr int kPoints = 40;
    Unit unit;
    TempDir peerDir;
    const uint16_t fieldPort = lumox::test::FreePortNumber();
    const std::string state = peerDir.Write("state.json", R"({"hr": {}})").string();
    lumox::test::ChildProcess device({lumox::test::SystemPython(),
                                      lumox::test::SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                                      std::to_string(fieldPort), "--state", state, "--count-up",
                                      std::to_string(kPoints) + ":50"});
    ASSERT_TRUE(device.WaitForLine("READY", 10000));
    // Polled every 100 ms: a buffer keeps at most 50 waiting events, so a loaded machine whose
    // periodic sync comes late would drop the oldest of a faster poll before any stop.
    const std::string setup = PointsSetup(unit, kPoints, kPoints, fieldPort, 100);
    ASSERT_FALSE(setup.empty());
    WriteFile(unit.Etc() / "setup.xml", setup);
    const fs::path file = unit.Var() / "db";
    unit.AddOption("db.sqlite.path=" + file.string());
    unit.AddOption("db.buffer.policy=sqlite");
    unit.AddOption("db.sqlite.analog=true");
    WriteFile(unit.Etc() / "log-conf.xml",
              [&] {
                  std::string conf = TempDir::Read(unit.Etc() / "log-conf.xml");
                  Replace(conf, "<priority value=\"info\"/>", "<priority value=\"debug\"/>");
                  return conf;
              }());
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> flowing(300, 1500);
    StoredEvents before = ReadStoredEvents(file);
    std::size_t buffered = 0;
    for (int stop = 0; stop < 10; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        unit.Start(LUMOX_APP_PATH);
        ASSERT_TRUE(unit.WaitFor([&] { return unit.Log().find("Gateway initialized") != std::string::npos; },
                                 std::chrono::seconds(60)))
            << unit.Stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(flowing(random)));
        unit.Signal(SIGTERM);
        ASSERT_EQ(ExitCodeOf(unit.WaitForExit(std::chrono::seconds(60))), 0) << unit.Stderr();
        // "... - [AI_1_7] 'point 47' AI ... event buffered: <event>", one per event the object's
        // buffer (AI_1_7_buf) took.
        const std::string log = unit.Log();
        std::map<std::string, std::size_t> taken;
        const std::string mark = " event buffered: ";
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            const auto begin = log.rfind(" - [", at) + 4;
            ++taken[log.substr(begin, log.find(']', begin) - begin) + "_buf"];
        }
        // A start placeholder that a value replaced before it was sent leaves the buffer: one
        // event fewer to store.
        const std::string replaced = "Start placeholder of ";
        for (auto at = log.find(replaced); at != std::string::npos; at = log.find(replaced, at + 1)) {
            const auto begin = at + replaced.size();
            const std::string buffer = log.substr(begin, log.find(' ', begin) - begin);
            if (taken.count(buffer) != 0 && taken[buffer] > 0) --taken[buffer];
        }
        const StoredEvents now = ReadStoredEvents(file);
        EXPECT_EQ(now.integrity, "ok");
        bool lost = false;
        for (const auto& [buffer, count] : taken) {
            const std::size_t had = before.ids.count(buffer) ? before.ids.at(buffer).size() : 0;
            const std::size_t has = now.ids.count(buffer) ? now.ids.at(buffer).size() : 0;
            EXPECT_EQ(has - had, count) << buffer << ": buffered events not stored at the stop";
            lost = lost || has - had != count;
            buffered += count;
        }
        if (lost) {
            // What the run said about its stop and its synchronisations, for the one who reads
            // the failure.
            std::istringstream lines(log);
            std::vector<std::string> said;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(" ERROR ") != std::string::npos || line.find(" WARN ") != std::string::npos ||
                    line.find("sync") != std::string::npos || line.find("Sync") != std::string::npos ||
                    line.find("Signal") != std::string::npos || line.find("Stop") != std::string::npos) {
                    said.push_back(line);
                }
            }
            for (std::size_t i = said.size() > 80 ? said.size() - 80 : 0; i < said.size(); ++i) {
                std::printf("%s\n", said[i].c_str());
            }
        }
        EXPECT_EQ(now.count - before.count,
                  std::accumulate(taken.begin(), taken.end(), std::size_t{0},
                                  [](std::size_t sum, const auto& entry) { return sum + entry.second; }));
        before = now;
    }
    std::printf("10 orderly stops: %zu events buffered, %zu stored\n", buffered, before.count);
    EXPECT_GT(buffered, 0u);
}

}  // namespace
