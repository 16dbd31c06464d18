// The bslflash program against the simulated bootstrap loader on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "BslSimulator.h"
#include "ProgramRunner.h"
#include "bslflash/Options.h"
#include "support/TempDir.h"

namespace {

using bsltest::BslSimulator;
using bsltest::Fault;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPassword = 0x11;
constexpr std::uint8_t kWrite = 0x10;
constexpr std::uint8_t kRead = 0x18;
// Printed ahead of a repeated attempt but not ahead of the first, so its count is the number of
// attempts less one.
const char* const kNewAttempt = "\n\n*****New Attempt*****\n";

// One "@" block of an image. The start needs more than 16 bits, since kFirmware also has a section
// at 0x10000.
struct ImageSection {
    std::uint32_t start;
    Bytes bytes;
};

// Bytes that rise by 7 and wrap at 256. As 7 is odd, a value comes back only after 256 bytes, so a
// block stored at a wrong offset shows: in Pattern(450, 1) the second block of 200 starts with 1 +
// 200 * 7 = 1401, which is 121 modulo 256.
Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return b;
}

// Builds the text of a TI-TXT file from the sections in the order given, closed by the "q" line.
std::string TiTxt(const std::vector<ImageSection>& sections)
{
    std::string text;
    for (const ImageSection& s : sections) {
        // Four digits are the least, not the limit: 0xFFE0 gives "@FFE0" and 0x10000 gives
        // "@10000".
        text += fmt::format("@{:04X}\n", s.start);
        for (std::size_t i = 0; i < s.bytes.size(); ++i) {
            // A line ends after 16 bytes or at the section's last byte, so the next "@" always
            // starts a line. 450 bytes give 28 full lines and one of 2; with 32 bytes both
            // conditions meet at the last byte and still give one line break.
            text += fmt::format("{:02X}{}", s.bytes[i], (i % 16 == 15 || i + 1 == s.bytes.size()) ? "\n" : " ");
        }
    }
    return text + "q\n";
}

// Counts matches that don't overlap, since the search goes on behind each match. The searched text
// must not be empty, or the position would never advance.
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) {
        ++n;
    }
    return n;
}

// Each test gets its own directory, GPIO description and simulator, so the received bytes and GPIO
// events a test checks come from its own runs.
class LoaderProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Maps the two default line names to chip and offset. The program prints them back as
        // "DL-RST: gpiochip0 5".
        gpioFile_ = dir_.Write("gpio-lines", "DL-RST gpiochip0 5\nDL-TST gpiochip0 6\n");
        // The device ID, high byte first: 0x81, 0x30 is reported as 0x8130.
        sim_.SetMemory(0x1A04, {0x81, 0x30});
    }

    // Adds no transport option, so a test that calls this directly must pass --tty-dev itself or
    // the program takes the I2C bus.
    bsltest::ProgramResult Run(std::vector<std::string> args) { return bsltest::RunBslflash(args, dir_.Path(), gpioFile_); }
    bsltest::ProgramResult RunOnSim(std::vector<std::string> args)
    {
        // The simulator's path goes in front, so the options under test come last. The list is a
        // copy, and the caller's args[0] stays usable in failure messages.
        args.insert(args.begin(), {"--tty-dev", sim_.Path()});
        return Run(args);
    }
    // The events are kept beside the GPIO description, in the order they happened. An empty text
    // means that no line was requested or set.
    std::string GpioEvents() const { return lumox::test::TempDir::Read(gpioFile_.string() + ".events"); }

    lumox::test::TempDir dir_;
    std::filesystem::path gpioFile_;
    BslSimulator sim_;
};

// The firmware used by several cases: code over several blocks, the vectors and a section above 64 KiB.
const std::vector<ImageSection> kFirmware = {
    {0x4400, Pattern(450, 1)},
    {0xFFE0, Pattern(32, 90)},
    {0x10000, Pattern(10, 200)},
};

