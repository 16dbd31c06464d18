/*
 * Turns the setup of a Modbus object into register, function code and data type, and produces the
 * bytes or the bit that a read answer carries. Buffered and unbuffered reads take different paths:
 * a buffered read acknowledges the oldest event and removes it from the object's event buffer,
 * while an unbuffered one uses the latest value. Register reads run from Write through Encode,
 * which either reads the value in place or goes through TakeEvent. The event buffer is shared
 * state, so it is touched only under its own mutex, which callers must not already hold.
 */
#include "modbus/SlaveObjects.h"

#include "database/DataEventBufferInterface.h"
#include "database/HolderAccess.h"
#include "port/Buffer.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace Gateway::Protocol::Modbus {

namespace {

// Null and whitespace-only text both give an empty string, so callers need a single check. Inner
// blanks stay: " a b\n" becomes "a b".
std::string TrimmedText(const char* text) {
    std::string value = text != nullptr ? text : "";
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

// The integer of an element's text; 0 without text or number.
long long ElementInteger(const XmlConfig::XMLNodeExt& element) {
    const std::string text = TrimmedText(element.GetText());
    if (text.empty()) {
        return 0;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // turn a good number into 0.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Only text without leading digits is rejected; trailing characters are ignored, so "3x" gives
    // 3 and "x3" gives 0.
    if (end == text.c_str() || errno == ERANGE) {
        return 0;
    }
    return value;
}

}  // namespace

ModbusObjectSetup ReadModbusObjectSetup(const Database::ObjectSetup& setup) {
    ModbusObjectSetup modbus;
    modbus.addressNumber = XmlConfig::ToUnsigned(TrimmedText(setup.address.c_str()).c_str());
    modbus.reg = ParseSlaveAddress(modbus.addressNumber).reg;
    // Without an element, type and function keep their defaults, TypeNone and 0; the address is
    // still parsed above.
    if (setup.node) {
        modbus.type = DataTypeFromName(TrimmedText(setup.node->GetChild("Type").GetText()));
        modbus.function = SanitizeFunctionCode(ElementInteger(setup.node->GetChild("Fn")));
    }
    return modbus;
}

std::string ModbusAddressText(const ModbusObjectSetup& modbus) {
    return "fn:" + std::to_string(modbus.function) + " reg:" + std::to_string(modbus.reg);
}

void LogConfigured(const LoggerPtr& logger, const std::string& comment, const std::string& addressText,
                   const ModbusObjectSetup& modbus) {
    // Checked first so that the line is not built when debug output is off.
    if (!logger || !logger->isDebugEnabled()) {
        return;
    }
    std::ostringstream line;
    line << comment << " (" << addressText << ", " << DataTypeName(modbus.type);
    if (modbus.type != TypeBool) {
        // Only function codes 3 and 4 print the type's own width; a non-bool type under function
        // code 6, for instance, prints "1W".
        const bool registers = modbus.function == 3 || modbus.function == 4;
        line << ", " << (registers ? DataTypeWidth(modbus.type) : 1u) << "W";
    }
    line << ") Configured";
    LOG4CXX_DEBUG(logger, line.str());
}

Analog::Analog(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
    : ModbusObject<Database::AnalogInputObject>(setup, links) {
    bool found = false;
    typeOverride_ = TypeOverrideFromComment(XmlConfig::ToString(setup.comment.c_str()), &found);
    if (found) {
        LOG4CXX_INFO(GetSetupLogger(), "Modbus AI type override to " << typeOverride_);
    }
    LOG4CXX_DEBUG(GetSetupLogger(), "Analog measurment object Configured: " << GetAddress());
    logger_ = GetLogger();
}

boost::shared_ptr<Value::EventInterface> Analog::TakeEvent(bool buffered) {
    Database::DataEventBufferInterface* buffer = GetBuffer();
    if (!buffered) {
        boost::shared_ptr<Value::EventInterface> latest = HasValueHolder() ? GetValue() : nullptr;
        if (buffer != nullptr) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            buffer->Clear();
        }
        return latest;
    }
    if (buffer != nullptr) {
        // One lock spans the check, the acknowledgement and the erase, so two concurrent readers
        // cannot hand out the same event.
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        // A placeholder waiting for the value read before the initialisation: the latest value.
        if (!buffer->IsEmpty() && buffer->MayHandOut(*buffer->Front())) {
            // This copy of the pointer keeps the event usable for the log line and the return
            // after EraseById has dropped the buffer's entry.
            Database::DataEventBufferInterface::EntryPtr oldest = buffer->Front();
            oldest->Acknowledge();
            Log(log4cxx::Level::getDebug(), "event", oldest.get(), "sent");
            buffer->EraseById(oldest->GetSeq());
            return oldest;
        }
    }
    // Reached when there is no buffer, it is empty, or its front entry may not be handed out yet;
    // that entry then stays in place.
    return HasValueHolder() ? GetValue() : nullptr;
}

uint32_t Analog::Encode(uint8_t bytes[4], bool buffered) {
    // Tracing rules out this shortcut because the trace line below needs the event itself, not
    // just its fields.
    if (!buffered && HasValueHolder() && !log4cxx::Logger::isTraceEnabledFor(logger_)) {
        // The latest value's fields are read in place: no reference to the value is taken, so
        // clients that read the same objects on other threads do not meet on its count.
        double value = 0.0;
        bool normalizedBit = false;
        Database::VisitHolder(GetValueHolder(), [&](const Value::EventInterface* latest) {
            if (latest != nullptr) {
                value = latest->GetDouble();
                normalizedBit = latest->GetBits().Test(Value::Bitmask::Normalized);
            }
        });
        if (Database::DataEventBufferInterface* buffer = GetBuffer()) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            buffer->Clear();
        }
        return EncodeAnalog(value, normalizedBit, typeOverride_, GetSubTypeText() == "Normalized", bytes);
    }
    const boost::shared_ptr<Value::EventInterface> event = TakeEvent(buffered);
    const double value = event ? event->GetDouble() : 0.0;
    const bool normalizedBit = event && event->GetBits().Test(Value::Bitmask::Normalized);
    const uint32_t count = EncodeAnalog(value, normalizedBit, typeOverride_, GetSubTypeText() == "Normalized", bytes);
    // One line per register served: TRACE. The level is fetched once, not per register.
    static const log4cxx::LevelPtr trace = log4cxx::Level::getTrace();
    Log(trace, "status", event.get(), "send");
    return count;
}

uint16_t Analog::Write(Port::Buffer& out, uint32_t address, bool buffered) {
    // Returns before Encode, so a mismatched address neither consumes a buffered event nor clears
    // the buffer.
    if (address != GetRegister()) {
        LOG4CXX_WARN(GetLogger(), "Input address " << address << " is not equal to object address: " << GetRegister());
        out.PutUIntBE(0, 2);
        return 0;
    }
    uint8_t bytes[4] = {};
    const uint32_t count = Encode(bytes, buffered);
    for (uint32_t i = 0; i < count; ++i) {
        out.Push(bytes[i]);
    }
    return static_cast<uint16_t>(count);
}

bool ReadDigitalBit(DigitalInput& object, bool buffered) {
    if (buffered) {
        if (Database::DataEventBufferInterface* buffer = object.GetBuffer()) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            if (!buffer->IsEmpty() && buffer->MayHandOut(*buffer->Front())) {
                Database::DataEventBufferInterface::EntryPtr oldest = buffer->Front();
                // The bit is read while the entry is still in the buffer and returned after its
                // removal, all under the same lock.
                const bool bit = oldest->GetBool();
                oldest->Acknowledge();
                object.Log(log4cxx::Level::getDebug(), "event", oldest.get(), "sent");
                buffer->EraseById(oldest->GetSeq());
                return bit;
            }
        }
    }
    // An unbuffered read comes straight here and leaves the event buffer untouched, unlike the
    // analog read, which clears it.
    if (!object.HasValueHolder()) {
        return false;
    }
    bool bit = false;
    Database::VisitHolder(object.GetValueHolder(),
                          [&](const Value::EventInterface* latest) { bit = latest != nullptr && latest->GetBool(); });
    return bit;
}

}  // namespace Gateway::Protocol::Modbus
