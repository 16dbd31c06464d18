// Reading archives under the decompressed-size limit, with the memory it takes. This program
// counts every byte held through operator new (support/AllocationMeter.cpp).
#include "SimHistTestSupport.h"
#include "runtime/Settings.h"
#include "support/AllocationMeter.h"
#include "webformula/SimHistArchive.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <functional>

using namespace simhist;
using namespace simhist::test;
using lumox::test::AllocationMeter;
using nlohmann::json;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Compresses, as one bzip2 stream, the text that `piece` hands out until it returns empty.
std::string Bzip2(const std::function<std::string()>& piece) {
    bz_stream s{};
    std::string out;
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) return out;
    std::vector<char> buffer(1 << 20);
    auto drain = [&](int action) {
        int rc;
        do {
            s.next_out = buffer.data();
            s.avail_out = static_cast<unsigned>(buffer.size());
            rc = BZ2_bzCompress(&s, action);
            out.append(buffer.data(), buffer.size() - s.avail_out);
        } while (action == BZ_FINISH ? rc != BZ_STREAM_END : s.avail_in > 0);
    };
    for (std::string text = piece(); !text.empty(); text = piece()) {
        s.next_in = text.data();
        s.avail_in = static_cast<unsigned>(text.size());
        drain(BZ_RUN);
    }
    drain(BZ_FINISH);
    BZ2_bzCompressEnd(&s);
    return out;
}

void WriteBzip2(const fs::path& file, const std::function<std::string()>& piece) {
    std::ofstream(file, std::ios::binary) << Bzip2(piece);
}

// The bits of a bzip2 stream, most significant bit of each byte first.
class BitString {
public:
    explicit BitString(std::string bytes = {}) : bytes_(std::move(bytes)), size_(bytes_.size() * 8) {}
    std::size_t Size() const { return size_; }
    uint64_t Get(std::size_t at, int count) const {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++at)
            value = (value << 1) | ((static_cast<unsigned char>(bytes_[at / 8]) >> (7 - at % 8)) & 1u);
        return value;
    }
    void Put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++size_) {
            if (size_ % 8 == 0) bytes_.push_back('\0');
            if ((value >> i) & 1u) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (size_ % 8)));
        }
    }
    void Append(const BitString& from, std::size_t at, std::size_t count) {
        for (; count >= 32; count -= 32, at += 32) Put(from.Get(at, 32), 32);
        Put(from.Get(at, static_cast<int>(count)), static_cast<int>(count));
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::size_t size_;
};

constexpr uint64_t kEndOfStream = 0x177245385090;  // the 48-bit mark before the stream's CRC

// The one compressed block of a bzip2 stream: where its bits begin and end, and its CRC.
struct Block {
    BitString bits;
    std::size_t begin = 32;  // after "BZh9"
    std::size_t end = 0;
    uint32_t crc = 0;
};

Block OneBlockOf(std::string stream) {
    Block block{BitString(std::move(stream))};
    // The stream ends with the mark, the stream's CRC and up to 7 bits of padding.
    for (std::size_t pad = 0; pad < 8 && block.end == 0; ++pad)
        if (block.bits.Get(block.bits.Size() - pad - 80, 48) == kEndOfStream) block.end = block.bits.Size() - pad - 80;
    block.crc = static_cast<uint32_t>(block.bits.Get(block.begin + 48, 32));  // after the block's own mark
    return block;
}

// A document of exactly `size` bytes: blanks, then {}. Its bzip2 stream holds one block per
// 4 MiB; the blocks of blanks are all the same, so one is compressed and written again and again
// (the blocks of a stream are independent; the stream's CRC is built from theirs).
void WriteBlankDocument(const fs::path& file, std::size_t size) {
    constexpr std::size_t kChunk = 4 * kMiB;  // far less than a block takes after its run-length coding
    const auto text = [](std::size_t blanks, bool end) {
        return [blanks, end, done = false]() mutable -> std::string {
            if (done) return {};
            done = true;
            return std::string(blanks, ' ') + (end ? "{}" : "");
        };
    };
    const std::size_t blocks = (size + kChunk - 1) / kChunk;
    const Block blank = OneBlockOf(Bzip2(text(kChunk, false)));
    const Block last = OneBlockOf(Bzip2(text(size - (blocks - 1) * kChunk - 2, true)));
    ASSERT_NE(blank.end, 0u);
    ASSERT_NE(last.end, 0u);
    BitString out(last.bits.Bytes().substr(0, 4));  // "BZh9"
    uint32_t crc = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        const Block& block = i + 1 < blocks ? blank : last;
        out.Append(block.bits, block.begin, block.end - block.begin);
        crc = ((crc << 1) | (crc >> 31)) ^ block.crc;
    }
    out.Put(kEndOfStream, 48);
    out.Put(crc, 32);
    std::ofstream(file, std::ios::binary) << out.Bytes();
}

class SimHistArchiveLimit : public ::testing::Test {
protected:
    void TearDown() override {
        Gateway::System::Settings::Instance().Erase(kArchiveMaxBytesKey);
        Gateway::System::Settings::Instance().Erase(kArchiveMaxParsedBytesKey);
    }
    lumox::test::TempDir tmp;
};

}  // namespace

