/*
 * Converts between UTC and the separate local time fields of time tags, and works out the delay to
 * allow for when a clock is synchronised over a serial line. A received tag has its missing
 * fields, marked by negative values, filled in first and is then checked and turned into UTC; in
 * the other direction a UTC time is split into fields, which a clock synchronisation ASDU can
 * carry. Years are held as two digits and read as 2000 to 2099. No state is kept here: the caller
 * passes in the zone and the last clock synchronisation.
 */
#include "iec60870/IecTimeTags.h"

#include <stdexcept>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "iec60870/C101Data.h"
#include "protocol/Clock.h"

namespace iec60870 {

namespace bpt = boost::posix_time;
namespace blt = boost::local_time;

// Without a zone the fields are those of UTC itself and summerTime keeps its default.
STimeFields SplitLocalTime(const bpt::ptime& utc, const blt::time_zone_ptr& zone) {
    STimeFields f;
    bpt::ptime local = utc;
    if (zone) {
        const blt::local_date_time ldt(utc, zone);
        local = ldt.local_time();
        f.summerTime = ldt.is_dst();
    }
    const auto date = local.date();
    const auto tod = local.time_of_day();
    f.year = static_cast<int8_t>(date.year() % 100);
    f.month = static_cast<int8_t>(date.month().as_number());
    f.day = static_cast<int8_t>(date.day().as_number());
    f.hour = static_cast<int8_t>(tod.hours());
    f.minute = static_cast<int8_t>(tod.minutes());
    f.second = static_cast<int8_t>(tod.seconds());
    // Fractional seconds are counted in ticks whose length depends on how Boost is built. With
    // microsecond ticks, 250000 * 1000 / 1000000 gives 250 ms.
    f.millisecond = static_cast<int16_t>(tod.fractional_seconds() * 1000 / bpt::time_duration::ticks_per_second());
    return f;
}

// Fills gaps in two stages: year to hour from the last clock synchronisation, then whatever is
// still negative from the present time. A tag with only 05:10.000 and a last synchronisation on 7
// March 2024 at 14 h becomes 14:05:10.000 of that day.
void CompleteTimeFields(STimeFields& f, const STimeFields& last, const blt::time_zone_ptr& zone) {
    if (f.year < 0) f.year = last.year;
    if (f.month < 0) f.month = last.month;
    if (f.day < 0) f.day = last.day;
    if (f.hour < 0) f.hour = last.hour;
    if (f.year >= 0 && f.month >= 0 && f.day >= 0 && f.hour >= 0 && f.minute >= 0 && f.second >= 0 &&
        f.millisecond >= 0) {
        return;
    }
    const STimeFields now = SplitLocalTime(protocol::UtcNow(), zone);
    if (f.year < 0) f.year = now.year;
    if (f.month < 0) f.month = now.month;
    if (f.day < 0) f.day = now.day;
    if (f.hour < 0) f.hour = now.hour;
    if (f.minute < 0) f.minute = now.minute;
    if (f.second < 0) f.second = now.second;
    if (f.millisecond < 0) f.millisecond = now.millisecond;
}

// On failure error is set and utc is left unwritten. A second of 60 is refused.
bool LocalFieldsToUtc(const STimeFields& f, const blt::time_zone_ptr& zone, bpt::ptime& utc, std::string& error) {
    if (f.year < 0 || f.year > 99 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) {
        error = "date out of range";
        return false;
    }
    if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59 ||
        f.millisecond < 0 || f.millisecond > 999) {
        error = "time of day out of range";
        return false;
    }
    boost::gregorian::date date;
    try {
        // The range check lets 30 February through; the constructor throws for it.
        date = boost::gregorian::date(2000 + f.year, f.month, f.day);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    const bpt::time_duration tod = bpt::hours(f.hour) + bpt::minutes(f.minute) + bpt::seconds(f.second) +
                                   bpt::milliseconds(f.millisecond);
    if (!zone) {
        utc = bpt::ptime(date, tod);
        return true;
    }
    try {
        // Throws for a local time that occurs twice and also for one skipped when summer time
        // begins; the latter ends as an error below.
        utc = blt::local_date_time(date, tod, zone, blt::local_date_time::EXCEPTION_ON_ERROR).utc_time();
        return true;
    } catch (const blt::ambiguous_result&) {
        // The repeated hour: summer time first, then standard time.
        utc = bpt::ptime(date, tod) - zone->base_utc_offset() - (f.summerTime ? zone->dst_offset() : bpt::hours(0));
        // With a base offset of 1 h and a summer offset of 1 h, a repeated 02:30 becomes 00:30 UTC
        // if summerTime is set and 01:30 UTC if not. Only here does that flag decide anything.
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// The fields are taken by value, so the caller's copy keeps its gaps. utc receives a time in
// either case; false tells that it is the present time and not that of the tag.
bool ReceivedTagToUtc(STimeFields fields, const STimeFields& lastClockSync, const blt::time_zone_ptr& zone,
                      bpt::ptime& utc, std::string& error) {
    CompleteTimeFields(fields, lastClockSync, zone);
    if (LocalFieldsToUtc(fields, zone, utc, error)) return true;
    utc = protocol::UtcNow();
    return false;
}

uint32_t TimeSyncCorrectionMs(uint32_t asduAddressLength, uint32_t objectAddressLength, uint32_t dataBits,
                              uint32_t stopBits, bool parity, uint32_t baudRate, uint32_t channelCorrectionMs) {
    if (baudRate == 0) return 0;
    const uint32_t bits = dataBits + stopBits + 1 + (parity ? 1 : 0);
    // Multiplying before dividing keeps the precision; the remainder is dropped. Address lengths 2
    // and 3 with 8 data bits, 1 stop bit and parity at 9600 baud give 1000 * 23 * 11 / 9600 = 26
    // ms, plus the channel's correction.
    return 1000u * (asduAddressLength + objectAddressLength + 18) * bits / baudRate + channelCorrectionMs;
}

// The fields must be complete already, since negative ones would be passed on unchecked.
void SetTimesyncAsdu(C101Data& asdu, const SAsduHeader& h, uint8_t cot, const STimeFields& f) {
    asdu.SetHeader(C101Data::C_CS_NA_1, false, h.originator, cot, h.asduAddress, h.asduAddressLength,
                   h.objectAddressLength, 0);
    asdu.AddObject(0, 0, 0, f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond, false, f.summerTime);
}

// Changes the seven bytes in place, and only after all checks have passed; an invalid tag stays as
// it is.
void AdvanceCp56Time2a(uint8_t* tag, const bpt::time_duration& by) {
    // Low byte first, with the seconds included: 0x30 0x75 is 0x7530, or 30000 ms, which is second
    // 30.
    const unsigned ms = tag[0] | static_cast<unsigned>(tag[1]) << 8;
    const unsigned minute = tag[2] & 0x3F;
    const unsigned hour = tag[3] & 0x1F;
    const unsigned day = tag[4] & 0x1F;
    const unsigned month = tag[5] & 0x0F;
    const unsigned year = tag[6] & 0x7F;
    if (ms > 59999 || minute > 59 || hour > 23 || day < 1 || month < 1 || month > 12 || year > 99) return;
    bpt::ptime local;
    try {
        local = bpt::ptime(boost::gregorian::date(static_cast<unsigned short>(2000 + year),
                                                  static_cast<unsigned short>(month), static_cast<unsigned short>(day)),
                           bpt::hours(hour) + bpt::minutes(minute) + bpt::milliseconds(ms)) +
                by;
    } catch (const std::exception&) {
        return;  // no such date
    }
    const auto date = local.date();
    // The tag has room for two year digits only, so a result outside this century leaves it
    // unchanged.
    if (date.year() < 2000 || date.year() > 2099) return;
    const bpt::time_duration time = local.time_of_day();
    const unsigned millisecond =
        static_cast<unsigned>(time.seconds() * 1000 + time.fractional_seconds() * 1000 / bpt::time_duration::ticks_per_second());
    tag[0] = static_cast<uint8_t>(millisecond & 0xFF);
    tag[1] = static_cast<uint8_t>(millisecond >> 8);
    // The top bit of the minute and hour bytes is carried over. The bytes for day, month and year
    // are written whole, so their upper flag bits come out as zero.
    tag[2] = static_cast<uint8_t>((tag[2] & 0x80) | time.minutes());
    tag[3] = static_cast<uint8_t>((tag[3] & 0x80) | time.hours());
    tag[4] = static_cast<uint8_t>(date.day());
    tag[5] = static_cast<uint8_t>(date.month());
    tag[6] = static_cast<uint8_t>(date.year() - 2000);
}

}  // namespace iec60870
