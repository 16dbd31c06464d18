#pragma once
// The event classes: digital inputs, analog and counter inputs, and control commands with
// their responses.
#include "database/EventInterface.h"

#include <boost/make_shared.hpp>

#include <string>
#include <type_traits>

namespace Gateway::Value {

// An input event: a value of kind V, a flag word of kind B and a time stamp of type T.
template <class V, class B, class T>
class DataTemplate : public EventBase {
public:
    using ValueType = V;
    using BitsType = B;
    using TimeStampType = T;

    DataTemplate() : time_(boost::posix_time::not_a_date_time) {}
    DataTemplate(const V& value, uint32_t bits, const T& time) : value_(value), bits_(bits), time_(time) {}
    DataTemplate(const V& value, uint32_t bits) : value_(value), bits_(bits), time_(boost::posix_time::not_a_date_time) {}

    V& Value() { return value_; }
    const V& Value() const { return value_; }

    McValue& GetValue() override { return value_; }
    const McValue& GetValue() const override { return value_; }
    boost::posix_time::ptime GetTime() const override { return time_; }
    void SetTime(const boost::posix_time::ptime& time) override { time_ = time; }
    int8_t GetSource() const override { return source_; }
    void SetSource(int8_t source) override { source_ = source; }
    Bitmask& GetBits() override { return bits_; }
    const Bitmask& GetBits() const override { return bits_; }
    EventInterface* Clone() const override { return new DataTemplate(*this); }
    Object::ObjectTypes GetObjectType() const override { return value_.GetType(); }

protected:
    // The source fills the gap behind the flag word: one event is made per received value.
    V value_;
    B bits_;
    int8_t source_ = 0;
    T time_;
};

// A command or a response of a digital or analog output; copyable.
template <class V, class B, class T>
class ControlDataTemplate : public DataTemplate<V, B, T> {
public:
    ControlDataTemplate() = default;
    ControlDataTemplate(const V& value, uint32_t bits, const T& time,
                        Filter::FilterInterface* responseFilter = nullptr)
        : DataTemplate<V, B, T>(value, bits, time), responseFilter_(responseFilter) {}

    const std::string& GetText() const { return text_; }
    void SetText(const std::string& text) { text_ = text; }
    uint32_t GetQualifier() const { return qualifier_; }
    void SetQualifier(uint32_t qualifier) { qualifier_ = qualifier; }
    void SetResponseFilter(Filter::FilterInterface* filter) { responseFilter_ = filter; }

    Filter::FilterInterface* GetResponseFilter() const override { return responseFilter_; }
    EventInterface* Clone() const override { return new ControlDataTemplate(*this); }
    Object::ObjectTypes GetObjectType() const override {
        return std::is_same<V, DigitalValueImpl>::value ? Object::DO : Object::AO;
    }

private:
    std::string text_;
    Filter::FilterInterface* responseFilter_ = nullptr;
    uint32_t qualifier_ = 0;
};

using AnalogEvent = DataTemplate<AnalogValueImpl, OverflowBits, boost::posix_time::ptime>;
using CounterEvent = DataTemplate<CounterValueImpl, AdjustedBits, boost::posix_time::ptime>;
using DigitalControlEvent = ControlDataTemplate<DigitalValueImpl, ControlBits, boost::posix_time::ptime>;
using AnalogControlEvent = ControlDataTemplate<AnalogValueImpl, ControlBits, boost::posix_time::ptime>;

// The digital input event: a double-point state (1 off, 2 on).
class DigitalInputEvent : public DataTemplate<DigitalValueImpl, BasicBits, boost::posix_time::ptime> {
public:
    using Base = DataTemplate<DigitalValueImpl, BasicBits, boost::posix_time::ptime>;

    DigitalInputEvent() = default;
    DigitalInputEvent(uint32_t value, uint32_t bits, const boost::posix_time::ptime& time)
        : Base(DigitalValueImpl(value), bits, time) {}
    DigitalInputEvent(uint32_t value, uint32_t bits) : Base(DigitalValueImpl(value), bits) {}
    explicit DigitalInputEvent(uint32_t value) : Base(DigitalValueImpl(value), 0) {}
    // Converted from another event: its unsigned form, flags, time and source.
    explicit DigitalInputEvent(const EventInterface& other);

    EventInterface* Clone() const override { return new DigitalInputEvent(*this); }
};

// Factories of shared events.
boost::shared_ptr<DigitalInputEvent> MakeDigitalInputEvent(uint32_t value, uint32_t flags,
                                                           const boost::posix_time::ptime& time);
boost::shared_ptr<AnalogEvent> MakeAnalogEvent(double value, uint32_t flags, const boost::posix_time::ptime& time);
boost::shared_ptr<CounterEvent> MakeCounterEvent(int32_t value, uint32_t flags, const boost::posix_time::ptime& time);

// A new default event of the type (value 0, no flags, no time), owned by the caller;
// std::runtime_error "unknown type" for a code outside 1001 to 1005.
EventInterface* CreateValue(Object::ObjectTypes type);
EventInterface* CreateValue(int type);
// A new event of the type with the event's value converted to it and its flags, time and
// source kept; std::runtime_error "unknown type" for a code outside 1001 to 1005.
EventInterface* ConvertValue(Object::ObjectTypes type, const EventInterface& event);

}  // namespace Gateway::Value
