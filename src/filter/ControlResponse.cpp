#include "filter/ControlResponse.h"

#include "runtime/Metrics.h"

namespace Gateway::Filter {

namespace {
constexpr uint32_t kSelectFlag = 0x40;
constexpr uint32_t kActivation = 0x800;
}  // namespace

uint32_t AnswerBits(bool success, bool termination) {
    uint32_t bits = 0x400;
    if (termination) {
        bits |= 0x100;
    }
    if (!success) {
        bits |= 0x80;
    }
    return bits;
}

ControlResponse::ControlResponse(const std::string& name) : FilterBase(name, "ControlResponse") {
    LUMOX_FILTER_LOG(Debug, name << " created");
}

ControlResponse::~ControlResponse() = default;

void ControlResponse::Configure(ObjectLocator& locator) { FilterBase::Configure(locator); }

void ControlResponse::Respond(const boost::shared_ptr<Value::EventInterface>& command, bool success,
                              bool termination) {
    if (!command) {
        return;
    }
    boost::shared_ptr<Value::EventInterface> answer(command->Clone());
    answer->GetBits() |= AnswerBits(success, termination);
    if (!answer->HasResponseFilter()) {
        return;
    }
    LUMOX_FILTER_LOG(Trace, "Response() " << *answer);
    MetricsRegistry::Increment(termination ? "control_responses_virtual_termination"
                                           : "control_responses_virtual_confirmation");
    CallOrThrow(*answer->GetResponseFilter(), answer);
}

void ControlResponse::Call(const boost::shared_ptr<Value::EventInterface>& command) {
    if (!command) {
        throw std::runtime_error("ControlResponse: empty command");
    }
    const uint32_t flags = command->GetBits();
    if ((flags & kSelectFlag) != 0) {
        Respond(command, true, false);
        mIsSelected = true;
        return;
    }
    // A deactivation has no selection here to cancel and never goes on to the output: it is
    // refused.
    if ((flags & kActivation) == 0) {
        LUMOX_FILTER_LOG(Debug, "Call: a deactivation is refused: " << *command);
        Respond(command, false, false);
        return;
    }
    // The answers describe the command as it was given, before the next filter sees it. The
    // command goes on as the activation it is: an output refuses a command without it.
    boost::shared_ptr<Value::EventInterface> given(command->Clone());
    try {
        // A command with nowhere to go is not taken: without a next link this throws. Nor is
        // one a link further down stopped.
        CallOrThrow(*Next(), command);
    } catch (const std::exception& e) {
        LUMOX_FILTER_LOG(Warn, "Call: command not taken: " << e.what());
        Respond(given, false, true);
        throw;
    }
    Respond(given, true, false);
    Respond(given, true, true);
}

void ControlResponse::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "ControlResponse\n"
       << "mIsAutoSelect: " << (mIsAutoSelect ? 1 : 0) << "\n"
       << "mIsSelected: " << (mIsSelected ? 1 : 0) << "\n";
}

}  // namespace Gateway::Filter
