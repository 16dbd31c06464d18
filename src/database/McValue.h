#pragma once
// The value part of an event: a double-point state, an analog number or a counter.
#include "database/ObjectTypes.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace Gateway::Value {

// The analog value type; pieces that need float narrow at their own edge.
using FloatType = double;

class McValue {
public:
    virtual ~McValue() = default;

    // Reads.
    virtual uint32_t GetUnsigned() const = 0;
    virtual double GetDouble() const = 0;
    virtual int32_t GetInt() const = 0;
    virtual bool GetBool() const = 0;
    // The value as a number without the truth mapping (digital: its state 0 to 3).
    virtual double GetRawDouble() const = 0;
    // The number kept in storage: digital 1.0 off and 2.0 on, analog the double (0 for NaN),
    // counter the count.
    virtual double GetDoublePoint() const = 0;
    virtual bool IsNan() const = 0;

    // Writes.
    virtual void SetDoublePoint(double number) = 0;
    virtual void SetDouble(double number) = 0;
    virtual void SetUnsigned(uint32_t number) = 0;
    virtual void SetBool(bool on) = 0;
    virtual void SetInt(int32_t number) = 0;

    // True when the other value differs (digital: states, analog: doubles, counter: counts).
    virtual bool Differs(const McValue& other) const = 0;
    // The object type code of the value's kind (1001 digital, 1002 analog, 1003 counter).
    virtual Object::ObjectTypes GetType() const = 0;
    // Digital: the state number; analog: the shortest text that reads back as the same double
    // (NumberText: "NaN" for not a number); counter: decimal.
    virtual void PrintOn(std::ostream& os) const = 0;
    // Message text: digital and counter decimal, analog as PrintOn.
    virtual std::string Format() const = 0;
    virtual std::unique_ptr<McValue> CloneValue() const = 0;

    std::string ToString() const;

protected:
    McValue() = default;
    McValue(const McValue&) = default;
    McValue& operator=(const McValue&) = default;
};

std::ostream& operator<<(std::ostream& os, const McValue& value);

// A double-point state: 1 off, 2 on, 0 and 3 the intermediate and faulty states.
class DigitalValueImpl final : public McValue {
public:
    using StoredType = uint32_t;
    enum State : uint32_t { Intermediate = 0, Off = 1, On = 2, Faulty = 3 };

    DigitalValueImpl() = default;
    explicit DigitalValueImpl(uint32_t state) : state_(state) {}
    // Takes the unsigned form of any value.
    explicit DigitalValueImpl(const McValue& other) : state_(other.GetUnsigned()) {}

    uint32_t GetState() const { return state_; }

    uint32_t GetUnsigned() const override { return state_; }
    double GetDouble() const override { return GetBool() ? 1.0 : 0.0; }
    int32_t GetInt() const override { return GetBool() ? 1 : 0; }
    bool GetBool() const override { return state_ == On || state_ == Faulty; }
    double GetRawDouble() const override { return static_cast<double>(state_); }
    double GetDoublePoint() const override { return GetBool() ? 2.0 : 1.0; }
    bool IsNan() const override { return false; }
    void SetDoublePoint(double number) override { state_ = number == 2.0 ? On : Off; }
    void SetDouble(double number) override { state_ = number > 0.5 ? On : Off; }
    void SetUnsigned(uint32_t number) override { state_ = number; }
    void SetBool(bool on) override { state_ = on ? On : Off; }
    void SetInt(int32_t number) override { state_ = number != 0 ? On : Off; }
    bool Differs(const McValue& other) const override { return state_ != other.GetUnsigned(); }
    Object::ObjectTypes GetType() const override { return Object::DI; }
    void PrintOn(std::ostream& os) const override;
    std::string Format() const override;
    std::unique_ptr<McValue> CloneValue() const override {
        return std::make_unique<DigitalValueImpl>(*this);
    }

private:
    uint32_t state_ = 0;
};

