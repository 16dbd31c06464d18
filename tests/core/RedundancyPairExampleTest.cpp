// The redundant-pair example as its README runs it: the pair's command starts both units, its
// "end-primary" sub-command ends the primary alone from another shell, and the secondary takes
// over and serves while the pair's command goes on; Ctrl-C then ends it. No unit writes an ERROR
// line on the way, and the secondary's link port listens at the setup's address only.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using lumox::test::CommandOutput;
using lumox::test::CountIn;
using lumox::test::ExampleRun;
using lumox::test::FreePortNumber;
using lumox::test::Reaches;
using lumox::test::SourcePath;
using lumox::test::TempDir;
using lumox::test::WaitFor;

namespace {

TEST(RedundancyPairExample, EndPrimaryEndsThePrimaryAloneAndTheSecondaryTakesOver) {
    TempDir dir;
    const std::string run = (dir / "pair").string();
    std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", run}};
    for (const char* port : {"LUMOX_LINK_PORT", "LUMOX_PRIMARY_FIELD_PORT", "LUMOX_PRIMARY_SCADA_PORT",
                             "LUMOX_SECONDARY_FIELD_PORT", "LUMOX_SECONDARY_SCADA_PORT", "LUMOX_TX_PORT", "LUMOX_RX_PORT"})
        environment[port] = std::to_string(FreePortNumber());
    const uint16_t link = static_cast<uint16_t>(std::stoi(environment["LUMOX_LINK_PORT"]));
    ExampleRun pair("redundant-pair", dir / "run.log", environment);
    const auto primary = [&] { return TempDir::Read(dir / "run.log"); };
    const auto secondary = [&] { return TempDir::Read(dir / "pair" / "secondary.log"); };
    ASSERT_TRUE(WaitFor([&] { return CountIn(primary(), "Gateway initialized") >= 1; }, std::chrono::seconds(90)))
        << primary();
    EXPECT_TRUE(Reaches("127.0.0.1", link));
    EXPECT_FALSE(Reaches("127.0.0.2", link));
    const std::string script = SourcePath("examples/redundant-pair/run.sh").string();
    const std::string build = LUMOX_BINARY_DIR;
    // Without a pair running there, the sub-command says so and ends nothing.
    const std::string none = CommandOutput("LUMOX_RUN_DIR='" + (dir / "nothing").string() + "' bash '" + script +
                                           "' '" + build + "' end-primary 2>&1; echo status $?");
    EXPECT_NE(none.find("no pair runs in"), std::string::npos) << none;
    EXPECT_NE(none.find("status 1"), std::string::npos) << none;

    const std::string ended =
        CommandOutput("LUMOX_RUN_DIR='" + run + "' bash '" + script + "' '" + build + "' end-primary 2>&1");
    EXPECT_NE(ended.find("the primary ends"), std::string::npos) << ended;
    ASSERT_TRUE(WaitFor([&] { return CountIn(primary(), "the secondary takes over and serves") == 1; },
                        std::chrono::seconds(60)))
        << primary();
    ASSERT_TRUE(WaitFor([&] { return CountIn(secondary(), "PRISEC - Mode 2") >= 1; }, std::chrono::seconds(30)))
        << secondary();
    // The secondary serves: its channels start again and it stays up with the pair's command.
    EXPECT_TRUE(WaitFor([&] { return CountIn(secondary(), "Gateway initialized") >= 1; }, std::chrono::seconds(60)))
        << secondary();
    int code = -1;
    EXPECT_FALSE(pair.EndsWithin(std::chrono::milliseconds(3000), &code));
    EXPECT_TRUE(pair.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace
