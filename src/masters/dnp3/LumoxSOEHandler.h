#pragma once
// The DNP3 master's measurement handler: every measurement the stack takes out of a response
// (integrity poll, class scan, unsolicited response) is logged and written into the master's
// objects: binary and double-bit inputs into digital inputs, analog inputs into analog inputs,
// counters and frozen counters into counters. Runs on the stack's thread.
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#include "dnp3stack/SOEHandler.h"
#include "runtime/Logging.h"

namespace Gateway::Protocol::Dnp3 {

class Dnp3Access;

// Whether a gateway time stamp holds a DNP3 time (milliseconds since 1970-01-01 00:00 UTC, 48
// bits: up to the year 10889): up to the end of the year 9999.
bool HoldsPointTime(const Dnp3Stack::DNPTime& time);
// The gateway's date-time of a DNP3 time; not-a-date-time for one it does not hold.
boost::posix_time::ptime PointTime(const Dnp3Stack::DNPTime& time);
// The quality bits of a point's DNP3 flags: Invalid and NotTopical when ONLINE is clear or
// COMM_LOST is set; Overflow for OVER_RANGE of an analog point.
uint32_t QualityBits(uint8_t flags, bool analog);

class LumoxSOEHandler : public Dnp3Stack::ISOEHandler {
public:
    LumoxSOEHandler(LoggerPtr logger, Dnp3Access* access);
    ~LumoxSOEHandler() override;

    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::Binary>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::DoubleBitBinary>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::Analog>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::Counter>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::FrozenCounter>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::BinaryOutputStatus>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::AnalogOutputStatus>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::OctetString>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::TimeAndInterval>>& values) override;
    // Command events are only logged: they may be another master's, and answer none of ours.
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::BinaryCommandEvent>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::AnalogCommandEvent>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info,
                 const Dnp3Stack::ICollection<Dnp3Stack::Indexed<Dnp3Stack::SecurityStat>>& values) override;
    void Process(const Dnp3Stack::HeaderInfo& info, const Dnp3Stack::ICollection<Dnp3Stack::DNPTime>& values) override;

    // "Header: GroupVariation = <gv> <qualifier> timestamps: <mode>" when debug is enabled.
    void PrintHeaderInfo(const Dnp3Stack::HeaderInfo& info, Dnp3Stack::TimestampMode mode);

private:
    // One line per point, "[<index>] : <value> : <time>", when debug is enabled.
    template <class T, class Text>
    void Print(const Dnp3Stack::ICollection<Dnp3Stack::Indexed<T>>& values, Text text);

    // kind names the points in log lines ("binary input", "analog input", ...).
    template <class Table, class T, class ValueOf>
    void Update(const Table& table, const Dnp3Stack::ICollection<Dnp3Stack::Indexed<T>>& values, const char* kind,
                bool analog, ValueOf valueOf);
    void CountInvalidTime(const char* kind, uint16_t index, const Dnp3Stack::DNPTime& time);

    LoggerPtr mLogger;
    Dnp3Access* mAccess;
    uint64_t mInvalidTimes = 0;  // points with a time no time stamp holds (stack thread only)
};

}  // namespace Gateway::Protocol::Dnp3
