/*
 * Computes a formula result from any number of operands, either by folding them from left to right
 * with one operation or by using the first as a condition that selects one of the others.
 * Configure builds the argument list, whose order fixes the role of each operand. The first
 * calculation and later updates hand that list to the shared procedures of Base, together with a
 * readiness check and a calculation callback, and a result travels on through Call. Both
 * calculations work on clones, so the bits and time they set do not reach events shared with
 * buffers.
 */
#include "formula/ExpressionMany.h"

#include "filter/Operation.h"
#include "runtime/Metrics.h"

#include <map>

namespace Gateway::Filter::Expression {

namespace {

using Value::Bitmask;

// Matches the exact text, so "And" or an empty text selects NoOperation. So does "if", which does
// no harm there because ManyIf calculates without operation_.
Operation::Function ManyOperation(const std::string& text) {
    static const std::map<std::string, Operation::Function> table = {
        {"and", Operation::And}, {"or", Operation::Or}, {"add", Operation::Add}, {"sub", Operation::Subtract}};
    auto found = table.find(text);
    if (found != table.end()) {
        return found->second;
    }
    return static_cast<Operation::Function>(&Operation::NoOperation);
}

}  // namespace

Many::Many(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
           std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
           std::string subType, uint32_t index)
    : Base(element, std::move(taskRunner), std::move(objectId), std::move(address), std::move(comment),
           std::move(parentLogger), objectFilter, index),
      subTypeFlags_(SubTypeFlags(subType)),
      operation_(static_cast<Operation::Function>(&Operation::NoOperation)) {
    const std::string operation = OperationOf(element);
    LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "operation: " << operation);
    operation_ = ManyOperation(operation);
}

Many::~Many() { StopTasks(); }

std::vector<Argument*> Many::Arguments() const { return ArgumentPointers(arguments_); }

void Many::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    ConfigureGuarded([&] {
        const std::string typeText = Text(GetElement().GetAttribute("type"));
        // Must be set before the loop below, since each argument is created with this type.
        mResultType = Object::TypeFromString(typeText);
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "Configure. Result type: " << typeText << " ("
                                                               << static_cast<int>(mResultType) << ")");
        uint32_t index = static_cast<uint32_t>(arguments_.size());
        // Arguments are grouped by name, not by their place in the document: elements in the order
        // c, a, b, a become a, a, b, c with indexes 0 to 3. Calculate depends on this order, as
        // the first entry is the starting value or the condition.
        for (const char* name : {"a", "b", "c"}) {
            // Starts again for each name; within one name it carries the search from one match to
            // the next.
            int position = 0;
            for (auto child = GetElement().GetChild(name, &position); !child.isEmpty();
                 child = GetElement().GetChild(name, &position)) {
                arguments_.push_back(CreateArgument(child, locator, index++, mResultType));
            }
        }
        ApplyIgnoreInitRule();
    });
}

// Demands a value from every argument, so a pass with a gap gives no partial result. An expression
// without arguments is not ready either.
bool Many::Ready() const {
    if (arguments_.empty()) {
        return false;
    }
    if (!arguments_.front()->HasValue()) {
        LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Calculate. No value from beginning for "
                                                               << arguments_.front()->GetLogIdentification());
        // Diagnostic only: shows which operands already have a value while the first one is
        // missing.
        for (std::size_t i = 1; i < arguments_.size(); ++i) {
            if (arguments_[i]->HasValue()) {
                LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Calculate. Have value "
                                                                       << arguments_[i]->GetLogIdentification() << ")) "
                                                                       << *arguments_[i]->GetValue());
            }
        }
        return false;
    }
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        if (!arguments_[i]->HasValue()) {
            LOG4CXX_TRACE(GetExpressionLogger(),
                          LogIdentification << arguments_[i]->GetLogIdentification() << ")) Calculate. No value.");
            return false;
        }
    }
    return true;
}

// Folds the operands as ((a op b) op c): with "sub" and 10, 3, 2 it goes 10 - 3 = 7, then 7 - 2 =
// 5. A single argument passes through without any operation. An empty return means that this pass
// has no result.
EventSharedPtrType Many::Calculate(const boost::posix_time::ptime& time, bool gwTime) {
    if (arguments_.empty() || !arguments_.front()->HasValue()) {
        return {};
    }
    // a copy: the argument's own event is shared with the buffers and value holders it came from
    EventSharedPtrType acc(arguments_.front()->GetValue()->Clone());
    bool constant = false;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const Argument& argument = *arguments_[i];
        if (!argument.HasValue()) {
            LOG4CXX_TRACE(GetExpressionLogger(),
                          LogIdentification << argument.GetLogIdentification() << ")) Calculate. No value.");
            return {};
        }
        LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Calculate ((" << *acc << ")) OPER (("
                                                               << *argument.GetValue() << ")) "
                                                               << argument.GetLogIdentification());
        // The operation reads the old accumulator before reset releases it and takes ownership of
        // the new event.
        acc.reset(operation_(*acc, *argument.GetValue(), mResultType, GetExpressionLogger()));
        constant = constant || argument.IsConstant();
    }
    // The constant flag covers the arguments from the second on; ignoreInit comes from the rule
    // applied in Configure.
    if (constant || ignoreInit) {
        acc->GetBits() |= Bitmask::Ingore_init;
    }
    // Time and bits are set after the loop because each operation replaces the accumulator, and
    // anything set earlier would depend on what the operation carries over.
    acc->SetTime(time);
    acc->GetBits() |= static_cast<uint32_t>(subTypeFlags_);
    if (!gwTime) {
        acc->GetBits().Clear(Bitmask::GwTime);
    }
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Calculate result: ((" << *acc << "))");
    return acc;
}

