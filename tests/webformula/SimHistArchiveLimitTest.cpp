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
void WriteBzip2(const fs::path& file, const std::function<std::string()>& piece) {
    bz_stream s{};
    ASSERT_EQ(BZ2_bzCompressInit(&s, 9, 0, 0), BZ_OK);
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    auto drain = [&](int action) {
        int rc;
        do {
            s.next_out = buffer.data();
            s.avail_out = static_cast<unsigned>(buffer.size());
            rc = BZ2_bzCompress(&s, action);
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size() - s.avail_out));
        } while (action == BZ_FINISH ? rc != BZ_STREAM_END : s.avail_in > 0);
    };
    for (std::string text = piece(); !text.empty(); text = piece()) {
        s.next_in = text.data();
        s.avail_in = static_cast<unsigned>(text.size());
        drain(BZ_RUN);
    }
    drain(BZ_FINISH);
    BZ2_bzCompressEnd(&s);
}

// A document of exactly `size` bytes: blanks, then {}.
void WriteBlankDocument(const fs::path& file, std::size_t size) {
    std::size_t left = size - 2;
    WriteBzip2(file, [&]() -> std::string {
        if (left == static_cast<std::size_t>(-1)) return {};
        if (left == 0) {
            left = static_cast<std::size_t>(-1);
            return "{}";
        }
        const std::size_t n = std::min(left, kMiB);
        left -= n;
        return std::string(n, ' ');
    });
}

class SimHistArchiveLimit : public ::testing::Test {
protected:
    void TearDown() override { Gateway::System::Settings::Instance().Erase(kArchiveMaxBytesKey); }
    lumox::test::TempDir tmp;
};

}  // namespace

TEST_F(SimHistArchiveLimit, ABombPastTheDefaultLimitReadsAsNullWithPeakMemoryNearTheLimit) {
    Gateway::System::Settings::Instance().Erase(kArchiveMaxBytesKey);  // the built-in 256 MiB
    const fs::path bomb = tmp / "bomb.bz2";
    WriteBlankDocument(bomb, kDefaultArchiveMaxBytes + 64 * kMiB);
    ASSERT_LT(fs::file_size(bomb), 4096u);

    AllocationMeter::ResetPeak();
    const std::size_t before = AllocationMeter::Current();
    EXPECT_TRUE(ReadArchive(bomb).is_null());
    const std::size_t peak = AllocationMeter::Peak() - before;
    EXPECT_LE(peak, kDefaultArchiveMaxBytes + 8 * kMiB) << peak;
    EXPECT_GE(peak, kDefaultArchiveMaxBytes / 2) << peak;  // it did decompress up to the limit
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
