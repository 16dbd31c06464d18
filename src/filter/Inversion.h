#pragma once
// Inversion swaps the on and off states of digital inputs and commands. Fallback passes each
// received state and then a generated event with a configured fallback state.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <cstdint>

namespace Gateway::Filter {

class Inversion : public FilterBase {
public:
    explicit Inversion(const std::string& name = "none");

    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override;

    // Bits 0 and 1 of the state swapped, higher bits dropped.
    static uint32_t Invert(uint32_t state) { return ((state & 1u) * 2u) | ((state / 2u) & 1u); }
};

class Fallback : public FilterBase {
public:
    // The element's "Value" text is read in Configure.
    explicit Fallback(const XmlConfig::XMLNodeExt& element);

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override;

    uint32_t GetFallbackValue() const { return fallbackValue_; }

private:
    void Generate(const Value::EventInterface& event);

    XmlConfig::XMLNodeExt element_;
    boost::shared_ptr<Value::EventInterface> previous_;
    uint32_t fallbackValue_ = 1;
    bool firstReceived_ = false;
    bool afterNotTopical_ = false;
};

}  // namespace Gateway::Filter
