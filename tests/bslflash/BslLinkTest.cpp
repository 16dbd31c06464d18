// The loader's commands over a scripted transport.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "BslSimulator.h"
#include "bslflash/BslLink.h"
#include "bslflash/Crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using bsltest::WithCrc;

// A success reply of eight bytes: four of prefix, the two payload bytes 0x3B and status 0x00, then
// two of CRC over that payload.
Bytes Ok() { return WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x00}); }

// Wraps data as a 0x3A reply. The length field counts the 0x3A byte too, so 200 data bytes give
// 201 (0xC9). The high length byte is fixed at zero, which limits data to 254 bytes.
Bytes Data(const Bytes& data)
{
    Bytes reply{0x00, 0x80, static_cast<std::uint8_t>(data.size() + 1), 0x00, 0x3A};
    reply.insert(reply.end(), data.begin(), data.end());
    return WithCrc(reply);
}

// A transport that answers each written frame with the next scripted reply (or nothing).
class ScriptedPort : public bsl::comif {
public:
    explicit ScriptedPort(bool stream) : stream_(stream) {}

    std::deque<Bytes> replies;
    std::vector<Bytes> frames;
    Bytes pending;
    // Counts DiscardInput calls, so a test can tell that stale input was dropped and how often.
    int discards = 0;

    bool Open() override { return true; }
    void Close() override {}
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override
    {
        const std::size_t n = std::min(count, pending.size());
        std::copy(pending.begin(), pending.begin() + static_cast<long>(n), buffer);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
        return n;
    }
    // Nothing waits here: a shortfall sets timedOut at once, so tests of missing replies run
    // without the real time limit.
    std::size_t ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds, bool& timedOut) override
    {
        const std::size_t n = Read(buffer, count);
        if (n < count) {
            timedOut = true;
        }
        return n;
    }
    // Goes through Write, so a single byte is recorded as a frame of its own and uses up one
    // scripted reply.
    bool WriteByte(std::uint8_t byte) override { return Write(&byte, 1); }
    bool Write(const std::uint8_t* buffer, std::size_t count) override
    {
        frames.emplace_back(buffer, buffer + count);
        // One reply becomes readable for each write. With the queue empty the write still succeeds
        // and nothing arrives, which is how a silent device is played.
        if (!replies.empty()) {
            pending.insert(pending.end(), replies.front().begin(), replies.front().end());
            replies.pop_front();
        }
        return true;
    }
    void DiscardInput() override
    {
        ++discards;
        pending.clear();
    }
    bool ReadsInSegments() const override { return stream_; }

private:
    bool stream_;
};

// Joins a link to a scripted port, captured output and a sleeper that only adds up the requested
// time. The sleeper captures this, so a fixture must stay where it was built.
struct LinkFixture {
    explicit LinkFixture(bool stream = true)
        : port(std::make_shared<ScriptedPort>(stream)),
          link(port, out, err, [this](std::chrono::microseconds d) { slept += d; })
    {
    }
    std::shared_ptr<ScriptedPort> port;
    std::ostringstream out;
    std::ostringstream err;
    std::chrono::microseconds slept{0};
    // Declared last because its constructor takes the port, both streams and a sleeper that uses
    // slept; they are built before it and destroyed after it.
    bsl::BslLink link;
};

TEST(BslLink, WriteSplitsIntoBlocksOf200)
{
    struct Case {
        std::size_t length;
        std::vector<std::size_t> frames;
    };
    // Each frame adds 9 bytes to its data: start byte, two length bytes, command, three address
    // bytes and two CRC bytes. So 450 bytes go out as 200, 200 and 50, in frames of 209, 209 and
    // 59, and zero bytes send no frame.
    for (const Case& c : {Case{0, {}}, Case{199, {208}}, Case{200, {209}}, Case{201, {209, 10}}, Case{450, {209, 209, 59}}}) {
        LinkFixture f;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            f.port->replies.push_back(Ok());
        }
        const Bytes data(c.length, 0x42);
        EXPECT_TRUE(f.link.WriteLargeData(0xF000, data.size(), data.data()));
        std::vector<std::size_t> sizes;
        for (const Bytes& frame : f.port->frames) {
            sizes.push_back(frame.size());
        }
        EXPECT_EQ(sizes, c.frames) << c.length;
        if (c.frames.size() > 1) {
            // Bytes 4 and 5 hold the low and middle address bytes, so the second block must carry
            // 0xF0C8.
            EXPECT_EQ(f.port->frames[1][4] | (f.port->frames[1][5] << 8), 0xF000 + 200);
        }
        // The link pauses 5 ms per block, the last included: three blocks add up to 15 ms.
        EXPECT_EQ(f.slept, std::chrono::milliseconds(5) * static_cast<int>(c.frames.size()));
    }
}

TEST(BslLink, WriteImageStopsAtTheFirstFailingSection)
{
    LinkFixture f;
    // The second section is refused with status 0x04. No third reply is needed, as two recorded
    // frames show that the third section was not sent.
    f.port->replies = {Ok(), WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x04})};
    bsl::FirmwareImage image(3);
    image[0].start = 0x4400;
    image[0].bytes->assign(10, 1);
    image[1].start = 0x5000;
    image[1].bytes->assign(10, 2);
    image[2].start = 0x6000;
    image[2].bytes->assign(10, 3);
    EXPECT_FALSE(f.link.WriteImage(image));
    EXPECT_EQ(f.port->frames.size(), 2u);
    EXPECT_EQ(f.out.str(), "Write Large Data To Memory successful\nWrite Large Data To Memory failed\n");
    EXPECT_EQ(f.err.str(), "Command failed with status 0x04\n");
    // An image without sections counts as written.
    EXPECT_TRUE(LinkFixture().link.WriteImage({}));
}

