// Frames of a whole session with the simulator, written to a capture and read back by tshark's
// DNP3 dissector: every frame must be recognised, and none may be malformed or carry an error.
#include "StackFixture.h"

#include "support/TcpCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

using namespace dnp3test;
using namespace std::chrono_literals;

namespace {

// packets counts the rows tshark printed and dnp3 those with a link control field; problems gets
// one entry for each bad row, so its size is the number of bad packets.
struct Verdict {
    int packets = 0;
    int dnp3 = 0;
    std::vector<std::string> problems;
};

// The order of the -e options fixes the indexes used below: 1 is the link control octet, 2 the
// malformed mark, 3 the expert severity, 5 and 6 the wrong header and data block CRCs. HOME points
// into the temporary directory, so a user's own tshark settings there do not change the result.
Verdict Dissect(const lumox::test::TempDir& dir, const std::filesystem::path& capture) {
    std::string cmd = "HOME='" + dir.Path().string() + "' tshark -n -r '" + capture.string() +
                      "' -T fields -E separator='|' -e frame.number -e dnp3.ctl"
                      " -e _ws.malformed -e _ws.expert.severity -e _ws.expert.message"
                      " -e dnp3.hdr.CRC.incorrect -e dnp3.data_chunk.CRC.incorrect 2>/dev/null";
    Verdict v;
    for (const auto& fields : lumox::test::TsharkFields(cmd, 7)) {
        ++v.packets;
        if (!fields[1].empty()) ++v.dnp3;
        // An empty control field counts as an error too, because tshark then did not recognise the
        // packet as DNP3.
        const bool error = fields[1].empty() || !fields[2].empty() || !fields[5].empty() || !fields[6].empty() ||
                           lumox::test::ExpertError(fields[3]);
        if (error) v.problems.push_back(fields.back());
    }
    return v;
}

}  // namespace

TEST(Dissector, FramesOfASessionDecodeWithoutErrors) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto sim = OutstationSim::Tcp();
    sim->SetStaticObjects({1, 2, 0x00, 0, 1, 0x81, 0x01, 30, 1, 0x00, 0, 0, 0x01, 0x2A, 0x00, 0x00, 0x00,
                           20, 1, 0x00, 0, 0, 0x01, 7, 0, 0, 0, 3, 1, 0x00, 0, 3, 0xE4});
    sim->QueueEvents({2, 2, 0x17, 1, 7, 0x81, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00});
    // 0x10 is the need-time indication, which leads the master to run the time synchronisation
    // awaited below.
    sim->SetIIN(0x10, 0x00);
    Stack s;
    auto config = FastConfig();
    config.master.timeSyncMode = TimeSyncMode::NonLAN;
    // Short enough for a link status exchange to happen, and so be captured, while the test runs.
    config.link.KeepAliveTimeout = TimeDuration::Milliseconds(300);
    s.Tcp(sim->Port(), config);
    ASSERT_TRUE(s.rec.WaitCount("complete NON_LAN_TIME_SYNC SUCCESS", 1));
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    sim->SendUnsolicited({51, 1, 0x07, 1, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00, 2, 3, 0x17, 1, 8, 0x01, 0x10, 0x00,
                          13, 1, 0x17, 1, 3, 0x80, 32, 5, 0x28, 1, 0, 4, 0, 0x01, 0x00, 0x00, 0x20, 0x41});
    // Group 32 variation 5 is the last object of the unsolicited fragment, so the wait ends only
    // after decoding has got that far.
    ASSERT_TRUE(s.rec.WaitPrefix("soe g32v5"));
    std::promise<TaskCompletion> operated;
    // The callback holds a reference to the promise, which stays alive because get blocks until
    // the value is set. A second call would make set_value throw.
    s.master->DirectOperate(CommandSet({WithIndex(ControlRelayOutputBlock(ControlCode::LATCH_OFF), 3)}),
                            [&](const ICommandTaskResult& r) { operated.set_value(r.summary); });
    EXPECT_EQ(TaskCompletion::SUCCESS, operated.get_future().get());
    ASSERT_TRUE(s.rec.WaitCount("keepalive success", 1));
    s.channel->Shutdown();

    lumox::test::TempDir dir;
    auto frames = sim->Frames();
    lumox::test::WriteTcpCapture(dir / "session.pcap", frames, 20000);
    auto verdict = Dissect(dir, dir / "session.pcap");
    EXPECT_EQ(int(frames.size()), verdict.packets);
    EXPECT_EQ(int(frames.size()), verdict.dnp3);
    // The message is evaluated only when the check fails, so front is not called on an empty list.
    EXPECT_TRUE(verdict.problems.empty()) << verdict.problems.front();

    // The check itself must see a damaged data block.
    auto damaged = frames;
    auto longest = std::max_element(damaged.begin(), damaged.end(),
                                    [](const auto& a, const auto& b) { return a.bytes.size() < b.bytes.size(); });
    // Offset 12 lies behind the ten header octets, in the first data block. Flipping a bit there
    // leaves the header CRC right and breaks only the block CRC, so exactly one packet must be
    // reported.
    ASSERT_GT(longest->bytes.size(), 12u);
    longest->bytes[12] ^= 0x01;
    lumox::test::WriteTcpCapture(dir / "damaged.pcap", damaged, 20000);
    auto bad = Dissect(dir, dir / "damaged.pcap");
    EXPECT_EQ(int(frames.size()), bad.packets);
    EXPECT_EQ(1u, bad.problems.size());
}
