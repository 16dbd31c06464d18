// The Modbus slave's application layer: reads answered from the register map, writes turned
// into control commands whose outcome answers the client, and exception responses.
#include "modbus/ModbusSlave.h"

#include "database/DataEventBufferInterface.h"
#include "database/NumberText.h"
#include "modbus/ModbusExceptions.h"
#include "modbus/SlaveRegisters.h"
#include "port/Buffer.h"
#include "protocol/Clock.h"
#include "runtime/Metrics.h"
#include "runtime/RepeatedLog.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace Gateway::Protocol::Modbus {

namespace {

// Decodes request PDUs, answers reads from the register tables and turns writes into control
// commands that are answered later. Process turns a bad request into an exception response; a read
// is answered within the call, a write when its outcomes have arrived. GiveCommands stores the
// write in pending_, NotifyCommandResponse moves its targets through their stages and sends the
// answer, and a confirmed select goes through StartExecute to ExecuteAfterSelect. pending_ is used
// under commandMutex_, which is released before a command is given or an answer sent. Lookups
// return the first object with the register, so a duplicate further back is not reached.
template <class T>
T* FindByRegister(const std::vector<T*>& table, uint32_t reg) {
    for (T* object : table) {
        if (object->GetRegister() == reg) {
            return object;
        }
    }
    return nullptr;
}

// High byte first: the bytes 01 2C give 300. The caller has to make sure that position + 1 lies
// within the PDU.
uint32_t Word(const Port::Buffer& pdu, uint32_t position) {
    return (pdu.at(position) << 8) | pdu.at(position + 1);
}

std::string HexText(uint32_t value) {
    std::ostringstream text;
    text << std::hex << std::uppercase << value;
    return text.str();
}

// The value of a write-multiple-registers word for a "Float" output.
double FloatOutputValue(const std::string& comment, uint32_t word, const log4cxx::LoggerPtr& logger) {
    // The type mark in the comment decides how the same 32 bits are read: FFFFFFFF is 4294967295
    // with mbtype:uint32 and -1 with mbtype:int32, while 41200000 without a mark is 10.0. Neither
    // mark contains the other, so the order of the tests counts only if both are present; then
    // uint32 wins.
    if (comment.find("mbtype:uint32") != std::string::npos) {
        LOG4CXX_TRACE(logger, "Uint32 AO value hex 32bit: " << HexText(word) << " dec 32bit: " << word);
        return static_cast<double>(word);
    }
    if (comment.find("mbtype:int32") != std::string::npos) {
        const int32_t number = static_cast<int32_t>(word);
        LOG4CXX_TRACE(logger, "Int32 AO value hex 32bit: " << HexText(word) << " dec 32bit: " << number);
        return static_cast<double>(number);
    }
    float number = 0.0f;
    std::memcpy(&number, &word, sizeof number);
    LOG4CXX_TRACE(logger, "Float AO value hex 32bit: " << HexText(word) << " float 32bit: " << Gateway::Value::NumberText(number));
    return static_cast<double>(number);
}

// The state an output reads back (its value holder: the state its last confirmed command left,
// or its setup value before one).
boost::shared_ptr<Value::EventInterface> OutputState(const Database::DbObject& object) {
    // A missing value holder and a failed read both give an empty pointer, which the callers turn
    // into 0 or off, so one unreadable output does not stop the answer to the client.
    if (!object.HasValueHolder()) return {};
    try {
        return object.GetValue();
    } catch (const std::exception&) {
        return {};
    }
}

// An analog output's state as it is written: a "Float" output in two registers (the
// "mbtype:uint32" and "mbtype:int32" words, else the IEEE 754 single), any other output in one
// signed 16-bit register. Returns the number of bytes.
uint32_t EncodeOutputState(const AnalogOutput& object, uint8_t bytes[4]) {
    const boost::shared_ptr<Value::EventInterface> state = OutputState(object);
    const double value = state ? state->GetDouble() : 0.0;
    // The high word goes out first and each word high byte first, the layout WriteMultiRegister
    // reads, so a value has the same form in both directions: 10.0 gives 41 20 00 00.
    if (object.GetSubTypeText() == "Float") {
        const std::string comment = object.GetComment();
        uint32_t word = 0;
        if (comment.find("mbtype:uint32") != std::string::npos) {
            word = ToUInt32(value);
        } else if (comment.find("mbtype:int32") != std::string::npos) {
            word = static_cast<uint32_t>(ToInt32(value));
        } else {
            const float single = static_cast<float>(value);
            std::memcpy(&word, &single, sizeof word);
        }
        bytes[0] = static_cast<uint8_t>(word >> 24);
        bytes[1] = static_cast<uint8_t>(word >> 16);
        bytes[2] = static_cast<uint8_t>(word >> 8);
        bytes[3] = static_cast<uint8_t>(word);
        return 4;
    }
    // Clamping comes before the narrowing cast, which would wrap: 40000 becomes 32767 (7F FF) and
    // not a negative number, while -1 goes out as FF FF.
    const int32_t clamped = std::max(-32768, std::min(32767, ToInt32(value)));
    const auto word = static_cast<uint16_t>(static_cast<int16_t>(clamped));
    bytes[0] = static_cast<uint8_t>(word >> 8);
    bytes[1] = static_cast<uint8_t>(word);
    return 2;
}

}  // namespace

