/*
 * Computes one result from two inputs. The operation is chosen once from the element's text at
 * construction, while the arguments exist only after Configure. FirstCalculation and Update leave
 * the buffer handling to the base and hand it two callbacks: a readiness test and Calculate.
 * Calculate dereferences both values unchecked and relies on that test having passed.
 */
#include "formula/ExpressionTwo.h"

#include "filter/Operation.h"

#include <map>

namespace Gateway::Filter::Expression {

// The table is built on the first call and shared by all instances. The lookup is exact, and an
// unknown text is no error: it yields NoOperation, so operation_ can always be called.
Operation::Function Two::OperationFor(const std::string& text) {
    static const std::map<std::string, Operation::Function> table = {
        {"mul", Operation::Multiply}, {"div", Operation::Divide},      {"pow", Operation::Power},
        {"xor", Operation::Xor},      {"dbl", Operation::Dbl},         {"lt", Operation::LessThan},
        {"gt", Operation::GreaterThan}, {"mod", Operation::Mod},       {"le", Operation::Lte},
        {"ge", Operation::Gte},       {"eq", Operation::Eq},           {"bitwand", Operation::Bitwand},
        {"bitwor", Operation::Bitwor}, {"bitwxor", Operation::Bitwxor},
    };
    auto found = table.find(text);
    if (found != table.end()) {
        return found->second;
    }
    return static_cast<Operation::Function>(&Operation::NoOperation);
}

Two::Two(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
         std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
         uint32_t index)
    : Base(element, std::move(taskRunner), std::move(objectId), std::move(address), std::move(comment),
           std::move(parentLogger), objectFilter, index),
      operation_(OperationFor(OperationOf(element))) {}

// Stops the tasks while a_ and b_ still exist; both are gone before the base destructor runs.
Two::~Two() { StopTasks(); }

// Borrowed pointers, null until Configure has run, which is why the callers test a_ and b_ first.
std::vector<Argument*> Two::Arguments() const { return {a_.get(), b_.get()}; }

void Two::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    ConfigureGuarded([&] {
        int count = 0;
        int index = 0;
        // GetChild moves index on to the next "a", and an empty node ends the loop. The count only
        // serves the log line; the arguments below are the first "a" and the first "b".
        for (auto child = GetElement().GetChild("a", &index); !child.isEmpty(); child = GetElement().GetChild("a", &index)) {
            ++count;
        }
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "Argument count: " << count);
        const std::string typeText = Text(GetElement().GetAttribute("type"));
        // Must precede the two CreateArgument calls, which take the result type.
        mResultType = Object::TypeFromString(typeText);
        LOG4CXX_DEBUG(GetExpressionLogger(),
                      LogIdentification << "Result type: " << typeText << " (" << static_cast<int>(mResultType) << ")");
        a_ = CreateArgument(GetElement().GetChild("a"), locator, 0, mResultType);
        b_ = CreateArgument(GetElement().GetChild("b"), locator, 1, mResultType);
        ApplyIgnoreInitRule();
    });
}

EventSharedPtrType Two::Calculate(const boost::posix_time::ptime& time, bool gwTime) {
    // A goes in first and B second, an order that matters for operations such as "div", "lt" or
    // "mod".
    EventSharedPtrType result(operation_(*a_->GetValue(), *b_->GetValue(), mResultType, GetExpressionLogger()));
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Calculate result: " << *result);
    result->SetTime(time);
    // One constant argument is enough for the mark: a formula that compares a live value with a
    // fixed limit has Ingore_init on each result.
    if (a_->IsConstant() || b_->IsConstant() || ignoreInit) {
        result->GetBits() |= Value::Bitmask::Ingore_init;
    }
    // Only ever clears the bit. With gwTime true the result keeps whatever the operation set.
    if (!gwTime) {
        result->GetBits().Clear(Value::Bitmask::GwTime);
    }
    return result;
}

void Two::FirstCalculation(ObjectLocator& locator) {
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "First calculation");
    if (!a_ || !b_) {
        LOG4CXX_WARN(GetExpressionLogger(), LogIdentification << " Argument not set. run Configure");
        return;
    }
    // The callbacks use this object, so a_ and b_ must not be replaced while the base runs them.
    FirstCalculateArguments(
        locator, Arguments(), [this] { return a_->HasValue() && b_->HasValue(); },
        [this](const boost::posix_time::ptime& time, bool gwTime) { return Calculate(time, gwTime); });
}

void Two::Update() {
    if (!IsEnabled()) {
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "not enabled");
        return;
    }
    if (!a_ || !b_) {
        LOG4CXX_WARN(GetExpressionLogger(), LogIdentification << " Argument not set. run Configure");
        return;
    }
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "Update");
    // Results are not passed on here: the callback returns each one to DrainArguments, which
    // decides what goes on to the chain. The text at the end is the message for an exception
    // during the drain.
    DrainArguments(
        Arguments(), [this] { return a_->HasValue() && b_->HasValue(); },
        [this](const boost::posix_time::ptime& time, bool gwTime) {
            EventSharedPtrType result = Calculate(time, gwTime);
            LOG4CXX_DEBUG(GetExpressionLogger(), "Calculated result: " << *result);
            return result;
        },
        "Two Update threw exception");
}

void Two::PrintOn(std::ostream& os) const {
    Base::PrintOn(os);
    os << "Expression::Two\n";
    // Counts only the arguments that exist: with both set, A is 1 and B is 2; if only B is set, B
    // is 1.
    int n = 1;
    if (a_) {
        os << "ArgA " << n << " IsBuffer: " << (a_->IsBuffer() ? 1 : 0) << "\n";
        os << "Arg " << n << " IsConstant: " << (a_->IsConstant() ? 1 : 0) << "\n";
        os << "Arg " << n << " LogIdentification: " << a_->GetLogIdentification() << "\n";
        ++n;
    }
    if (b_) {
        os << "ArgB " << n << " IsBuffer: " << (b_->IsBuffer() ? 1 : 0) << "\n";
        os << "Arg " << n << " IsConstant: " << (b_->IsConstant() ? 1 : 0) << "\n";
        os << "Arg " << n << " LogIdentification: " << b_->GetLogIdentification() << "\n";
    }
}

}  // namespace Gateway::Filter::Expression
