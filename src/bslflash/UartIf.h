#pragma once
// The bootstrap loader's serial line: 9600 baud, 8 data bits, even parity, one stop bit, raw.
#include <iosfwd>
#include <string>

#include "bslflash/ComIf.h"

namespace bsl {

class uartif : public comif {
public:
    uartif(std::string path, std::ostream& out);
    ~uartif() override;

    bool Open() override;
    void Close() override;
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override;
    std::size_t ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit,
                              bool& timedOut) override;
    bool WriteByte(std::uint8_t byte) override;
    bool Write(const std::uint8_t* buffer, std::size_t count) override;
    void DiscardInput() override;
    bool ReadsInSegments() const override { return true; }

private:
    // Reads until count bytes or the deadline (negative limit: no deadline).
    std::size_t ReadUntil(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit, bool& timedOut);

    std::string path_;
    std::ostream& out_;
    int fd_ = -1;
};

}  // namespace bsl
