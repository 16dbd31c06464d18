#pragma once
// The time tags of the IEC 60870-5-101/104 data layers: the gateway's UTC time points as the
// broken-down local time of a CP56Time2a or CP24Time2a in the protocol's zone, and back.
//
// Every role uses these functions; a role differs only in which of them it calls.
#include <cstdint>
#include <string>

#include <boost/date_time/local_time/local_time_types.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

class C101Data;

namespace Gateway {

// The fields of a time tag as the layers keep them. Year is the two-digit year (2000 to 2099);
// a negative field has no value (a CP24Time2a read from an ASDU leaves year to hour at -1).
struct STimeTagInfo {
    int8_t year = -1;
    int8_t month = -1;
    int8_t day = -1;
    int8_t hour = -1;
    int8_t minute = -1;
    int8_t second = -1;
    int16_t millisecond = -1;
    // SU: daylight saving was in force at that instant in the protocol's zone.
    bool summerTime = false;
    bool invalid = false;
};

}  // namespace Gateway

namespace iec60870 {

using STimeFields = Gateway::STimeTagInfo;

// A UTC time point as local fields of the zone (none: UTC), SU from the zone at that instant.
STimeFields SplitLocalTime(const boost::posix_time::ptime& utc, const boost::local_time::time_zone_ptr& zone);

// Each negative field of year to hour from the last clock synchronisation received (negative
// there too: not given), then every field still negative from the current local time.
void CompleteTimeFields(STimeFields& fields, const STimeFields& lastClockSync,
                        const boost::local_time::time_zone_ptr& zone);

// Complete local fields (see CompleteTimeFields) to UTC. Month 1-12, day 1-31 of an existing
// date, hour 0-23, minute and second 0-59 and millisecond 0-999, else false with the reason in
// error: nothing rolls over into the next field. The repeated hour of a change back to standard
// time is resolved by the tag's SU (1: the first, summer-time pass); a local time the change
// skips is an error.
bool LocalFieldsToUtc(const STimeFields& fields, const boost::local_time::time_zone_ptr& zone,
                      boost::posix_time::ptime& utc, std::string& error);

// The time tag of a received object as UTC: completed (CompleteTimeFields) and converted
// (LocalFieldsToUtc). A tag that does not convert gives the current time, false and the reason.
bool ReceivedTagToUtc(STimeFields fields, const STimeFields& lastClockSync,
                      const boost::local_time::time_zone_ptr& zone, boost::posix_time::ptime& utc,
                      std::string& error);

// Milliseconds a clock-synchronisation frame takes on a serial line (18 octets plus the two
// address lengths, each character its data bits, stop bits, start bit and parity bit), plus the
// channel's configured correction. 0 on a baud rate of 0.
uint32_t TimeSyncCorrectionMs(uint32_t asduAddressLength, uint32_t objectAddressLength, uint32_t dataBits,
                              uint32_t stopBits, bool parity, uint32_t baudRate, uint32_t channelCorrectionMs);

// Moves the seven octets of a CP56Time2a forward by a duration (a frame sent again later carries
// the time of its sending): milliseconds to year as a local time without a zone, the day of week
// cleared, IV and SU kept. A tag that holds no valid date and time is left as it is.
void AdvanceCp56Time2a(uint8_t* tag, const boost::posix_time::time_duration& by);

// The header a data layer builds its ASDUs with.
struct SAsduHeader {
    bool originator = false;
    uint32_t asduAddress = 0;
    uint32_t asduAddressLength = 2;
    uint32_t objectAddressLength = 3;
};

// Replaces the ASDU with a clock synchronisation (type 103, IOA 0) of the fields, with IV clear.
void SetTimesyncAsdu(C101Data& asdu, const SAsduHeader& header, uint8_t cot, const STimeFields& fields);

}  // namespace iec60870
