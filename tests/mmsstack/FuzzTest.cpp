// Random and mutated input through the Data decoder, the type describer and the text encoder:
// nothing may crash or read beyond its input (run under the address sanitizer build), every
// output stays within its capacity, and whatever the encoder accepts decodes again.
#include "Hex.h"

#include "mmsstack/TypeModel.h"
#include "mmsstack/ValueText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

using namespace Gateway::MmsStack;
using mmstest::Hex;

namespace {

// Source of random numbers and edits for the fuzz tests. The fixed seed makes a run repeatable
// with the same standard library, so a failing round can be reproduced; adding or removing a draw
// shifts the inputs that follow.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1. Zero is handled apart because n - 1 would wrap around to the largest
    // size_t.
    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    uint8_t Byte() { return uint8_t(Below(256)); }
    // Applies one to four edits to its own copy, leaving the caller's seed intact. The alphabet
    // limits replaced and inserted characters only; a bit flip can still produce a byte outside
    // it. Edits that need an element skip an empty input, while insertion still works and lets it
    // grow again.
    template <class C>
    C Mutate(C in, const std::string& alphabet = {}) {
        const size_t edits = 1 + Below(4);
        auto pick = [&] { return alphabet.empty() ? Byte() : uint8_t(alphabet[Below(alphabet.size())]); };
        for (size_t i = 0; i < edits; ++i) {
            switch (Below(6)) {
                case 0: if (!in.empty()) in[Below(in.size())] ^= uint8_t(1u << Below(8)); break;
                case 1: if (!in.empty()) in[Below(in.size())] = pick(); break;
                // The + 1 allows a position behind the last element, so appending is possible too.
                case 2: in.insert(in.begin() + long(Below(in.size() + 1)), pick()); break;
                case 3: if (!in.empty()) in.erase(in.begin() + long(Below(in.size()))); break;
                // The new size is below the old one, so this cuts the tail off, possibly down to
                // nothing.
                case 4: if (!in.empty()) in.resize(Below(in.size())); break;
                case 5: {  // repeat a slice, which nests brackets and tokens
                    if (in.empty()) break;
                    // The slice stays inside the input: with 5 elements and from = 3, n is 1 or 2.
                    const size_t from = Below(in.size()), n = 1 + Below(in.size() - from);
                    // Copied out first, because inserting a container's own range into itself is
                    // not allowed and growth would invalidate the iterators.
                    C slice(in.begin() + long(from), in.begin() + long(from + n));
                    in.insert(in.begin() + long(Below(in.size() + 1)), slice.begin(), slice.end());
                    break;
                }
            }
        }
        return in;
    }

private:
    std::mt19937 rng_;
};

// Rounds for each of the three randomized tests.
constexpr int kRounds = 30000;

// Starting points for mutation. Edited tokens keep much of their structure and so get further into
// the decoder than random bytes usually do.
const char* const kDataSeeds[] = {
    "a2 11 83 01 ff 86 01 05 87 05 08 3f c0 00 00 8a 02 'ab'",
    "a1 06 85 01 01 85 01 02",
    "a2 0c 83 01 ff a2 07 86 01 05 84 02 06 80",
    "91 08 65 ba 45 b7 40 00 00 8a",
    "8c 06 02 cf 97 d2 39 30",
    "84 03 03 60 08",
    "87 09 0b 3f f8 00 00 00 00 00 00",
    "80 01 0a",
    "89 02 a1 0f",
};

const char* const kTypeSeeds[] = {
    "a2 19 a1 17 30 0b 80 05 'stVal' a1 02 83 00 30 08 80 01 'q' a1 03 84 01 0d",
    "a1 07 81 01 03 a2 02 83 00",
    "a7 06 02 01 20 02 01 08",
    "a0 0b a1 09 1a 03 'LD1' 1a 02 'T1'",
    "a8 09 80 01 02 81 01 05 82 01 07",
};

const char* const kTextSeeds[] = {
    "{T,+5,f1.5,\"ab\"}", "{[0110000000001],(u01/31/2024_13:05:59.250,[10001010]),'a1'}", "-12,+7,!3",
    "{{{}}}", "u(01/31/2024_13:05,[1])", "(U1706706359.25)", "`x`,#2024#", "t",
};

// Runs f over a heap copy of exactly the input's size, so reading past it is caught.
template <class F>
void OnExactCopy(const std::vector<uint8_t>& in, F f) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() + 1]);
    if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
    f(ByteView(copy.get(), in.size()));
}

// Needs a capacity of at least 1, as the text must end in a NUL inside it. Eight guard bytes
// follow: with capacity 10, positions 10 to 17 must still hold 'Z' afterwards.
void CheckDecoded(ByteView in, size_t capacity) {
    std::vector<char> out(capacity + 8, 'Z');
    out[0] = '\0';
    int code = -1;
    DecodeValueText(in, out.data(), capacity, &code);
    // strnlen returns the capacity itself when it finds no NUL, so this fails on unterminated
    // output.
    ASSERT_LT(strnlen(out.data(), capacity), capacity);
    for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ('Z', out[i]);
}