DigitalOutput* ModbusSlave::FindDigitalOutput(uint32_t reg) const { return FindByRegister(digitalOutputs_, reg); }

AnalogOutput* ModbusSlave::FindAnalogOutput(uint32_t reg) const { return FindByRegister(analogOutputs_, reg); }

// The handlers check their request before they send or command anything, so an exception caught
// here leads to one response and leaves no write half given. Fields missing from a short PDU read
// as 0 for the log lines; the length itself is checked further down.
void ModbusSlave::Process(const Port::Buffer& pdu) {
    const uint32_t size = pdu.Size();
    if (size == 0) {
        return;
    }
    const uint32_t function = pdu.at(0);
    const uint32_t address = size >= 3 ? Word(pdu, 1) : 0;
    const uint32_t quantity = size >= 5 ? Word(pdu, 3) : 0;
    LOG4CXX_TRACE(GetLogger(), "Process() fn: " << function << " addr: " << address << " count: " << quantity);
    // Restarted before the checks, so a request that ends in an exception still shows the client
    // as active.
    requestTimer_.Restart();
    try {
        // The function is checked before the length: a one-byte PDU with function 7 is answered
        // with exception 1, one with function 3 with exception 3.
        const bool known = (function >= 1 && function <= 6) || function == 15 || function == 16;
        if (!known) {
            throw Exception::UnsupportedFunction();
        }
        if (size < 5) {
            throw Exception::InvalidRegisterCount();  // too short for its fields
        }
        switch (function) {
        case 1: ReadCoils(function, coils_, address, quantity); break;
        case 2: ReadCoils(function, discreteInputs_, address, quantity); break;
        case 3: ReadHoldingRegisters(function, address, quantity, holdingRegisters_); break;
        case 4: ReadHoldingRegisters(function, address, quantity, inputRegisters_); break;
        case 5: WriteSingleCoil(function, address, quantity); break;
        case 6: WriteSingleRegister(function, address, quantity); break;
        case 15: WriteMultiCoil(function, address, quantity, pdu); break;
        default: WriteMultiRegister(function, address, quantity, pdu); break;
        }
    } catch (const Exception::UnsupportedFunction&) {
        std::ostringstream line;
        line << "Request for unsupported function: " << function << " addr: " << address << " count: " << quantity;
        RefuseRequest(line.str(), function, 1);
    } catch (const Exception::InvalidAddress&) {
        std::ostringstream line;
        line << "Request for invalid address: " << address << " fn: " << function << " count: " << quantity;
        RefuseRequest(line.str(), function, 2);
    } catch (const Exception::InvalidRegisterCount&) {
        std::ostringstream line;
        line << "Request for invalid number of bytes: " << quantity << " fn: " << function << " addr: " << address;
        RefuseRequest(line.str(), function, 3);
    } catch (const Exception::InvalidDataValue&) {
        std::ostringstream line;
        line << "Control operation with invalid value: " << quantity << " fn: " << function << " addr: " << address;
        RefuseRequest(line.str(), function, 3);
    }
}