// An analog number.
class AnalogValueImpl final : public McValue {
public:
    using StoredType = double;

    AnalogValueImpl() = default;
    AnalogValueImpl(double value) : value_(value) {}  // NOLINT: from float and integers too
    // Takes the double form of any value.
    explicit AnalogValueImpl(const McValue& other) : value_(other.GetDouble()) {}

    double Get() const { return value_; }

    uint32_t GetUnsigned() const override { return value_ > 0.5 ? 2u : 1u; }
    double GetDouble() const override { return value_; }
    int32_t GetInt() const override { return value_ > 0.5 ? 1 : 0; }
    bool GetBool() const override { return value_ > 0.5; }
    double GetRawDouble() const override { return value_; }
    double GetDoublePoint() const override { return IsNan() ? 0.0 : value_; }
    bool IsNan() const override { return value_ != value_; }
    void SetDoublePoint(double number) override { value_ = number; }
    void SetDouble(double number) override { value_ = number; }
    void SetUnsigned(uint32_t number) override { value_ = number == 2 ? 1.0 : 0.0; }
    void SetBool(bool on) override { value_ = on ? 1.0 : 0.0; }
    void SetInt(int32_t number) override { value_ = static_cast<double>(number); }
    bool Differs(const McValue& other) const override;
    Object::ObjectTypes GetType() const override { return Object::AI; }
    void PrintOn(std::ostream& os) const override;
    std::string Format() const override;
    std::unique_ptr<McValue> CloneValue() const override {
        return std::make_unique<AnalogValueImpl>(*this);
    }

private:
    double value_ = 0.0;
};

// A signed 32-bit count; unsigned 32-bit inputs keep their bits.
// A count as the protocols send it: unsigned 32 bits (0 to 4 294 967 295). A signed number
// given to it keeps its bits (-1 is 4 294 967 295); GetInt gives the same bits back.
class CounterValueImpl final : public McValue {
public:
    using StoredType = uint32_t;

    CounterValueImpl() = default;
    CounterValueImpl(int32_t count) : count_(static_cast<uint32_t>(count)) {}  // NOLINT
    CounterValueImpl(uint32_t count) : count_(count) {}  // NOLINT
    CounterValueImpl(double number) : count_(RoundToCount(number)) {}  // NOLINT
    explicit CounterValueImpl(const McValue& other) : count_(RoundToCount(other.GetDouble())) {}

    uint32_t Get() const { return count_; }

    // Rounds half away from zero; saturates above 2^32 - 1; a negative number down to -2^31
    // counts back from 2^32 (below it saturates at 2^31); 0 for not a number.
    static uint32_t RoundToCount(double number);

    uint32_t GetUnsigned() const override { return count_ != 0 ? 2u : 1u; }
    double GetDouble() const override { return static_cast<double>(count_); }
    int32_t GetInt() const override { return static_cast<int32_t>(count_); }
    bool GetBool() const override { return count_ != 0; }
    double GetRawDouble() const override { return static_cast<double>(count_); }
    double GetDoublePoint() const override { return static_cast<double>(count_); }
    bool IsNan() const override { return false; }
    void SetDoublePoint(double number) override { count_ = RoundToCount(number); }
    void SetDouble(double number) override { count_ = RoundToCount(number); }
    void SetUnsigned(uint32_t number) override;
    void SetBool(bool on) override { count_ = on ? 1 : 0; }
    void SetInt(int32_t number) override { count_ = static_cast<uint32_t>(number); }
    bool Differs(const McValue& other) const override { return count_ != static_cast<uint32_t>(other.GetInt()); }
    Object::ObjectTypes GetType() const override { return Object::CN; }
    void PrintOn(std::ostream& os) const override;
    std::string Format() const override;
    std::unique_ptr<McValue> CloneValue() const override {
        return std::make_unique<CounterValueImpl>(*this);
    }

private:
    uint32_t count_ = 0;
};

}  // namespace Gateway::Value
