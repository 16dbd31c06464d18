#pragma once
// PyAny: the expression of a Python point. Its result comes from a user-written Python function
// in the Python calculation server, named by the element's <Operation> text and looked up once,
// when the expression is made. Like Many it takes any number of arguments from its "a", "b"
// and "c" children (in that order), drains their buffers in time order and passes on a result
// of its point's type (the "type" of the enclosing PyFunction element). Each calculation sends
// the current values of all arguments (at most 25) and blocks its worker until the server
// answers or the exchange times out, so the expression runs on a task runner of the Python
// access's own, never on the workers the other objects share. A call that does not come back
// marks the point's last value Invalid.
#include "formula/ExpressionBase.h"
#include "formula/PythonFunctions.h"

#include <deque>
#include <memory>

namespace Gateway::Filter::Expression {

class PyAny : public Base {
public:
    // The longest function name the server takes.
    static constexpr std::size_t kMaxOperationLength = PythonCalc::PYTHON_OPERATION_NAME_SIZE - 1;

    // Associates the operation with the server before it returns; a failure is logged and leaves
    // the expression without a function (unless the server was only unreachable: then the
    // function is associated with the next server that starts).
    PyAny(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
          std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
          std::string subType, uint32_t index, std::shared_ptr<PythonCalc::PythonFunctions> functions);
    ~PyAny() override;

    void Configure(ObjectLocator& locator) override;
    void FirstCalculation(ObjectLocator& locator) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;
    std::string ToText() const override { return "PyAny"; }
    // One calculation on the current argument values; empty when there is no result.
    EventSharedPtrType Calculate(const boost::posix_time::ptime& timeTag, bool gwTime);

    const std::string& GetOperation() const { return operation_; }
    // The server-side function's handle; 0 while the expression has no function.
    uint16_t GetOperationId() const { return operationId_; }
    uint32_t GetSubTypeFlags() const { return subTypeFlags_; }
    std::size_t GetArgumentCount() const { return arguments_.size(); }

private:
    std::vector<Argument*> Arguments() const;
    bool Ready() const;
    // The result of a calculation whose call did not come back; empty for other failures.
    EventSharedPtrType NoAnswer(int status, const boost::posix_time::ptime& timeTag, bool gwTime, bool constant);

    std::deque<std::unique_ptr<Argument>> arguments_;
    uint32_t subTypeFlags_ = 0;
    uint16_t operationId_ = 0;
    std::string operation_;
    std::shared_ptr<PythonCalc::PythonFunctions> functions_;
    double lastAnswer_ = 0.0;
    bool noAnswerSent_ = false;
};

}  // namespace Gateway::Filter::Expression