void ModbusSlave::RefuseRequest(const std::string& line, uint32_t function, uint32_t code) {
    // The client's mistake, not a fault of the slave: a WARN that tells who asked what.
    static const char* const kNames[] = {"", "illegal function", "illegal data address", "illegal data value"};
    const std::string connection = DescribeConnection();
    std::ostringstream text;
    text << line << " from the client" << (connection.empty() ? "" : " (" + connection + ")")
         << "; answered with exception " << code << " (" << kNames[code < 4 ? code : 0] << ")";
    // Repeats of the same mistake are held back in the log alone; the exception response goes out
    // each time.
    refusals_->Log(GetLogger(), log4cxx::Level::getWarn(), text.str());
    SendException(function, code);
}

// 2000 bits fit the buffer: 250 data bytes plus function and byte count make 252 of 255. Addresses
// without an object read as 0 and cause no exception, so a client may read across gaps.
void ModbusSlave::ReadCoils(uint32_t function, const DiObjectsType& table, uint32_t address, uint32_t quantity) {
    if (quantity == 0 || quantity > 2000) {
        throw Exception::InvalidRegisterCount();
    }
    Port::BufferTemplate<255> answer;
    const uint32_t byteCount = quantity / 8 + (quantity % 8 != 0 ? 1 : 0);
    answer.Push(static_cast<uint8_t>(function));
    answer.Push(static_cast<uint8_t>(byteCount));
    uint8_t byte = 0;
    // A coil without an input of its own reads back its output's state.
    const bool coils = &table == &coils_;
    for (uint32_t i = 0; i < quantity; ++i) {
        DigitalInput* object = FindByRegister(table, address + i);
        bool bit = false;
        if (object != nullptr) {
            bit = ReadDigitalBit(*object, bufferedDi_);
        } else if (DigitalOutput* output = coils ? FindDigitalOutput(address + i) : nullptr) {
            const boost::shared_ptr<Value::EventInterface> state = OutputState(*output);
            bit = state && state->GetBool();
        }
        if (bit) {
            // The first coil is bit 0 of its byte. For 10 coils the second byte holds coils 8 and
            // 9, counted from 0, in bits 0 and 1, and its upper six bits stay 0.
            byte |= static_cast<uint8_t>(1u << (i % 8));
        }
        if (i % 8 == 7 || i + 1 == quantity) {
            answer.Push(byte);
            byte = 0;
        }
    }
    SendPdu(answer);
}

// 125 registers make 250 data bytes plus two, within the 255 of the buffer. The loop counts bytes,
// since a value can fill one or two registers, and moves reg by count / 2. A value is found only
// at its first register: a read that starts on the second register of a 32-bit value gets 0 there,
// unless another object begins at it.
void ModbusSlave::ReadHoldingRegisters(uint32_t function, uint32_t address, uint32_t quantity,
                                       const AiObjectsType& table) {
    if (quantity == 0 || quantity > 125) {
        throw Exception::InvalidRegisterCount();
    }
    const uint32_t required = 2 * quantity;
    Port::BufferTemplate<255> answer;
    answer.Push(static_cast<uint8_t>(function));
    answer.Push(static_cast<uint8_t>(required));
    uint32_t written = 0;
    uint32_t reg = address;
    // A holding register without an input of its own reads back its output's state.
    const bool holding = &table == &holdingRegisters_;
    while (written < required) {
        Analog* object = FindByRegister(table, reg);
        if (object == nullptr && holding) {
            if (AnalogOutput* output = FindAnalogOutput(reg)) {
                uint8_t bytes[4] = {};
                const uint32_t count = EncodeOutputState(*output, bytes);
                // A Float output at the last requested register gives 2 of its 4 bytes, the high
                // word, so the answer keeps the length announced in its second byte.
                const uint32_t taken = std::min(count, required - written);
                for (uint32_t i = 0; i < taken; ++i) answer.Push(bytes[i]);
                written += taken;
                reg += count / 2;
                continue;
            }
        }
        if (object == nullptr) {
            answer.Push(0);
            answer.Push(0);
            written += 2;
            reg += 1;
            continue;
        }
        uint8_t bytes[4] = {};
        const uint32_t count = object->Encode(bytes, bufferedAi_);
        // A value that reaches past the request gives only its requested registers.
        const uint32_t taken = std::min(count, required - written);
        if (taken < count) {
            LOG4CXX_WARN(GetLogger(), "Written " << written + count << " instead of required " << required
                                                  << ": the answer keeps the requested registers");
        }
        for (uint32_t i = 0; i < taken; ++i) {
            answer.Push(bytes[i]);
        }
        written += taken;
        reg += count / 2;
    }
    SendPdu(answer);
}

