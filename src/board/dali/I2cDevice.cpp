/*
 * Carries block transfers to one I2C slave through the Linux i2c-dev ioctls and remembers how the
 * last one ended. Open must succeed before the first transfer. ReadBlock and WriteBlock both go
 * through Transfer and turn its errno into the last error, from which the base class decides
 * whether the slave is there.
 */
#include "board/dali/I2cDevice.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace Gateway::Protocol::Dali {

I2cDevice::I2cDevice(std::string path, uint8_t address) : path_(std::move(path)), address_(address) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", address);
    addressText_ = text;
}

// Other errors, such as EIO or a rejected length, still count as available, and so does a device
// not yet used, since the last error starts at 0.
bool I2cDevice::IsDeviceAvailable() const {
    return lastError_ != ENODEV && lastError_ != ENXIO;
}

bool I2cDevice::Probe() {
    uint8_t scratch = 0;
    // The result is dropped because the last error set by the read carries the answer.
    ReadBlock(0, &scratch, 1);
    return IsDeviceAvailable();
}

I2cSmbusDevice::~I2cSmbusDevice() {
    Close();
}

int I2cSmbusDevice::Open() {
    // A repeated call keeps the open descriptor and only selects the slave again.
    if (fd_ < 0) {
        fd_ = ::open(Path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            std::cout << "Failed to open the i2c bus" << std::endl;
            return errno;
        }
    }
    if (::ioctl(fd_, I2C_SLAVE, static_cast<long>(Address())) < 0) {
        std::cout << "Failed to acquire i2c bus access and/or talk to slave." << std::endl;
        return errno;
    }
    return 0;
}

void I2cSmbusDevice::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
}

int I2cSmbusDevice::Transfer(bool read, uint8_t command, uint8_t* data, uint8_t length) {
    // Checked before any copying, since the block has room for 32 data bytes: a length of 33 ends
    // here with EINVAL and no I/O.
    if (length > I2C_SMBUS_BLOCK_MAX) {
        errno = EINVAL;
        return -1;
    }
    i2c_smbus_data block{};
    // Byte 0 of the block carries the length in both directions, so the data starts at byte 1.
    block.block[0] = length;
    if (!read) std::memcpy(block.block + 1, data, length);
    i2c_smbus_ioctl_data request{};
    request.read_write = read ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
    request.command = command;
    request.size = I2C_SMBUS_I2C_BLOCK_DATA;
    request.data = &block;
    const int result = ::ioctl(fd_, I2C_SMBUS, &request);
    // After a failed read the caller's buffer stays as it was.
    if (result >= 0 && read) std::memcpy(data, block.block + 1, length);
    return result < 0 ? -1 : 0;
}

int I2cSmbusDevice::ReadBlock(uint8_t command, uint8_t* data, uint8_t length) {
    SetLastError(0);
    const int result = Transfer(true, command, data, length);
    // EIO stands in when errno is 0, so that a failure can't look like success.
    if (result < 0) SetLastError(errno != 0 ? errno : EIO);
    return result;
}

int I2cSmbusDevice::WriteBlock(uint8_t command, const uint8_t* data, uint8_t length) {
    SetLastError(0);
    uint8_t copy[I2C_SMBUS_BLOCK_MAX];
    // Transfer takes a non-const pointer, hence the copy. An oversized length skips it, and
    // Transfer then rejects the call before reading the buffer.
    if (length <= sizeof copy) std::memcpy(copy, data, length);
    const int result = Transfer(false, command, copy, length);
    if (result < 0) SetLastError(errno != 0 ? errno : EIO);
    return result;
}

}  // namespace Gateway::Protocol::Dali
