/*
 * Answers buffered commands by sending a marked copy of the command back to its origin.
 * RespondToControl does the work for one event kind and reports whether the entry was of that
 * kind, so callers try digital, then analog. RefuseDeactivation builds on it to turn away commands
 * that would switch nothing.
 */
#include "database/ControlResponse.h"

#include "runtime/Metrics.h"

namespace Gateway::Database {

uint32_t ResponseBits(bool positive, bool finished) {
    uint32_t bits = Value::Bitmask::Response | Value::Bitmask::GwTime;
    if (finished) {
        bits |= Value::Bitmask::Execution_Finished;
    }
    if (!positive) {
        bits |= Value::Bitmask::Negative_Response;
    }
    return bits;
}

void CountControlResponse(uint32_t commandBits, bool positive, bool finished) {
    MetricsRegistry::Increment(positive ? "control_responses_success" : "control_responses_failure");
    const char* name;
    // Select is tested first, so finished doesn't matter for it: bits 0x40, not positive, finished
    // counts control_responses_failure and control_responses_select_failure.
    if ((commandBits & Value::Bitmask::Select_Command) != 0) {
        name = positive ? "control_responses_select" : "control_responses_select_failure";
    } else if (finished) {
        name = positive ? "control_responses_termination" : "control_responses_termination_failure";
    } else {
        name = positive ? "control_responses_confirmation" : "control_responses_confirmation_failure";
    }
    MetricsRegistry::Increment(name);
}

bool IsDeactivation(const Value::DataAcknowledgement& entry) {
    const uint32_t bits = entry.GetBits().Word();
    // A response keeps its command's bits, so the answer to a deactivation has Activation clear as
    // well; the Response test keeps it from being taken for a new command.
    return (bits & Value::Bitmask::Response) == 0 && (bits & Value::Bitmask::Activation) == 0;
}

bool RefuseDeactivation(Value::DataAcknowledgement& entry) {
    if (!IsDeactivation(entry)) {
        return false;
    }
    MetricsRegistry::Increment("control_deactivations_refused_total");
    // False means the entry was left untouched, so the analog attempt can't answer a second time.
    if (!RespondToControl<Value::DigitalControlEvent>(entry, false, false)) {
        RespondToControl<Value::AnalogControlEvent>(entry, false, false);
    }
    return true;
}

template <class CONTROL>
bool RespondToControl(Value::DataAcknowledgement& entry, bool positive, bool finished, uint32_t extraBits) {
    const CONTROL* command = dynamic_cast<const CONTROL*>(entry.GetEvent().get());
    if (command == nullptr) {
        return false;
    }
    boost::shared_ptr<CONTROL> response = boost::make_shared<CONTROL>(*command);
    const uint32_t commandBits = command->GetBits().Word();
    // Bits are only added, so the origin still sees what it asked for: command 0x800, positive and
    // finished, becomes 0x8B00.
    response->GetBits() = commandBits | ResponseBits(positive, finished) | extraBits;
    response->SetTime(Value::UtcNow());
    // Acknowledged before delivery, so a callback that looks at the entry already finds it done.
    // The return value tells that the kind matched, not that anyone received the response.
    entry.Acknowledge();
    CountControlResponse(commandBits, positive, finished);
    entry.DeliverResponse(response);
    return true;
}

// The template's body is visible only in this file; another event kind needs its line here and in
// the header, or its callers won't link.
template bool RespondToControl<Value::DigitalControlEvent>(Value::DataAcknowledgement&, bool, bool, uint32_t);
template bool RespondToControl<Value::AnalogControlEvent>(Value::DataAcknowledgement&, bool, bool, uint32_t);

}  // namespace Gateway::Database
