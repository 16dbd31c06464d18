/*
 * Drives the setup summary, the TLS keylog banner and the shutdown helper, and compares the exact
 * log lines and stderr text they produce. Each test opens its log captures before calling the
 * helper, so that the lines end up in a buffer it can read back. The summary test feeds in fixed
 * counts from a stub setup. The cleanup tests set the global run flag first and then check that it
 * was cleared, while the banner test changes the process environment and has to restore it.
 */
#include "core/MainHelpers.h"

#include "core/Signals.h"
#include "runtime/TaskIo.h"
#include "setup/SetupIface.h"
#include "support/LogCapture.h"
#include "xmlconfig/SetupNode.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A setup that answers the summary's questions.
class SummarySetup : public CSetupBase {
public:
    bool ReadSetupFromBinaryFile(const char*) override { return false; }
    void fillGatewaySetupStructures() override {}
    void ResetSetupToDefaults() override {}
    bool IsChannelTimeSyncIgnored() override { return false; }
    unsigned GetGeneralModeBits() override { return 0; }
    CSetupChannel* GetSystemChannel() override { return nullptr; }
    unsigned GetQnvVersion() override { return 2190; }
    SetupNode& GetSetupNode() override { return node_; }

    unsigned GetGlobalObjectCount() override { return 4; }
    unsigned GetFormulaObjectCount() override { return 1; }
    unsigned GetDiObjectCount() override { return 10; }
    unsigned GetAiObjectCount() override { return 9; }
    unsigned GetCiObjectCount() override { return 2; }
    unsigned GetDoObjectCount() override { return 7; }
    unsigned GetAoObjectCount() override { return 6; }
    unsigned GetSetupChannelCount() override { return 2; }
    std::string GetQnvVersionStatus() override { return ""; }
    std::string GetChannelIdText(unsigned c) override { return c == 0 ? "chan_3" : ""; }
    std::string GetChannelComment(unsigned c) override { return c == 0 ? "Feeder" : ""; }
    // Varies with the channel index, giving 1 for channel 0 and 2 for channel 1, so the two
    // channels' lines cannot be swapped unnoticed.
    unsigned GetProtocolCount(unsigned c) override { return c + 1; }
    unsigned GetPortCount(unsigned) override { return 1; }
    // Channel 0 has two containers and channel 1 has none, which covers the case where the loop
    // over containers has nothing to visit.
    unsigned GetObjectContainerCount(unsigned c) override { return c == 0 ? 2 : 0; }
    // Depends on the container index only: containers 0 and 1 of channel 0 hold 5 and 6 objects,
    // the last two lines expected on the feeder logger.
    unsigned GetObjectCount(unsigned, unsigned j) override { return 5 + j; }

private:
    SetupNode node_;
};

TEST(SetupSummary, CountsOnXmlConfigAndEachChannelOnItsOwnLogger) {
    lumox::test::LogCapture top("Xml.Config");
    // A channel's logger name is the base name followed by its id text and its comment, joined by
    // dots. Channel 0 therefore logs to this one, and channel 1 to the logger with the placeholder
    // in both positions.
    lumox::test::LogCapture feeder("Xml.Config.chan_3.Feeder");
    lumox::test::LogCapture unnamed("Xml.Config.not-available.not-available");
    SummarySetup setup;
    XmlConfig::Log(setup);
    const std::vector<std::string> first = {
        "INFO Setup global object count: 4", "INFO Setup formula object count: 1",
        "INFO Setup DI object count: 10",    "INFO Setup AI object count: 9",
        "INFO Setup CI object count: 2",     "INFO Setup DO object count: 7",
        "INFO Setup AO object count: 6",     "INFO Setup channel count: 2",
        "INFO Setup QNV version status: not-available",
    };
    auto lines = top.Lines();
    // Must stop the test when lines are missing, because the next check builds a range of
    // first.size() elements that would otherwise run past the end. Further lines on this logger
    // are allowed; just the leading nine are compared.
    ASSERT_GE(lines.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + first.size()), first);
    EXPECT_EQ(feeder.Lines(), (std::vector<std::string>{"INFO Protocol count: 1", "INFO Port count: 1",
                                                        "INFO Object containers count: 2", "INFO Object count: 5",
                                                        "INFO Object count: 6"}));
    // No object count line is expected here, since channel 1 reports zero containers.
    EXPECT_EQ(unnamed.Lines(), (std::vector<std::string>{"INFO Protocol count: 2", "INFO Port count: 1",
                                                         "INFO Object containers count: 0"}));
}

