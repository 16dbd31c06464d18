#pragma once
// The legacy deadband: stops analog values that moved less than a band, given in percent of a
// scale range, and sets values inside a zero band to 0.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Filter {

class Deadband : public FilterBase {
public:
    // "Threshold" db1/db2, "Scale" min/max and "Critical" min/max attributes of the element.
    Deadband(const XmlConfig::XMLNodeExt& element, const std::string& name = "none");

    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override { UpdateNext(); }
    void PrintOn(std::ostream& os) const override;

private:
    float deadband_ = 0;
    float zeroBand_ = 0;
    float scaledMax_ = 0;
    float scaledMin_ = 0;
    float criticalMin_ = 0;
    float criticalMax_ = 0;
    bool criticalEnabled_ = false;
    boost::shared_ptr<Value::EventInterface> previous_;
};

}  // namespace Gateway::Filter
