#pragma once
// Serial port finders: turn a hardware port's configured name into the device path to open.
// The serial port asks its finder each time it opens the line and every few seconds while it
// is open, so a device that moves (a USB serial adapter plugged in again) is followed.
#include <string>

namespace Gateway::Port {

class SerialPortFinder {
public:
    explicit SerialPortFinder(std::string name) : name_(std::move(name)) {}
    virtual ~SerialPortFinder() = default;

    // The device path to open; an empty path means there is no device. May raise
    // libcpp::Communication::PortError when the device cannot be found.
    virtual std::string FindPort() = 0;
    std::string Find() { return FindPort(); }
    std::string Resolve() { return FindPort(); }

    const std::string& GetName() const { return name_; }

private:
    std::string name_;
};

// A device at a fixed path: the configured name, unchanged.
class FixedSerialPortFinder : public SerialPortFinder {
public:
    explicit FixedSerialPortFinder(const std::string& path) : SerialPortFinder(path) {}
    std::string FindPort() override { return GetName(); }
};

// A device whose tty the kernel publishes under a directory (for example the tty of a USB
// serial adapter): the device root followed by the first entry of that directory, in the
// order the directory yields them, whose name begins with "tty".
class DavoveSerialPortFinder : public SerialPortFinder {
public:
    explicit DavoveSerialPortFinder(const std::string& directory, std::string deviceRoot = "/dev/");
    std::string FindPort() override;

    const std::string& GetDeviceRoot() const { return deviceRoot_; }

private:
    std::string deviceRoot_;
};

}  // namespace Gateway::Port

using Gateway::Port::DavoveSerialPortFinder;
