#pragma once
// An interlock in the chain of an output: a command goes on only while none of the referenced
// values is true; otherwise it is refused and answered negatively through its own response filter.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <string>
#include <vector>

namespace Gateway::Filter {

class Assert : public FilterBase {
public:
    Assert(const XmlConfig::XMLNodeExt& element, const std::string& name);
    ~Assert() override;

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;

    // Answers a command through its response filter (0x400, plus 0x80 on failure, 0x100 for a termination).
    void Response(const Value::EventInterface& command, bool success, bool termination);

private:
    void Test() const;

    XmlConfig::XMLNodeExt node;
    std::vector<boost::shared_ptr<Value::EventInterface>*> mValueHolders;
    // References that could not be found: they block every command.
    std::vector<std::string> mMissing;
};

}  // namespace Gateway::Filter
