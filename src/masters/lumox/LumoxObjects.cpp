/*
 * Turns the configured points of an outstation into reply positions and decodes replies with them.
 * Init has to run first: it fixes the function code, size and stored address that ReadPoint later
 * uses to find a value's bytes. Input objects pass the resulting reading on as a new value, at
 * once or through a caller's list of held updates, while output objects compare the answer to a
 * command with what they sent. A point or reply that does not fit yields an empty reading, which
 * changes nothing.
 */
#include "masters/lumox/LumoxObjects.h"

#include <bitset>
#include <iomanip>
#include <sstream>

#include <log4cxx/logger.h>

#include "masters/lumox/LumoxFrames.h"
#include "port/Buffer.h"
#include "protocol/Clock.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::Lumox {

namespace {

std::string Hex(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Trace line of a read: the address, the raw bytes in hexadecimal and as bits, the result.
void TraceRead(const LoggerPtr& logger, const LumoxPoint& point, const Gateway::Port::Buffer& reply, uint32_t first,
               uint32_t count, const std::string& result) {
    // Leaving here spares the formatting on every read while tracing is off. Callers have already
    // checked with Holds that the bytes exist.
    if (!logger->isTraceEnabled()) return;
    std::ostringstream line;
    line << point.AddressText() << " RAW(";
    for (uint32_t i = 0; i < count; ++i) line << (i ? " " : "") << std::setw(2) << std::setfill('0') << std::hex
                                              << reply.at(first + i);
    line << ") BITS(";
    for (uint32_t i = 0; i < count; ++i) line << (i ? " " : "") << std::bitset<8>(reply.at(first + i));
    line << ") VALUE(" << result << ")";
    LOG4CXX_TRACE(logger, line.str());
}

// The reply holds bytes first .. first + count - 1.
bool Holds(const Gateway::Port::Buffer& reply, uint32_t first, uint32_t count) {
    // For the last 12-bit value (index 23) first is 48 and count 2, so the reply needs at least 50
    // bytes.
    return first + count <= reply.Size();
}

}  // namespace

// Needs mSubVersion to be set already, as sizes, limits and the analog inquiry depend on it.
// Errors are only logged: the point stays as configured, and ReadPoint checks an input's address
// again at each reply.
void LumoxPoint::Init(const Gateway::Database::ObjectSetup& setup, const LoggerPtr& logger) {
    const std::string& type = setup.type;
    mDataType = type == "DI" ? kDi : type == "AI" ? kAi : type == "CN" ? kCn : type == "DO" ? kDo : kUnknownType;
    // An "Fn" element has no effect: the data type and the sub-version choose the reply.
    mFunctionCode = 0;
    // The unit of mSize differs by type: a number of inputs for DI, but bytes of reply data for AI
    // and CN. So 24 analog values take 48 bytes at two bytes each, and 8 counters take 32.
    mSize = 0;
    switch (mDataType) {
        case kDi:
            mFunctionCode = TS_INQUIRY;
            mSize = DigitalInputCount(mSubVersion);
            break;
        case kAi:
            mFunctionCode = mSubVersion == kLumox2c ? TM_INQUIRY_12B : TM_INQUIRY_8B;
            mSize = mSubVersion == kLumox2c ? 48 : 24;
            break;
        case kCn:
            mFunctionCode = EM_INQUIRY;
            mSize = 32;
            break;
        case kDo:
            mFunctionCode = TC_COMMAND;
            mSize = 1;
            break;
        default:
            LOG4CXX_ERROR(logger, "LumoxObject: Unable to determine type of object from XML. Function code unknown.");
            break;
    }

    const bool hasAddress = setup.node && !setup.node->GetChild("Address").isEmpty();
    const unsigned number = XmlConfig::ToUnsigned(setup.address.c_str());
    mAddress = static_cast<uint8_t>(number);
    if (mAddress == 0)
        LOG4CXX_ERROR(logger, "LumoxObject: Address 0, does XML address elem exists: " << (hasAddress ? "0" : "1"));

    bool outOfRange = false;
    switch (mDataType) {
        case kDi: outOfRange = mAddress > DigitalInputCount(mSubVersion); break;
        case kAi:
            // Stored from zero, so that it serves directly as an index into the reply. A
            // configured 0 wraps to 255 and is caught by the range check too.
            mAddress = static_cast<uint8_t>(mAddress - 1);
            outOfRange = mAddress > 23;
            break;
        case kCn:
            mAddress = static_cast<uint8_t>(mAddress - 1);
            outOfRange = mAddress > 7;
            break;
        case kDo:
            // Outputs are stored one higher than configured: 1 becomes 2, and 24 is the highest
            // number that passes the range check.
            mAddress = static_cast<uint8_t>(mAddress + 1);
            outOfRange = mAddress > 25;
            // Accepted here, but no control of such an output is ever sent.
            if (!outOfRange && mAddress > kLastCommandNumber)
                LOG4CXX_WARN(logger, "LumoxObject: Address " << number << " of a digital output is above "
                                                             << kLastCommandNumber - 1
                                                             << ": every control of it is refused. " << AddressText());
            break;
        default: LOG4CXX_ERROR(logger, "LumoxObject: Data type unknown"); return;
    }
    if (outOfRange) LOG4CXX_ERROR(logger, "LumoxObject: Address out of range " << AddressText());
}

// Shows the stored address, not the configured one: after Init, analog input 5 appears as 4 and
// digital output 5 as 6.
std::string LumoxPoint::AddressText() const {
    std::string text = "Address: " + std::to_string(static_cast<unsigned>(mAddress));
    switch (mDataType) {
        case kDi: return text + " Data Type: DI";
        case kAi: return text + " Data Type: AI";
        case kCn: return text + " Data Type: CN";
        case kDo: return text + " Data Type: DO";
        default: return text + " Unknown Data Type ";
    }
}

// Raw 0 and raw 1 both give 0, so a result of 1 never occurs; other values pass unchanged.
uint32_t DecodeTm8(uint8_t raw) { return raw == 1 ? 0 : raw; }

// The value is 13 bits in two's complement with 0x1000 as its sign bit. Low 0xFF and high 0x1F
// give 0x1FFF, which becomes -1 and then -8. The extremes, -4096 and 4095 times 8, are -32768 and
// 32760, so the result always fits 16 bits.
int16_t DecodeTm12(uint8_t low, uint8_t high) {
    int32_t value = (low | (high << 8)) & 0x1FFF;
    if (value & 0x1000) value -= 0x2000;
    return static_cast<int16_t>(value * 8);
}

// The reply's own function byte is not checked here, so the caller must pass only replies to this
// point's inquiry. Data starts at byte 2. A reply too short for the point gives an empty reading
// without a log line.
LumoxReading ReadPoint(const LumoxPoint& point, const Gateway::Port::Buffer& reply, TsEventSwitch sw,
                       const LoggerPtr& logger) {
    LumoxReading reading;
    const uint32_t a = point.mAddress;
    switch (point.mFunctionCode) {
        case TS_INQUIRY: {
            if (a < 1 || a > static_cast<uint32_t>(point.mSize)) {
                LOG4CXX_WARN(logger, "Address out of boundaries " << point.AddressText());
                break;
            }
            // With this switch only the last eight inputs are read: if mSize were 32, addresses 25
            // to 32.
            if (sw == kUnreportedInputs && static_cast<int32_t>(a) < point.mSize - 7) break;
            // Addresses count from 1, lowest bit first: address 10 is bit 1 of byte 3.
            const uint32_t byte = 2 + (a - 1) / 8;
            if (!Holds(reply, byte, 1)) break;
            const bool set = (reply.at(byte) >> ((a - 1) % 8)) & 1;
            reading.kind = LumoxReading::Digital;
            // A clear bit reads as 2, not 0, so a test for non-zero would take both states as set.
            reading.digital = set ? 1 : 2;
            TraceRead(logger, point, reply, byte, 1, std::to_string(reading.digital));
            break;
        }
        case TM_INQUIRY_8B: {
            if (a >= static_cast<uint32_t>(point.mSize)) {
                LOG4CXX_WARN(logger, "LUMOX_TM_INQUIRY_8B: Address out of boundaries " << point.AddressText());
                break;
            }
            if (!Holds(reply, 2 + a, 1)) break;
            const uint32_t value = DecodeTm8(static_cast<uint8_t>(reply.at(2 + a)));
            reading.kind = LumoxReading::Analog;
            reading.analog = value;
            LOG4CXX_DEBUG(logger, "FN(LUMOX_TM_INQUIRY_8B) AI_ADDR(" << a << ") VALUE(" << Hex(value) << ")");
            TraceRead(logger, point, reply, 2 + a, 1, std::to_string(value));
            break;
        }
        case TM_INQUIRY_12B: {
            // mSize counts bytes here, so 48 gives 23 as the last valid index.
            if (a > static_cast<uint32_t>(point.mSize - 1) / 2) {
                LOG4CXX_WARN(logger, "LUMOX_TM_INQUIRY_12B: Address out of boundaries " << point.AddressText());
                break;
            }
            if (!Holds(reply, 2 + 2 * a, 2)) break;
            const int16_t value =
                DecodeTm12(static_cast<uint8_t>(reply.at(2 + 2 * a)), static_cast<uint8_t>(reply.at(3 + 2 * a)));
            reading.kind = LumoxReading::Analog;
            reading.analog = value;
            // The cast to 16 bits keeps -8 as 0xfff8; widened directly it would print as
            // 0xfffffff8.
            LOG4CXX_DEBUG(logger, "FN(LUMOX_TM_INQUIRY_12B) AI_ADDR(" << a << ") VALUE("
                                                                       << Hex(static_cast<uint16_t>(value)) << ")");
            TraceRead(logger, point, reply, 2 + 2 * a, 2, std::to_string(value));
            break;
        }
        case EM_INQUIRY: {
            if (a > 7) {
                LOG4CXX_WARN(logger, "Address out of boundaries " << point.AddressText());
                break;
            }
            if (!Holds(reply, 2 + 4 * a, 4)) break;
            reading.kind = LumoxReading::Counter;
            // Four bytes, lowest first: counter index 2 occupies bytes 10 to 13.
            reading.counter = reply.GetUIntLE(2 + 4 * a, 4);
            TraceRead(logger, point, reply, 2 + 4 * a, 4, std::to_string(reading.counter));
            break;
        }
        default: break;
    }
    return reading;
}

// An empty reading leaves the object's last value alone.
template <class T>
void LumoxInputObject<T>::Read(const Gateway::Port::Buffer& reply, TsEventSwitch sw,
                               std::vector<std::function<void()>>* held) {
    const LumoxReading reading = ReadPoint(*this, reply, sw, logger_);
    if (reading.kind == LumoxReading::None) return;
    // Captured by value below, so a held update keeps the time its reply was read, however late it
    // is applied.
    const boost::posix_time::ptime now = protocol::UtcNow();
    // Holds a plain pointer to this object, which must therefore outlive any list the update waits
    // in.
    auto apply = [this, reading, now] {
        switch (reading.kind) {
            case LumoxReading::Digital: this->NewValue(reading.digital, 0u, now); break;
            case LumoxReading::Analog: this->NewValue(reading.analog, 0u, now); break;
            case LumoxReading::Counter: this->NewValue(reading.counter, 0u, now); break;
            default: break;
        }
    };
    if (held != nullptr)
        held->push_back(std::move(apply));
    else
        apply();
}

// Both checks run, so an answer wrong in data and function byte logs both errors. The failure flag
// is only ever set here; clearing it before the next command is left to other code.
template <class T>
void LumoxOutputObject<T>::VerifyTcCmdAnswer(const Gateway::Port::Buffer& reply) {
    LOG4CXX_DEBUG(logger_, this->AddressText() << " Verifying Cmd Answer");
    // The size test comes first so that a short answer counts as a failure and the missing byte is
    // not read.
    if (reply.Size() < 3 || reply.at(2) != mCommandByte) {
        LOG4CXX_ERROR(logger_, this->AddressText() << " Cmd answer verification failed: Data byte does nto match");
        mAnswerFailed = true;
    }
    if (reply.Size() < 2 || reply.at(1) != static_cast<uint32_t>(mCommandState)) {
        LOG4CXX_ERROR(logger_, this->AddressText() << " Cmd answer verification failed: Fn byte does not match");
        mAnswerFailed = true;
    }
}

// The template bodies are in this source file, so an object type used elsewhere must be listed
// here or linking fails.
template class LumoxInputObject<Gateway::Database::DigitalInputObject>;
template class LumoxInputObject<Gateway::Database::AnalogInputObject>;
template class LumoxInputObject<Gateway::Database::CounterInputObject>;
template class LumoxOutputObject<Gateway::Database::DigitalOutputObject>;
template class LumoxOutputObject<Gateway::Database::AnalogOutputObject>;

}  // namespace Gateway::Protocol::Lumox
