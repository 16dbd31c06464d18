#pragma once
// Stops values that moved less than a threshold since the last value passed. Counters and
// digital values are compared in their integer form, analog values as numbers.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <cstdint>

namespace Gateway::Filter {

class Absolute : public FilterBase {
public:
    // The element's "Threshold" text, an unsigned number; 0 or none counts as 1.
    Absolute(const XmlConfig::XMLNodeExt& element, const std::string& name = "none");

    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override { UpdateNext(); }
    void PrintOn(std::ostream& os) const override;

    uint32_t GetThreshold() const { return threshold_; }

private:
    bool Passes(const Value::EventInterface& previous, const Value::EventInterface& event) const;

    uint32_t threshold_ = 1;
    boost::shared_ptr<Value::EventInterface> previous_;
};

}  // namespace Gateway::Filter
