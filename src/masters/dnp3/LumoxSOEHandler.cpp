/*
 * Takes the measurements the DNP3 stack delivers and passes them on as log lines and as new values
 * of configured objects. Each Process overload with indexed points logs its header and, apart from
 * octet strings, the points. The overloads for inputs and counters then call Update, which settles
 * quality and time per point and writes to the objects found in a table of mAccess. Outputs,
 * command events and statistics end at the log. The only state kept between calls is the count of
 * invalid times, which decides how loudly the next one is logged.
 */
#include "masters/dnp3/LumoxSOEHandler.h"

#include <sstream>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/Bitmask.h"
#include "database/EventTime.h"
#include "masters/dnp3/Dnp3Objects.h"
#include "protocol/Clock.h"

namespace Gateway::Protocol::Dnp3 {

using namespace Dnp3Stack;
using Gateway::Value::Bitmask;

namespace {

// The DNP3 quality flags of a measurement.
constexpr uint8_t kOnline = 0x01;
constexpr uint8_t kCommLost = 0x04;
// Bit 0x20 means over-range for analog points only; other point types use the same bit for
// something else, which is why QualityBits asks for the kind.
constexpr uint8_t kOverRange = 0x20;

// Modes other than the two named also get a text, so the result is never null and can go straight
// into a stream.
const char* ModeText(TimestampMode mode) {
    switch (mode) {
        case TimestampMode::SYNCHRONIZED: return "synchronized";
        case TimestampMode::UNSYNCHRONIZED: return "unsynchronized";
        default: return "no timestamp";
    }
}

}  // namespace

// The limit is cast so that both sides compare as unsigned. The last millisecond itself still
// counts as held.
bool HoldsPointTime(const DNPTime& time) {
    return time.value <= static_cast<uint64_t>(Gateway::Value::kLastEpochMilliseconds);
}

boost::posix_time::ptime PointTime(const DNPTime& time) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // The test must come before the addition: boost dates end with the year 9999, so a later time
    // cannot be expressed as a ptime. For a time that passes, 86400000 ms gives 1970-01-02
    // 00:00:00.
    if (!HoldsPointTime(time)) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    return epoch + boost::posix_time::milliseconds(static_cast<int64_t>(time.value));
}

// Every object of the table with a point's index gets the point's value, with the point's time;
// for a point without time, the gateway's time and GwTime; for a time no time stamp holds (after
// the year 9999), the gateway's time and TimeInv. The point's own quality goes with either.
// The gateway's time is read once per header: its points arrived together.
template <class Table, class T, class ValueOf>
void LumoxSOEHandler::Update(const Table& table, const ICollection<Indexed<T>>& values, const char* kind, bool analog,
                             ValueOf valueOf) {
    // A default ptime is not-a-date-time, which here marks that the clock has not been read yet. A
    // header whose points all have good times never reads it.
    boost::posix_time::ptime now;
    auto gatewayTime = [&now] {
        if (now.is_not_a_date_time()) now = ::protocol::UtcNow();
        return now;
    };
    // The lambda holds references to locals of this call, so Foreach has to visit the points
    // before it returns.
    values.Foreach([&](const Indexed<T>& point) {
        uint32_t flags = QualityBits(point.value.flags, analog);
        boost::posix_time::ptime time;
        // The value 0 stands for no time, so a point stamped exactly 1970-01-01 00:00 is handled
        // the same way.
        if (point.value.time.value == 0) {
            time = gatewayTime();
            flags |= Bitmask::GwTime;
        } else if (!HoldsPointTime(point.value.time)) {
            time = gatewayTime();
            // TimeInv is added to the quality bits and does not replace them: a point that is
            // offline as well ends up with Invalid, NotTopical and TimeInv.
            flags |= Bitmask::TimeInv;
            CountInvalidTime(kind, point.index, point.value.time);
        } else {
            time = PointTime(point.value.time);
        }
        // Converted once per point, so that all objects with this index get the same value, flags
        // and time.
        const auto value = valueOf(point.value);
        table.ForEach(point.index, [&](auto& object) { object.NewValue(value, flags, time); });
    });
}

// The count is raised inside the condition: the first call sees 0 and warns, the second sees 1 and
// logs "2 so far" at debug level. Nothing sets the count back, so a handler warns once in its
// life.
void LumoxSOEHandler::CountInvalidTime(const char* kind, uint16_t index, const DNPTime& time) {
    // The first is a warning; an outstation with a broken clock sends many.
    if (mInvalidTimes++ == 0)
        LOG4CXX_WARN(mLogger, kind << " " << index << " has a time after the year 9999 (" << time.value
                                   << " ms since 1970): taken with the gateway's time as an invalid time;"
                                      " later ones are counted");
    else
        LOG4CXX_DEBUG(mLogger, kind << " " << index << " has a time after the year 9999 (" << time.value << " ms), "
                                    << mInvalidTimes << " so far");
}

