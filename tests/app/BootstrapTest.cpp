/*
 * Exercises the start-up helpers of Lumox::Bootstrap against a throw-away directory tree and
 * checks what they leave behind: files, settings and log lines. Inputs reach the helpers through
 * the process-wide settings object or as plain paths. Because that object is shared, the fixture
 * resets it around each test, and a test sets its extra keys before it calls the helper. The nice
 * value is the exception: it belongs to the process and outlasts its test.
 */
#include "core/Bootstrap.h"

#include "AppTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace Lumox::Bootstrap;
using lumox::test::TempDir;

// Members are built in the order declared and destroyed in reverse, so the settings are filled
// before the log capture starts and cleared after it has ended. `settings` refers to the same
// instance that `dirs` clears, so keys a test adds go with it.
class BootstrapTest : public ::testing::Test {
protected:
    lumox::test::UnitDirs dirs;
    lumox::test::LogCapture log{"Gateway"};
    Gateway::System::Settings& settings = Gateway::System::Settings::Instance();
};

TEST_F(BootstrapTest, StartCountersCountUpAndMissingOnesStayMissing) {
    struct Case {
        const char* key;
        const char* content;  // nullptr: no file
        const char* after;    // nullptr: no file afterwards
        bool counted;
    };
    // A null content means no file, while "" makes an empty one; neither is counted. "99" to "100"
    // lets the number grow by a digit, and "7\n" to "8\n" keeps the line end.
    const Case cases[] = {
        {"start-count", "9", "10", true},
        {"total-start-count", "41", "42", true},
        {"start-count", "99", "100", true},
        {"start-count", "7\n", "8\n", true},
        {"start-count", nullptr, nullptr, false},
        {"start-count", "", "", false},
        {"start-count", "abc", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.content ? c.content : "(none)"));
        const fs::path file = dirs.Var() / "stats" / c.key;
        fs::remove(file);
        // The cases share one settings object: a value left by the "7\n" case would make the
        // uncounted cases after it look counted.
        settings.Erase(std::string(c.key) + "-value");
        settings.Set(c.key, file);
        if (c.content) lumox::test::WriteFile(file, c.content);
        UpdateAppStartCounter(c.key, settings);
        EXPECT_EQ(fs::exists(file), c.after != nullptr);
        if (c.after) {
            EXPECT_EQ(TempDir::Read(file), c.after);
        }
        EXPECT_EQ(settings.Has(std::string(c.key) + "-value"), c.counted);
        if (c.counted) {
            // std::stoul stops at the first non-digit, so "8\n" compares as 8.
            EXPECT_EQ(settings.GetUInt(std::string(c.key) + "-value"), std::stoul(c.after));
        }
    }
    const auto lines = log.Lines();
    // Whole lines are compared, so the later "start-count: 100" does not add to this count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Application start-count: 10"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Application total-start-count: 42"), 1);
    // One line for each of the missing, empty and non-numeric files.
    EXPECT_EQ(log.Count("INFO Cannot read counter: start-count"), 3u);
}

TEST_F(BootstrapTest, FeatureListHasItsTwentySevenWordsOneALine) {
    WriteFeatureList();
    const std::string text = TempDir::Read(dirs.Var() / "enabled_features");
    std::string expected;
    for (const auto& word : FeatureList()) expected += word + "\n";
    // `expected` comes from the list itself, so this checks only the file's format; the size and
    // the two end words below pin the list.
    EXPECT_EQ(text, expected);
    EXPECT_EQ(FeatureList().size(), 27u);
    EXPECT_EQ(FeatureList().front(), "DO_FN");
    EXPECT_EQ(FeatureList().back(), "FORMULA_BITWISE_XOR");
}

