#pragma once
// The objects a Modbus slave serves: the gateway's input and output objects with the register
// number, function code and data type read from their setup, and the analog input that writes
// its value into a read answer.
#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "modbus/SlaveRegisters.h"

#include <cstdint>
#include <string>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Modbus {

// What the slave reads of an object's setup beyond the database object's own settings.
struct ModbusObjectSetup {
    uint32_t addressNumber = 0;   // the Address text as an unsigned number (0 without one)
    uint16_t reg = 65535;         // register or coil number
    uint32_t function = 0;        // the Fn element, sanitised
    DataType type = TypeNone;     // the Type element by name
};

// Reads the Modbus part of an object's setup: Address, Fn and Type of its element.
ModbusObjectSetup ReadModbusObjectSetup(const Database::ObjectSetup& setup);
// The address text of a Modbus object: "fn:<function> reg:<register>".
std::string ModbusAddressText(const ModbusObjectSetup& modbus);
// The configuration line (debug, on the logger): "<comment> (<address>, <type>) Configured" for
// bool, else "<comment> (<address>, <type>, <width>W) Configured", the width being the type's
// register count for function codes 3 and 4 and 1 otherwise.
void LogConfigured(const LoggerPtr& logger, const std::string& comment, const std::string& addressText,
                   const ModbusObjectSetup& modbus);

template <class T>
class ModbusObject : public T {
public:
    ModbusObject(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
        : ModbusObject(ReadModbusObjectSetup(setup), setup, links) {}

    uint16_t GetRegister() const { return modbus_.reg; }
    uint32_t GetFunctionCode() const { return modbus_.function; }
    uint32_t GetDataType() const { return modbus_.type; }
    // The Address of the setup as a number, in the table notation ("40001").
    uint32_t GetAddressNumber() const { return modbus_.addressNumber; }
    // "fn:<function> reg:<register>", which is also the object's address text.
    const std::string& GetAddressText() const { return this->GetAddress(); }

    void DoConfigured(const LoggerPtr& logger) const {
        LogConfigured(logger, this->GetComment(), this->GetAddress(), modbus_);
    }

private:
    ModbusObject(const ModbusObjectSetup& modbus, const Database::ObjectSetup& setup,
                 const Database::ObjectLinks& links)
        : T(WithAddressText(setup, modbus), links), modbus_(modbus) {
        DoConfigured(this->GetSetupLogger());
    }
    static Database::ObjectSetup WithAddressText(Database::ObjectSetup setup, const ModbusObjectSetup& modbus) {
        setup.address = ModbusAddressText(modbus);
        return setup;
    }

    ModbusObjectSetup modbus_;
};

using DigitalInput = ModbusObject<Database::DigitalInputObject>;
using DigitalOutput = ModbusObject<Database::DigitalOutputObject>;
using AnalogOutput = ModbusObject<Database::AnalogOutputObject>;

// An analog input served in holding or input registers.
class Analog : public ModbusObject<Database::AnalogInputObject> {
public:
    Analog(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);

    // The type named after "mbtype:" in the comment; TypeNone without one.
    uint32_t GetTypeOverride() const { return typeOverride_; }

    // Appends the value for a read answer and returns the number of bytes appended (2 or 4);
    // an address other than the object's register appends 0x0000 and returns 0. Buffered: the
    // oldest buffered event is reported and taken out of the buffer (the latest value when the
    // buffer is empty); not buffered: the latest value, and the buffer is emptied.
    uint16_t Write(Port::Buffer& out, uint32_t address, bool buffered);
    // The same value's bytes into an array, without the address check; returns their count.
    uint32_t Encode(uint8_t bytes[4], bool buffered);

private:
    // The event to report, taken as Write describes; empty while the object has no value.
    boost::shared_ptr<Value::EventInterface> TakeEvent(bool buffered);

    uint32_t typeOverride_ = TypeNone;
    LoggerPtr logger_;  // the object's logger, held for the level check of each value served
};

// The bit a coil or discrete input reports: its latest value; with buffered set, the oldest
// buffered event, which is taken out of the buffer (the latest value when the buffer is empty
// or the object has none). An object without a value reports false.
bool ReadDigitalBit(DigitalInput& object, bool buffered);

}  // namespace Gateway::Protocol::Modbus
