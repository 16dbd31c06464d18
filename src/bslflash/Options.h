#pragma once
// Command line of bslflash.
#include <string>
#include <vector>

namespace bsl {

// Steps of a run; a set of them is a bit mask.
enum BslStep : unsigned {
    kStepEntry = 1,
    kStepPassword = 2,
    kStepDeviceId = 4,
    kStepRead = 8,
    kStepWrite = 16,
    kStepReset = 32,
};

constexpr unsigned kStepsProgram = kStepEntry | kStepPassword | kStepDeviceId | kStepWrite | kStepReset;  // 55
constexpr unsigned kStepsRead = kStepEntry | kStepPassword | kStepDeviceId | kStepRead | kStepReset;      // 47
constexpr unsigned kReadAddressNotGiven = 0xFFFFFF;

struct LoaderOptions {
    std::string testLine = "DL-TST";
    std::string resetLine = "DL-RST";
    std::string imagePath;
    bool imageGiven = false;
    std::string i2cDevice = "/dev/i2c-0";
    std::string serialDevice;
    unsigned i2cAddress = 0x48;
    unsigned readAddress = kReadAddressNotGiven;
    unsigned readSize = 1024;
    unsigned activeLow = 0;
    unsigned steps = kStepsProgram;
    bool help = false;
};

// Parses the arguments (the program name first). An unknown option, a missing option argument,
// "-h", "--help" and any argument that is not an option set help.
LoaderOptions ParseCommandLine(const std::vector<std::string>& args);

// The help text, one item a line.
const std::string& HelpText();

}  // namespace bsl