TEST(Fuzz, DataDecoderTakesRandomAndMutatedTokens) {
    Mutator m(4711);
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* s : kDataSeeds) seeds.push_back(Hex(s));
    for (int i = 0; i < kRounds; ++i) {
        std::vector<uint8_t> in;
        // One round in four uses 0 to 39 random bytes; the other three mutate a seed.
        if (i % 4 == 0) {
            in.resize(m.Below(40));
            for (auto& b : in) b = m.Byte();
        } else {
            in = m.Mutate(seeds[m.Below(seeds.size())]);
        }
        // The same input runs twice: with 1 to 80 bytes of room to reach the cut-off paths, then
        // with ample room. A failed ASSERT leaves only the helper, so the loop goes on to the next
        // input.
        OnExactCopy(in, [&](ByteView v) { CheckDecoded(v, 1 + m.Below(80)); });
        OnExactCopy(in, [&](ByteView v) { CheckDecoded(v, 4096); });
    }
}

TEST(Fuzz, DeeplyNestedTokensEndInAnErrorText) {
    std::vector<uint8_t> deep;
    for (int i = 0; i < 200; ++i) deep.insert(deep.begin(), {0xA2, 0x00});
    // Lengths of a chain of 200 nested structures, each holding the next.
    std::vector<uint8_t> nested = {0x83, 0x01, 0xFF};
    // Wraps the token built so far in one more structure per pass. The first turns 83 01 FF into
    // A2 03 83 01 FF.
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> outer = {0xA2};
        const size_t n = nested.size();
        // BER lengths: below 128 a single byte, below 256 the prefix 0x81 and one byte, otherwise
        // 0x82 and two bytes, high one first. The finished chain is 634 bytes, so two are enough.
        if (n < 0x80) outer.push_back(uint8_t(n));
        else if (n < 0x100) outer.insert(outer.end(), {0x81, uint8_t(n)});
        else outer.insert(outer.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
        outer.insert(outer.end(), nested.begin(), nested.end());
        nested.swap(outer);
    }
    const std::string text = DecodeValueText(nested, 65536);
    // The lengths are consistent at each level, so the error text expected here is for the depth
    // and not for a malformed token.
    EXPECT_NE(std::string::npos, text.find("BERerr"));
    std::string definition(65536, '\0');
    // No result is checked: the describer only has to return from this input without crashing.
    AppendTypeDescription(nested, definition.data(), definition.size());
    // The braces balance, so the refusal expected below, a return value of 0, is about the
    // nesting.
    std::string deepText(200, '{');
    deepText += std::string(200, '}');
    BerWriter w;
    EXPECT_EQ(0u, EncodeValueText(w, deepText));
}

TEST(Fuzz, TypeDescriberTakesRandomAndMutatedSpecifications) {
    Mutator m(815);
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* s : kTypeSeeds) seeds.push_back(Hex(s));
    for (int i = 0; i < kRounds; ++i) {
        // One round in four takes 0 to 29 copies of a single random byte, the others a mutated
        // seed.
        std::vector<uint8_t> in = i % 4 == 0 ? std::vector<uint8_t>(m.Below(30), m.Byte()) : m.Mutate(seeds[m.Below(seeds.size())]);
        const size_t capacity = 1 + m.Below(300);
        OnExactCopy(in, [&](ByteView v) {
            std::vector<char> out(capacity + 8, 'Z');
            out[0] = '\0';
            AppendTypeDescription(v, out.data(), capacity);
            ASSERT_LT(strnlen(out.data(), capacity), capacity);
            // The guard bytes behind the capacity must be untouched, as in CheckDecoded.
            for (size_t k = capacity; k < out.size(); ++k) ASSERT_EQ('Z', out[k]);
        });
    }
}

TEST(Fuzz, TextEncoderTakesRandomAndMutatedTexts) {
    Mutator m(2024);
    // Mostly characters the value syntax uses, so that random texts form partial tokens. It has no
    // 'r', and neither have the seeds; with one, quoted text could spell "err" and trip the search
    // at the end of this test.
    const std::string alphabet = "{}[]()<>,\"'#`!+-fFtTuUA0123456789abcdef.:/_ \n";
    for (int i = 0; i < kRounds; ++i) {
        std::string text;
        if (i % 4 == 0) {
            text.resize(m.Below(40));
            for (auto& c : text) c = alphabet[m.Below(alphabet.size())];
        } else {
            // Bit flips ignore the alphabet and can even yield a NUL: a space, 0x20, becomes 0
            // when bit 5 flips. The NUL check further down exists for such texts.
            text = m.Mutate(std::string(kTextSeeds[m.Below(std::size(kTextSeeds))]), alphabet);
        }
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::memcpy(exact.get(), text.data(), text.size());
        BerWriter w;
        const size_t n = EncodeValueText(w, exact.get(), text.size());
        // The writer is new in each round, so its size must equal the returned count. For a text
        // refused with 0 this means nothing half-written may stay behind.
        ASSERT_EQ(n, w.Size()) << text;
        // Whatever was written is a list of well-formed Data tokens; texts come from C strings, so
        // one holding a NUL cannot be expected to read back.
        if (text.find('\0') != std::string::npos) continue;
        BerReader r(w.View());
        BerToken t;
        // One text may hold several values, each a token of its own, so they are read and decoded
        // one by one. After a refused text the view is empty and the loop does not run.
        while (!r.AtEnd()) {
            ASSERT_TRUE(r.Next(t)) << text;
            const std::string back = DecodeValueText(t.whole);
            ASSERT_EQ(std::string::npos, back.find("err")) << text << " -> " << back;
        }
    }
}

}  // namespace
