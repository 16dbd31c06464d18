/*
 * Computes one mathematical function per filter class. The shared Call reads the event as a
 * double, lets the class's Apply judge and compute it, and sends a new analog event to the next
 * filter. The filters keep no state, so the order of events does not matter.
 */
#include "filter/Mathematical.h"

#include "database/Events.h"

#include <cmath>
#include <limits>

namespace Gateway::Filter {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The double nearest to pi / 2, where the tangent has no value.
constexpr double kHalfPi = 1.5707963267948966;

MathematicalFilter::Result Valid(double value) { return {value, false}; }
MathematicalFilter::Result DomainError() { return {kNan, true}; }

}  // namespace

void MathematicalFilter::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    uint32_t bits = event->GetBits().Word();
    const Result result = Apply(event->GetDouble());
    // The Invalid bit is only ever added: an event that came in Invalid stays so even when the
    // function has a value.
    if (result.domainError) {
        bits |= Value::Bitmask::Invalid;
    }
    FilterInterface* next = Next();
    next->Call(Value::MakeAnalogEvent(result.value, bits, event->GetTime()));
}

#define LUMOX_NAME(ClassName, Text) \
    const char* ClassName::PrintedName() const { return Text; }

LUMOX_NAME(Square, "Square")
LUMOX_NAME(SquareRoot, "SquareRoot")
LUMOX_NAME(Sine, "Sine")
LUMOX_NAME(Cosine, "Cosine")
LUMOX_NAME(Tangent, "Tangent")
LUMOX_NAME(Cotangent, "Tangens")
LUMOX_NAME(Secant, "Secant")
LUMOX_NAME(Cosecant, "Cosecant")
LUMOX_NAME(Asin, "Asin")
LUMOX_NAME(Acos, "Acos")
LUMOX_NAME(Atan, "Atan")

#undef LUMOX_NAME

MathematicalFilter::Result Square::Apply(double x) const { return Valid(x * x); }

MathematicalFilter::Result SquareRoot::Apply(double x) const { return x < 0 ? DomainError() : Valid(std::sqrt(x)); }

MathematicalFilter::Result Sine::Apply(double x) const { return Valid(std::sin(x)); }

MathematicalFilter::Result Cosine::Apply(double x) const { return Valid(std::cos(x)); }

MathematicalFilter::Result Tangent::Apply(double x) const {
    // Only these two doubles are refused. They lie just beside the true pi / 2, so std::tan would
    // return a huge finite number for them instead of failing.
    return (x == kHalfPi || x == -kHalfPi) ? DomainError() : Valid(std::tan(x));
}

MathematicalFilter::Result Cotangent::Apply(double x) const { return Valid(1.0 / std::tan(x)); }

MathematicalFilter::Result Secant::Apply(double x) const { return Valid(1.0 / std::cos(x)); }

MathematicalFilter::Result Cosecant::Apply(double x) const { return Valid(1.0 / std::sin(x)); }

MathematicalFilter::Result Asin::Apply(double x) const {
    // Asked as a range test, so that not a number, which fails every comparison, is refused as
    // well as 1.5.
    return (-1.0 <= x && x <= 1.0) ? Valid(std::asin(x)) : DomainError();
}

MathematicalFilter::Result Acos::Apply(double x) const {
    return (-1.0 <= x && x <= 1.0) ? Valid(std::acos(x)) : DomainError();
}

MathematicalFilter::Result Atan::Apply(double x) const { return Valid(std::atan(x)); }

}  // namespace Gateway::Filter
