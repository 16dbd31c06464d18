#pragma once
// The file-system roots of the hardware abstraction, each a setting so that tests and
// unusual installations can move them.
#include <filesystem>

namespace libcpp::Hardware {

// Setting keys.
inline constexpr const char* kGpioSysfsKey = "path.sys.class.gpio";
inline constexpr const char* kDeviceTreeKey = "path.proc.device-tree";
inline constexpr const char* kFirmwareDeviceTreeKey = "path.sys.firmware.devicetree";
inline constexpr const char* kGpioDefinitionsKey = "path.gpio.definitions";

// Declares the keys above with their defaults; the program calls it before reading its
// options.
void DeclareSettings();

struct HalRoots {
    std::filesystem::path gpio;                // kernel sysfs GPIO directory
    std::filesystem::path deviceTree;          // device tree as /proc shows it
    std::filesystem::path firmwareDeviceTree;  // device tree base under /sys/firmware
    std::filesystem::path definitions;         // GPIO definition files

    // The roots as the settings give them; a key that was never declared gives its default.
    static HalRoots FromSettings();
};

}  // namespace libcpp::Hardware
