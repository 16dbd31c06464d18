#pragma once
// The scale filter maps normalised values (-1 to +1) onto [Min, Max]; the normalise filter maps
// [Min, Max] onto -1 to +1, clamping and flagging values outside. Each toggles the Normalized
// bit and passes on a new event.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Filter {

class RangeFilter : public FilterBase {
public:
    void Update() override { UpdateNext(); }
    void PrintOn(std::ostream& os) const override;

    float GetMin() const { return min_; }
    float GetMax() const { return max_; }

protected:
    // "Min" and "Max" texts of the element.
    RangeFilter(const XmlConfig::XMLNodeExt& element, const std::string& name, const std::string& className);
    // Passes the result on as the kind of event the received one asks for; false when the
    // event is of a kind that has no analog form here (digital or counter) and analogOnly is set.
    bool HandOn(const Value::EventInterface& received, double result, uint32_t bits, bool analogOnly);

    float min_ = 0;
    float max_ = 0;

private:
    std::string className_;
};

class Scale : public RangeFilter {
public:
    Scale(const XmlConfig::XMLNodeExt& element, const std::string& name = "none");
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
};

class Normalize : public RangeFilter {
public:
    Normalize(const XmlConfig::XMLNodeExt& element, const std::string& name = "none");
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
};

}  // namespace Gateway::Filter
