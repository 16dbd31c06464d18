#pragma once
// A terminal logging point of a chain: every event that reaches it is written as one DEBUG
// line on the filter's logger ("Gateway.Filter.CsvLogger.<name>", below "Gateway.Filter": a log
// configuration sends these lines alone to a file such as events.csv) and goes no further.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Filter {

class CsvLogger : public FilterBase {
public:
    // The element is not kept; the line's address and comment come from the object node,
    // which stays empty.
    explicit CsvLogger(const XmlConfig::XMLNodeExt& element = XmlConfig::XMLNodeExt(),
                       const std::string& name = "none");

    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override { UpdateNext(); }
    void PrintOn(std::ostream& os) const override { os << "CsvLogger"; }

private:
    XmlConfig::XMLNodeExt objectNode_;
};

}  // namespace Gateway::Filter
