#pragma once
// The kernel's sysfs GPIO interface: export, direction and value files of each line.
// Every function takes the sysfs GPIO directory as its first argument; the forms without
// it use the directory of the setting "path.sys.class.gpio".
#include <cstdint>
#include <filesystem>
#include <string>

namespace libcpp::Hardware::GpioFs {

// <root>/gpio<pin>
std::filesystem::path getGPIOPath(const std::filesystem::path& root, uint32_t pin);
// <root>/gpio<pin>/value
std::filesystem::path getGPIOValuePath(const std::filesystem::path& root, uint32_t pin);
// True when the line's value file exists; a status query failing for another reason than
// absence throws std::filesystem::filesystem_error.
bool isGPIOExported(const std::filesystem::path& root, uint32_t pin);
// Writes the pin to the export file; HalException when the file cannot be opened or written.
// A refusal that shows only when the file is closed (line already exported) is not reported.
void exportGPIO(const std::filesystem::path& root, uint32_t pin);
// Whether the first word of the line's direction file equals dir; HalException when the
// file cannot be opened or read.
bool isGPIODirection(const std::filesystem::path& root, uint32_t pin, const char* dir);
// Writes dir ("in", "low" or "high") to the line's direction file; HalException when the
// file cannot be opened or written.
void setGPIODirection(const std::filesystem::path& root, uint32_t pin, const char* dir);

std::filesystem::path getGPIOPath(uint32_t pin);
std::filesystem::path getGPIOValuePath(uint32_t pin);
bool isGPIOExported(uint32_t pin);
void exportGPIO(uint32_t pin);
bool isGPIODirection(uint32_t pin, const char* dir);
void setGPIODirection(uint32_t pin, const char* dir);

}  // namespace libcpp::Hardware::GpioFs
