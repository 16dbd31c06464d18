#pragma once
// How the 1-Wire devices reach their sysfs files: the w1 core's "rw" file, through which raw
// command bytes go to a device and its answers come back, and the text files of the kernel's
// device drivers ("w1_slave"). The program uses the files themselves; tests put a device of
// their own behind the same interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Gateway::Protocol::w1 {

// An open "rw" file of one device. On such a file the w1 core resets the bus and selects the
// device before the bytes of each write; a read returns bytes from the selected device.
class RwFile {
public:
    virtual ~RwFile() = default;
    // One write of all the bytes; false when not all of them were written.
    virtual bool Write(const uint8_t* data, std::size_t length) = 0;
    // One read of exactly that many bytes; false otherwise.
    virtual bool Read(uint8_t* data, std::size_t length) = 0;
};

class DeviceFiles {
public:
    virtual ~DeviceFiles() = default;
    // Opens a device's "rw" file for reading and writing; null when it cannot be opened.
    virtual std::unique_ptr<RwFile> OpenRw(const std::filesystem::path& file) = 0;
    // The whole text of a driver's file; nothing when it cannot be read.
    virtual std::optional<std::string> ReadText(const std::filesystem::path& file) = 0;
    // The pause between two command bytes that start a conversion.
    virtual void Pause(std::chrono::microseconds pause) = 0;
};

// The files themselves.
class SysfsDeviceFiles : public DeviceFiles {
public:
    std::unique_ptr<RwFile> OpenRw(const std::filesystem::path& file) override;
    std::optional<std::string> ReadText(const std::filesystem::path& file) override;
    void Pause(std::chrono::microseconds pause) override;
};

}  // namespace Gateway::Protocol::w1
