// mmsprovd as a program: its command line, the configuration file, the listener on the provider
// address only, the peers it serves, a child per connection, daemon mode, SIGINT, and mmsfilecli
// fetching a file of the simulated IED through it, and of the test IED over ISO-on-TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "DaemonProcess.h"
#include "support/Descriptors.h"

using namespace providertest;

namespace {

// The process whose command line names this port (and is mmsprovd), found in /proc.
pid_t DaemonWithPort(uint16_t port) {
    const std::vector<pid_t> found = DaemonProcesses(port);
    return found.empty() ? -1 : found.back();
}

// Ended: gone, or a zombie that its new parent has not reaped yet.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    try {
        if (!std::getline(stat, line)) return true;
    } catch (const std::ios_base::failure&) {
        return true;  // gone between the open and the read (ESRCH)
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ConnectsTo(uint16_t port) {
    RawConnection c(port);
    return c.connected;
}

}  // namespace

TEST(DaemonProcess, FewerThanThreeArgumentsPrintTheUsageAndExitMinusOne) {
    Daemon d({"-v", "127.0.0.1"}, false);
    EXPECT_EQ(255, d.WaitExit());
    EXPECT_EQ(
        "mmsprovd - IEC 61850 provider daemon\n"
        "usage: mmsprovd -d|v ip_provider port_provider\n"
        "-v - debug:log to stdout, no daemon mode\n"
        "-d - daemon mode\n"
        "Version 2017.01.02\n",
        d.Output());
    Daemon bad({"-v", "127.0.0.1", "PORT", "--sim-model=/nonexistent.json", "--sim-state=/tmp/x"}, false);
    EXPECT_EQ(255, bad.WaitExit());
    EXPECT_NE(std::string::npos, bad.Output().find("ERROR simulated IED model /nonexistent.json"));
}

TEST(DaemonProcess, AnyModeButDRunsInTheForegroundAndWritesTheConfigurationFile) {
    Daemon d({"-x", "ADDRESS", "PORT"});
    ASSERT_TRUE(d.WaitForOutput("Debug mode\n"));
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }));
    const std::string name = "Rfc1006.cfg." + std::to_string(d.Port()) + ".127.0.0.1";
    EXPECT_TRUE(d.WaitForOutput("Provider ip:127.0.0.1, port:" + std::to_string(d.Port()) + "\n"));
    EXPECT_TRUE(d.WaitForOutput("RFC1006 config file:" + name + "\n"));
    EXPECT_EQ(TempDir::Read(lumox::test::SourcePath("tests/iec61850/fixtures/Rfc1006.cfg.golden")),
              TempDir::Read(d.Dir() / name));
    // A log line: weekday, month, day, time, milliseconds, message.
    const std::string out = d.Output();
    const size_t at = out.find(" Debug mode\n");
    ASSERT_GE(at, 23u);
    EXPECT_EQ(':', out[at - 4]) << out;
    ::kill(d.Pid(), SIGINT);
    EXPECT_EQ(255, d.WaitExit());
    EXPECT_NE(std::string::npos, d.Output().find(" SIGINT\n"));
}

TEST(DaemonProcess, ListensOnTheProviderAddressOnly) {
    Daemon d({"-v", "ADDRESS", "PORT"}, true, "127.0.0.2");
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }));
    EXPECT_EQ((std::vector<std::string>{"0200007F"}), Listeners(d.Port()));
    EXPECT_FALSE(ConnectsTo(d.Port()));  // 127.0.0.1 is not the provider address
}

TEST(DaemonProcess, ClientClosingWithoutReleaseEndsItsChildWithZero) {
    // The child's steps come 5 s apart; a loaded machine was seen holding all of them up for
    // more than 40 s at once.
    constexpr int kStepMs = 90000;
    Daemon d({"-v", "ADDRESS", "PORT"});
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }, kStepMs));
    {
        RawConnection c(d.Port(), "127.0.0.5");  // any loopback peer is served
        ASSERT_TRUE(c.connected);
        c.Send(int32_t{SERVICE_ASSOCIATE});
        AssociateRecord record{};
        record.timeoutMs = 1000;
        c.Send(record);
        int32_t status = -1;
        ASSERT_TRUE(c.Receive(status)) << d.Output();
        EXPECT_EQ(0, status) << d.Output();
    }
    EXPECT_TRUE(d.WaitForOutput("OK new incoming connection on provider socket\n", kStepMs)) << d.Output();
    EXPECT_TRUE(d.WaitForOutput(" ERROR read service size 0 != 4\n", kStepMs)) << d.Output();
    EXPECT_TRUE(d.WaitForOutput(" AE connection cooked!\n", kStepMs)) << d.Output();
    EXPECT_TRUE(d.WaitForOutput(" exit status 0\n", kStepMs)) << d.Output();
    const std::string out = d.Output();
    EXPECT_LT(out.find("ERROR read service size"), out.find("AE connection cooked!")) << out;
}

