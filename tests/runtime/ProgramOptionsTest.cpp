/*
 * Runs ParseProgramOptions on small argument lists and option files and checks the resulting
 * settings, the texts on the two streams and the exit on --help. A test first writes its files
 * into the fixture's temporary directory and then calls Parse, which builds argv, redirects output
 * and turns the process exit into a thrown HelpExit. Results are read from the fixture's settings
 * member, so a test that parses several times keeps working on the same object. The last test
 * instead sets up log4cxx from XML and reads the resulting log file.
 */
#include "runtime/ProgramOptions.h"

#include "support/TempDir.h"

#include <boost/program_options/errors.hpp>
#include <log4cxx/logmanager.h>
#include <gtest/gtest.h>

#include <sstream>

using Gateway::System::ParseProgramOptions;
using Gateway::System::ProgramOptionsIo;
using Gateway::System::Settings;
using lumox::test::TempDir;

namespace {

struct HelpExit {
    int code;
};

class ProgramOptionsTest : public ::testing::Test {
protected:
    // Parses "lumox-app" plus the arguments; conf-path and conf.user.path point into the temp
    // directory unless the arguments name them.
    Settings& Parse(std::vector<std::string> args, bool defaultFiles = true) {
        std::vector<std::string> all = {"lumox-app"};
        // Only conf-path is added here, ahead of the test's own arguments; a test that wants a
        // user file names it in gw.conf or in its arguments.
        if (defaultFiles) {
            all.push_back("--conf-path=" + (dir / "gw.conf").string());
        }
        all.insert(all.end(), args.begin(), args.end());
        // argv points into the strings of all, so all must be complete before this loop; a later
        // insert could move the strings and leave dangling pointers.
        std::vector<const char*> argv;
        for (auto& a : all) argv.push_back(a.c_str());
        ProgramOptionsIo io;
        io.err = &err;
        io.out = &out;
        // The parser is left by unwinding; a handler that returned would let it run on past the
        // point where the process should have ended.
        io.exit = [](int code) { throw HelpExit{code}; };
        return ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), settings, io);
    }

    TempDir dir;
    Settings settings;
    std::ostringstream err, out;
};