// Both conditions are needed for a select first: the coil takes one and the slave runs with
// auto-select. Otherwise the target keeps the default stage, Executing, and its first command is
// the execute.
ModbusSlave::PendingTarget ModbusSlave::CoilTarget(DigitalOutput& coil, bool on) const {
    PendingTarget target;
    target.object = &coil;
    target.coil = &coil;
    target.command = on ? 2u : 1u;
    if (coil.IsSelect() && autoSelect_) target.stage = PendingTarget::Selecting;
    return target;
}

// Analog outputs have no select step here: the stage stays at its default, Executing.
ModbusSlave::PendingTarget ModbusSlave::RegisterTarget(AnalogOutput& output, double value) {
    PendingTarget target;
    target.object = &output;
    target.registers = &output;
    target.value = value;
    return target;
}

// The address is checked before the value, so a wrong value for an unknown coil answers exception
// 2, not 3. The normal answer is sent later, from NotifyCommandResponse.
void ModbusSlave::WriteSingleCoil(uint32_t function, uint32_t address, uint32_t value) {
    DigitalOutput* target = FindDigitalOutput(address);
    if (target == nullptr) {
        throw Exception::InvalidAddress();
    }
    if (value != 0xFF00 && value != 0x0000) {
        throw Exception::InvalidDataValue();
    }
    GiveCommands(function, address, static_cast<uint16_t>(value), {CoilTarget(*target, value == 0xFF00)});
}

void ModbusSlave::GiveCommands(uint32_t function, uint32_t address, uint16_t value, std::vector<PendingTarget> targets) {
    std::vector<PendingTarget> given;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // Replacing the targets drops what an older request still waited for, and the raised
        // generation tells a late ExecuteAfterSelect that its request is gone.
        ++pending_.generation;
        pending_.function = function;
        pending_.address = address;
        pending_.value = value;
        pending_.targets = std::move(targets);
        pending_.origin = framing_->CurrentOrigin();
        // The loop below works on a copy and without the lock: an outcome arriving inside Control
        // enters NotifyCommandResponse, which locks the non-recursive commandMutex_ itself and may
        // clear pending_.targets while the loop still runs.
        given = pending_.targets;
    }
    // An outcome may come back within the command's own call: every target waits before the
    // first command is given.
    for (const PendingTarget& target : given) {
        if (target.coil != nullptr) {
            GiveCoilCommand(*target.coil, target.command, target.stage == PendingTarget::Selecting);
            continue;
        }
        try {
            target.registers->Control(target.value, kExecuteFlags, protocol::UtcNow(), "control", "received");
        } catch (const std::exception& e) {
            LOG4CXX_WARN(GetLogger(), "Unhandled exception in a register write e: " << e.what());
        }
    }
}

// Serves both steps of a select before operate with the same command value: GiveCommands calls it
// with select set, ExecuteAfterSelect later without. The two flag words differ in one bit, 0x40.
void ModbusSlave::GiveCoilCommand(DigitalOutput& target, uint32_t command, bool select) {
    try {
        target.Control(command, select ? kSelectFlags : kExecuteFlags, protocol::UtcNow(), "control", "received");
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "Unhandled exception in a coil write e: " << e.what());
    }
}