// The daemon outlives whoever started it: what it inherited (a gateway's web acceptor, its
// files and pipes) is closed when it detaches, so no port of another program stays taken by it.
// It keeps standard input, output and error (/dev/null) and its listener; a connection's child
// holds none of the inherited descriptors either.
TEST(DaemonProcess, TheDetachedDaemonKeepsNoInheritedDescriptor) {
    TempDir dir;
    lumox::test::InheritableStandIns standIns(dir / "held");
    ASSERT_EQ(standIns.Targets().size(), 4u);
    Daemon d({"-d", "ADDRESS", "PORT"});
    EXPECT_EQ(0, d.WaitExit());
    ASSERT_TRUE(d.WaitListening());
    const pid_t daemon = DaemonWithPort(d.Port());
    ASSERT_GT(daemon, 0);
    const std::map<int, std::string> open = lumox::test::OpenDescriptors(daemon);
    ASSERT_EQ(open.size(), 4u) << lumox::test::DescriptorLines(lumox::test::DescriptorsFrom3(daemon));
    for (int fd : {0, 1, 2}) EXPECT_EQ(open.at(fd), "/dev/null");
    EXPECT_EQ(open.rbegin()->second.rfind("socket:[", 0), 0u);
    EXPECT_EQ(lumox::test::DescriptorLines(standIns.HeldBy(daemon)), "");

    RawConnection connection(d.Port());
    ASSERT_TRUE(connection.connected);
    connection.Send(int32_t{SERVICE_ASSOCIATE});
    connection.Send(d.Record());
    int32_t status = -1;
    ASSERT_TRUE(connection.Receive(status));
    EXPECT_EQ(0, status);
    const std::vector<pid_t> processes = DaemonProcesses(d.Port());
    EXPECT_EQ(processes.size(), 2u);
    for (const pid_t pid : processes) EXPECT_EQ(lumox::test::DescriptorLines(standIns.HeldBy(pid)), "") << pid;
}

// A local peer that leaves a request half sent does not hold its child: once the request's time
// has passed the child logs it, closes the connection and ends. Between requests the child
// waits as long as the peer likes.
TEST(DaemonProcess, HalfARequestEndsItsChildWhenTheRequestTimeHasPassed) {
    Daemon d({"-v", "ADDRESS", "PORT", "--request-timeout-ms=400", "--pause-ms=0"});
    ASSERT_TRUE(d.WaitListening());
    const auto count = [&](const std::string& text) {
        const std::string out = d.Output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    struct Case {
        const char* what;
        bool associated;  // a whole association first, then a pause longer than the request time
        std::string bytes;
        std::string error;
    };
    const int32_t associate = SERVICE_ASSOCIATE, test = SERVICE_TEST;
    AssociateRecord record = d.Record();
    const std::string code(reinterpret_cast<const char*>(&associate), 4);
    const Case cases[] = {
        {"two bytes of a service code", false, code.substr(0, 2), " ERROR read service size 2 != 4\n"},
        {"an associate record cut short", false,
         code + std::string(reinterpret_cast<const char*>(&record), 100),
         " ERROR read service indication size 100 != 221\n"},
        {"half a code after an idle association", true, std::string(reinterpret_cast<const char*>(&test), 3),
         " ERROR read service size 3 != 4\n"},
    };
    size_t served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(d.Port());
        ASSERT_TRUE(connection.connected);
        if (c.associated) {
            connection.Send(associate);
            connection.Send(record);
            int32_t status = -1;
            ASSERT_TRUE(connection.Receive(status)) << d.Output();
            ASSERT_EQ(0, status);
            // Idle for longer than a request may take: the connection stays.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        connection.SendBytes(c.bytes.data(), c.bytes.size());
        ++served;
        // The connection ends while the peer still holds it open.
        EXPECT_TRUE(connection.Closed()) << d.Output();
        EXPECT_TRUE(Eventually([&] { return count(c.error) == 1; })) << d.Output();
        EXPECT_TRUE(Eventually([&] { return count(" exit status 0\n") == served; })) << d.Output();
        EXPECT_EQ(served, count(" ERROR request not complete in time, the connection ends\n")) << d.Output();
    }
    EXPECT_EQ(0u, count("ERROR test for ip")) << d.Output();
}

TEST(DaemonProcess, DaemonModeDetachesAndServes) {
    Daemon d({"-d", "ADDRESS", "PORT"});
    EXPECT_EQ(0, d.WaitExit());  // the first process
    EXPECT_EQ("mmsprovd - IEC 61850 provider daemon\nDaemon mode\n", d.Output());
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }));
    const pid_t daemon = DaemonWithPort(d.Port());
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, d.Pid());
    EXPECT_TRUE(Eventually([&] {
        return TempDir::Read(d.Dir() / ("Rfc1006.cfg." + std::to_string(d.Port()) + ".127.0.0.1")).size() > 0;
    }));
    ::kill(daemon, SIGINT);
    EXPECT_TRUE(Eventually([&] { return Ended(daemon); }));
    EXPECT_TRUE(Listeners(d.Port()).empty());
}