TEST(BslLink, ReadAndDumpOf1024Bytes)
{
    LinkFixture f;
    Bytes memory(1024);
    for (std::size_t i = 0; i < memory.size(); ++i) {
        // The step of 13 makes 256 neighbouring bytes all different, so a block stored at the
        // wrong offset shows up: the second block starts with 200 * 13 mod 256 = 0x28.
        memory[i] = static_cast<std::uint8_t>(i * 13);
    }
    for (std::size_t at = 0; at < memory.size(); at += 200) {
        const std::size_t n = std::min<std::size_t>(200, memory.size() - at);
        f.port->replies.push_back(Data(Bytes(memory.begin() + static_cast<long>(at), memory.begin() + static_cast<long>(at + n))));
    }
    EXPECT_EQ(f.link.ReadAndDump(0xF100, 1024), memory);
    ASSERT_EQ(f.port->frames.size(), 6u);
    EXPECT_EQ(f.port->frames[5][7], 24);  // the last block asks for 24 bytes
    EXPECT_EQ(f.port->frames[5][4] | (f.port->frames[5][5] << 8), 0xF100 + 1000);
    const std::string dump = f.out.str();
    // 1024 bytes at 16 per row make 64 rows. A row is 16 times three characters plus the newline,
    // hence the 49 compared below.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 64);
    EXPECT_EQ(dump.substr(0, 49), " 00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3\n");
}

TEST(BslLink, RejectedBlockLeavesItsBytesUnfilled)
{
    LinkFixture f;
    // 420 bytes are read as 200, 200 and 20. The middle reply is refused, yet the third block is
    // still requested and kept, which leaves 220 bytes filled.
    f.port->replies = {Data(Bytes(200, 0x11)), {0x51, 0x00, 0x00}, Data(Bytes(20, 0x33))};
    std::vector<bool> filled;
    f.link.ReadAndDump(0, 420, &filled);
    EXPECT_EQ(std::count(filled.begin(), filled.end(), true), 220);
    EXPECT_FALSE(filled[200]);
    EXPECT_NE(f.out.str().find("HEADER is incorrect: 0x51\n"), std::string::npos);
    // Dashes stand for unfilled bytes. The gap starts at 200, in the middle of a row, so the first
    // row that begins with dashes is the one at 208.
    EXPECT_NE(f.out.str().find("\n -- -- "), std::string::npos);
}

TEST(BslLink, StaleBytesNeverJudgeANewCommand)
{
    // A good reply, then a command whose reply never comes: the second one fails although the
    // receive buffer held a success a moment ago.
    for (bool stream : {true, false}) {
        // Runs with both answers of ReadsInSegments, as the rule must hold for either way of
        // reading.
        LinkFixture f(stream);
        f.port->replies = {Ok()};
        bsl::Password password{};
        EXPECT_TRUE(f.link.SendPassword(password));
        EXPECT_FALSE(f.link.SendPassword(password));
        EXPECT_NE(f.err.str().find("Reply incomplete: 0 of 8 bytes"), std::string::npos);
    }
    // Bytes left over from an earlier reply are dropped before the next command is sent.
    LinkFixture f;
    f.port->pending = Ok();
    // No reply is scripted, so only the leftover success could make this command pass.
    EXPECT_FALSE(f.link.SendPassword(bsl::Password{}));
    EXPECT_EQ(f.port->discards, 1);
}

TEST(BslLink, RepliesThatFailACommand)
{
    const Bytes ok = Ok();
    Bytes badCrc = ok;
    // Flips one bit in the last CRC byte and leaves the status at 0x00, so the CRC alone must fail
    // the reply.
    badCrc[7] ^= 0x01;
    struct Case {
        Bytes reply;
        std::string err;
    };
    const std::vector<Case> cases = {
        {badCrc, "Bad reply: reply CRC does not match\n"},
        {{0x51}, "Command not acknowledged: 0x51\n"},
        {Bytes(ok.begin(), ok.begin() + 5), "Reply incomplete: 5 of 8 bytes within 5 s\n"},
        {WithCrc({0x00, 0x80, 0x01, 0x00, 0x3B}), "Reply incomplete: 7 of 8 bytes within 5 s\n"},
        {WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x05}), "Command failed with status 0x05\n"},
    };
    for (const Case& c : cases) {
        LinkFixture f;
        f.port->replies = {c.reply};
        EXPECT_FALSE(f.link.SendPassword(bsl::Password{}));
        // Compares the whole text, so a second message for the same failure would also break the
        // test.
        EXPECT_EQ(f.err.str(), c.err);
    }
}

TEST(BslLink, ReadMemoryTakesDataFromOffsetFive)
{
    LinkFixture f;
    // The CRC starts at the fifth byte, so changing the first two bytes below leaves it valid.
    Bytes reply = Data({0x0D, 0x0A});
    reply[0] = 0x00;
    reply[1] = 0x22;  // only a wrong first byte together with a wrong second byte refuses it
    f.port->replies = {reply, WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x04})};
    std::uint8_t id[2] = {0, 0};
    EXPECT_TRUE(f.link.ReadMemory(0x1A04, 2, id));
    EXPECT_EQ(id[0], 0x0D);
    EXPECT_EQ(id[1], 0x0A);
    EXPECT_FALSE(f.link.ReadMemory(0x1A04, 2, id));  // a locked device's status reply
    EXPECT_EQ(f.err.str(), "Bad reply: reply length does not match the request\n");
}

}  // namespace