void ModbusSlave::WriteSingleRegister(uint32_t function, uint32_t address, uint32_t value) {
    AnalogOutput* target = FindAnalogOutput(address);
    if (target == nullptr) {
        throw Exception::InvalidAddress();
    }
    // Reads the word as a signed 16-bit number: FFFE becomes -2. The answer still echoes the word
    // as it was received.
    const double number = static_cast<int16_t>(static_cast<uint16_t>(value));
    GiveCommands(function, address, static_cast<uint16_t>(value), {RegisterTarget(*target, number)});
}

// 1968 coils make 246 data bytes. The size is checked before the byte count at position 5 is read,
// and the data length after it, so the loop below stays within the PDU.
void ModbusSlave::WriteMultiCoil(uint32_t function, uint32_t address, uint32_t quantity, const Port::Buffer& pdu) {
    if (quantity == 0 || quantity > 1968 || pdu.Size() < 6) {
        throw Exception::InvalidRegisterCount();
    }
    const uint32_t byteCount = pdu.at(5);
    LOG4CXX_TRACE(GetLogger(),
                  "WriteMultiCoil count: " << quantity << " bcount: " << byteCount << " uAddress: " << address);
    // The byte count has to match the quantity exactly: 10 coils need (10 + 7) / 8 = 2 bytes and
    // so a PDU of at least 8.
    if (byteCount != (quantity + 7) / 8 || pdu.Size() < 6 + byteCount) {
        throw Exception::InvalidRegisterCount();
    }
    // Every coil must exist before any of them is commanded.
    std::vector<PendingTarget> targets;
    targets.reserve(quantity);
    for (uint32_t n = 0; n < quantity; ++n) {
        DigitalOutput* target = FindDigitalOutput(address + n);
        if (target == nullptr) {
            throw Exception::InvalidAddress();
        }
        // The data starts at byte 6, lowest bit first: n = 9 is bit 1 of byte 7.
        const uint32_t data = pdu.at(6 + n / 8);
        targets.push_back(CoilTarget(*target, ((data >> (n % 8)) & 1u) != 0));
    }
    GiveCommands(function, address, static_cast<uint16_t>(quantity), std::move(targets));
}

// Walks registers and data together, since outputs differ in width. With quantity 3, a Float
// output at the first address and another kind at the third, the Float takes two registers and
// bytes 6 to 9, the other bytes 10 and 11, which makes two targets. An address without an output
// that starts there ends the request with exception 2.
void ModbusSlave::WriteMultiRegister(uint32_t function, uint32_t address, uint32_t quantity,
                                     const Port::Buffer& pdu) {
    if (quantity == 0 || quantity > 123) {
        throw Exception::InvalidRegisterCount();
    }
    // Every register, its output and its data are checked before any command is given.
    std::vector<PendingTarget> targets;
    uint32_t position = 6;
    for (uint32_t i = 0; i < quantity;) {
        AnalogOutput* target = FindAnalogOutput(address + i);
        if (target == nullptr) {
            throw Exception::InvalidAddress();
        }
        if (target->GetSubTypeText() == "Float") {
            // A Float needs both its registers in the request; half of one is refused with
            // exception 3.
            if (i + 2 > quantity || position + 4 > pdu.Size()) {
                throw Exception::InvalidRegisterCount();
            }
            // High word first: 4120 and 0000 make 41200000.
            const uint32_t word = (Word(pdu, position) << 16) | Word(pdu, position + 2);
            targets.push_back(RegisterTarget(*target, FloatOutputValue(target->GetComment(), word, GetLogger())));
            position += 4;
            i += 2;
        } else {
            // "Normalized", and any other output as one signed 16-bit register.
            if (position + 2 > pdu.Size()) {
                throw Exception::InvalidRegisterCount();
            }
            const uint32_t word = Word(pdu, position);
            LOG4CXX_TRACE(GetLogger(), "Norm AO value hex 16bit: " << HexText(word));
            targets.push_back(
                RegisterTarget(*target, static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(word)))));
            position += 2;
            i += 1;
        }
    }
    // The answer echoes the number of registers, which is larger than the number of targets when a
    // Float is among them.
    GiveCommands(function, address, static_cast<uint16_t>(quantity), std::move(targets));
}

