// Random and mutated input through every decoder of the stack: nothing may crash, read out of
// bounds (run under the address sanitizer build) or deliver a frame that does not check.
#include "dnp3stack/AppCodec.h"
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/LinkLayer.h"
#include "dnp3stack/ObjectCodec.h"
#include "dnp3stack/TransportCodec.h"

#include "RecordingHandler.h"

#include <gtest/gtest.h>

#include <random>

using namespace Gateway::Dnp3Stack;
using Bytes = std::vector<uint8_t>;

namespace {

// Valid object data to start mutating from.
const std::vector<Bytes> kObjectSeeds = {
    {1, 1, 0x00, 3, 5, 0x05},
    {1, 2, 0x07, 2, 0x81, 0x01},
    {2, 2, 0x17, 1, 7, 0x81, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00},
    {51, 1, 0x07, 1, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00, 2, 3, 0x28, 1, 0, 9, 0, 0x01, 0x10, 0x00},
    {3, 1, 0x00, 0, 3, 0xE4},
    {22, 5, 0x28, 1, 0, 2, 0, 0x01, 0x2A, 0, 0, 0, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00},
    {30, 6, 0x01, 3, 0, 3, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
    {32, 8, 0x17, 1, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6},
    {13, 2, 0x17, 1, 3, 0x80, 1, 2, 3, 4, 5, 6},
    {43, 7, 0x28, 1, 0, 6, 0, 0x01, 0, 0, 0x20, 0x41, 1, 2, 3, 4, 5, 6},
    {12, 1, 0x28, 1, 0, 1, 0, 3, 1, 100, 0, 0, 0, 100, 0, 0, 0, 0},
    {52, 2, 0x07, 1, 5, 0},
    {110, 3, 0x00, 0, 1, 'a', 'b', 'c', 'd', 'e', 'f'},
    {50, 4, 0x07, 1, 1, 0, 0, 0, 0, 0, 10, 0, 0, 0, 3},
    {122, 2, 0x17, 1, 2, 0x01, 0x01, 0x00, 0x07, 0, 0, 0, 1, 2, 3, 4, 5, 6},
    {21, 10, 0x08, 2, 0, 1, 0, 2, 0},
    {10, 1, 0x00, 0, 9, 0xFF, 0x03},
};

// Source of all random choices. Each test starts it with its own fixed seed, so a failing round
// comes back when the same build is run again.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}
    // Gives a value from 0 to n - 1. The test for zero keeps n - 1 from wrapping round to the
    // largest size_t.
    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    uint8_t Byte() { return uint8_t(Below(256)); }
    // The length runs from 0 to maxLength inclusive, so empty input and input of full length both
    // occur.
    Bytes Random(size_t maxLength) {
        Bytes out(Below(maxLength + 1));
        for (auto& b : out) b = Byte();
        return out;
    }
    // Makes one to four edits: flip a bit, replace an octet, insert one, remove one, cut the tail,
    // or write 0x00 or 0xFF. An earlier edit may have emptied the input, so the cases that index
    // it test for that; insertion also works on an empty vector, where Below(1) gives position 0.
    Bytes Mutate(Bytes in) {
        size_t edits = 1 + Below(4);
        for (size_t i = 0; i < edits; ++i) {
            switch (Below(6)) {
                case 0: if (!in.empty()) in[Below(in.size())] ^= uint8_t(1u << Below(8)); break;
                case 1: if (!in.empty()) in[Below(in.size())] = Byte(); break;
                case 2: in.insert(in.begin() + long(Below(in.size() + 1)), Byte()); break;
                case 3: if (!in.empty()) in.erase(in.begin() + long(Below(in.size()))); break;
                // The new size is below the old one, so this case shortens the input by at least
                // one octet.
                case 4: if (!in.empty()) in.resize(Below(in.size())); break;
                case 5: if (!in.empty()) in[Below(in.size())] = Below(2) ? 0xFF : 0x00; break;
            }
        }
        return in;
    }

private:
    std::mt19937 rng_;
};

constexpr int kRounds = 20000;

// Stands in for both neighbours of the link layer. It adds up the sizes of what it is handed and
// sends nothing on, so replies reach the link only when the random input happens to contain them.
class NullLinkUser : public ILinkLayerUser {
public:
    void SendBytes(std::vector<uint8_t> bytes) override { sent += bytes.size(); }
    void OnUserData(const std::vector<uint8_t>& segment) override { received += segment.size(); }
    void OnKeepAliveInitiated() override {}
    void OnKeepAliveFailure() override {}
    void OnKeepAliveSuccess() override {}
    size_t sent = 0, received = 0;
};

}  // namespace

