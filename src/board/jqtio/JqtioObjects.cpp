/*
 * Connects database objects to board lines: input samples become debounced value events, and
 * control commands become output levels with answers. An input is worked by Sample, then
 * ShouldReport, then Report, which share the last three samples. An output is worked by Apply,
 * then AnswerPending with the result of Driven, because Apply latches a command and tries the line
 * before its execution is confirmed. Both kinds take their board points in the constructor and go
 * on without them: the input reports Invalid, the output refuses execute commands.
 */
#include "board/jqtio/JqtioObjects.h"

#include "board/FakeIo.h"
#include "board/CommandEntries.h"
#include "board/GpioFsIo.h"
#include "database/DataAcknowledgement.h"
#include "database/DataEventBufferInterface.h"
#include "database/EventTime.h"

#include <boost/make_shared.hpp>

#include <charconv>
#include <mutex>
#include <sstream>
#include <vector>

namespace Gateway::Protocol::jqtio {

namespace Db = Gateway::Database;
namespace Hw = libcpp::Hardware;
using Value::Bitmask;
using Value::DigitalValueImpl;

// The whole trimmed text must be consumed: " 7 " gives 7, while "7a", "-7", "+7" and a number
// beyond 32 bits give 0. Both address ranges start at 1, so the constructors log a 0 as out of
// range.
uint32_t ParseAddress(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return 0;
    const auto last = text.find_last_not_of(" \t\r\n");
    uint32_t value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr == end ? value : 0;
}

namespace {

template <class POINT>
boost::shared_ptr<POINT> TakePoint(const Hw::spHalType& hal, uint32_t index, const LoggerPtr& logger) {
    if (!hal) {
        LOG4CXX_ERROR(logger, "No board hardware abstraction for index " << index);
        return {};
    }
    // A creation error ends here as an empty pointer, so one bad point does not abort the
    // construction of its object; Usable then turns it into an unusable object.
    try {
        return hal->Create<POINT>(index);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, e.what());
        return {};
    }
}

bool Usable(const Hw::IoBase* point) {
    return point != nullptr && point->IsAvailable();
}

}  // namespace

// ---- inputs ----

JqtDi::JqtDi(const Db::ObjectSetup& setup, const Db::ObjectLinks& links, const Hw::spHalType& hal)
    : Db::DigitalInputObject(setup, links) {
    const LoggerPtr& logger = links.setupLogger;
    isDouble = setup.subType == "Double";
    LOG4CXX_INFO(logger, "Subtype: " << (isDouble ? "double" : "single"));
    address_ = ParseAddress(setup.address);
    LOG4CXX_INFO(logger, "Address: " << address_);
    if (address_ < 1 || address_ > kLastInputAddress) LOG4CXX_ERROR(logger, "DI address out of range");
    input = TakePoint<Hw::DigitalInput>(hal, address_ + kInputIndexOffset, logger);
    // A double point at address 5 takes indexes 305 and 306, so its second line is the one a
    // single point at address 6 would take.
    if (isDouble) secondInput = TakePoint<Hw::DigitalInput>(hal, address_ + kInputIndexOffset + 1, logger);
    // Settled once for the object's life. ReadState dereferences the pointers on the strength of
    // this flag alone, so a double point needs both lines.
    usable_ = Usable(input.get()) && (!isDouble || Usable(secondInput.get()));
    if (!usable_) LOG4CXX_WARN(logger, "DI " << GetId() << " has no board input: it reads Invalid");
}

std::optional<uint32_t> JqtDi::ReadState() const {
    if (!usable_) return std::nullopt;
    const std::optional<bool> first = input->Read();
    if (!first) return std::nullopt;
    if (!isDouble) return *first ? DigitalValueImpl::On : DigitalValueImpl::Off;
    const std::optional<bool> second = secondInput->Read();
    if (!second) return std::nullopt;
    return 2u * (*first ? 1u : 0u) + (*second ? 1u : 0u);
}

void JqtDi::Sample() {
    // The shift must run oldest first. Samples 1, 1, 2, 2 give changed at the third and stable
    // with previousChanged at the fourth, which is the one ShouldReport lets through; a fifth 2
    // clears previousChanged. The starting values 5, 6 and 7 differ from each other and from real
    // states, so the first sample is not stable.
    beforePrevious = previous;
    previous = state;
    // An unreadable sample is debounced like a state: two in a row are needed before it is
    // reported. Its value 8 cannot collide with the states 0 to 3.
    state = ReadState().value_or(kUnreadable);
    changed = state != previous;
    stable = state == previous;
    previousChanged = previous != beforePrevious;
}

uint32_t JqtDi::LastKnownState() const {
    if (lastReported_) return *lastReported_;
    try {
        // A value restored from the database; the setup's initial value is no state of the line.
        const auto current = GetValue();
        if (current && !current->GetBits().Test(Bitmask::Setup)) return current->GetUnsigned();
    } catch (const std::exception&) {
    }
    return DigitalValueImpl::Off;
}

void JqtDi::Report() {
    uint32_t value = state;
    uint32_t bits = 0;
    if (state == kUnreadable) {
        value = LastKnownState();
        bits = Bitmask::Invalid;
    } else {
        // Only readable states are remembered, so a line last reported as 2 that then fails is
        // reported as 2 with Invalid, however long the failure lasts.
        lastReported_ = state;
    }
    const auto event = Value::MakeDigitalInputEvent(value, bits, Value::UtcNow());
    Log(event.get(), "event", "read");
    CountReceivedEvent(bits);
    Deliver(event);
}

// ---- outputs ----

