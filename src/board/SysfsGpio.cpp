/*
 * Builds the paths of a GPIO line's files below a sysfs directory and reads or writes those files,
 * opening them anew on each call. Nothing is cached, and a stream that fails to open, read or
 * write becomes a HalException. The kernel creates a line's own directory on export, so a line has
 * to be exported before its direction is read or set.
 */
#include "board/SysfsGpio.h"

#include "board/HalException.h"
#include "board/HardwareSettings.h"

#include <fstream>

namespace libcpp::Hardware::GpioFs {

namespace fs = std::filesystem;

namespace {

fs::path SettingsRoot() {
    return HalRoots::FromSettings().gpio;
}

fs::path DirectionPath(const fs::path& root, uint32_t pin) {
    return getGPIOPath(root, pin) / "direction";
}

}  // namespace

fs::path getGPIOPath(const fs::path& root, uint32_t pin) {
    return root / ("gpio" + std::to_string(pin));
}

fs::path getGPIOValuePath(const fs::path& root, uint32_t pin) {
    return getGPIOPath(root, pin) / "value";
}

bool isGPIOExported(const fs::path& root, uint32_t pin) {
    return fs::exists(getGPIOValuePath(root, pin));
}

void exportGPIO(const fs::path& root, uint32_t pin) {
    std::ofstream file(root / "export", std::ios::out | std::ios::trunc);
    if (!file.is_open()) throw HalException("Unable to open GPIO export file");
    // Not flushed here: the kernel refuses a line that is already exported when the write
    // reaches it on closing, and that refusal is not an error.
    file << pin;
    if (!file) throw HalException("GPIO export failed");
}

bool isGPIODirection(const fs::path& root, uint32_t pin, const char* dir) {
    std::ifstream file(DirectionPath(root, pin));
    if (!file.is_open()) throw HalException("Unable to open GPIO direction file");
    char word[32] = {};
    // Limits the word to 31 characters and the terminator, so a longer one cannot run past the
    // array.
    file.width(sizeof(word));
    file >> word;
    // An empty file extracts nothing and ends here, not as a mismatch with dir.
    if (!file) throw HalException("GPIO direction read failed");
    return std::string(word) == dir;
}

void setGPIODirection(const fs::path& root, uint32_t pin, const char* dir) {
    std::ofstream file(DirectionPath(root, pin), std::ios::out | std::ios::trunc);
    if (!file.is_open()) throw HalException("Unable to open GPIO direction file");
    file << dir;
    if (!file) throw HalException("GPIO direction change failed");
}

// These forms ask the settings for the directory on each call and then run the forms above.
fs::path getGPIOPath(uint32_t pin) { return getGPIOPath(SettingsRoot(), pin); }
fs::path getGPIOValuePath(uint32_t pin) { return getGPIOValuePath(SettingsRoot(), pin); }
bool isGPIOExported(uint32_t pin) { return isGPIOExported(SettingsRoot(), pin); }
void exportGPIO(uint32_t pin) { exportGPIO(SettingsRoot(), pin); }
bool isGPIODirection(uint32_t pin, const char* dir) { return isGPIODirection(SettingsRoot(), pin, dir); }
void setGPIODirection(uint32_t pin, const char* dir) { setGPIODirection(SettingsRoot(), pin, dir); }

}  // namespace libcpp::Hardware::GpioFs