TEST(DaemonProcess, FileClientFetchesAFileOfTheSimulatedIed) {
    Daemon d({"-v", "ADDRESS", "PORT"});
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }));
    const auto store = d.Dir() / "store";
    std::filesystem::create_directories(store);
    const std::string command = "timeout 120 " + std::string(MMSFILECLI) + " --providerIp 127.0.0.1 --providerPort " +
                                std::to_string(d.Port()) + " --iedIp 127.0.0.1 --command getFile -f COMTRADE/fault1.cfg -s " +
                                store.string() + " > " + (d.Dir() / "cli.txt").string() + " 2>&1";
    EXPECT_EQ(0, std::system(command.c_str()));
    EXPECT_EQ("station,1\n", TempDir::Read(store / "fault1.cfg"));
    EXPECT_NE(std::string::npos, TempDir::Read(d.Dir() / "cli.txt").find(" ok"));
    EXPECT_TRUE(d.WaitForOutput("OK getFile for ip 127.0.0.1\n"));
    EXPECT_TRUE(d.WaitForOutput("OK release for ip 127.0.0.1\n"));
}

// What the simulated IED does not have fails: a delete and a listing of a missing file end with
// an error line and exit status 251 (-5), as the shell sees it.
TEST(DaemonProcess, FileClientReportsWhatTheIedRefuses) {
    Daemon d({"-v", "ADDRESS", "PORT"});
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }));
    const std::pair<const char*, const char*> cases[] = {
        {"deleteFile", "ERROR: deleteFile COMTRADE/none.cfg failed, status=16\n"},
        {"getFileAttr", "ERROR: COMTRADE/none.cfg not found on the IED, status=16\n"},
    };
    for (const auto& c : cases) {
        const std::string err = (d.Dir() / "err.txt").string();
        const std::string command = "timeout 120 " + std::string(MMSFILECLI) + " --providerIp 127.0.0.1 --providerPort " +
                                    std::to_string(d.Port()) + " --iedIp 127.0.0.1 --command " + c.first +
                                    " -f COMTRADE/none.cfg > " + (d.Dir() / "cli.txt").string() + " 2>" + err;
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << c.first;
        EXPECT_EQ(WEXITSTATUS(status), 251) << c.first;
        EXPECT_EQ(TempDir::Read(err), c.second) << c.first;
        EXPECT_EQ(TempDir::Read(d.Dir() / "cli.txt"), "") << c.first;
    }
}

// Without the simulated IED's options the daemon speaks MMS over ISO-on-TCP: the test IED's
// 100 kB file arrives in chunks through the daemon and mmsfilecli, byte for byte.
TEST(DaemonProcess, FileClientFetchesAFileOfTheTestIedOverIsoOnTcp) {
    Daemon d({"-v", "ADDRESS", "PORT"}, false);
    lumox::test::TestIed ied(TwoDeviceModel(), d.State(), d.Dir() / "ied");
    ASSERT_TRUE(Eventually([&] { return !Listeners(d.Port()).empty(); }));
    const auto store = d.Dir() / "store";
    std::filesystem::create_directories(store);
    const std::string command = "timeout 120 " + std::string(MMSFILECLI) + " --providerIp 127.0.0.1 --providerPort " +
                                std::to_string(d.Port()) + " --iedIp " + ied.AddressText() +
                                " --command getFile -f COMTRADE/fault1.dat -s " + store.string() + " > " +
                                (d.Dir() / "cli.txt").string() + " 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << TempDir::Read(d.Dir() / "cli.txt") << d.Output() << ied.Log();
    EXPECT_EQ(100000u, TempDir::Read(store / "fault1.dat").size());
    EXPECT_TRUE(d.WaitForOutput("OK getFile for ip " + ied.AddressText() + "\n")) << d.Output();
    EXPECT_TRUE(d.WaitForOutput("OK release for ip " + ied.AddressText() + "\n")) << d.Output();
    EXPECT_TRUE(ied.LogHas("request fileread ")) << ied.Log();
}
