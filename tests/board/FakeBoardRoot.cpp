/*
 * Builds a small imitation of the sysfs, device-tree and definition directories and points the
 * HAL's settings at it. The constructor lays out the tree, sets the paths and resets the HAL. The
 * other methods then write or read plain files below the same root, so a test plays the kernel by
 * writing a value and checks the HAL by reading one back.
 */
#include "FakeBoardRoot.h"

#include "board/HalBase.h"
#include "board/HardwareSettings.h"
#include "runtime/Settings.h"

namespace lumox::test {

namespace fs = std::filesystem;
using Gateway::System::Settings;

namespace {

std::string Line(uint32_t pin) {
    return "gpio" + std::to_string(pin);
}

}  // namespace

FakeBoardRoot::FakeBoardRoot() {
    libcpp::Hardware::DeclareSettings();
    fs::create_directories(Gpio());
    dir_.Write("sys/class/gpio/export", "");
    fs::create_directories(DeviceTree());
    fs::create_directories(FirmwareDeviceTree());
    fs::create_directories(Definitions());
    auto& settings = Settings::Instance();
    settings.Set(libcpp::Hardware::kGpioSysfsKey, Gpio());
    settings.Set(libcpp::Hardware::kDeviceTreeKey, DeviceTree());
    settings.Set(libcpp::Hardware::kFirmwareDeviceTreeKey, FirmwareDeviceTree());
    settings.Set(libcpp::Hardware::kGpioDefinitionsKey, Definitions());
    // The reset comes last, so that a HAL set up afterwards starts from the new paths and not from
    // state of an earlier test.
    libcpp::Hardware::HalBase::resetHal();
}

FakeBoardRoot::~FakeBoardRoot() {
    // This body runs before dir_ is destroyed, so the HAL is dropped while its directories still
    // exist.
    libcpp::Hardware::HalBase::resetHal();
}

void FakeBoardRoot::AddLine(uint32_t pin, const std::string& direction, const std::string& value) {
    dir_.Write("sys/class/gpio/" + Line(pin) + "/direction", direction + "\n");
    // A newline follows the value as in sysfs, but an empty value stays empty: with "0" the file
    // holds "0\n".
    dir_.Write("sys/class/gpio/" + Line(pin) + "/value", value.empty() ? value : value + "\n");
}

void FakeBoardRoot::AddUnexportedLine(uint32_t pin) {
    dir_.Write("sys/class/gpio/" + Line(pin) + "/direction", "in\n");
}

void FakeBoardRoot::SetValue(uint32_t pin, const std::string& value) {
    dir_.Write("sys/class/gpio/" + Line(pin) + "/value", value + "\n");
}

void FakeBoardRoot::SetDirection(uint32_t pin, const std::string& direction) {
    dir_.Write("sys/class/gpio/" + Line(pin) + "/direction", direction + "\n");
}

std::string FakeBoardRoot::Value(uint32_t pin) const {
    return TempDir::Read(Gpio() / Line(pin) / "value");
}

std::string FakeBoardRoot::Direction(uint32_t pin) const {
    return TempDir::Read(Gpio() / Line(pin) / "direction");
}

std::string FakeBoardRoot::Exported() const {
    return TempDir::Read(Gpio() / "export");
}

void FakeBoardRoot::AddChip(const std::string& chip, const std::string& label) {
    // The label is written as given, without a newline added.
    dir_.Write("sys/class/gpio/" + chip + "/label", label);
}

void FakeBoardRoot::SetModel(const std::string& text) {
    dir_.Write("proc/device-tree/model", text);
}

void FakeBoardRoot::SetBaseBoard(const std::string& content) {
    dir_.Write("proc/device-tree/info/base-board", content);
}

void FakeBoardRoot::SetRevMin(const std::string& content) {
    // The minor revision goes to the firmware tree, while the model and base board are in the
    // other device tree.
    dir_.Write("sys/firmware/devicetree/base/info/rev-min", content);
}

fs::path FakeBoardRoot::Define(const std::string& fileName, const std::string& content) {
    return dir_.Write("etc/gpio/" + fileName, content);
}

// DefineLine(3, 17) writes the file line3 with _PIN=17 and _INDEX=3, then creates gpio17 as an
// input. The extra text follows these two entries and needs its own line ends.
void FakeBoardRoot::DefineLine(uint32_t index, uint32_t pin, const std::string& extra, const std::string& value) {
    Define("line" + std::to_string(index),
           "_PIN=" + std::to_string(pin) + "\n_INDEX=" + std::to_string(index) + "\n" + extra);
    AddLine(pin, "in", value);
}

void FakeBoardRoot::AddJqtSubdirectories() {
    for (const char* sub : {"IO-0", "IO-1", "IO-2"}) fs::create_directories(Definitions() / sub);
}

}  // namespace lumox::test
