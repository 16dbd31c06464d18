#pragma once
// Answers control commands itself for a target that gives no answers of its own: a select is
// confirmed and goes no further; any other command goes on to the next filter and is then
// confirmed and terminated, or terminated negatively when the next filter failed to take it.
#include "filter/FilterBase.h"

namespace Gateway::Filter {

class ControlResponse : public FilterBase {
public:
    explicit ControlResponse(const std::string& name = "none");
    ~ControlResponse() override;

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& command) override;
    void PrintOn(std::ostream& os) const override;

    // Sends one answer (a copy of the command with the answer bits added) through the
    // command's response filter; a command without one gets no answer.
    void Respond(const boost::shared_ptr<Value::EventInterface>& command, bool success, bool termination);

private:
    bool mIsAutoSelect = true;
    bool mIsSelected = true;
};

// The flag bits of an answer to a command: always 0x400, 0x100 for a termination, 0x80 for a failure.
uint32_t AnswerBits(bool success, bool termination);

}  // namespace Gateway::Filter