TEST_F(SimHistArchiveLimit, ABombPastTheDefaultLimitReadsAsNullWithPeakMemoryFarBelowTheLimit) {
    Gateway::System::Settings::Instance().Erase(kArchiveMaxBytesKey);  // the built-in 256 MiB
    const fs::path bomb = tmp / "bomb.bz2";
    WriteBlankDocument(bomb, kDefaultArchiveMaxBytes + 64 * kMiB);
    ASSERT_LT(fs::file_size(bomb), 4096u);

    AllocationMeter::ResetPeak();
    const std::size_t before = AllocationMeter::Current();
    std::string why;
    EXPECT_TRUE(ReadArchive(bomb, &why).is_null());
    const std::size_t peak = AllocationMeter::Peak() - before;
    // The text is parsed as it is decompressed, never held: the peak stays far below the limit,
    // which is what ends the reading.
    EXPECT_LE(peak, 8 * kMiB) << peak;
    EXPECT_EQ(why, "the archive decompresses to more than 268435456 bytes (simhist.archive.max.bytes)");
    why.clear();
    why.shrink_to_fit();
    EXPECT_EQ(AllocationMeter::Current(), before);
}

TEST_F(SimHistArchiveLimit, TheSettingDrawsTheLineByteForByte) {
    Gateway::System::Settings::Instance().Set(kArchiveMaxBytesKey, uint32_t(3 * kMiB));
    const fs::path atLimit = tmp / "at.bz2";
    const fs::path past = tmp / "past.bz2";
    WriteBlankDocument(atLimit, 3 * kMiB);
    WriteBlankDocument(past, 3 * kMiB + 1);

    AllocationMeter::ResetPeak();
    const std::size_t before = AllocationMeter::Current();
    EXPECT_TRUE(ReadArchive(past).is_null());
    EXPECT_LE(AllocationMeter::Peak() - before, 3 * kMiB + 128 * 1024);  // never parsed
    // A text that is read is parsed too: the JSON library keeps the characters between two
    // tokens (here all the blanks), so this takes a few times the text.
    AllocationMeter::ResetPeak();
    EXPECT_EQ(ReadArchive(atLimit), json::object());
    EXPECT_LE(AllocationMeter::Peak() - before, 4 * 3 * kMiB);
    EXPECT_EQ(AllocationMeter::Current(), before);

    Gateway::System::Settings::Instance().Set(kArchiveMaxBytesKey, uint32_t(4 * kMiB));
    EXPECT_EQ(ReadArchive(past), json::object());
}

TEST_F(SimHistArchiveLimit, AnArchiveThatExpandsFarMoreThanThreeHundredTwentyTimesReadsUnderTheLimit) {
    const fs::path archive = tmp / "sess_20240101T000000_01234567.bz2";
    const std::string label(40 * kMiB, 'x');
    const json doc = {{"schema", kArchiveSchema},
                      {"session", {{"label", label}, {"session_id", "01234567"}}},
                      {"snapshots", json::array()}};
    const std::string text = ArchiveText(doc);
    WriteBzip2(archive, [&, done = false]() mutable -> std::string {
        if (done) return {};
        done = true;
        return text;
    });
    ASSERT_GT(text.size(), 320 * fs::file_size(archive));
    ASSERT_GT(text.size(), 16 * 65536u);
    EXPECT_EQ(ReadArchive(archive), doc);
}

// What the parse builds is held to its bound as well: archives whose small texts parse into far
// larger documents (a flat array of numbers, a snapshot of many small members) are refused with
// the reason, and the memory they take stays near the bound; one within it reads whole.
TEST_F(SimHistArchiveLimit, AnArchiveWhoseParsedFormPassesItsBoundIsRefusedWithinIt) {
    Gateway::System::Settings::Instance().Set(kArchiveMaxParsedBytesKey, uint32_t(16 * kMiB));
    std::string zeros;
    for (int i = 0; i < 32 * 1024; ++i) zeros += ",0";
    struct Case {
        const char* name;
        std::string head, piece, tail;
        std::size_t pieces;
        bool refused;
    };
    const Case cases[] = {
        {"zeros", "[0", zeros, "]", 100, true},  // 6.5 MB of text, 3.3 million numbers
        {"members", R"({"schema":"simhist-archive/v1","snapshots":[{"values":{"entries":[{"a":1})",
         R"(,{"a":1,"b":2,"c":3})", "]}}]}", 200000, true},
        {"small", "[0", ",0", "]", 1000, false},
    };
    for (const Case& c : cases) {
        WriteBzip2(tmp / (std::string(c.name) + ".bz2"), [&c, at = std::size_t{0}]() mutable -> std::string {
            if (at > c.pieces + 1) return {};
            ++at;
            return at == 1 ? c.head : at == c.pieces + 2 ? c.tail : c.piece;
        });
    }
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path archive = tmp / (std::string(c.name) + ".bz2");
            AllocationMeter::ResetPeak();
            const std::size_t before = AllocationMeter::Current();
            std::string why;
            const json doc = ReadArchive(archive, &why);
            const std::size_t peak = AllocationMeter::Peak() - before;
            EXPECT_EQ(doc.is_null(), c.refused);
            if (c.refused) {
                EXPECT_EQ(why, "the archive's document takes more than 16777216 bytes once read "
                               "(simhist.archive.max.parsed.bytes)");
                EXPECT_LE(peak, 2 * 16 * kMiB) << peak;
            } else {
                EXPECT_EQ(why, "");
                EXPECT_EQ(doc.size(), 1001u);
            }
        }
    }
}
