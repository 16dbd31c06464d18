#pragma once
// The data points of a Lumox outstation: digital inputs, analog inputs and counters that take
// their values out of inquiry replies, and digital outputs whose controls become a TC_COMMAND /
// TC_CONFORMATION pair. Each object is a database object of the gateway with the Lumox part
// (LumoxPoint) that says where it lies in its reply.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/DataAcknowledgement.h"
#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "runtime/Logging.h"

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Lumox {

// Which inputs of a TS_INQUIRY reply a digital input takes.
enum TsEventSwitch : int {
    kAllInputs = 0,
    // Only the last eight inputs of the reply: the outstation reports no events for them.
    kUnreportedInputs = 1,
};

// Data types of an object.
enum LumoxDataType : int32_t { kUnknownType = 0, kDi = 1, kAi = 2, kCn = 3, kDo = 4 };

// The Lumox part of an object, fixed by Init from the setup element and the sub-version.
struct LumoxPoint {
    // Where the object lies in its reply: the input number (DI), the value or counter index
    // (AI, CN), the command number (DO).
    uint8_t mAddress = 255;
    // The reply that carries the object; 0 when none applies.
    int32_t mFunctionCode = 0;
    int32_t mDataType = kUnknownType;
    // Data items of that reply: inputs for TS_INQUIRY, data bytes for the others.
    int32_t mSize = 0;
    int32_t mSubVersion = 6;

    // Reads the object's type and Address; reports what it cannot use to the logger and never
    // throws.
    void Init(const Gateway::Database::ObjectSetup& setup, const LoggerPtr& logger);
    // "Address: <mAddress> Data Type: DI" (AI, CN, DO; " Unknown Data Type " for 0).
    std::string AddressText() const;
};

// What one object takes out of one reply.
struct LumoxReading {
    enum Kind { None, Digital, Analog, Counter };
    Kind kind = None;
    uint32_t digital = 0;  // 1 off, 2 on
    double analog = 0;
    uint32_t counter = 0;
};

// The value of one object in one reply; warnings for an object outside its reply go to the
// logger. A reply too short for the object's bytes gives nothing.
LumoxReading ReadPoint(const LumoxPoint& point, const Gateway::Port::Buffer& reply, TsEventSwitch sw,
                       const LoggerPtr& logger);
// An 8-bit analog value: the raw byte, except that 1 reads as 0.
uint32_t DecodeTm8(uint8_t raw);
// A 13-bit two's-complement value in the low bits of a 16-bit word, times 8.
int16_t DecodeTm12(uint8_t low, uint8_t high);

template <class tBASE>
class LumoxObject : public tBASE, public LumoxPoint {
public:
    LumoxObject(const Gateway::Database::ObjectSetup& setup, const Gateway::Database::ObjectLinks& links,
                int subVersion)
        : tBASE(setup, links) {
        mSubVersion = subVersion;
        Init(setup, links.setupLogger);
    }
};

template <class T>
class LumoxInputObject : public LumoxObject<T> {
public:
    LumoxInputObject(const Gateway::Database::ObjectSetup& setup, const Gateway::Database::ObjectLinks& links,
                     int subVersion = 6)
        : LumoxObject<T>(setup, links, subVersion), logger_(GetChildLogger(links.setupLogger, "LumoxInputObject")) {}

    // Takes the object's value out of a reply (without its checksum byte) and hands it on with
    // the gateway's current time; with held, the handing on is kept there for later.
    void Read(const Gateway::Port::Buffer& reply, TsEventSwitch sw, std::vector<std::function<void()>>* held = nullptr);
    // Hands a state (1 off, 2 on) with the given time on: the road of an event record.
    void NewState(uint32_t state, const boost::posix_time::ptime& time) { this->NewValue(state, 0u, time); }

private:
    LoggerPtr logger_;
};

// The command bookkeeping of a digital output.
struct LumoxCommand {
    // The command step last prepared: 0 none, 231 TC_COMMAND, 47 TC_CONFORMATION.
    int32_t mCommandState = 0;
    uint8_t mCommandByte = 0;
    // The echo of the last TC_COMMAND did not match.
    bool mAnswerFailed = false;
    // The control in the exchange: taken from the output's buffer when its TC_COMMAND goes
    // out, answered when the exchange ends.
    Gateway::Value::DataAcknowledgementPtr mControl;
};

template <class T>
class LumoxOutputObject : public LumoxObject<T>, public LumoxCommand {
public:
    LumoxOutputObject(const Gateway::Database::ObjectSetup& setup, const Gateway::Database::ObjectLinks& links,
                      int subVersion = 6)
        : LumoxObject<T>(setup, links, subVersion), logger_(GetChildLogger(links.setupLogger, "LumoxOutputObject")) {}

    // Checks the reply to a TC_COMMAND (without its checksum byte) against the command sent.
    void VerifyTcCmdAnswer(const Gateway::Port::Buffer& reply);
    const LoggerPtr& GetObjectLogger() const { return logger_; }

private:
    LoggerPtr logger_;
};

using LumoxDigitalInput = LumoxInputObject<Gateway::Database::DigitalInputObject>;
using LumoxAnalogInput = LumoxInputObject<Gateway::Database::AnalogInputObject>;
using LumoxCounter = LumoxInputObject<Gateway::Database::CounterInputObject>;
using LumoxDigitalOutput = LumoxOutputObject<Gateway::Database::DigitalOutputObject>;
using LumoxAnalogOutput = LumoxOutputObject<Gateway::Database::AnalogOutputObject>;

extern template class LumoxInputObject<Gateway::Database::DigitalInputObject>;
extern template class LumoxInputObject<Gateway::Database::AnalogInputObject>;
extern template class LumoxInputObject<Gateway::Database::CounterInputObject>;
extern template class LumoxOutputObject<Gateway::Database::DigitalOutputObject>;
extern template class LumoxOutputObject<Gateway::Database::AnalogOutputObject>;

}  // namespace Gateway::Protocol::Lumox