TEST_F(BootstrapTest, VersionHistoryKeepsTheLastThousandLinesAndGainsOne) {
    const fs::path history = dirs.Var() / "stats" / "qnv-version-history";
    const fs::path version = dirs.Var() / "stats" / "qnv-version";
    {
        // The inner block closes the stream, so all 1500 lines are on disk before the call reads
        // them.
        std::ofstream out(history);
        for (int i = 0; i < 1500; ++i) out << "line " << i << "\n";
    }
    QnvVersionToFile((dirs.Var() / "stats").c_str(), history.c_str(), version.c_str(), 2190);
    std::ifstream in(history);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines.front(), "line 500");
    EXPECT_EQ(lines[999], "line 1499");
    // The fraction of a second is optional in the pattern, so a stamp without one passes too.
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})? QNV version 2190)")))
        << lines.back();
    EXPECT_EQ(TempDir::Read(version), "2190");
    EXPECT_FALSE(fs::exists(dirs.Var() / "stats" / "qnvv.tmp"));
}

TEST_F(BootstrapTest, VersionFilesStartFromNothing) {
    const fs::path history = dirs.Var() / "stats" / "h";
    const fs::path version = dirs.Var() / "stats" / "v";
    QnvVersionToFile((dirs.Var() / "stats").c_str(), history.c_str(), version.c_str(), 7);
    EXPECT_NE(TempDir::Read(history).find(" QNV version 7\n"), std::string::npos);
    EXPECT_EQ(TempDir::Read(version), "7");
}

TEST_F(BootstrapTest, ProvidersAreKilledThroughTheSystemActions) {
    const auto record = dirs.Var() / "actions.log";
    settings.Set("system.actions.record", record);
    KillAllMmsprovds();
    EXPECT_EQ(TempDir::Read(record), "killall mmsprovd\n");
    EXPECT_EQ(log.Count("INFO Kill all IEC61850 providers"), 1u);
    // Linux keeps only 15 characters of a process's short name; a longer one would be cut there.
    EXPECT_LE(ProviderProcessName().size(), 15u);
}

TEST_F(BootstrapTest, ExternallyManagedProvidersAreNotKilled) {
    const auto record = dirs.Var() / "actions.log";
    settings.Set("system.actions.record", record);
    settings.Set("iec61850.external-provider", boost::any(true));
    KillAllMmsprovds();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(log.Count("Kill all IEC61850 providers"), 0u);
    EXPECT_EQ(log.Count("INFO IEC61850 providers are managed externally: none killed"), 1u);
}

TEST_F(BootstrapTest, BasicInfoLogsTheCommandLineAndBothOptionsFiles) {
    const auto conf = dirs.Dir().Write("conf", "a=1\nb=2\n");
    settings.Set("conf-path", conf);
    // No such file exists, so the user section is expected as its start and end lines with nothing
    // between.
    settings.Set("conf.user.path", dirs.Dir().Path() / "missing.conf");
    settings.Set("hw-conf", dirs.Dir().Path() / "hw.xml");
    settings.Set("conf.xml.path", fs::path("/setup.xml"));
    settings.Set("conf.bin.path", fs::path("/gwSetup.bin"));
    const char* argv[] = {"lumox-app", "--x=1"};
    LogBasicInfo(settings, 2, argv);
    const auto lines = log.Lines();
    const std::vector<std::string> expected = {
        "INFO Command line: lumox-app --x=1 ",
        "INFO Config file: \"" + conf.string() + "\"",
        "INFO HW config: \"" + (dirs.Dir().Path() / "hw.xml").string() + "\"",
        "INFO XML setup: /setup.xml",
        "INFO Binary setup: /gwSetup.bin",
        "INFO Config file content:",
        "INFO a=1",
        "INFO b=2",
        "INFO Config file content end",
        "INFO User Config file content:",
        "INFO User Config file content end",
    };
    // Comparing the whole vector also fixes the order and rules out extra lines.
    EXPECT_EQ(lines, expected);
}

TEST_F(BootstrapTest, NiceAddsToTheCurrentValue) {
    errno = 0;
    const int before = ::nice(0);
    SetProcessNiceValue(1);
    // nice(0) changes nothing and returns the current value. The sum holds only if the process
    // starts below 19, the highest nice value on Linux.
    EXPECT_EQ(::nice(0), before + 1);
}

}  // namespace
