#pragma once
// The 10-byte broken-down time carried by the time-tagged records in both directions.
#include <array>
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

namespace protocol {

struct STimeTag {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    int8_t hour = 0;
    int8_t minute = 0;
    int8_t second = 0;
    int16_t millisecond = 0;

    static constexpr std::size_t Size = 10;
    std::array<uint8_t, Size> Encode() const;
    static STimeTag Decode(const uint8_t* data);
    bool operator==(const STimeTag& o) const;
};

// Throws the date library's range errors (std::out_of_range) for an invalid date.
boost::posix_time::ptime TimeTagToPtime(const STimeTag& tag);
// The time must not be a special value.
void TimeTagFromPtime(const boost::posix_time::ptime& time, STimeTag& tag);

}  // namespace protocol
