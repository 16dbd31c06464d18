#pragma once
// The bootstrap loader on the I2C bus, through the Linux I2C device interface.
#include <iosfwd>
#include <string>

#include "bslflash/ComIf.h"

namespace bsl {

class i2cif : public comif {
public:
    i2cif(std::string path, unsigned address, std::ostream& out);
    ~i2cif() override;

    bool Open() override;
    void Close() override;
    // Every read is one bus transfer of count bytes.
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override;
    // The same single transfer; the limit does not apply on the bus.
    std::size_t ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit,
                              bool& timedOut) override;
    bool WriteByte(std::uint8_t byte) override;
    bool Write(const std::uint8_t* buffer, std::size_t count) override;

private:
    std::string path_;
    unsigned address_;
    std::ostream& out_;
    int fd_ = -1;
};

}  // namespace bsl
