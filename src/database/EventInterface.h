#pragma once
// The interface of every value event: a value, a 32-bit word of quality bits and a time stamp.
#include "database/Bitmask.h"
#include "database/EventTime.h"
#include "database/McValue.h"
#include "database/ObjectTypes.h"

#include <boost/shared_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>

struct DatabaseRow;

namespace Gateway::Filter {
class FilterInterface;
}

namespace Gateway::Value {

class EventInterface {
public:
    virtual ~EventInterface() = default;

    virtual bool GetBool() const = 0;
    virtual McValue& GetValue() = 0;
    virtual const McValue& GetValue() const = 0;
    // True unless the time stamp is not-a-date-time.
    virtual bool HasTime() const = 0;
    virtual boost::posix_time::ptime GetTime() const = 0;
    virtual int8_t GetSource() const = 0;
    virtual void SetSource(int8_t source) = 0;
    // The flag word, readable and writable in place.
    virtual Bitmask& GetBits() = 0;
    virtual const Bitmask& GetBits() const = 0;
    virtual double GetDouble() const = 0;
    // The storage number (McValue::GetDoublePoint) and setting the value from one.
    virtual double GetDoublePoint() const = 0;
    virtual void SetDoublePoint(double number) = 0;
    // Empty id, evtCounter 0, the storage number, the flags, microseconds since 1970 or 0.
    virtual DatabaseRow ToDatabaseRow() const = 0;
    // A heap copy of the same class owned by the caller.
    virtual EventInterface* Clone() const = 0;
    // Control events: the response filter, not owned.
    virtual bool HasResponseFilter() const = 0;
    virtual Filter::FilterInterface* GetResponseFilter() const = 0;
    // {"TYPE": "LATESTVALUE", "v": storage number, "is_time": bool, "t": ms (with a time), "f": flags}
    virtual nlohmann::json ToJson() const = 0;
    // Reads "v", "is_time" (boolean), "t" when "is_time" is true, and "f".
    virtual void FromJson(const nlohmann::json& message) = 0;
    virtual void PrintOn(std::ostream& os) const = 0;

    virtual uint32_t GetUnsigned() const = 0;
    virtual int32_t GetInt() const = 0;
    virtual double GetRawDouble() const = 0;
    virtual bool IsNan() const = 0;
    virtual bool HasFlags() const = 0;
    virtual void SetTime(const boost::posix_time::ptime& time) = 0;
    virtual void SetUnsigned(uint32_t number) = 0;
    virtual void SetBool(bool on) = 0;
    virtual void SetDouble(double number) = 0;
    virtual void SetInt(int32_t number) = 0;
    // Sets value, flags and time from a row (time 0: no time).
    virtual void FromDatabaseRow(const DatabaseRow& row) = 0;
    // The value formatted by its kind (McValue::Format).
    virtual std::string ValueText() const = 0;
    // The object type code of the event class (1001 to 1005).
    virtual Object::ObjectTypes GetObjectType() const = 0;

    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const EventInterface& event);

using EventPtr = boost::shared_ptr<EventInterface>;

// The operations every event computes from its value, bits and time.
class EventBase : public EventInterface {
public:
    bool GetBool() const override { return GetValue().GetBool(); }
    bool HasTime() const override { return !GetTime().is_special(); }
    double GetDouble() const override { return GetValue().GetDouble(); }
    double GetDoublePoint() const override { return GetValue().GetDoublePoint(); }
    void SetDoublePoint(double number) override { GetValue().SetDoublePoint(number); }
    DatabaseRow ToDatabaseRow() const override;
    bool HasResponseFilter() const override { return GetResponseFilter() != nullptr; }
    Filter::FilterInterface* GetResponseFilter() const override { return nullptr; }
    nlohmann::json ToJson() const override;
    void FromJson(const nlohmann::json& message) override;
    void PrintOn(std::ostream& os) const override;
    uint32_t GetUnsigned() const override { return GetValue().GetUnsigned(); }
    int32_t GetInt() const override { return GetValue().GetInt(); }
    double GetRawDouble() const override { return GetValue().GetRawDouble(); }
    bool IsNan() const override { return GetValue().IsNan(); }
    bool HasFlags() const override { return GetBits().Any(); }
    void SetUnsigned(uint32_t number) override { GetValue().SetUnsigned(number); }
    void SetBool(bool on) override { GetValue().SetBool(on); }
    void SetDouble(double number) override { GetValue().SetDouble(number); }
    void SetInt(int32_t number) override { GetValue().SetInt(number); }
    void FromDatabaseRow(const DatabaseRow& row) override;
    std::string ValueText() const override { return GetValue().Format(); }
};

}  // namespace Gateway::Value
