/*
 * Holds an IPv4 address as four octets beside a text that is either kept as given or formatted on
 * first use. Parsing, copying and assignment all pass through Set, while ordering compares only
 * the 32-bit number, so addresses with different texts but equal octets rank as equal.
 */
#include "port/IpAddress.h"

#include <boost/format.hpp>

#include <sstream>

namespace Gateway::Port::Network {

IpAddress::IpAddress(uint8_t first, uint8_t second, uint8_t third, uint8_t fourth)
    : octet1_(first), octet2_(second), octet3_(third), octet4_(fourth) {}

IpAddress::IpAddress(const std::string& text) { Set(text); }

IpAddress::IpAddress(const IpAddress& other) { Set(other.ToString()); }

IpAddress& IpAddress::operator=(const IpAddress& other) {
    if (this != &other) Set(other.ToString());
    return *this;
}

void IpAddress::Set(const std::string& text) {
    text_ = text;
    std::istringstream in(text);
    unsigned numbers[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            char separator = 0;
            in >> separator;
        }
        // A failed read puts the stream in its fail state, so the numbers after it stay 0 as well:
        // "10.1.x.5" gives 10.1.0.0.
        unsigned value = 0;
        if (in >> value) numbers[i] = value;
    }
    octet1_ = static_cast<uint8_t>(numbers[0]);
    octet2_ = static_cast<uint8_t>(numbers[1]);
    octet3_ = static_cast<uint8_t>(numbers[2]);
    octet4_ = static_cast<uint8_t>(numbers[3]);
}

const std::string& IpAddress::ToString() const {
    if (text_.empty())
        text_ = (boost::format("%1%.%2%.%3%.%4%") % unsigned(GetOctet1()) % unsigned(GetOctet2()) %
                 unsigned(GetOctet3()) % unsigned(GetOctet4()))
                    .str();
    return text_;
}

uint32_t IpAddress::ToUInt32() const {
    return (uint32_t(GetOctet1()) << 24) | (uint32_t(GetOctet2()) << 16) | (uint32_t(GetOctet3()) << 8) |
           uint32_t(GetOctet4());
}

bool operator<(const IpAddress& left, const IpAddress& right) { return left.ToUInt32() < right.ToUInt32(); }

std::ostream& operator<<(std::ostream& os, const IpAddress& address) {
    address.Print(os);
    return os;
}

}  // namespace Gateway::Port::Network