// Asking for help and getting the command line wrong end alike: the help text alone on standard
// output and status 1, also for --help itself.
TEST_F(LoaderProgram, HelpForUnknownOptionStrayArgumentAndHelp)
{
    // A valid option before a stray argument doesn't save the run, and --binary fails here because
    // its value is missing.
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"}, {"stray"}, {"--tty-dev", "/dev/null", "stray"}, {"--help"}, {"-h"}, {"--binary"},
    };
    for (const auto& args : cases) {
        const auto result = Run(args);
        EXPECT_EQ(result.status, 1) << args[0];
        EXPECT_EQ(result.out, bsl::HelpText()) << args[0];
    }
    EXPECT_EQ(sim_.BytesReceived(), 0u);
}

TEST_F(LoaderProgram, WithoutOptionsUsesTheDefaultI2cBus)
{
    if (std::filesystem::exists("/dev/i2c-0")) {
        GTEST_SKIP() << "a real I2C bus is here; the default run would talk to it";
    }
    const auto result = Run({});
    // Searching backwards from position 0 can match only at 0, so this tests that the output
    // starts with the text. The failure to open the bus comes later and is looked for separately.
    EXPECT_EQ(result.out.rfind("act-low : 0x0\n"
                               "gpio-rst: DL-RST\n"
                               "gpio-tst: DL-TST\n"
                               "i2c-dev : /dev/i2c-0\n"
                               "i2c-addr: 0x48\n"
                               "tty     : \n"
                               "bin     : \n"
                               "DL-RST: gpiochip0 5\n"
                               "DL-TST: gpiochip0 6\n"
                               "No TITXT-HEX file provided. Going to just erase fram\n"
                               "Starting the BSL commands!\n",
                               0),
              0u)
        << result.out;
    EXPECT_NE(result.out.find("Failed to open the i2c bus"), std::string::npos);
    EXPECT_EQ(result.status, 1);
}

// Without an image the run still enters the loader, sends the password, reads the ID and resets
// the device, but sends no write command.
TEST_F(LoaderProgram, TtyAloneRunsTheEraseRun)
{
    const auto result = RunOnSim({});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("No TITXT-HEX file provided. Going to just erase fram\n"), std::string::npos);
    EXPECT_NE(result.out.find("Initializing UART: " + sim_.Path() + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("Write Password was successful\nDevice ID: 0x8130\n\nMSP430 programmed successfully\n"
                              "Device is reset\n"),
              std::string::npos)
        << result.out;
    const auto commands = sim_.Commands();
    // Stops the test here if the count differs, because the lines below index into the list.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, kPassword);
    // With no image to take a password from, the default one of 32 bytes 0xFF is sent.
    EXPECT_EQ(commands[0].data, Bytes(32, 0xFF));
    EXPECT_EQ(commands[1].code, kRead);
    EXPECT_EQ(commands[1].address, 0x1A04u);
    // Entry sequence, then the reset sequence.
    EXPECT_EQ(GpioEvents(),
              "request DL-TST 1 active-high\nrequest DL-RST 1 active-high\n"
              "set DL-TST 0\nset DL-RST 0\nset DL-TST 1\nset DL-TST 0\nset DL-TST 1\nset DL-RST 1\nset DL-TST 0\n"
              "release DL-RST\nrelease DL-TST\n"
              "request DL-TST 0 active-high\nrequest DL-RST 1 active-high\n"
              "set DL-RST 0\nset DL-RST 1\nrelease DL-RST\nrelease DL-TST\n");
}

