/*
 * Turns the argument list into a LoaderOptions by running getopt_long over a private copy of it.
 * Values start from the defaults and each option overwrites its own, so the last one given wins.
 * Options that choose steps replace the whole step mask instead of adding to it. Anything wrong is
 * reported through the help flag alone, with no message from the code here.
 */
#include "bslflash/Options.h"

#include <cstdlib>
#include <getopt.h>

namespace bsl {

namespace {

// Values from 1000 up lie above every character code, so they cannot be mistaken for 'h' or for
// the '?' that getopt_long returns on an error.
enum OptionId : int {
    kOptGpioRst = 1000,
    kOptGpioTst,
    kOptBinary,
    kOptI2cDev,
    kOptI2cAddr,
    kOptTtyDev,
    kOptReadAddr,
    kOptReadSize,
    kOptActiveLow,
    kOptRead,
    kOptBslEntry,
    kOptBslPwd,
    kOptBslId,
    kOptBslRead,
    kOptBslWrite,
    kOptBslReset,
};

// The null flag pointer in each row makes getopt_long return the row's last value. The all-zero
// row ends the table and must stay last.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"gpio-rst", required_argument, nullptr, kOptGpioRst},
    {"gpio-tst", required_argument, nullptr, kOptGpioTst},
    {"binary", required_argument, nullptr, kOptBinary},
    {"i2c-dev", required_argument, nullptr, kOptI2cDev},
    {"i2c-addr", required_argument, nullptr, kOptI2cAddr},
    {"tty-dev", required_argument, nullptr, kOptTtyDev},
    {"read-addr", required_argument, nullptr, kOptReadAddr},
    {"read-size", required_argument, nullptr, kOptReadSize},
    {"active-low", no_argument, nullptr, kOptActiveLow},
    {"read", no_argument, nullptr, kOptRead},
    {"bsl-entry", no_argument, nullptr, kOptBslEntry},
    {"bsl-pwd", no_argument, nullptr, kOptBslPwd},
    {"bsl-id", no_argument, nullptr, kOptBslId},
    {"bsl-read", no_argument, nullptr, kOptBslRead},
    {"bsl-write", no_argument, nullptr, kOptBslWrite},
    {"bsl-reset", no_argument, nullptr, kOptBslReset},
    {nullptr, 0, nullptr, 0},
};

// Decimal, "0x" hexadecimal or leading-0 octal; text that is no number gives 0.
unsigned Number(const char* text)
{
    // Base 0 takes the base from the prefix, and conversion stops at the first character that does
    // not fit: "0x48" gives 72, "010" gives 8 and "48k" gives 48.
    return static_cast<unsigned>(std::strtoul(text, nullptr, 0));
}

}  // namespace

LoaderOptions ParseCommandLine(const std::vector<std::string>& args)
{
    LoaderOptions options;
    // getopt_long wants writable char pointers and may reorder them, so it works on a copy. The
    // pointers lead into these strings, which must not be changed or resized until parsing ends.
    std::vector<std::string> storage(args);
    std::vector<char*> argv;
    for (std::string& arg : storage) {
        argv.push_back(arg.data());
    }
    // The list ends with a null pointer as main's argv does; argc does not count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    optind = 0;  // a full restart of the parser, so it can run more than once
    for (;;) {
        const int id = getopt_long(argc, argv.data(), "h", kLongOptions, nullptr);
        if (id == -1) {
            break;
        }
        switch (id) {
        case kOptGpioRst: options.resetLine = optarg; break;
        case kOptGpioTst: options.testLine = optarg; break;
        // The separate flag records that the option was used, so an empty path is still treated as
        // a given file and not as an erase-only run.
        case kOptBinary:
            options.imagePath = optarg;
            options.imageGiven = true;
            break;
        case kOptI2cDev: options.i2cDevice = optarg; break;
        case kOptI2cAddr: options.i2cAddress = Number(optarg); break;
        case kOptTtyDev: options.serialDevice = optarg; break;
        // Giving an address also selects the read run, whereas the size alone leaves the steps as
        // they are.
        case kOptReadAddr:
            options.readAddress = Number(optarg);
            options.steps = kStepsRead;
            break;
        case kOptReadSize: options.readSize = Number(optarg); break;
        case kOptActiveLow: options.activeLow = 1; break;
        case kOptRead: options.steps = kStepsRead; break;
        // The mask is assigned, not combined: "--bsl-entry --bsl-pwd" leaves 2, the password step
        // alone, and not 3.
        case kOptBslEntry: options.steps = kStepEntry; break;
        case kOptBslPwd: options.steps = kStepPassword; break;
        case kOptBslId: options.steps = kStepDeviceId; break;
        case kOptBslRead: options.steps = kStepRead; break;
        case kOptBslWrite: options.steps = kStepWrite; break;
        case kOptBslReset: options.steps = kStepReset; break;
        default:  // 'h', '?' (unknown option or missing argument)
            // Parsing stops at once, so later arguments are not looked at and the other fields may
            // be only partly filled.
            options.help = true;
            return options;
        }
    }
    // getopt_long leaves arguments that are not options from optind on. With "bslflash x --read",
    // one of the three remains after the loop, so help is set.
    if (optind < argc) {
        options.help = true;  // a stray argument is as wrong as an unknown option
    }
    return options;
}

const std::string& HelpText()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string text =
        "OPTIONS\n"
        "--gpio-rst  <string> : Reset gpio name (def \"DL-RST\")\n"
        "--gpio-tst  <string> : Test  gpio name (def \"DL-TST\")\n"
        "--binary    <string> : Hex binary to write to the device\n"
        "--i2c-dev   <string> : i2c bus   (def \"/dev/i2c-0\")\n"
        "--i2c-addr  <number> : i2c slave (def 0x48)\n"
        "--tty-dev   <string> : tty path\n"
        "--read-addr <number> : address to read from (def 0xf100)\n"
        "--read-size <number> : bytes to read        (def 1024)\n"
        "\n"
        "FLAGS\n"
        "--active-low         : gpio active low\n"
        "--read               : read RAM/FRAM content\n"
        "                       provide password with --binary\n"
        "\n"
        "FLAGS for testing/debugging\n"
        "--bsl-entry          : run bsl entry sequence and stop\n"
        "--bsl-id             : get id and stop\n"
        "--bsl-pwd            : insert password and stop\n"
        "--bsl-read           : read RAM/FRAM content\n"
        "--bsl-write          : write FRAM content\n"
        "--bsl-reset          : run bsl reset sequence\n";
    return text;
}

}  // namespace bsl
