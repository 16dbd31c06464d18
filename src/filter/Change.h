#pragma once
// Passes an event only when its value or its relevant quality bits differ from the last event
// kept; cyclic and forced events always pass, and general-interrogation answers do not replace
// a valid previous value that they repeat.
#include "filter/FilterBase.h"

namespace Gateway::Filter {

class Change : public FilterBase {
public:
    // The quality bits compared between events.
    static constexpr uint32_t kComparedBits = 0x8DFF;

    explicit Change(const std::string& name = "none");

    // True when the event repeats the earlier one: the same value and the same compared bits
    // (a cyclic, periodic or interrogated repeat of a value is no change of it).
    static bool SameReading(const Value::EventInterface& earlier, const Value::EventInterface& event);

    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override { UpdateNext(); }
    void PrintOn(std::ostream& os) const override;

    const boost::shared_ptr<Value::EventInterface>& GetPrevious() const { return previous_; }

private:
    boost::shared_ptr<Value::EventInterface> previous_;
};

}  // namespace Gateway::Filter