TEST_F(LoaderProgram, ProgramsTheImageAfterTheDeviceErasedItself)
{
    // The device holds older firmware: the default password is refused, the device erases
    // itself, and the second attempt gets in.
    sim_.SetMemory(0xFFE0, Pattern(32, 3));
    // Longer than the new section on purpose: 600 old bytes against 450 new ones leave a tail that
    // only an erase can clear.
    sim_.SetMemory(0x4400, Pattern(600, 9));
    const auto image = dir_.Write("fw.txt", TiTxt(kFirmware));

    const auto result = RunOnSim({"--binary", image.string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // One refused password and one new attempt: the second attempt gets in with no further
    // failure.
    EXPECT_EQ(Count(result.out, "Write password failed\n"), 1u);
    EXPECT_EQ(Count(result.out, kNewAttempt), 1u);
    // The message comes once for a section, not once for a block: three sections, though five
    // write commands are sent.
    EXPECT_EQ(Count(result.out, "Write Large Data To Memory successful\n"), 3u);
    EXPECT_NE(result.out.find("\nMSP430 programmed successfully\nDevice is reset\n"), std::string::npos);
    for (const ImageSection& s : kFirmware) {
        EXPECT_EQ(sim_.Memory(s.start, s.bytes.size()), s.bytes) << std::hex << s.start;
    }
    // The 600 - 450 = 150 bytes behind the new code must read as erased; old bytes here would mean
    // the image was just written over the old firmware.
    EXPECT_EQ(sim_.Memory(0x4400 + 450, 150), Bytes(150, 0xFF));
    // 450 bytes go as 200 + 200 + 50.
    std::vector<std::size_t> sizes;
    for (const auto& c : sim_.Commands()) {
        if (c.code == kWrite) {
            sizes.push_back(c.data.size());
        }
    }
    // Blocks never span two sections, so the 32 and the 10 bytes go out on their own instead of
    // filling up the block of 50.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50, 32, 10}));
}

// Without --read-addr the start of the dump follows from the device ID: 0x8130 reads from 0xF100
// and 0xF182 from 0xF800.
TEST_F(LoaderProgram, ReadDumpsFromTheAddressTheDeviceIdChooses)
{
    struct Case {
        Bytes id;
        std::uint32_t from;
    };
    for (const Case& c : {Case{{0x81, 0x30}, 0xF100}, Case{{0xF1, 0x82}, 0xF800}}) {
        // A new simulator for each case, so that the command counts below belong to one run.
        BslSimulator sim;
        sim.SetMemory(0x1A04, c.id);
        for (const ImageSection& s : kFirmware) {
            // The device already holds the image, vectors included, so the password taken from the
            // image file fits and nothing is erased before the dump.
            sim.SetMemory(s.start, s.bytes);
        }
        // Covers 0xF100 to 0xF8FF, which gives both dumps known and different first bytes and
        // stays clear of the vectors at 0xFFE0.
        sim.SetMemory(0xF100, Pattern(0x800, 0x40));
        const auto image = dir_.Write("fw.txt", TiTxt(kFirmware));
        const auto result = Run({"--tty-dev", sim.Path(), "--read", "--binary", image.string()});
        ASSERT_EQ(result.status, 0) << result.out << result.err;

        std::string dump;
        const Bytes expected = sim.Memory(c.from, 1024);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Each byte has a space before it and each 16th a line break after it, so 1024 bytes
            // make 64 lines.
            dump += fmt::format(" {:02X}{}", expected[i], i % 16 == 15 ? "\n" : "");
        }
        // The ID line and the dump are searched as one text, which proves that the dump follows
        // directly. The ID is built high byte first: 0x81 * 256 + 0x30 = 0x8130.
        EXPECT_NE(result.out.find(fmt::format("Device ID: 0x{:X}\n", c.id[0] * 256 + c.id[1]) + dump), std::string::npos)
            << result.out;
        EXPECT_EQ(sim.CountOf(kWrite), 0u);
        EXPECT_EQ(sim.CountOf(kRead), 1u + 6u);  // device ID, then 5 x 200 + 24
        EXPECT_EQ(sim.Commands().front().data, kFirmware[1].bytes);  // the image's password
    }
}

// Mistakes that show without the device must end the run before any GPIO line or serial byte is
// used. That matters because a refused password makes the device erase itself.
TEST_F(LoaderProgram, RefusesBeforeTouchingTheDevice)
{
    // Data ahead of the first "@" has no address to go to, so the whole file is refused, though a
    // valid section follows.
    const auto bad = dir_.Write("bad.txt", "AA BB\n@F100\nCC\nq\n");
    const auto badAddress = dir_.Write("bad-address.txt", "@zz\nCC\nq\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty file name counts as a given image that can't be opened; it must not fall back to
    // the run without an image, which erases.
    const std::vector<Case> cases = {
        {{"--read"}, "Reading needs the device's password: give the image with --binary\n"},
        {{"--bsl-read"}, "Reading needs the device's password: give the image with --binary\n"},
        {{"--binary", (dir_ / "missing.txt").string()}, "Can't open file '" + (dir_ / "missing.txt").string() + "'.\n"},
        {{"--binary", ""}, "Can't open file ''.\n"},
        {{"--binary", bad.string()}, "Can't parse file '" + bad.string() + "', maybe it is not TITXT-HEX file.\n"},
        {{"--binary", badAddress.string()},
         "Can't parse file '" + badAddress.string() + "', maybe it is not TITXT-HEX file.\n"},
    };
    for (const Case& c : cases) {
        const auto result = RunOnSim(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0];
        // Compared whole, so the message must be the only thing on standard error.
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out.find("Starting the BSL commands!"), std::string::npos);
    }
    EXPECT_EQ(sim_.BytesReceived(), 0u);
    EXPECT_EQ(GpioEvents(), "");
}

// Each case replaces one line name with one the GPIO description lacks and leaves the other at its
// default, so both lookups are tested.
TEST_F(LoaderProgram, MissingLineEndsTheRun)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c : {Case{{"--gpio-rst", "NO-RST"}, "NO-RST: not found\n"},
                          Case{{"--gpio-tst", "NO-TST"}, "NO-TST: not found\n"}}) {
        const auto result = RunOnSim(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(sim_.BytesReceived(), 0u);
}

// A fault that hits every command of one code, with the output expected from it.
struct RepeatedFault {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::uint8_t code;
    Fault fault;
    // Ends with the line break, because the test joins it directly to the line that follows the
    // last attempt.
    const char* failure;
};

class RepeatedBadReply : public LoaderProgram, public ::testing::WithParamInterface<RepeatedFault> {};

// A fault that never goes away must use up all five attempts and end with status 1, without the
// reset step.
TEST_P(RepeatedBadReply, ExhaustsTheRetries)
{
    const RepeatedFault c = GetParam();
    // The index is ignored, so the fault returns on each attempt. The case is captured by value
    // and doesn't depend on this function's local variable.
    sim_.SetFaults([c](std::uint8_t code, int) { return code == c.code ? c.fault : Fault::None; });
    const auto result = RunOnSim({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Count(result.out, c.failure), 5u) << result.out;
    // Five attempts have four announcements between them.
    EXPECT_EQ(Count(result.out, kNewAttempt), 4u);
    EXPECT_NE(result.out.find(std::string(c.failure) + "Max retries exceeded\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Device is reset"), std::string::npos);
    // Each attempt sends the failing command once; the repeat is a whole new attempt, not a second
    // try of the same command.
    EXPECT_EQ(sim_.CountOf(c.code), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RepeatedBadReply,
    ::testing::Values(RepeatedFault{"PasswordBadCrc", kPassword, Fault::BadCrc, "Write password failed\n"},
                      RepeatedFault{"PasswordNak", kPassword, Fault::Nak, "Write password failed\n"},
                      RepeatedFault{"PasswordShortFrame", kPassword, Fault::ShortFrame, "Write password failed\n"},
                      RepeatedFault{"DeviceIdBadCrc", kRead, Fault::BadCrc, "Device ID read failed\n"},
                      RepeatedFault{"DeviceIdShortFrame", kRead, Fault::ShortFrame, "Device ID read failed\n"}),
    [](const ::testing::TestParamInfo<RepeatedFault>& info) { return std::string(info.param.name); });

// A single step runs alone: the entry sequence drives the lines, but no command goes to the serial
// port and no reset follows.
TEST_F(LoaderProgram, EntryAloneWithActiveLowLines)
{
    const auto result = RunOnSim({"--active-low", "--bsl-entry"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("act-low : 0x1\n"), std::string::npos);
    EXPECT_EQ(result.out.find("Device is reset"), std::string::npos);
    const std::string events = GpioEvents();
    // Cuts the events before the first "set", leaving the two requests. The requested value stays
    // 1 as with active-high lines; only the polarity changes.
    EXPECT_EQ(events.substr(0, events.find("set")), "request DL-TST 1 active-low\nrequest DL-RST 1 active-low\n");
    // A reset step would request both lines again and make this four, as in the run without
    // options.
    EXPECT_EQ(Count(events, "request"), 2u);
    EXPECT_EQ(sim_.BytesReceived(), 0u);
}

TEST_F(LoaderProgram, OneBadReplyFailsOnlyItsAttempt)
{
    // A bad CRC and a short reply each fail their attempt; the next attempt programs the device.
    for (Fault fault : {Fault::BadCrc, Fault::Short}) {
        BslSimulator sim;
        sim.SetMemory(0x1A04, {0x81, 0x30});
        // Hits the second write, bytes 200 to 399 of the first section. The index isn't reached
        // again in the next attempt, so just one attempt fails.
        sim.SetFaults([fault](std::uint8_t code, int index) {
            return code == kWrite && index == 1 ? fault : Fault::None;
        });
        const auto image = dir_.Write("fw.txt", TiTxt(kFirmware));
        const auto result = Run({"--tty-dev", sim.Path(), "--binary", image.string()});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(Count(result.out, "Write Large Data To Memory failed\n\nMSP430 programming failed\n"), 1u);
        EXPECT_EQ(Count(result.out, kNewAttempt), 1u);
        // The failed attempt had already written a block; the next one must still leave the
        // section complete.
        EXPECT_EQ(sim.Memory(0x4400, 450), kFirmware[0].bytes);
    }
}

TEST_F(LoaderProgram, SilentPasswordReplyFailsTheAttempt)
{
    // Only the first password command goes unanswered, so the second attempt can succeed and the
    // run ends with status 0 despite the message on standard error.
    sim_.SetFaults([](std::uint8_t code, int index) { return code == kPassword && index == 0 ? Fault::Silent : Fault::None; });
    const auto result = RunOnSim({});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(std::string("Write password failed\n") + kNewAttempt), std::string::npos);
    EXPECT_NE(result.err.find("Reply incomplete: 0 of 8 bytes within 5 s"), std::string::npos) << result.err;
}

// Five attempts that each wait 5 s for a reply take about 25 s, which must stay below the time
// limit in RunBslflash.
TEST_F(LoaderProgram, SilentTargetExhaustsTheRetries)
{
    sim_.SetFaults([](std::uint8_t, int) { return Fault::Silent; });
    const auto result = RunOnSim({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Count(result.out, kNewAttempt), 4u);
    EXPECT_NE(result.out.find("Write password failed\nMax retries exceeded\n"), std::string::npos) << result.out;
    EXPECT_EQ(sim_.CountOf(kPassword), 5u);
}

// 0x0D is the carriage return. A terminal that turns it into a line feed would make this ID 0xA0A.
TEST_F(LoaderProgram, CarriageReturnInAReplyArrivesUnchanged)
{
    // Lets the ID be read without a password, since --bsl-id runs that step alone.
    sim_.SetUnlocked(true);
    sim_.SetMemory(0x1A04, {0x0D, 0x0D});
    const auto result = RunOnSim({"--bsl-id"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The ID is printed without leading zeros, so 0x0D0D appears as 0xD0D.
    EXPECT_NE(result.out.find("Device ID: 0xD0D\n"), std::string::npos) << result.out;
    // Without the entry sequence and without a password.
    EXPECT_EQ(GpioEvents(), "");
    ASSERT_EQ(sim_.Commands().size(), 1u);
    EXPECT_EQ(sim_.Commands()[0].code, kRead);
}

}  // namespace
