#pragma once
// The I2C link to the co-processor that drives the DALI buses: SMBus I2C block transfers on a
// Linux i2c-dev node with one selected slave. The bus master speaks only to this interface;
// tests put a fake co-processor behind it.
#include <cstdint>
#include <string>

namespace Gateway::Protocol::Dali {

class I2cDevice {
public:
    I2cDevice(std::string path, uint8_t address);
    virtual ~I2cDevice() = default;

    // Opens the node and selects the slave: 0, or the errno of the failing step. Does not
    // change the last error.
    virtual int Open() = 0;
    virtual bool IsOpen() const = 0;
    // One block transfer of at most 32 bytes with the command byte; 0 on success, -1 on
    // failure. Both set the last error (0 after success, errno after a failure).
    virtual int ReadBlock(uint8_t command, uint8_t* data, uint8_t length) = 0;
    virtual int WriteBlock(uint8_t command, const uint8_t* data, uint8_t length) = 0;

    int LastError() const { return lastError_; }
    // The last error is neither ENODEV nor ENXIO: the slave acknowledges.
    bool IsDeviceAvailable() const;
    // A one-byte read of command 0 (the byte is ignored), then IsDeviceAvailable.
    bool Probe();

    const std::string& Path() const { return path_; }
    uint8_t Address() const { return address_; }
    // "0x%02x"
    const std::string& AddressText() const { return addressText_; }

protected:
    void SetLastError(int error) { lastError_ = error; }

private:
    std::string path_;
    uint8_t address_;
    std::string addressText_;
    int lastError_ = 0;
};

// The i2c-dev node itself (I2C_SLAVE and I2C_SMBUS ioctls).
class I2cSmbusDevice : public I2cDevice {
public:
    using I2cDevice::I2cDevice;
    ~I2cSmbusDevice() override;

    int Open() override;
    bool IsOpen() const override { return fd_ >= 0; }
    int ReadBlock(uint8_t command, uint8_t* data, uint8_t length) override;
    int WriteBlock(uint8_t command, const uint8_t* data, uint8_t length) override;
    void Close();

private:
    // One I2C_SMBUS ioctl with an I2C block; -1 without I/O for more than 32 bytes.
    int Transfer(bool read, uint8_t command, uint8_t* data, uint8_t length);

    int fd_ = -1;
};

}  // namespace Gateway::Protocol::Dali
