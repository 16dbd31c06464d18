// The setupquery programs of the three editions, run as a user would.
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace {

struct Result {
    int status;
    std::string out;
};

// Runs a command through the shell with stderr merged into stdout, so messages are checked
// regardless of the stream they use. The output is read to its end before pclose waits for the
// exit status.
Result RunTool(const std::string& command) {
    Result r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::array<char, 256> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) r.out.append(buffer.data(), n);
    int status = pclose(p);
    // A tool ended by a signal has no exit code; -1 makes it fail a comparison with 0 or 1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Fixture() { return lumox::test::SourcePath("tests/setupquery/fixtures/query.xml").string(); }

TEST(SetupQueryTool, KdrPrintsBufferTargets) {
    auto r = RunTool(std::string(SETUPQUERY_KDR) + " " + Fixture() + " AI_1");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("'BM','B1','B2','B3',", r.out);  // master device objects first, then the setup's own
    auto f = RunTool(std::string(SETUPQUERY_KDR) + " " + Fixture() + " F_1");
    EXPECT_EQ("'BF',", f.out);
    auto none = RunTool(std::string(SETUPQUERY_KDR) + " " + Fixture() + " NOPE");
    // An id that is not found is no error: the tool succeeds and prints nothing.
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("", none.out);
}

TEST(SetupQueryTool, VxqAndVx3eSlaveRecords) {
    auto byBuffer = RunTool(std::string(SETUPQUERY_VXQ) + " " + Fixture() + " B1");
    EXPECT_EQ(0, byBuffer.status);
    // Two objects share B1, and their records follow each other without a separator.
    EXPECT_EQ("SCADA,IEC104,Breaker,DI_1,B1Isolator,DI_2,B1,", byBuffer.out);
    // An unknown buffer still prints the channel and the protocol type.
    EXPECT_EQ("SCADA,IEC104,,", RunTool(std::string(SETUPQUERY_VXQ) + " " + Fixture() + " X").out);
    // This edition is given 101 instead of a buffer id and returns the single record of DI_2.
    EXPECT_EQ("SCADA,IEC104,Isolator,DI_2,B1,", RunTool(std::string(SETUPQUERY_VX3E) + " " + Fixture() + " 101").out);
}

TEST(SetupQueryTool, UsageAndParseErrors) {
    for (const char* exe : {SETUPQUERY_KDR, SETUPQUERY_VXQ, SETUPQUERY_VX3E}) {
        auto one = RunTool(std::string(exe) + " onlyone");
        EXPECT_EQ(1, one.status);
        EXPECT_EQ("error: file name arg and object comment id arg\n", one.out);
        EXPECT_EQ(1, RunTool(std::string(exe) + " a b c").status);
    }
    lumox::test::TempDir tmp;
    auto bad = tmp.Write("bad.xml", "<Setup><Device></Setup>");
    auto r = RunTool(std::string(SETUPQUERY_VXQ) + " " + bad.string() + " B1");
    EXPECT_EQ(1, r.status);
    // Position 0 means the output begins with this text; what follows it is left open.
    EXPECT_EQ(0u, r.out.find("XML Setup parse fail: "));
    // Well-formed XML without a Setup root is reported in the same way as broken XML.
    auto other = tmp.Write("other.xml", "<Other/>");
    auto o = RunTool(std::string(SETUPQUERY_KDR) + " " + other.string() + " B1");
    EXPECT_EQ(1, o.status);
    EXPECT_EQ(0u, o.out.find("XML Setup parse fail: "));
}

}  // namespace
