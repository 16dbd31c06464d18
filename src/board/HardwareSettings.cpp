/*
 * Supplies the directory roots of the hardware layer from the settings, with built-in paths to
 * fall back on. One table serves both declaration and lookup, so a key has the same default either
 * way.
 */
#include "board/HardwareSettings.h"

#include "runtime/Settings.h"

namespace libcpp::Hardware {

namespace {

struct RootSetting {
    const char* key;
    const char* defaultPath;
    const char* help;
};

const RootSetting kRootSettings[] = {
    {kGpioSysfsKey, "/sys/class/gpio", "Path to /sys/class/gpio"},
    {kDeviceTreeKey, "/proc/device-tree", "Path to /proc/device-tree"},
    {kFirmwareDeviceTreeKey, "/sys/firmware/devicetree/base", "Path to /sys/firmware/devicetree/base"},
    {kGpioDefinitionsKey, "/usr/local/etc/lumox/gpio",
     "Directory of the GPIO definition files (on JQT boards also its subdirectories IO-0, IO-1 and IO-2)"},
};

std::filesystem::path RootOf(const char* key) {
    const auto& settings = Gateway::System::Settings::Instance();
    // A key the settings do not have takes its default from the table.
    if (settings.Has(key)) return std::filesystem::path(settings.GetString(key));
    for (const auto& root : kRootSettings) {
        // Made a std::string so that the text is compared, not the two pointers.
        if (std::string(root.key) == key) return root.defaultPath;
    }
    // Reached only by a key outside the table; the four keys used below are all in it.
    return {};
}

}  // namespace

void DeclareSettings() {
    auto& settings = Gateway::System::Settings::Instance();
    for (const auto& root : kRootSettings) {
        settings.Declare(root.key, std::filesystem::path(root.defaultPath), root.help);
    }
}

HalRoots HalRoots::FromSettings() {
    return HalRoots{RootOf(kGpioSysfsKey), RootOf(kDeviceTreeKey), RootOf(kFirmwareDeviceTreeKey),
                    RootOf(kGpioDefinitionsKey)};
}

}  // namespace libcpp::Hardware