// Worked examples: 0x01 gives no bits; 0x00 and 0x05 give Invalid and NotTopical; 0x21 gives
// Overflow for an analog point and nothing for others.
uint32_t QualityBits(uint8_t flags, bool analog) {
    uint32_t bits = 0;
    if ((flags & kOnline) == 0 || (flags & kCommLost) != 0) bits |= Bitmask::Invalid | Bitmask::NotTopical;
    if (analog && (flags & kOverRange) != 0) bits |= Bitmask::Overflow;
    return bits;
}

// The access object is kept as a plain pointer and used without a test when inputs and counters
// arrive, so it must not be null and must outlive the handler.
LumoxSOEHandler::LumoxSOEHandler(LoggerPtr logger, Dnp3Access* access) : mLogger(std::move(logger)), mAccess(access) {}

LumoxSOEHandler::~LumoxSOEHandler() = default;

void LumoxSOEHandler::PrintHeaderInfo(const HeaderInfo& info, TimestampMode mode) {
    if (!mLogger->isDebugEnabled()) return;
    LOG4CXX_DEBUG(mLogger, "Header: GroupVariation = " << GroupVariationToString(info.gv) << " "
                                                      << QualifierCodeToString(info.qualifier)
                                                      << " timestamps: " << ModeText(mode));
}

template <class T, class Text>
void LumoxSOEHandler::Print(const ICollection<Indexed<T>>& values, Text text) {
    // Leaves before any text is built, since a large poll would otherwise format a line per point
    // for nothing.
    if (!mLogger->isDebugEnabled()) return;
    values.Foreach([&](const Indexed<T>& point) {
        // A new stream for each point, so that neither text nor number format carries over to the
        // next line.
        std::ostringstream line;
        line << "[" << point.index << "] : ";
        text(line, point.value);
        LOG4CXX_DEBUG(mLogger, line.str());
    });
}

namespace {
// The value texts of the point lines, each followed by the point's time.
template <class T>
void Timed(std::ostream& os, const T& value) {
    os << " : ";
    // This is the point's own time, not the one Update stores: a point without time is logged as
    // 1970-Jan-01 00:00:00 while its objects get the gateway's time.
    if (HoldsPointTime(value.time)) os << boost::posix_time::to_simple_string(PointTime(value.time));
    else os << "invalid time " << value.time.value << " ms";
}
}  // namespace

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<Binary>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const Binary& v) { os << (v.value ? 1 : 0); Timed(os, v); });
    Update(mAccess->mDigitalInputPoints, values, "binary input", false, [](const Binary& v) {
        return v.value ? uint32_t(Gateway::Value::DigitalValueImpl::On) : uint32_t(Gateway::Value::DigitalValueImpl::Off);
    });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<DoubleBitBinary>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const DoubleBitBinary& v) { os << DoubleBitToString(v.value); Timed(os, v); });
    // Same table as the single-bit inputs, so a binary and a double-bit point with the same index
    // reach the same objects.
    Update(mAccess->mDigitalInputPoints, values, "double-bit input", false,
           [](const DoubleBitBinary& v) { return uint32_t(DoubleBitToType(v.value)); });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<Analog>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const Analog& v) { os << v.value; Timed(os, v); });
    // The only call that passes true for analog, and so the only one that can set Overflow.
    Update(mAccess->mAnalogInputPoints, values, "analog input", true, [](const Analog& v) { return v.value; });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<Counter>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const Counter& v) { os << v.value; Timed(os, v); });
    Update(mAccess->mCounterPoints, values, "counter", false, [](const Counter& v) { return v.value; });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<FrozenCounter>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const FrozenCounter& v) { os << v.value; Timed(os, v); });
    // Frozen and running counters share one table: objects at an index get the values of both, in
    // the order they arrive.
    Update(mAccess->mCounterPoints, values, "frozen counter", false, [](const FrozenCounter& v) { return v.value; });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<BinaryOutputStatus>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const BinaryOutputStatus& v) { os << (v.value ? 1 : 0); Timed(os, v); });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<AnalogOutputStatus>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const AnalogOutputStatus& v) { os << v.value; Timed(os, v); });
}

// The strings themselves are neither logged nor stored; only the header leaves a trace.
void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<OctetString>>&) {
    PrintHeaderInfo(info, info.tsmode);
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<TimeAndInterval>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const TimeAndInterval& v) { os << "time = " << v.time.value; Timed(os, v); });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<BinaryCommandEvent>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const BinaryCommandEvent& v) {
        os << (v.value ? 1 : 0) << " " << CommandStatusToString(v.status); Timed(os, v);
    });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<AnalogCommandEvent>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const AnalogCommandEvent& v) {
        os << v.value << " " << CommandStatusToString(v.status); Timed(os, v);
    });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<SecurityStat>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const SecurityStat& v) {
        os << "assocId = " << v.assocId << " count = " << v.value; Timed(os, v);
    });
}

// These times come without a point index, so there is no object to write them to, and not even the
// header is logged.
void LumoxSOEHandler::Process(const HeaderInfo&, const ICollection<DNPTime>&) {}

}  // namespace Gateway::Protocol::Dnp3
