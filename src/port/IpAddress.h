#pragma once
// The IPv4 address value of the TCP side: four octets and the text they were made from.
#include <cstdint>
#include <ostream>
#include <string>

namespace Gateway::Port::Network {

class IpAddress {
public:
    // From octets; the text is formatted on the first ToString.
    IpAddress(uint8_t first, uint8_t second, uint8_t third, uint8_t fourth);
    // From a text, kept as it is given (see Set).
    explicit IpAddress(const std::string& text);
    IpAddress(const IpAddress& other);
    IpAddress& operator=(const IpAddress& other);
    virtual ~IpAddress() = default;

    virtual uint8_t GetOctet1() const { return octet1_; }
    virtual uint8_t GetOctet2() const { return octet2_; }
    virtual uint8_t GetOctet3() const { return octet3_; }
    virtual uint8_t GetOctet4() const { return octet4_; }
    virtual void Print(std::ostream& os) const { PrintOn(os); }
    virtual void PrintOn(std::ostream& os) const { os << ToString(); }

    // Keeps the text and reads four numbers separated by any single non-blank characters;
    // a number that cannot be read is 0, and each octet is the low 8 bits of its number.
    void Set(const std::string& text);
    // The kept text, or the dotted decimal octets when there is none (formatted once).
    const std::string& ToString() const;
    // The address as a 32-bit number, first octet most significant.
    uint32_t ToUInt32() const;

private:
    mutable std::string text_;
    uint8_t octet1_ = 0;
    uint8_t octet2_ = 0;
    uint8_t octet3_ = 0;
    uint8_t octet4_ = 0;
};

bool operator<(const IpAddress& left, const IpAddress& right);
std::ostream& operator<<(std::ostream& os, const IpAddress& address);

}  // namespace Gateway::Port::Network
