#pragma once
// Filters that pass an event on untouched (DoNothing) or replace its value by a function of it
// and pass the result on as an analog event. A value outside a function's domain travels on as
// not a number with the Invalid bit.
#include "filter/FilterBase.h"

namespace Gateway::Filter {

class DoNothing : public FilterBase {
public:
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override { CallNext(event); }
    void PrintOn(std::ostream& os) const override { os << "DoNothing"; }
};

// The common part: the function's result with the event's flags and time goes on as analog.
class MathematicalFilter : public FilterBase {
public:
    struct Result {
        double value;
        bool domainError;
    };

    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override { os << PrintedName(); }

    virtual Result Apply(double x) const = 0;
    virtual const char* PrintedName() const = 0;
};

#define LUMOX_MATH_FILTER(ClassName)                                       \
    class ClassName : public MathematicalFilter {                          \
    public:                                                                \
        Result Apply(double x) const override;                             \
        const char* PrintedName() const override;                          \
    };

LUMOX_MATH_FILTER(Square)
LUMOX_MATH_FILTER(SquareRoot)
LUMOX_MATH_FILTER(Sine)
LUMOX_MATH_FILTER(Cosine)
LUMOX_MATH_FILTER(Tangent)
LUMOX_MATH_FILTER(Cotangent)
LUMOX_MATH_FILTER(Secant)
LUMOX_MATH_FILTER(Cosecant)
LUMOX_MATH_FILTER(Asin)
LUMOX_MATH_FILTER(Acos)
LUMOX_MATH_FILTER(Atan)

#undef LUMOX_MATH_FILTER

}  // namespace Gateway::Filter