TEST(SslKeylogBanner, WarnsOnlyWhenTheVariableNamesAFile) {
    lumox::test::LogCapture log("Banner");
    ::unsetenv("SSLKEYLOGFILE");
    Gateway::System::LogSslKeylogBanner(log.Logger());
    ::setenv("SSLKEYLOGFILE", "", 1);
    Gateway::System::LogSslKeylogBanner(log.Logger());
    // Checked before the variable gets a path, so that the single line found at the end can come
    // from the last call alone.
    EXPECT_TRUE(log.Lines().empty());
    ::setenv("SSLKEYLOGFILE", "/tmp/keys", 1);
    Gateway::System::LogSslKeylogBanner(log.Logger());
    ::unsetenv("SSLKEYLOGFILE");
    // The variable has already been unset at this point, so a failing expectation does not leave
    // it behind for later tests in the same process.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "WARN SSLKEYLOGFILE is set: TLS session secrets will be appended to '/tmp/keys' for "
                               "every in-process HTTPS endpoint that registers the keylog callback."});
}

// Gives the signal code a shell object to hold while discarding reset requests, so no reset takes
// place inside the test process.
class Shell : public Lumox::Signals::SignalShell {
public:
    void Reset(Lumox::Reset::EResetMode) override {}
};

TEST(Cleanup, NormalEndLogsStatisticsAndTheMessageAndWritesNothingToStderr) {
    lumox::test::LogCapture log("Main");
    auto taskIo = std::make_shared<Gw::TaskIo>(1);
    // Added before the A task although its statistics are expected second: the report is ordered
    // by name, not by the order of adding.
    taskIo->AddAutoTask("B task", [] {}, boost::posix_time::milliseconds(0), boost::posix_time::seconds(10), true, true);
    // Both times are ten seconds, so this task cannot have run by the time cleanup is called, and
    // its count is exactly 0.
    taskIo->AddAutoTask("A task", [] {}, boost::posix_time::seconds(10), boost::posix_time::seconds(10), true, true);
    Shell shell;
    Lumox::Signals::SetShellForSignals(&shell);
    ApplicationRunning = true;
    ::testing::internal::CaptureStderr();
    cleanup(log.Logger(), "Program end reached", taskIo, "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(ApplicationRunning);
    const auto lines = log.Lines();
    // Guards the indexing below; the three lines are one for each task and then the closing
    // message.
    ASSERT_EQ(lines.size(), 3u);
    // Calling rfind with position 0 can match at the start only, which makes this a prefix test.
    // The rest of the statistics line is left open.
    EXPECT_EQ(lines[0].rfind("INFO 1 A task: exec count: 0", 0), 0u) << lines[0];
    // The number is not checked, because with a zero delay the worker may or may not have run the
    // task before cleanup.
    EXPECT_EQ(lines[1].rfind("INFO 2 B task: exec count: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("is cancelled: 1"), std::string::npos);
    EXPECT_EQ(lines[2], "INFO Program end reached");
}

TEST(Cleanup, ErrorGoesToStderrAndTheLogWithoutATaskRunner) {
    lumox::test::LogCapture log("Main");
    ApplicationRunning = true;
    ::testing::internal::CaptureStderr();
    // The title and the error text are joined as "Runtime error: boom", and the same text goes to
    // stderr and to the log. A null task runner is accepted and adds no statistics lines.
    cleanup(log.Logger(), "Runtime", nullptr, "boom");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Runtime error: boom\n");
    EXPECT_FALSE(ApplicationRunning);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Runtime error: boom"});
}

TEST(Cleanup, WithoutALoggerItStillClearsTheRunFlag) {
    ApplicationRunning = true;
    ::testing::internal::CaptureStderr();
    // With a null logger stderr is the one place left for the message, and the run flag must still
    // be cleared.
    cleanup(nullptr, "Exception", nullptr, "unrecognised option '--x'");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Exception error: unrecognised option '--x'\n");
    EXPECT_FALSE(ApplicationRunning);
}

}  // namespace
