#include "masters/dnp3/LumoxSOEHandler.h"

#include <sstream>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/Bitmask.h"
#include "masters/dnp3/Dnp3Objects.h"
#include "protocol/Clock.h"

namespace Gateway::Protocol::Dnp3 {

using namespace Dnp3Stack;
using Gateway::Value::Bitmask;

namespace {

// The DNP3 quality flags of a measurement.
constexpr uint8_t kOnline = 0x01;
constexpr uint8_t kCommLost = 0x04;
constexpr uint8_t kOverRange = 0x20;

const char* ModeText(TimestampMode mode) {
    switch (mode) {
        case TimestampMode::SYNCHRONIZED: return "synchronized";
        case TimestampMode::UNSYNCHRONIZED: return "unsynchronized";
        default: return "no timestamp";
    }
}

// Every object of the table with a point's index gets the point's value, with the point's time
// or, for a point without time, the gateway's time and GwTime.
template <class Table, class T, class ValueOf>
void Update(const Table& table, const ICollection<Indexed<T>>& values, bool analog, ValueOf valueOf) {
    values.Foreach([&](const Indexed<T>& point) {
        uint32_t flags = QualityBits(point.value.flags, analog);
        boost::posix_time::ptime time;
        if (point.value.time.value == 0) {
            time = ::protocol::UtcNow();
            flags |= Bitmask::GwTime;
        } else {
            time = PointTime(point.value.time);
        }
        const auto value = valueOf(point.value);
        table.ForEach(point.index, [&](auto& object) { object.NewValue(value, flags, time); });
    });
}

}  // namespace

boost::posix_time::ptime PointTime(const DNPTime& time) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + boost::posix_time::milliseconds(static_cast<int64_t>(time.value));
}

uint32_t QualityBits(uint8_t flags, bool analog) {
    uint32_t bits = 0;
    if ((flags & kOnline) == 0 || (flags & kCommLost) != 0) bits |= Bitmask::Invalid | Bitmask::NotTopical;
    if (analog && (flags & kOverRange) != 0) bits |= Bitmask::Overflow;
    return bits;
}

LumoxSOEHandler::LumoxSOEHandler(LoggerPtr logger, Dnp3Access* access) : mLogger(std::move(logger)), mAccess(access) {}

LumoxSOEHandler::~LumoxSOEHandler() = default;

void LumoxSOEHandler::PrintHeaderInfo(const HeaderInfo& info, TimestampMode mode) {
    if (!mLogger->isInfoEnabled()) return;
    LOG4CXX_INFO(mLogger, "Header: GroupVariation = " << GroupVariationToString(info.gv) << " "
                                                      << QualifierCodeToString(info.qualifier)
                                                      << " timestamps: " << ModeText(mode));
}

template <class T, class Text>
void LumoxSOEHandler::Print(const ICollection<Indexed<T>>& values, Text text) {
    if (!mLogger->isInfoEnabled()) return;
    values.Foreach([&](const Indexed<T>& point) {
        std::ostringstream line;
        line << "[" << point.index << "] : ";
        text(line, point.value);
        LOG4CXX_INFO(mLogger, line.str());
    });
}

namespace {
// The value texts of the point lines, each followed by the point's time.
template <class T>
void Timed(std::ostream& os, const T& value) {
    os << " : " << boost::posix_time::to_simple_string(PointTime(value.time));
}
}  // namespace

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<Binary>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const Binary& v) { os << (v.value ? 1 : 0); Timed(os, v); });
    Update(mAccess->mDigitalInputPoints, values, false, [](const Binary& v) {
        return v.value ? uint32_t(Gateway::Value::DigitalValueImpl::On) : uint32_t(Gateway::Value::DigitalValueImpl::Off);
    });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<DoubleBitBinary>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const DoubleBitBinary& v) { os << DoubleBitToString(v.value); Timed(os, v); });
    Update(mAccess->mDigitalInputPoints, values, false,
           [](const DoubleBitBinary& v) { return uint32_t(DoubleBitToType(v.value)); });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<Analog>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const Analog& v) { os << v.value; Timed(os, v); });
    Update(mAccess->mAnalogInputPoints, values, true, [](const Analog& v) { return v.value; });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<Counter>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const Counter& v) { os << v.value; Timed(os, v); });
    Update(mAccess->mCounterPoints, values, false, [](const Counter& v) { return v.value; });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<FrozenCounter>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const FrozenCounter& v) { os << v.value; Timed(os, v); });
    Update(mAccess->mCounterPoints, values, false, [](const FrozenCounter& v) { return v.value; });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<BinaryOutputStatus>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const BinaryOutputStatus& v) { os << (v.value ? 1 : 0); Timed(os, v); });
}

void LumoxSOEHandler::Process(const HeaderInfo& info, const ICollection<Indexed<AnalogOutputStatus>>& values) {
    PrintHeaderInfo(info, info.tsmode);
    Print(values, [](std::ostream& os, const AnalogOutputStatus& v) { os << v.value; Timed(os, v); });
}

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

void LumoxSOEHandler::Process(const HeaderInfo&, const ICollection<DNPTime>&) {}

}  // namespace Gateway::Protocol::Dnp3
