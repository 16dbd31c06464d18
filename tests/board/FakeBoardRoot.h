#pragma once
// A fake board in a temp dir: the sysfs GPIO directory with its export file, the line
// directories an export would create, GPIO chip labels, the two device-tree directories and
// the GPIO definition directory. The HAL's settings point at it while it exists.
#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumox::test {

class FakeBoardRoot {
public:
    FakeBoardRoot();
    ~FakeBoardRoot();

    std::filesystem::path Gpio() const { return dir_ / "sys/class/gpio"; }
    std::filesystem::path DeviceTree() const { return dir_ / "proc/device-tree"; }
    std::filesystem::path FirmwareDeviceTree() const { return dir_ / "sys/firmware/devicetree/base"; }
    std::filesystem::path Definitions() const { return dir_ / "etc/gpio"; }

    // gpio<pin>/direction and gpio<pin>/value as the kernel shows an exported line. An empty
    // value leaves the value file empty, so that it shows exactly what an output wrote.
    void AddLine(uint32_t pin, const std::string& direction = "in", const std::string& value = "0");
    // gpio<pin>/direction only: a line that is not exported yet (the value file appears on export).
    void AddUnexportedLine(uint32_t pin);
    void SetValue(uint32_t pin, const std::string& value);
    void SetDirection(uint32_t pin, const std::string& direction);
    std::string Value(uint32_t pin) const;
    std::string Direction(uint32_t pin) const;
    std::string Exported() const;  // what was written to the export file

    // gpiochip<N>/label
    void AddChip(const std::string& chip, const std::string& label);
    // "model" and "info/base-board" (the word as given: add the NUL yourself).
    void SetModel(const std::string& text = std::string("Board\0", 6));
    void SetBaseBoard(const std::string& content);
    void SetRevMin(const std::string& content);

    // A definition file in the definition directory (or in a subdirectory).
    std::filesystem::path Define(const std::string& fileName, const std::string& content);
    // A definition of one line, with its line directory in the sysfs tree.
    void DefineLine(uint32_t index, uint32_t pin, const std::string& extra = {}, const std::string& value = "0");
    // Puts the JQT subdirectories IO-0, IO-1 and IO-2 in place.
    void AddJqtSubdirectories();

    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace lumox::test