// Counts requests the slave itself refuses; negative outcomes of commands go straight to
// SendNegative and leave the counter alone.
void ModbusSlave::SendException(uint32_t function, uint32_t code) {
    IncrementMetricCounter("modbus_server_app_exceptions_total");
    SendNegative(function, code);
}

void ModbusSlave::SendNegative(uint32_t function, uint32_t code) {
    Port::BufferTemplate<2> answer;
    // The top bit marks an exception: function 5 comes back as 85 hex.
    answer.Push(static_cast<uint8_t>((function & 0x7F) | 0x80));
    answer.Push(static_cast<uint8_t>(code));
    SendPdu(answer);
}

// The echo is five bytes for functions 15 and 16 too; their data is not repeated.
void ModbusSlave::SendAnswer(uint32_t function, uint32_t address, uint16_t value) {
    Port::BufferTemplate<5> answer;
    answer.Push(static_cast<uint8_t>(function));
    answer.PutUIntBE(address, 2);
    answer.PutUIntBE(value, 2);
    SendPdu(answer);
}

// Runs inside the signal of an output's buffer, on the thread that delivers the event. Under
// commandMutex_ it updates the waiting target and decides on one action; after the lock is
// released it carries that out, so sending an answer or starting a thread does not hold up other
// users of pending_.
void ModbusSlave::NotifyCommandResponse(const Database::OutputObjectBase* object, const Value::EventInterface* event,
                                        Database::Event_type type) {
    enum class Action { None, Negative, Ok, Execute };
    Action action = Action::None;
    uint32_t exceptionCode = kServerDeviceFailure;
    PendingCommand command;
    std::size_t executed = 0;
    std::ostringstream line;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // Only the outcome of a commanded object that still waits answers the command.
        std::size_t at = 0;
        for (; at < pending_.targets.size(); ++at) {
            const PendingTarget& target = pending_.targets[at];
            const bool waits = target.stage == PendingTarget::Selecting || target.stage == PendingTarget::Executing;
            if (waits && target.object == object) break;
        }
        if (at == pending_.targets.size()) {
            return;
        }
        PendingTarget& target = pending_.targets[at];
        line << "Send cmd response: ";
        if (event != nullptr) {
            line << *event;
        }
        line << ", ovf: " << (type != Database::Buffered ? "true" : "false") << ", fn: " << pending_.function
             << ", addr: " << pending_.address << ", e: " << static_cast<int>(type);
        // An event that was not buffered, or none at all, is logged and changes no stage: the
        // target goes on waiting.
        if (type != Database::Buffered || event == nullptr) {
            LOG4CXX_INFO(GetLogger(), line.str());
            return;
        }
        const Value::Bitmask& bits = event->GetBits();
        const bool negative = bits.Test(Value::Bitmask::Negative_Response);
        const bool finished = bits.Test(Value::Bitmask::Execution_Finished);
        // A negative outcome marked NotTopical: the command never reached a device that answered.
        const PendingTarget::Stage failed =
            bits.Test(Value::Bitmask::NotTopical) ? PendingTarget::Unanswered : PendingTarget::Refused;
        if (target.stage == PendingTarget::Selecting) {
            // A buffered event without Negative_Response confirms the select. The stage changes to
            // Executing before the thread is started, because ExecuteAfterSelect checks for it.
            if (negative) {
                LOG4CXX_WARN(GetLogger(), "Select resp negative");
                target.stage = failed;
            } else {
                LOG4CXX_INFO(GetLogger(), "Do exec after successful select");
                target.stage = PendingTarget::Executing;
                action = Action::Execute;
                executed = at;
            }
        } else if (bits.Test(Value::Bitmask::Select_Command)) {
            // The answer of the select that came before: the execute's is still to come.
            line << ", noop, the select's answer";
        } else if (finished || negative) {
            // A negative answer settles the target even without Execution_Finished; a positive one
            // needs that bit, so an intermediate report ends in the noop below.
            if (negative) {
                LOG4CXX_WARN(GetLogger(), "Exec resp negative");
                target.stage = failed;
            } else {
                LOG4CXX_INFO(GetLogger(), "Exec done");
                target.stage = PendingTarget::Done;
            }
        } else {
            line << ", noop, bc not finished and not negative";
        }
        // Once every command has its outcome, the request is answered by all of them: a command
        // refused or failed by its device answers exception 4, else one no device answered 0x0B.
        bool settled = action != Action::Execute;
        bool refused = false;
        bool unanswered = false;
        // Say that of three coils one is Done, one Refused and one Executing: settled is false and
        // nothing is sent. When the third ends as Unanswered the request is settled, and since
        // refused takes precedence the client gets exception 4.
        for (const PendingTarget& each : pending_.targets) {
            settled = settled && each.stage != PendingTarget::Selecting && each.stage != PendingTarget::Executing;
            refused = refused || each.stage == PendingTarget::Refused;
            unanswered = unanswered || each.stage == PendingTarget::Unanswered;
        }
        if (settled) {
            // The request is copied for use after the lock. Clearing the targets makes later
            // events find nothing to answer, so a write gets one answer.
            command = pending_;
            pending_.targets.clear();
            if (refused || unanswered) {
                action = Action::Negative;
                exceptionCode = refused ? kServerDeviceFailure : kGatewayTargetFailedToRespond;
                line << ", send negative";
            } else {
                action = Action::Ok;
                line << ", send ok";
            }
        } else {
            // StartExecute needs the generation as it is now; read after the lock, it could
            // already belong to a newer request.
            command.generation = pending_.generation;
        }
    }
    // The answer goes to the connection of the write request, with its transaction: a client
    // that connected again since gets no answer of a request it did not send there.
    const AnswerOriginScope origin(command.origin);
    switch (action) {
    case Action::Negative: SendNegative(command.function, exceptionCode); break;
    case Action::Ok: SendAnswer(command.function, command.address, command.value); break;
    case Action::Execute: StartExecute(command.generation, executed); break;
    case Action::None: break;
    }
    LOG4CXX_INFO(GetLogger(), line.str());
}

