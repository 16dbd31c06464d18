// The command line of bslflash.
#include <gtest/gtest.h>

#include "bslflash/Options.h"

namespace {

using bsl::LoaderOptions;

// Puts the program name in front, as in a real argument list, so the tests name only the options.
LoaderOptions Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "bslflash");
    return bsl::ParseCommandLine(args);
}

TEST(Options, Defaults)
{
    const LoaderOptions o = Parse({});
    EXPECT_FALSE(o.help);
    // The steps are bits: 55 = 1 + 2 + 4 + 16 + 32, which is entry, password, ID, write and reset,
    // without the 8 for reading.
    EXPECT_EQ(o.steps, 55u);
    EXPECT_EQ(o.i2cDevice, "/dev/i2c-0");
    EXPECT_EQ(o.i2cAddress, 0x48u);
    EXPECT_EQ(o.serialDevice, "");
    EXPECT_EQ(o.resetLine, "DL-RST");
    EXPECT_EQ(o.testLine, "DL-TST");
    EXPECT_EQ(o.readAddress, 0xFFFFFFu);
    EXPECT_EQ(o.readSize, 1024u);
    EXPECT_EQ(o.activeLow, 0u);
    EXPECT_FALSE(o.imageGiven);
}

// An option that chooses steps replaces the earlier choice instead of adding to it: --bsl-id and
// then --bsl-reset give 32, not 36. --read and --read-addr choose 47 = 1 + 2 + 4 + 8 + 32, reading
// in place of writing.
TEST(Options, StepsTheLastOptionWins)
{
    struct Case {
        std::vector<std::string> args;
        unsigned steps;
    };
    const std::vector<Case> cases = {
        {{"--read"}, 47},
        {{"--read-addr", "0xf000", "--bsl-write"}, 16},
        {{"--bsl-write", "--read-addr", "0xf000"}, 47},
        {{"--bsl-entry"}, 1},
        {{"--bsl-pwd"}, 2},
        {{"--bsl-id"}, 4},
        {{"--bsl-read"}, 8},
        {{"--bsl-write"}, 16},
        {{"--bsl-reset"}, 32},
        {{"--bsl-id", "--bsl-reset"}, 32},
        {{"--bsl-i"}, 4},  // an unambiguous abbreviation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(c.args).steps, c.steps) << c.args[0];
    }
}

// The prefix decides the base: "0x10" is 16, "010" is 8 and "72" is decimal. A text without a
// number becomes 0 and doesn't lead to the help.
TEST(Options, ValuesAndNumbers)
{
    const LoaderOptions o = Parse({"--gpio-rst", "R", "--gpio-tst", "T", "--binary", "fw.txt", "--i2c-dev", "/dev/i2c-3",
                                   "--i2c-addr", "0x10", "--tty-dev", "/dev/ttyS1", "--read-addr", "010",
                                   "--read-size", "junk", "--active-low"});
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.resetLine, "R");
    EXPECT_EQ(o.testLine, "T");
    EXPECT_EQ(o.imagePath, "fw.txt");
    EXPECT_TRUE(o.imageGiven);
    EXPECT_EQ(o.i2cDevice, "/dev/i2c-3");
    EXPECT_EQ(o.i2cAddress, 16u);
    EXPECT_EQ(o.serialDevice, "/dev/ttyS1");
    EXPECT_EQ(o.readAddress, 8u);  // a leading 0 is octal
    EXPECT_EQ(o.readSize, 0u);     // no number
    EXPECT_EQ(o.activeLow, 1u);
    EXPECT_EQ(Parse({"--i2c-addr", "72"}).i2cAddress, 72u);
}

TEST(Options, HelpAndWrongArguments)
{
    // "--bsl" fits several options and is refused, unlike "--bsl-i", which fits one.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"--unknown"}, {"-x"}, {"--binary"}, {"stray"}, {"--read", "stray"}, {"--bsl"},
    };
    for (const auto& args : cases) {
        EXPECT_TRUE(Parse(args).help) << args[0];
    }
    // An exact name wins, though --read also begins --read-addr and --read-size.
    EXPECT_FALSE(Parse({"--read"}).help);
}

}  // namespace
