// Reading TI-TXT images and the password they carry.
#include <gtest/gtest.h>

#include "bslflash/TiTxt.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts upwards from the first value and wraps at 256, so each byte tells its offset in the
// section.
Bytes Count(std::size_t n, std::uint8_t first)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(first + i);
    }
    return b;
}

// Data lines of up to 16 bytes without an address line; the callers add the "@" line and the "q".
std::string Lines(const Bytes& bytes)
{
    std::string text;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        text += cell;
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ";
    }
    return text;
}

struct Expected {
    std::int32_t start;
    Bytes bytes;
};

TEST(TiTxt, ReadsSections)
{
    struct Case {
        std::string text;
        bool ok;
        std::vector<Expected> sections;
    };
    // Only the low byte of a token counts, so "1FF" gives 0xFF. A bad token costs the rest of its
    // line, here the 03, but the 04 on the next line is kept. Addresses may have a blank, "0x" and
    // a carriage return around them; a missing, negative or too large one refuses the text. An
    // empty text is a valid image with no sections.
    const std::vector<Case> cases = {
        {"@F100\nAA BB CC\nq\n", true, {{0xF100, {0xAA, 0xBB, 0xCC}}}},
        {"@F100\n1FF\nq\n", true, {{0xF100, {0xFF}}}},
        {"@4400\n01 02\n@4400\n03\nq\n", true, {{0x4400, {1, 2}}, {0x4400, {3}}}},  // neither merged nor sorted
        {"@F000\n01\n@4400\n02\n", true, {{0xF000, {1}}, {0x4400, {2}}}},           // no "q": read to the end
        {"@F100\n01\nq\n@4400\n02\n", true, {{0xF100, {1}}}},                        // nothing after "q"
        {"@F100\n\n01 02 zz 03\n04\nq\n", true, {{0xF100, {1, 2, 4}}}},             // a bad token ends its line
        {"@ 0x10000\r\nA0 A1\r\n\r\nq\r\n", true, {{0x10000, {0xA0, 0xA1}}}},
        {"AA BB\n@F100\nq\n", false, {}},
        {"@\n01\nq\n", false, {}},
        {"@XYZ\n01\nq\n", false, {}},
        {"@1000000\n01\nq\n", false, {}},
        {"@-10\n01\nq\n", false, {}},
        {"@FFFFFFFFFF\n01\nq\n", false, {}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        bsl::FirmwareImage image;
        ASSERT_EQ(bsl::ParseImage(c.text, image), c.ok) << c.text;
        // After a refused text the content of the image is left unchecked.
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(image.size(), c.sections.size()) << c.text;
        for (std::size_t i = 0; i < image.size(); ++i) {
            EXPECT_EQ(image[i].start, c.sections[i].start) << c.text;
            EXPECT_EQ(*image[i].bytes, c.sections[i].bytes) << c.text;
        }
    }
}

TEST(TiTxt, ReadsFilesAndEmptiesTheImageFirst)
{
    lumox::test::TempDir dir;
    const auto file = dir.Write("fw.txt", "@F100\n" + Lines(Count(40, 0)) + "q\n");
    bsl::FirmwareImage image;
    // An old section that must be gone after the read; otherwise the size below would be 2. The
    // failed read at the end must empty the image too.
    image.push_back(bsl::Section{0x1234});
    ASSERT_TRUE(bsl::ReadImage(file.string(), image));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(*image[0].bytes, Count(40, 0));
    EXPECT_FALSE(bsl::ReadImage((dir / "missing.txt").string(), image));
    EXPECT_TRUE(image.empty());
}

// The password is the 32 bytes from 0xFFE0 to 0xFFFF. A section at 0xFFC0 supplies them from
// offset 0xFFE0 - 0xFFC0 = 32 on, hence Count(32, 32).
TEST(TiTxt, PasswordOfImage)
{
    const Bytes vectors = Count(32, 0x20);
    // A section at 0xFFF0 fills just the last 16 bytes and the first 16 stay 0xFF. This also holds
    // after a full section at 0xFFE0: the two are not merged.
    Bytes upper(16, 0xFF);
    const Bytes half = Count(16, 0x70);
    upper.insert(upper.end(), half.begin(), half.end());
    struct Case {
        std::string text;
        Bytes password;
    };
    const std::vector<Case> cases = {
        {"@FFE0\n" + Lines(vectors) + "q\n", vectors},
        {"@FFF0\n" + Lines(half) + "q\n", upper},
        {"@FF80\n" + Lines(Count(128, 0)) + "q\n", Bytes(32, 0x00)},      // starts below 0xFFC0
        {"@4400\n01\nq\n", Bytes(32, 0x00)},                               // no vectors at all
        {"@FFC0\n" + Lines(Count(64, 0)) + "q\n", Count(32, 32)},          // from 0xFFC0 on
        {"@FFE0\n" + Lines(vectors) + "@FFF0\n" + Lines(half) + "q\n", upper},  // the last one decides
    };
    for (const Case& c : cases) {
        bsl::FirmwareImage image;
        ASSERT_TRUE(bsl::ParseImage(c.text, image));
        const bsl::Password password = bsl::PasswordOfImage(image);
        EXPECT_EQ(Bytes(password.begin(), password.end()), c.password) << c.text.substr(0, 6);
    }
    // The default differs from the 32 zero bytes of an image without vectors.
    const bsl::Password standard = bsl::DefaultPassword();
    EXPECT_EQ(Bytes(standard.begin(), standard.end()), Bytes(32, 0xFF));
}

}  // namespace