void Many::FirstCalculation(ObjectLocator& locator) {
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "First calculation");
    EventSharedPtrType result;
    const bool calculated = FirstCalculateArguments(
        locator, Arguments(), [this] { return Ready(); },
        [this](const boost::posix_time::ptime& time, bool gwTime) { return Calculate(time, gwTime); }, &result);
    // Without a result nothing goes to Call, so the first-calculation state is ended here. If the
    // calculation did not run because a value was missing, the state stays pending.
    if (calculated && !result) {
        ClearFirstCalculation();
    }
}

void Many::Update() {
    // Returning before the drain leaves the events in their buffers; Enable triggers the update
    // task, which then takes them.
    if (!IsEnabled()) {
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "not enabled");
        return;
    }
    DrainArguments(
        Arguments(), [this] { return Ready(); },
        [this](const boost::posix_time::ptime& time, bool gwTime) { return Calculate(time, gwTime); },
        "Many Update threw exception");
}

void Many::PrintOn(std::ostream& os) const {
    Base::PrintOn(os);
    os << "Expression::Many\n";
    // Copying an Argument shares its event rather than cloning it.
    std::vector<Argument> copies;
    for (const auto& argument : arguments_) {
        copies.push_back(*argument);
    }
    int j = 1;
    for (const Argument& argument : copies) {
        os << "Arg " << j << " IsBuffer: " << (argument.IsBuffer() ? 1 : 0) << "\n";
        os << "Arg " << j << " IsConstant: " << (argument.IsConstant() ? 1 : 0) << "\n";
        os << "Arg " << j << " LogIdentification: " << argument.GetLogIdentification() << "\n";
        ++j;
    }
}

ManyIf::ManyIf(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
               std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
               std::string subType, uint32_t index)
    : Many(element, std::move(taskRunner), std::move(objectId), std::move(address), std::move(comment),
           std::move(parentLogger), objectFilter, std::move(subType), index) {
    // A different operation is only logged; the object still calculates as a condition.
    if (OperationOf(element) != "if") {
        LOG4CXX_ERROR(GetExpressionLogger(), LogIdentification << " not if");
    }
}

// The tasks must end here already: by the time the destructor of Many runs, the ManyIf part is
// gone.
ManyIf::~ManyIf() { StopTasks(); }

// The first argument is the condition: true selects the second argument, false the third or a
// later one. With b = 5 and c = 7, a true condition gives 5 and a false one 7.
EventSharedPtrType ManyIf::Calculate(const boost::posix_time::ptime& time, bool gwTime) {
    const auto& arguments = GetArguments();
    if (arguments.empty() || !arguments.front()->HasValue()) {
        return {};
    }
    const bool condition = arguments.front()->GetValue()->GetBool();
    EventSharedPtrType taken;
    bool constant = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const Argument& argument = *arguments[i];
        if (!argument.HasValue()) {
            continue;
        }
        LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << " it: " << i << " " << *argument.GetValue() << ")) "
                                                               << argument.GetLogIdentification());
        // Later matches overwrite earlier ones, so with a false condition and several arguments
        // from the third on, the last one with a value wins.
        if ((i == 1 && condition) || (i >= 2 && !condition)) {
            taken.reset(argument.GetValue()->Clone());
        }
        // Counts the branch that was not selected too: a constant c marks the result even when b
        // is taken.
        constant = constant || argument.IsConstant();
    }
    // Reached, for example, when the condition is false and there is no third argument.
    if (!taken) {
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "nothing to do");
        IncrementMetricCounter("expression_manyif_nothing_to_do_total");
        return {};
    }
    taken->GetBits() = Operation::CombineFlags(taken->GetBits(), taken->GetBits());
    if (constant || ignoreInit) {
        taken->GetBits() |= Bitmask::Ingore_init;
    }
    // Set on every ManyIf result, whichever branch it came from.
    taken->GetBits() |= Bitmask::Force_Change;
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Calculate result: ((" << *taken << "))");
    taken->SetTime(time);
    taken->GetBits() |= static_cast<uint32_t>(subTypeFlags_);
    if (!gwTime) {
        taken->GetBits().Clear(Bitmask::GwTime);
    }
    return taken;
}

void ManyIf::PrintOn(std::ostream& os) const {
    os << "ManyIf\n";
    Many::PrintOn(os);
}

}  // namespace Gateway::Filter::Expression