JqtDo::JqtDo(const Db::ObjectSetup& setup, const Db::ObjectLinks& links, const Hw::spHalType& hal)
    : Db::DigitalOutputObject(setup, links) {
    const LoggerPtr& logger = links.setupLogger;
    address_ = ParseAddress(setup.address);
    LOG4CXX_INFO(logger, "Address: " << address_);
    if (address_ < 1 || address_ > kLastOutputAddress) LOG4CXX_ERROR(logger, "DO address out of range");
    output = TakePoint<Hw::DigitalOutput>(hal, address_ + kOutputIndexOffset, logger);
    usable_ = Usable(output.get());
    if (!usable_) LOG4CXX_WARN(logger, "DO " << GetId() << " has no board output: its commands are refused");
}

long JqtDo::Pin() const {
    if (const auto* gpio = dynamic_cast<const Hw::GpioFs::GpioFsDigitalOutput*>(output.get())) return gpio->Pin();
    return -1;  // a fake point (no board line) has no pin
}

bool JqtDo::HasQueuedCommands() const {
    Db::DataEventBufferInterface* buffer = GetBuffer();
    if (buffer == nullptr) return false;
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    return !buffer->IsEmpty();
}

bool JqtDo::CurrentValue() const {
    // A missing value or one that cannot be read as a boolean counts as off, which Apply then
    // drives as long as no command is latched.
    try {
        if (const auto current = GetValue()) return current->GetBool();
    } catch (const std::exception&) {
    }
    return false;
}

bool JqtDo::ForceOn() {
    // The queue is emptied at each call, not just the first, so a command arriving after the
    // forced one is refused before Apply could take it.
    for (const auto& entry : TakeCommands(GetBuffer())) {
        if (entry->IsAcknowledged()) continue;
        Log(entry.get(), "control", "refused: IFR");
        entry->RespondToControl(false, false);
    }
    // The flag is not reset, so the switch-on command is added once in the object's life.
    if (forcedOn_) return false;
    forcedOn_ = true;
    std::ostringstream dump;
    Dump(dump);
    LOG4CXX_INFO(GetLogger(), "JQTIO IFR: " << dump.str());
    if (Db::DataEventBufferInterface* buffer = GetBuffer()) {
        buffer->Push(boost::make_shared<Value::DigitalControlEvent>(DigitalValueImpl(DigitalValueImpl::On),
                                                                    Bitmask::Activation, boost::posix_time::ptime()));
        return true;
    }
    // Without a buffer the command is latched directly.
    auto command = boost::make_shared<Value::DigitalControlEvent>(DigitalValueImpl(DigitalValueImpl::On),
                                                                  Bitmask::Activation, boost::posix_time::ptime());
    // The flag answered is left alone here. It starts as true, so AnswerPending sends nothing for
    // this command, while the next Apply still drives the output on from it.
    pendingCommand = boost::make_shared<Value::DataAcknowledgement>(command, 0);
    pendingCommand->Acknowledge();
    return true;
}

unsigned JqtDo::Apply() {
    const bool current = CurrentValue();
    const Value::DataAcknowledgementPtr command = TakeNewestCommand(*this, "control");
    if (command) {
        const uint32_t bits = command->GetBits().Word();
        const uint32_t value = command->GetUnsigned();
        Log(command.get(), "control", "send");
        // Refusals and selects are answered on the spot and leave pendingCommand untouched, so the
        // output keeps following the last executed command.
        if (value != DigitalValueImpl::Off && value != DigitalValueImpl::On) {
            command->RespondToControl(false, false);
        } else if ((bits & Bitmask::Select_Command) != 0) {
            command->RespondToControl(true, false);
        } else if (!usable_) {
            // Nothing to drive: the command cannot be carried out.
            command->RespondToControl(false, false);
        } else {
            // Only an answered command becomes the fallback. With On executed and Off arriving,
            // latchedBefore_ holds On until it is known whether Off could be driven.
            if (answered) latchedBefore_ = pendingCommand;
            pendingCommand = command;
            answered = false;
        }
    }
    // The level is worked out and written at each call, with or without a new command, so the line
    // is refreshed by every pass of the writer.
    const bool on = pendingCommand ? pendingCommand->GetUnsigned() == DigitalValueImpl::On : current;
    Drive(on);
    return on ? 1u : 0u;
}

void JqtDo::Drive(bool on) {
    // Cleared first, so that both an unusable point and an exception leave Driven false and the
    // command gets a negative answer.
    driven_ = false;
    if (!usable_) return;
    try {
        if (on) {
            output->Set();
        } else {
            output->Clear();
        }
        driven_ = true;
        if (failing_) LOG4CXX_INFO(GetLogger(), "DO " << GetId() << " driven again");
        failing_ = false;
    } catch (const std::exception& e) {
        // Logged only when failing_ changes, since the output is driven again at each pass and a
        // lasting fault would otherwise fill the log.
        if (!failing_) LOG4CXX_ERROR(GetLogger(), "DO " << GetId() << " cannot be driven: " << e.what());
        failing_ = true;
    }
}

void JqtDo::AnswerPending(bool ok) {
    if (!pendingCommand || answered) return;
    // Set before the answers go out, so an exception from one of them cannot lead to a second
    // answer at the next pass.
    answered = true;
    pendingCommand->RespondToControl(ok, false);
    if (ok) {
        pendingCommand->RespondToControl(true, true);
        return;
    }
    // The command was not carried out: the output keeps the state it was latched to.
    pendingCommand = latchedBefore_;
}

}  // namespace Gateway::Protocol::jqtio
