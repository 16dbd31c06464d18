#pragma once
// The two-argument expression: one of the two-operand operations ("mul", "div", "pow", "xor",
// "dbl", "lt", "gt", "le", "ge", "eq", "mod", "bitwand", "bitwor", "bitwxor") over the current
// values of its arguments "a" and "b". It recalculates when either buffer receives events,
// taking them in time order, and passes on the last result of each drain.
#include "formula/ExpressionBase.h"
#include "formula/Operations.h"

#include <memory>

namespace Gateway::Filter::Expression {

class Two : public Base {
public:
    Two(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
        std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
        uint32_t index);
    ~Two() override;

    void Configure(ObjectLocator& locator) override;
    void FirstCalculation(ObjectLocator& locator) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;
    std::string ToText() const override { return "Two "; }

    // One computation on the current values of A and B (both must have one); time becomes the
    // result's time, gwTime false clears GwTime. Never empty.
    EventSharedPtrType Calculate(const boost::posix_time::ptime& time, bool gwTime);

    // The operation chosen for an "Operation" text; the default one for any other text.
    static Operation::Function OperationFor(const std::string& text);

private:
    std::vector<Argument*> Arguments() const;

    Operation::Function operation_;
    std::unique_ptr<Argument> a_;
    std::unique_ptr<Argument> b_;
};

}  // namespace Gateway::Filter::Expression
