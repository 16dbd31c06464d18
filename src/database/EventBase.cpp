/*
 * Turns events into database rows, JSON messages and log text, and reads the first two back. Both
 * stored forms carry the value as one storage number, which StorageNumber and SetFromStorageNumber
 * translate, with a special path for DI values. The flags travel as a plain 32-bit word. The two
 * readers treat bad input differently: FromDatabaseRow accepts the row and marks the event
 * Invalid, while FromJson throws and leaves the event unchanged.
 */
#include "database/DatabaseRow.h"
#include "database/EventInterface.h"
#include "database/McValue.h"
#include "database/StorageNumber.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ostream>
#include <sstream>

namespace Gateway::Value {

std::string EventInterface::ToString() const {
    std::ostringstream os;
    PrintOn(os);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const EventInterface& event) {
    event.PrintOn(os);
    return os;
}

double StorageNumber(const EventInterface& event) {
    const McValue& value = event.GetValue();
    // A DI value up to Faulty is stored as its own unsigned number; a larger one, like every other
    // type, goes through GetDoublePoint.
    if (value.GetType() == Object::DI && value.GetUnsigned() <= DigitalValueImpl::Faulty) {
        return static_cast<double>(value.GetUnsigned());
    }
    return event.GetDoublePoint();
}

void SetFromStorageNumber(EventInterface& event, double number) {
    McValue& value = event.GetValue();
    // For DI, exactly 0 and 3 are written straight into the value. Other numbers, 1 and 2
    // included, are left to SetDoublePoint.
    if (value.GetType() == Object::DI && (number == 0.0 || number == 3.0)) {
        value.SetUnsigned(static_cast<uint32_t>(number));
        return;
    }
    event.SetDoublePoint(number);
}

DatabaseRow EventBase::ToDatabaseRow() const {
    DatabaseRow row;
    row.value = StorageNumber(*this);
    row.bits = HasFlags() ? GetBits().Word() : 0;
    // 0 is the mark for "no time", which FromEpochMicroseconds turns back into not-a-date-time.
    row.timestamp = HasTime() ? ToEpochMicroseconds(GetTime()) : 0;
    return row;
}

void EventBase::FromDatabaseRow(const DatabaseRow& row) {
    SetFromStorageNumber(*this, row.value);
    // Assigned before the range check, because the Invalid bit is added to the stored flags and a
    // later assignment would wipe it out.
    GetBits() = row.bits;
    // A stored time outside the years a time stamp holds is no time of the value (a damaged
    // file): the value keeps no time and is marked Invalid, and is never converted.
    constexpr int64_t kFirst = kFirstEpochMilliseconds * 1000;
    // The extra 999 admits the microseconds within the last millisecond, so 23:59:59.999999 on the
    // last day still counts as a time.
    constexpr int64_t kLast = kLastEpochMilliseconds * 1000 + 999;
    if (row.timestamp < kFirst || row.timestamp > kLast) {
        SetTime(boost::posix_time::ptime(boost::posix_time::not_a_date_time));
        GetBits() |= Bitmask::Invalid;
        return;
    }
    // A timestamp of 0 lies within the range and arrives here: the event gets no time, but is not
    // marked Invalid.
    SetTime(FromEpochMicroseconds(row.timestamp));
}

nlohmann::json EventBase::ToJson() const {
    nlohmann::json message;
    message["TYPE"] = "LATESTVALUE";
    message["v"] = StorageNumber(*this);
    message["is_time"] = HasTime();
    if (HasTime()) {
        const int64_t ms = ToEpochMilliseconds(GetTime());
        // Times from 1970 on are stored as unsigned JSON numbers, earlier ones as signed: 5000
        // takes the first branch, -5000 the second.
        if (ms >= 0) {
            message["t"] = static_cast<uint64_t>(ms);
        } else {
            message["t"] = ms;
        }
    }
    message["f"] = GetBits().Word();
    return message;
}

void EventBase::FromJson(const nlohmann::json& message) {
    // Every member is read and checked before the event changes: a refused message leaves it as
    // it was.
    const nlohmann::json& v = message.at("v");
    // Refused here by type, so that the conversion to double near the end can no longer fail. A
    // missing "v" has already made at() throw.
    if (!v.is_number()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
    // "t" is looked up only when "is_time" is true, so a message without a time may omit it;
    // otherwise time stays not-a-date-time.
    if (message.at("is_time").get<bool>()) {
        time = CheckedFromEpochMilliseconds(message.at("t").get<double>(), "\"t\"");
    }
    uint32_t bits = 0;
    const nlohmann::json& f = message.at("f");
    if (f.is_boolean()) {
        bits = f.get<bool>() ? 1u : 0u;
    } else if (f.is_number_integer()) {
        // Keeps the low 32 bits: -1 becomes 4294967295, and 4294967296 becomes 0.
        bits = static_cast<uint32_t>(f.get<int64_t>());
    } else if (f.is_number_float()) {
        const double word = f.get<double>();
        // Converting a double outside the target's range is undefined, so such a number, or NaN,
        // gives 0. A fraction is cut off: 5.7 becomes 5.
        bits = (word >= 0.0 && word <= 4294967295.0) ? static_cast<uint32_t>(word) : 0u;
    } else {
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + f.type_name(), &f);
    }
    // The first change to the event; the checks that can refuse the message are all behind it.
    SetFromStorageNumber(*this, v.get<double>());
    SetTime(time);
    GetBits() = bits;
}

namespace {

// What boost::posix_time::to_iso_extended_string writes (YYYY-MM-DDTHH:MM:SS, and the fraction
// of the second when it is not zero), without the string stream and facet it builds per call:
// every stored event is logged with its time.
void PrintIsoExtended(std::ostream& os, const boost::posix_time::ptime& time) {
    // Special values have no calendar fields to print, so boost writes their names.
    if (time.is_special()) {
        os << boost::posix_time::to_iso_extended_string(time);
        return;
    }
    const auto date = time.date().year_month_day();
    const boost::posix_time::time_duration day = time.time_of_day();
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year),
                          static_cast<int>(date.month), static_cast<int>(date.day), static_cast<int>(day.hours()),
                          static_cast<int>(day.minutes()), static_cast<int>(day.seconds()));
    const auto fraction = day.fractional_seconds();
    if (fraction != 0) {
        // The width is the time type's number of fractional digits, which keeps leading zeros:
        // with six digits, a fraction of 5000 prints as .005000.
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%0*lld",
                           static_cast<int>(boost::posix_time::time_duration::num_fractional_digits()),
                           static_cast<long long>(fraction));
    }
    os.write(text, n);
}

}  // namespace

void EventBase::PrintOn(std::ostream& os) const {
    os << "value: " << GetValue() << " flags: " << FlagsToString(GetBits().Word()) << " time: ";
    if (HasTime()) {
        PrintIsoExtended(os, GetTime());
    } else {
        os << "none";
    }
}

}  // namespace Gateway::Value
