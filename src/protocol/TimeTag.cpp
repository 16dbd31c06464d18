/*
 * Converts the broken-down time between its 10-byte image, the struct and a ptime. Encode and
 * Decode copy the fields without checking them; an invalid date shows only in TimeTagToPtime.
 */
#include "protocol/TimeTag.h"

#include <cstdlib>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "protocol/ByteImage.h"
#include "protocol/ProtocolError.h"

namespace protocol {

std::array<uint8_t, STimeTag::Size> STimeTag::Encode() const {
    std::array<uint8_t, Size> out{};
    PutLe16(out.data(), year);
    out[2] = month;
    out[3] = day;
    out[4] = static_cast<uint8_t>(hour);
    out[5] = static_cast<uint8_t>(minute);
    out[6] = static_cast<uint8_t>(second);
    // Byte 7 is filler that puts the milliseconds at offset 8; Decode does not read it.
    out[7] = 0;
    PutLe16(out.data() + 8, static_cast<uint16_t>(millisecond));
    return out;
}

STimeTag STimeTag::Decode(const uint8_t* data) {
    STimeTag t;
    t.year = GetLe16(data);
    t.month = data[2];
    t.day = data[3];
    t.hour = static_cast<int8_t>(data[4]);
    t.minute = static_cast<int8_t>(data[5]);
    t.second = static_cast<int8_t>(data[6]);
    t.millisecond = static_cast<int16_t>(GetLe16(data + 8));
    return t;
}

bool STimeTag::operator==(const STimeTag& o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
           second == o.second && millisecond == o.millisecond;
}

boost::posix_time::ptime TimeTagToPtime(const STimeTag& tag) {
    using namespace boost::posix_time;
    // The date library checks year, month and day and throws its own range errors.
    const boost::gregorian::date date(tag.year, tag.month, tag.day);
    time_duration tod;
    // One negative field makes the whole time of day negative, whatever the signs of the others.
    // Hour -1 with minute 30 gives -01:30, which on 2 March lands on 1 March at 22:30.
    if (tag.hour < 0 || tag.minute < 0 || tag.second < 0 || tag.millisecond < 0) {
        tod = hours(std::abs(tag.hour)) + minutes(std::abs(tag.minute)) + seconds(std::abs(tag.second)) +
              microseconds(int64_t{std::abs(tag.millisecond)} * 1000);
        tod = tod.invert_sign();
    } else {
        // The time of day is not range-checked: hour 25 carries over to 01:00 on the next day.
        tod = hours(tag.hour) + minutes(tag.minute) + seconds(tag.second) + microseconds(int64_t{tag.millisecond} * 1000);
    }
    return ptime(date, tod);
}

void TimeTagFromPtime(const boost::posix_time::ptime& time, STimeTag& tag) {
    // Checked before any field is written, so the tag is unchanged when this throws.
    if (time.is_special()) throw ProtocolError("time tag from a special time value");
    const auto d = time.date();
    tag.year = static_cast<uint16_t>(d.year());
    tag.month = static_cast<uint8_t>(d.month());
    tag.day = static_cast<uint8_t>(d.day());
    // Fractions of a millisecond are cut off, not rounded. 13:05:07.250999 is 47107250999
    // microseconds and gives 13, 5, 7 and 250.
    const int64_t t = time.time_of_day().total_microseconds();
    tag.hour = static_cast<int8_t>(t / 3600000000LL);
    tag.minute = static_cast<int8_t>((t / 60000000LL) % 60);
    tag.second = static_cast<int8_t>((t / 1000000LL) % 60);
    tag.millisecond = static_cast<int16_t>((t % 1000000LL) / 1000);
}

}  // namespace protocol