TEST_F(ProgramOptionsTest, PrecedenceCommandLineUserFileOptionsFileDefaults) {
    auto user = dir.Write("user.conf", "thread.count=4\nlog.root=FromUser\n");
    dir.Write("gw.conf", "conf.user.path=" + user.string() +
                             "\nthread.count=3\nlog.root=FromConf\nportio.sleepms=5\n");
    Parse({"--thread.count=9"});

    struct Case {
        const char* key;
        std::string expected;
        bool defaulted;
    };
    const Case cases[] = {
        {"thread.count", "9", false},            // command line over both files
        {"log.root", "FromUser", false},         // user file over options file
        {"portio.sleepms", "5", false},          // options file over default
        {"db.buffer.policy", "default", true},   // default
        {"protocol.iec104.k", "12", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Numbers are stored as uint32_t and GetString would throw on them, so they are turned
        // into text here to let one table hold both kinds.
        const boost::any& v = settings.GetAny(c.key);
        std::string text = v.type() == typeid(uint32_t) ? std::to_string(settings.GetUInt(c.key)) : settings.GetString(c.key);
        EXPECT_EQ(c.expected, text);
        EXPECT_EQ(c.defaulted, settings.IsDefaulted(c.key));
    }
}

TEST_F(ProgramOptionsTest, UserPathInUserFileHasNoEffect) {
    auto second = dir.Write("second.conf", "log.root=FromSecond\n");
    auto user = dir.Write("user.conf", "conf.user.path=" + second.string() + "\nlog.root=FromUser\n");
    dir.Write("gw.conf", "conf.user.path=" + user.string() + "\n");
    Parse({});
    EXPECT_EQ("FromUser", settings.GetString("log.root"));
}

TEST_F(ProgramOptionsTest, UserPathOnCommandLineWinsOverOptionsFile) {
    auto a = dir.Write("a.conf", "log.root=A\n");
    auto b = dir.Write("b.conf", "log.root=B\n");
    dir.Write("gw.conf", "conf.user.path=" + a.string() + "\n");
    Parse({"--conf.user.path=" + b.string()});
    EXPECT_EQ("B", settings.GetString("log.root"));
}

TEST_F(ProgramOptionsTest, HelpPrintsAllowedOptionsAndExitsOne) {
    try {
        Parse({"--help"});
        // FAIL returns from the test function, so the checks on the help text below run only after
        // HelpExit was caught.
        FAIL() << "help returned";
    } catch (const HelpExit& e) {
        EXPECT_EQ(1, e.code);
    }
    EXPECT_NE(std::string::npos, err.str().find("Allowed options"));
    EXPECT_NE(std::string::npos, err.str().find("--thread.count"));
    EXPECT_NE(std::string::npos, err.str().find("Portio sleep in milliseconds (1..20)"));
    EXPECT_EQ(std::string::npos, err.str().find("--conf.user.path"));  // hidden
}

TEST_F(ProgramOptionsTest, UnknownKeyInAFileFails) {
    auto user = dir.Write("user.conf", "no.such.key=1\n");
    dir.Write("gw.conf", "conf.user.path=" + user.string() + "\n");
    EXPECT_THROW(Parse({}), boost::program_options::error);

    // The user file is cut down to a blank line, so that the second throw can only come from the
    // unknown key in gw.conf.
    dir.Write("user.conf", "\n");
    dir.Write("gw.conf", "conf.user.path=" + user.string() + "\nother.unknown=2\n");
    EXPECT_THROW(Parse({}), boost::program_options::error);
}

TEST_F(ProgramOptionsTest, WrongTypeAndUnknownOptionFail) {
    EXPECT_THROW(Parse({"--thread.count=many"}), boost::program_options::error);
    EXPECT_THROW(Parse({"--no-such-option"}), boost::program_options::error);
}

TEST_F(ProgramOptionsTest, MissingFilesAreReportedAndParsingGoesOn) {
    // gw.conf is not written in this test, so both files are missing. The options file is reported
    // on err, the user file on out, and neither stops the parse.
    Parse({"--conf.user.path=" + (dir / "absent.conf").string()});
    const std::string conf = "\"" + (dir / "gw.conf").string() + "\"";
    EXPECT_NE(std::string::npos, err.str().find("File doesn't exist --conf-path: " + conf + "\n"));
    EXPECT_NE(std::string::npos, err.str().find("Can not open config file: " + conf + "\n"));
    EXPECT_NE(std::string::npos,
              out.str().find("Can not open user config file: \"" + (dir / "absent.conf").string() + "\"\n"));
    EXPECT_EQ(2u, settings.GetUInt("thread.count"));
}

TEST_F(ProgramOptionsTest, FirmwareVersion) {
    auto fw = dir.Write("fw", "4.2.1 built today\n");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Without a readable file the placeholder no-fw-version results; from the file, the text up to
    // the first blank is taken, so "4.2.1 built today" gives 4.2.1. A version on the command line
    // beats the file.
    const Case cases[] = {
        {{}, "no-fw-version"},
        {{"--fw-version.path=" + (dir / "absent").string()}, "no-fw-version"},
        {{"--fw-version.path=" + fw.string()}, "4.2.1"},
        {{"--fw-version.path=" + fw.string(), "--no-fw-version"}, "no-fw-version"},
        {{"--fw-version=9.9", "--fw-version.path=" + fw.string()}, "9.9"},
    };
    for (const auto& c : cases) {
        // The same settings object is parsed into again, so a run must replace what the last one
        // stored: the fourth row expects no-fw-version right after the third stored 4.2.1.
        Parse(c.args);
        EXPECT_EQ(c.expected, settings.GetString("fw-version"));
    }
}

TEST_F(ProgramOptionsTest, PathsWithBlanksParseWhole) {
    // Blanks around the equals sign are dropped, blanks inside the path are kept. Extracting a
    // path with operator>> would stop at the first blank and yield "/setup".
    dir.Write("gw.conf", "conf.user.path=" + (dir / "none").string() + "\nconf.xml.path = /setup dir/my setup.xml\n");
    Parse({"--hw-conf", "/etc/hw conf/board.xml"});
    EXPECT_EQ("/etc/hw conf/board.xml", settings.GetPath("hw-conf").string());
    EXPECT_EQ("/setup dir/my setup.xml", settings.GetPath("conf.xml.path").string());
}

TEST_F(ProgramOptionsTest, RelativeDefaultsFollowTheDirectorySettings) {
    // Files without a setting of their own are placed below the given directories:
    // etc.lumox.path=/opt/conf turns the sidecar path into /opt/conf/formula-sidecar.xml. cmd.path
    // is the var directory itself.
    Parse({"--var.lumox.path=" + dir.Path().string(), "--etc.lumox.path=/opt/conf", "--path.errors=/e"});
    EXPECT_EQ(dir / "stats/app_start_count", settings.GetPath("start-count"));
    EXPECT_EQ(dir.Path(), settings.GetPath("cmd.path"));
    EXPECT_EQ("/e", settings.GetPath("path.errors").string());
    EXPECT_EQ("/opt/conf/formula-sidecar.xml", settings.GetPath("formula.sidecar.path").string());
    EXPECT_EQ("/opt/conf/date_time_zonespec.csv", settings.GetPath("date-time-zone-spec.path").string());
}

TEST_F(ProgramOptionsTest, DefaultsOfTheStandardDirectories) {
    Parse({});
    EXPECT_EQ("/var/local/lumox/.lumox-db", settings.GetPath("db.sqlite.path").string());
    EXPECT_EQ("/var/local/lumox/ordercode/battery_powered", settings.GetString("ordercode.batterypowered.path"));
    EXPECT_EQ("/usr/local/etc/lumox/protocol/opc-ua", settings.GetPath("protocol.opc-ua.path").string());
    EXPECT_EQ("/var/local/lumox", settings.GetPath("var.lumox.path").string());
    EXPECT_EQ(settings.GetString("timezone.default"), settings.GetString("timezone.app"));
}

TEST_F(ProgramOptionsTest, ReadFailures) {
    Parse({});
    try {
        settings.GetUInt("never.declared");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("map::at", e.what());
    }
    EXPECT_THROW(settings.GetPath("hw-conf"), boost::bad_any_cast);      // declared, no value
    EXPECT_THROW(settings.GetUInt("log.root"), boost::bad_any_cast);     // another type
    // Two kinds of switch: no-watchdog is absent until it is given and is asked for with Has,
    // while force-binary has a value even when not given and reads as false.
    EXPECT_FALSE(settings.Has("no-watchdog"));
    EXPECT_FALSE(settings.GetBool("force-binary"));
}

TEST_F(ProgramOptionsTest, SwitchesAndTypedValues) {
    Parse({"--no-watchdog", "--force-binary", "--db.do-not-backup", "--latitude=1.5",
           "--protocol.modbus.sequential-poll-cnt=7", "--nice=-3", "--watchdog=false"});
    EXPECT_TRUE(settings.Has("no-watchdog"));
    EXPECT_TRUE(settings.GetBool("force-binary"));
    EXPECT_TRUE(settings.GetBool("db.do-not-backup"));
    EXPECT_FALSE(settings.GetBool("watchdog"));
    EXPECT_DOUBLE_EQ(1.5, settings.GetDouble("latitude"));
    // The getter must fit the declared type: boost::any_cast converts nothing, so reading this
    // unsigned short with GetUInt would throw.
    EXPECT_EQ(7, settings.GetUShort("protocol.modbus.sequential-poll-cnt"));
    EXPECT_EQ(-3, settings.GetInt("nice"));
    EXPECT_FLOAT_EQ(2.59724f, settings.GetFloat("sensors.light.multiplier"));
}

TEST(InitializeLogger, ConfiguresFromXmlAndReturnsTheRootLogger) {
    TempDir dir;
    auto logFile = dir / "out.log";
    // The raw string is interrupted to insert the log file's path. ImmediateFlush gets the line to
    // the file at once, so it can be read below while the appender still has it open.
    auto conf = dir.Write("log.xml", R"(<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="file" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" + logFile.string() + R"("/>
    <param name="ImmediateFlush" value="true"/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%c %m%n"/></layout>
  </appender>
  <root><priority value="info"/><appender-ref ref="file"/></root>
</log4j:configuration>)");
    auto logger = InitializeLogger(conf.c_str(), "TestRoot");
    ASSERT_TRUE(logger);
    EXPECT_EQ("TestRoot", logger->getName());
    EXPECT_EQ("TestRoot", GetBootstrapLoggerName());
    EXPECT_NE(std::string::npos, TempDir::Read(logFile).find("TestRoot Logger set up, configuration file: " + conf.string()));
    // log4cxx keeps its configuration for the whole process; without the reset, later tests could
    // go on logging into this test's file.
    log4cxx::LogManager::resetConfiguration();
}

}  // namespace
