/*
 * Carries the loader's bytes over a Linux I2C device node. Open must succeed first, since it binds
 * the slave address to the descriptor that reads and writes then use without naming the address
 * again. Failures are reported on the stream given at construction and shown to the caller by a
 * false result or a short count.
 */
#include "bslflash/I2cIf.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <ostream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bsl {

i2cif::i2cif(std::string path, unsigned address, std::ostream& out)
    : path_(std::move(path)), address_(address), out_(out)
{
}

i2cif::~i2cif() { Close(); }

bool i2cif::Open()
{
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        out_ << "Failed to open the i2c bus" << std::endl;
        return false;
    }
    if (::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address_)) < 0) {
        out_ << "Failed to acquire bus access and/or talk to slave." << std::endl;
        // Closing here puts the descriptor back to -1, so a failed Open leaves nothing for later
        // calls to use.
        Close();
        return false;
    }
    return true;
}

void i2cif::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t i2cif::Read(std::uint8_t* buffer, std::size_t count)
{
    // With no open descriptor the system call is skipped and errno means nothing, so the message
    // below reports EBADF instead.
    const ssize_t n = fd_ >= 0 ? ::read(fd_, buffer, count) : -1;
    if (n < 0 || static_cast<std::size_t>(n) < count) {
        out_ << "Failed to read from the i2c bus (err " << (fd_ >= 0 ? errno : EBADF) << ").\n";
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    return count;
}

// The flag is left as the caller set it; only the returned count tells whether the read was
// complete.
std::size_t i2cif::ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds, bool&)
{
    return Read(buffer, count);
}

bool i2cif::WriteByte(std::uint8_t byte) { return Write(&byte, 1); }

bool i2cif::Write(const std::uint8_t* buffer, std::size_t count)
{
    const ssize_t n = fd_ >= 0 ? ::write(fd_, buffer, count) : -1;
    if (n < 0 || static_cast<std::size_t>(n) < count) {
        out_ << "Failed to write to the i2c bus (err " << (fd_ >= 0 ? errno : EBADF) << ").\n";
        return false;
    }
    return true;
}

}  // namespace bsl
