#pragma once
// Many folds "and", "or", "add" or "sub" over any number of arguments, left to right; ManyIf
// selects instead: its first argument is the condition, the second the value when it holds,
// the last of the others the value when it does not ("if", "else"). Both drain all argument
// buffers in time order, pass on the last result of each drain and add to every result the
// flag bits of their object's sub-type ("Normalized": Normalized; "Float", "Step Position":
// Step_Pos_Transient).
#include "formula/ExpressionBase.h"
#include "formula/Operations.h"

#include "database/Bitmask.h"

#include <deque>
#include <memory>

namespace Gateway::Filter::Expression {

class Many : public Base {
public:
    Many(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
         std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
         std::string subType, uint32_t index);
    ~Many() override;

    void Configure(ObjectLocator& locator) override;
    void FirstCalculation(ObjectLocator& locator) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;
    std::string ToText() const override { return "Many "; }
    // One computation on the current values; empty when there is no result.
    virtual EventSharedPtrType Calculate(const boost::posix_time::ptime& time, bool gwTime);

    std::size_t GetArgumentCount() const { return arguments_.size(); }
    uint32_t GetSubTypeFlags() const { return subTypeFlags_; }

protected:
    std::vector<Argument*> Arguments() const;
    // Whether every argument has a value, with the TRACE lines that tell which one is missing.
    bool Ready() const;
    const std::deque<std::unique_ptr<Argument>>& GetArguments() const { return arguments_; }

    Value::Bitmask subTypeFlags_;

private:
    std::deque<std::unique_ptr<Argument>> arguments_;
    Operation::Function operation_;
};

class ManyIf : public Many {
public:
    ManyIf(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
           std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
           std::string subType, uint32_t index);
    ~ManyIf() override;

    void PrintOn(std::ostream& os) const override;
    std::string ToText() const override { return "ManyIf "; }
    EventSharedPtrType Calculate(const boost::posix_time::ptime& time, bool gwTime) override;
};

}  // namespace Gateway::Filter::Expression
