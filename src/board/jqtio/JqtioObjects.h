#pragma once
// The objects of the local I/O protocol: a digital input that follows one board input (two for
// a double point), and a digital output that drives one board output and answers the commands
// that reach it.
#include "board/HalBase.h"
#include "database/InputObject.h"
#include "database/OutputObject.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Gateway::Value {
class DataAcknowledgement;
}

namespace Gateway::Protocol::jqtio {

// Logical board indexes: input address + 300 (a double point's second line + 301), output
// address + 400.
constexpr uint32_t kInputIndexOffset = 300;
constexpr uint32_t kOutputIndexOffset = 400;
constexpr uint32_t kLastInputAddress = 43;
constexpr uint32_t kLastOutputAddress = 12;

// The unsigned decimal number of an address text; 0 when it is absent or not a number.
uint32_t ParseAddress(const std::string& text);

class JqtDi : public Database::DigitalInputObject {
public:
    // A sample the board could not give: the input could not be read, or the object has no
    // usable board point.
    static constexpr uint32_t kUnreadable = 8;

    // Reads SubType ("Double") and Address, and takes the board point(s) from the HAL; a HAL
    // error is logged and leaves the object without a point. A null HAL gives no point either.
    JqtDi(const Database::ObjectSetup& setup, const Database::ObjectLinks& links, const libcpp::Hardware::spHalType& hal);

    // Shifts the samples and takes a new one: 2 on, 1 off for a single point; 2 x first line +
    // second line for a double point (1/0 gives 2, 0/1 gives 1, 0/0 gives 0, 1/1 gives 3);
    // kUnreadable when a line cannot be read or the object has no usable point.
    void Sample();
    // Whether the pass reports the object: its sample is stable and a refresh is asked for, the
    // protocol is not initialized yet, or the sample has just become stable.
    bool ShouldReport(bool gi, bool initialized) const { return stable && (gi || !initialized || previousChanged); }
    // Reports the stable sample: the state with no quality bits, or, for kUnreadable, the last
    // state reported (before any: a value restored from the database, else off) flagged Invalid.
    void Report();

    // Whether the object has board points it can read (none or a fake point: it is never read).
    bool IsUsable() const { return usable_; }
    uint32_t Address() const { return address_; }

    bool isDouble = false;
    uint32_t state = 5;
    uint32_t previous = 6;
    uint32_t beforePrevious = 7;
    bool changed = false;
    bool previousChanged = false;
    bool stable = false;
    boost::shared_ptr<libcpp::Hardware::DigitalInput> input;
    boost::shared_ptr<libcpp::Hardware::DigitalInput> secondInput;

private:
    std::optional<uint32_t> ReadState() const;
    uint32_t LastKnownState() const;

    uint32_t address_ = 0;
    bool usable_ = false;
    std::optional<uint32_t> lastReported_;
};

class JqtDo : public Database::DigitalOutputObject {
public:
    JqtDo(const Database::ObjectSetup& setup, const Database::ObjectLinks& links, const libcpp::Hardware::spHalType& hal);

    // Takes the newest command out of the buffer and answers at once what it will not execute:
    // the older queued commands (superseded), a command without Activation, values other than
    // 1 and 2 (negative), a select (positive, the output unchanged). An execute becomes the
    // pending command. Then drives the output: to the state of the last executed command, or
    // before any to the object's current value. Returns 1 for on, 0 for off.
    unsigned Apply();
    // Whether the last Apply could drive the output (a usable point that did not fail).
    bool Driven() const { return driven_; }
    // Answers the pending command once: confirmation and termination when ok; a negative
    // confirmation otherwise, after which the output returns to the state it was latched to.
    void AnswerPending(bool ok);

    // The IFR command: clears the buffer, answering what it held negatively; at the first call
    // adds the command that switches the output on. Returns whether it added one.
    bool ForceOn();

    // Whether the output has a usable board point; an output without one is never driven.
    bool IsUsable() const { return usable_; }
    uint32_t Address() const { return address_; }
    // The pin for the logs: the point's line, -1 without a point.
    long Pin() const;
    bool HasExecuted() const { return static_cast<bool>(pendingCommand); }
    bool HasQueuedCommands() const;

    boost::shared_ptr<Value::DataAcknowledgement> pendingCommand;
    bool answered = true;
    boost::shared_ptr<libcpp::Hardware::DigitalOutput> output;

private:
    void Drive(bool on);
    bool CurrentValue() const;

    boost::shared_ptr<Value::DataAcknowledgement> latchedBefore_;
    uint32_t address_ = 0;
    bool usable_ = false;
    bool driven_ = false;
    bool failing_ = false;
    bool forcedOn_ = false;
};

}  // namespace Gateway::Protocol::jqtio
