#pragma once
// The one-argument expression: passes the events of its argument "a" on one by one. Its
// operation inserts one filter directly behind it (inversion, a mathematical function or an
// integral); "assign" and any other text insert nothing. For the integrals a periodic
// recalculation task ("Integral Formula task") feeds the argument's latest value to the chain
// so that the sum advances while no new event arrives.
#include "formula/ExpressionBase.h"

#include <memory>

namespace Gateway::Filter::Expression {

class One : public Base {
public:
    One(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
        std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
        uint32_t index);
    ~One() override;

    void Configure(ObjectLocator& locator) override;
    void FirstCalculation(ObjectLocator& locator) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;
    std::string ToText() const override { return "One "; }

    // The body of the periodic recalculation task.
    void Recalculate(ObjectLocator& locator);

    const Argument* GetArgument() const { return argument_.get(); }

private:
    // The filter of the operation, or null; sets up the integrals on the way.
    FilterInterface* MakeOperationFilter(const std::string& operation, ObjectLocator& locator);
    void CreateRecalculation(ObjectLocator& locator);
    EventSharedPtrType CopyOf(const EventSharedPtrType& value, bool markIgnoreInit) const;

    std::unique_ptr<Argument> argument_;
    bool inserted_ = false;
};

}  // namespace Gateway::Filter::Expression