TEST(Fuzz, LinkParserAndLinkLayer) {
    Mutator m(1);
    // One parser serves all rounds, so the rest of a cut frame stays in it and meets the input of
    // the next round.
    LinkParser parser;
    LinkConfig config;
    NullLinkUser user;
    LinkLayer link(config, user);
    // The clock is read once and then moved by hand, so timeouts can pass without any waiting.
    auto now = std::chrono::steady_clock::now();
    link.OnLowerUp(now);
    for (int i = 0; i < kRounds; ++i) {
        Bytes input;
        if (m.Below(3) == 0) {
            input = m.Random(300);
        } else {
            // The control octet is fully random, while each address takes a fixed value about half
            // the time. About a quarter of the frames therefore carry the pair 1 and 1024
            // together.
            LinkHeader h = LinkHeader::FromControl(m.Byte(), m.Below(2) ? 1 : uint16_t(m.Below(65536)),
                                                   m.Below(2) ? 1024 : uint16_t(m.Below(65536)));
            // Random never exceeds the limit it is given, so the encoder does not throw for
            // oversized data. About half of the frames are then damaged and the others stay valid.
            input = EncodeLinkFrame(h, m.Random(kLinkMaxUserData));
            if (m.Below(2)) input = m.Mutate(input);
        }
        // Fed in random pieces, as reads would cut it.
        size_t pos = 0;
        while (pos < input.size()) {
            // At least one octet and at most the rest, so the loop moves on each time and ends
            // exactly at the end of the input.
            size_t n = 1 + m.Below(input.size() - pos);
            // A delivered frame is encoded again and must give exactly one frame in a fresh
            // parser. A failed ASSERT here leaves only the lambda, so the link layer does not see
            // that frame but the test goes on.
            parser.Feed(input.data() + pos, n, [&](const LinkFrame& f) {
                ASSERT_LE(f.userData.size(), kLinkMaxUserData);
                auto again = EncodeLinkFrame(f.header, f.userData);
                LinkParser check;
                int count = 0;
                check.Feed(again.data(), again.size(), [&](const LinkFrame&) { ++count; });
                ASSERT_EQ(1, count);
                link.OnFrame(f, now);
            });
            pos += n;
        }
        // Runs in 20 of the 20000 rounds, the first included, and moves the clock on before the
        // call, 40 minutes in all.
        if (i % 1000 == 0) link.OnTimer(now += std::chrono::minutes(2));
    }
    // These two checks show that the input reached both the accepting and the rejecting paths.
    EXPECT_GT(parser.Stats().frames, 0u);
    EXPECT_GT(parser.Stats().headerCrcErrors + parser.Stats().bodyCrcErrors, 0u);
}

TEST(Fuzz, TransportReassembler) {
    Mutator m(2);
    TransportReassembler rx(2048);
    size_t fragments = 0;
    for (int i = 0; i < kRounds; ++i) {
        Bytes segment = m.Random(250);
        // The two top bits mark the first and the last segment. Setting both makes a segment
        // complete by itself, which random input alone gives only one time in four; the low six
        // bits, the sequence, stay random.
        if (!segment.empty() && m.Below(2)) segment[0] = uint8_t((segment[0] & 0x3F) | 0xC0);
        if (auto f = rx.Receive(segment.data(), segment.size())) {
            ASSERT_LE(f->size(), 2048u);
            ++fragments;
        }
    }
    EXPECT_GT(fragments, 0u);
}

TEST(Fuzz, ApplicationAndObjectDecoders) {
    Mutator m(3);
    dnp3test::RecordingHandler handler;
    size_t decoded = 0;
    for (int i = 0; i < kRounds; ++i) {
        Bytes objects;
        if (m.Below(4) == 0) {
            objects = m.Random(64);
        } else {
            objects = kObjectSeeds[m.Below(kObjectSeeds.size())];
            // Two times in three a second seed follows, so the decoders also meet a change of
            // object header within one fragment.
            if (m.Below(3)) {
                const Bytes& more = kObjectSeeds[m.Below(kObjectSeeds.size())];
                objects.insert(objects.end(), more.begin(), more.end());
            }
            objects = m.Mutate(objects);
        }
        // The function code is one of the two response codes, so ParseResponse lets most fragments
        // through to the object decoders.
        Bytes fragment = {uint8_t(m.Byte() | 0xC0), uint8_t(m.Below(2) ? 0x81 : 0x82), m.Byte(), m.Byte()};
        fragment.insert(fragment.end(), objects.begin(), objects.end());
        // A quarter of the fragments are changed once more, this time with the header in reach, so
        // that some are refused.
        fragment = m.Below(4) == 0 ? m.Mutate(fragment) : fragment;
        auto response = ParseResponse(fragment.data(), fragment.size());
        if (!response) continue;
        // Emptied each round so that the record does not grow over the whole run.
        handler.lines.clear();
        if (DecodeMeasurements(response->objects, response->objectsLength, handler) == ParseResult::OK) ++decoded;
        // Both parsers get whatever objects the round produced, fitting or not. Their results are
        // ignored, as only a crash or a bad read counts here.
        ParseCommandEcho(response->objects, response->objectsLength);
        ParseDelay(response->objects, response->objectsLength);
    }
    EXPECT_GT(decoded, 0u);
}