void ModbusSlave::StartExecute(uint64_t generation, std::size_t target) {
    // The outcome of the select arrives inside its buffer's signal, under the buffer's lock:
    // the execute is given from a thread of its own. Each such thread first waits for the one
    // before it, so no thread ever joins itself and the last one is joined on destruction.
    std::lock_guard<std::mutex> lock(executeMutex_);
    // The old thread must be moved out before executeThread_ is assigned, as assigning to a
    // joinable std::thread ends the program. The lambda is mutable because join changes the
    // captured thread.
    std::thread previous = std::move(executeThread_);
    executeThread_ = std::thread([this, generation, target, previous = std::move(previous)]() mutable {
        if (previous.joinable()) {
            previous.join();
        }
        ExecuteAfterSelect(generation, target);
    });
}

// Between the select's outcome and this point a new write may have replaced the targets. The index
// alone would not show it, since target 0 exists in each write; the generation does. The size and
// stage checks cover a request that was settled meanwhile.
void ModbusSlave::ExecuteAfterSelect(uint64_t generation, std::size_t target) {
    DigitalOutput* coil = nullptr;
    uint32_t command = 0;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        if (pending_.generation != generation || target >= pending_.targets.size() ||
            pending_.targets[target].stage != PendingTarget::Executing) {
            return;  // a newer request took over
        }
        // Pointer and command are copied out so that the lock is free when the execute is given:
        // its outcome may come back within the call and needs commandMutex_.
        coil = pending_.targets[target].coil;
        command = pending_.targets[target].command;
    }
    if (coil != nullptr) {
        GiveCoilCommand(*coil, command, false);
    }
}

}  // namespace Gateway::Protocol::Modbus
