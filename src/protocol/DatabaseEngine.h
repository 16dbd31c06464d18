/*
 * Defines the event records and the printing interface they share. Inputs derive from TimedEvent
 * and may carry a time; commands and responses derive from UntimedEvent and never do. Through an
 * Event reference a caller can ask HasFlags and HasTime and then print the parts without knowing
 * the record type.
 */
#pragma once
// In-memory records through which a protocol hands single input events, output commands and
// command responses to its channel.
#include <cstdint>
#include <iosfwd>

#include "runtime/TimeZonePtr.h"

#include <boost/date_time/posix_time/ptime.hpp>

class CDatabaseEngine {
public:
    class Event {
    public:
        // Virtual, so a record may be deleted through a pointer to Event.
        virtual ~Event() = default;
        virtual bool HasFlags() const = 0;
        virtual bool HasTime() const = 0;
        virtual void PrintValue(std::ostream& os) const = 0;
        virtual void PrintFlags(std::ostream& os) const = 0;
        virtual void PrintTime(std::ostream& os) const = 0;
        virtual void PrintLocalTime(std::ostream& os, const boost::local_time::time_zone_ptr& tz) const = 0;
    };

    // Common time handling of the input records.
    class TimedEvent : public Event {
    public:
        // A default-constructed ptime is not-a-date-time, so a new record has no time until one is
        // assigned.
        bool HasTime() const override { return !time.is_not_a_date_time(); }
        void PrintTime(std::ostream& os) const override;
        void PrintLocalTime(std::ostream& os, const boost::local_time::time_zone_ptr& tz) const override;
        int8_t source = 0;
        boost::posix_time::ptime time;  // not-a-date-time when the event has none
    };

    // HasFlags is true even with no quality bit set, because the flag text of these records also
    // carries the command kind or the response.
    class UntimedEvent : public Event {
    public:
        bool HasFlags() const override { return true; }
        bool HasTime() const override { return false; }
        void PrintTime(std::ostream&) const override {}
        void PrintLocalTime(std::ostream&, const boost::local_time::time_zone_ptr&) const override {}
    };

    struct SDigitalInput : TimedEvent {
        uint8_t value = 0;
        bool INV = false, NT = false, SN = false, TIME_INV = false;
        // Must name each flag that PrintFlags writes; one left out here would be lost to a caller
        // that asks HasFlags first.
        bool HasFlags() const override { return INV || NT || SN || TIME_INV; }
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };

    struct SAnalogInput : TimedEvent {
        double value = 0.0;
        bool NORM = false, OVF = false, STEP = false, INV = false, NT = false, TIME_INV = false;
        bool HasFlags() const override { return NORM || OVF || STEP || INV || NT || TIME_INV; }
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };

    struct SCounterInput : TimedEvent {
        int32_t value = 0;
        bool INV = false, NT = false, OVF = false, ADJ = false, TIME_INV = false;
        bool HasFlags() const override { return INV || NT || OVF || ADJ || TIME_INV; }
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };

    enum CommandKind : int32_t { Select = 0, InternalSelect = 1, Execute = 2 };

    struct SDigitalOutputCommand : UntimedEvent {
        uint8_t value = 0;  // 2-bit state
        bool activation = true;
        // Held as a plain integer, so a value outside CommandKind can occur; PrintFlags then
        // leaves the kind out.
        int32_t command = Select;
        uint8_t qualifier = 0;
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };

    struct SAnalogOutputCommand : UntimedEvent {
        double value = 0.0;
        int32_t command = Select;
        bool NORM = false;
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };

    // SelectOk to ExecDoneNack must stay 0 to 5 in this order, since
    // SDigitalOutputResponse::PrintFlags uses the value as an index into its texts. Undefined lies
    // far outside that range and is tested before the lookup.
    enum ResponseKind : int32_t {
        SelectOk = 0,
        SelectNack = 1,
        ExecOk = 2,
        ExecNack = 3,
        ExecDoneOk = 4,
        ExecDoneNack = 5,
        Undefined = 999,
    };

    struct SDigitalOutputResponse : UntimedEvent {
        uint8_t value = 0;
        bool activation = true;
        int32_t response = SelectOk;
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };
};
