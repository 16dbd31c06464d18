#pragma once
// Responses to buffered control commands.
#include "database/DataAcknowledgement.h"
#include "database/Events.h"

namespace Gateway::Database {

// When the entry wraps a command of the kind CONTROL: builds the response (the command's value
// and bits with Response and GwTime added, Execution_Finished when finished, Negative_Response
// when not positive; time: current UTC), acknowledges the entry, counts the
// "control_responses_" metrics, hands the response back to the command's origin and returns
// true. False, and nothing done, for any other entry. The extra bits are added to the response
// (NotTopical: the command never reached a device that answered).
template <class CONTROL>
bool RespondToControl(Value::DataAcknowledgement& entry, bool positive, bool finished, uint32_t extraBits = 0);

extern template bool RespondToControl<Value::DigitalControlEvent>(Value::DataAcknowledgement&, bool, bool, uint32_t);
extern template bool RespondToControl<Value::AnalogControlEvent>(Value::DataAcknowledgement&, bool, bool, uint32_t);

// The response word added to a command's bits.
uint32_t ResponseBits(bool positive, bool finished);
// Counts one response: success or failure, then select, termination or confirmation (each
// with its "_failure" twin when negative).
void CountControlResponse(uint32_t commandBits, bool positive, bool finished);

// A command without the Activation bit: a deactivation. It never operates an output.
bool IsDeactivation(const Value::DataAcknowledgement& entry);
// A target with no selection that a deactivation could cancel refuses it: when the entry is a
// deactivation its origin hears a negative confirmation (Activation still clear) and true
// is returned; false, and nothing done, for any other entry. The caller takes the entry off its
// buffer.
bool RefuseDeactivation(Value::DataAcknowledgement& entry);

}  // namespace Gateway::Database
