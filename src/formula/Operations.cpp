/*
 * Implements the two-operand operations of formulas: each reads two events and returns a newly
 * allocated event of the requested type, which the caller owns. Most functions only pick a small
 * lambda or constants and leave the work to a shared helper for logic, arithmetic, comparison or
 * bit patterns; Divide, Xor and Dbl do it themselves. The common path is to compute, store the
 * value in the result, trace it if enabled, and set the quality flags last. No state is kept
 * between calls.
 */
#include "formula/Operations.h"

#include "database/Events.h"
#include "filter/Operation.h"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

namespace Gateway::Filter::Operation {

namespace {

using Value::EventInterface;

// Held in a unique_ptr so that an exception during computing or tracing does not leak the result;
// the operations release it when they return.
std::unique_ptr<EventInterface> Make(Object::ObjectTypes type) { return std::unique_ptr<EventInterface>(Value::CreateValue(type)); }

// Replaces the whole flag word, so flags that storing the value may have left do not survive.
void SetFlags(EventInterface& result, uint32_t flags) { result.GetBits() = flags; }

void Trace(const LoggerPtr& logger, const std::string& line) {
    if (logger && logger->isTraceEnabled()) {
        LOG4CXX_TRACE(logger, line);
    }
}

// Asked before a trace text is built, because the argument of Trace would be put together even
// with tracing off.
bool Tracing(const LoggerPtr& logger) { return logger && logger->isTraceEnabled(); }

// Three-valued logic: the dominant state decides alone and lends its operand's quality.
EventInterface* Logic(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                      const LoggerPtr& logger, uint32_t dominant, uint32_t other, const char* op) {
    const uint32_t sa = a.GetUnsigned();
    const uint32_t sb = b.GetUnsigned();
    const uint32_t qa = a.GetBits();
    const uint32_t qb = b.GetBits();
    // Stays 0 when neither operand is dominant and they are not both the other state: for And, 2
    // with 0 or 2 with 3 gives 0.
    uint32_t state = 0;
    uint32_t flags = CombineFlags(qa, qb);
    if (sa == dominant && sb == dominant) {
        state = dominant;
        // Either operand alone would settle the result, so a flag remains only if both carry it:
        // qualities 1 and 2 leave 0. The mask keeps just the two lowest flag bits.
        flags = qa & qb & 3u;
    } else if (sa == dominant) {
        state = dominant;
        // The second operand cannot change the outcome here, so its quality is left out.
        flags = qa & 3u;
    } else if (sb == dominant) {
        state = dominant;
        flags = qb & 3u;
    } else if (sa == other && sb == other) {
        state = other;
    }
    auto result = Make(type);
    result->SetUnsigned(state);
    if (Tracing(logger)) {
        std::ostringstream line;
        line << sa << op << sb << " = " << result->GetUnsigned();
        Trace(logger, line.str());
    }
    SetFlags(*result, flags);
    return result.release();
}

// Calculates in double and lets the result type take the number over; the trace prints the text of
// the stored result, so it shows what the type made of it.
template <class F>
EventInterface* Arithmetic(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger, const char* op, F compute) {
    const double x = a.GetDouble();
    const double y = b.GetDouble();
    auto result = Make(type);
    result->SetDouble(compute(x, y));
    if (Tracing(logger)) {
        Trace(logger, a.ValueText() + op + b.ValueText() + " = " + result->ValueText());
    }
    SetFlags(*result, CombineEventFlags(a, b));
    return result.release();
}

// A NaN operand makes the five comparisons built on this false, as floating-point rules demand;
// the quality still comes from both operands. showValueTexts changes only how the operands appear
// in the trace.
template <class F>
EventInterface* Comparison(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger, const char* op, F compare, bool showValueTexts = false) {
    const double x = a.GetDouble();
    const double y = b.GetDouble();
    const bool truth = compare(x, y);
    auto result = Make(type);
    result->SetBool(truth);
    if (Tracing(logger)) {
        std::ostringstream line;
        if (showValueTexts) {
            line << a.ValueText() << op << b.ValueText();
        } else {
            line << x << op << y;
        }
        line << " = " << result->GetBool();
        Trace(logger, line.str());
    }
    SetFlags(*result, CombineEventFlags(a, b));
    return result.release();
}

// Turns both operands into 32-bit words with ToWord, so fractions are cut and negative numbers
// count as 0. The resulting word goes back as a double, which holds any 32-bit value exactly.
// extraLines affects tracing only.
template <class F>
EventInterface* Bitwise(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                        const LoggerPtr& logger, const char* op, F compute, bool extraLines) {
    const uint32_t x = ToWord(a.GetDouble());
    const uint32_t y = ToWord(b.GetDouble());
    const uint32_t word = compute(x, y);
    if (extraLines && Tracing(logger)) {
        Trace(logger, "b: " + BitString(x) + op + BitString(y) + " = " + BitString(word));
    }
    auto result = Make(type);
    result->SetDouble(static_cast<double>(word));
    if (Tracing(logger)) {
        if (extraLines) {
            std::ostringstream line;
            line << "b: res =  " << word << " pfres = " << static_cast<double>(word) << " fRes: " << result->GetDouble();
            Trace(logger, line.str());
        }
        // The word is read back from the result, so the line shows the value as the result type
        // holds it.
        Trace(logger, BitString(x) + op + BitString(y) + " = " + BitString(ToWord(result->GetDouble())));
    }
    SetFlags(*result, CombineEventFlags(a, b));
    return result.release();
}

}  // namespace

// Cuts the fraction and clamps to the 32-bit range: 7.9 gives 7, -3 gives 0 and 5000000000 gives
// 0xFFFFFFFF.
uint32_t ToWord(double number) {
    // NaN needs its own test, since it fails both range comparisons and would reach the cast,
    // which is undefined for values that do not fit.
    if (std::isnan(number) || number <= 0.0) {
        return 0;
    }
    if (number >= 4294967296.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(number);
}

std::string BitString(uint32_t word) {
    std::string text(32, '0');
    for (int bit = 0; bit < 32; ++bit) {
        // The highest bit comes first: character 0 shows bit 31, so 5 reads as 29 zeros followed
        // by 101.
        if ((word >> (31 - bit)) & 1u) {
            text[static_cast<std::size_t>(bit)] = '1';
        }
    }
    return text;
}

// State 1 is dominant: 1 with 3 gives 1 whatever the second operand is, and only 2 with 2 gives 2.
EventInterface* And(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Logic(a, b, type, logger, 1u, 2u, " and ");
}

// The mirror image of And: a single 2 gives 2, and only 1 with 1 gives 1.
EventInterface* Or(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Logic(a, b, type, logger, 2u, 1u, " or ");
}

EventInterface* Add(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Arithmetic(a, b, type, logger, " + ", [](double x, double y) { return x + y; });
}

EventInterface* Subtract(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                         const LoggerPtr& logger) {
    return Arithmetic(a, b, type, logger, " - ", [](double x, double y) { return x - y; });
}

EventInterface* Multiply(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                         const LoggerPtr& logger) {
    return Arithmetic(a, b, type, logger, " * ", [](double x, double y) { return x * y; });
}

EventInterface* Divide(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                       const LoggerPtr& logger) {
    const double x = a.GetDouble();
    const double y = b.GetDouble();
    double quotient = x / y;
    uint32_t flags = CombineEventFlags(a, b);
    // Covers a zero divisor as well as undefined quotients such as infinity by infinity. The
    // result is positive infinity whatever the sign, so -6 / 0 gives it too, and Invalid is added
    // to the operands' combined flags.
    if (std::isnan(quotient) || b.GetDouble() == 0.0) {
        quotient = std::numeric_limits<double>::infinity();
        flags |= Value::Bitmask::Invalid;
    }
    auto result = Make(type);
    result->SetDouble(quotient);
    if (Tracing(logger)) {
        Trace(logger, a.ValueText() + " / " + b.ValueText() + " = " + result->ValueText());
    }
    SetFlags(*result, flags);
    return result.release();
}

EventInterface* Power(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                      const LoggerPtr& logger) {
    return Arithmetic(a, b, type, logger, " ^ ", [](double x, double y) { return std::pow(x, y); });
}

// std::fmod keeps the fraction and takes the sign of the first operand: -7 % 3 is -1 and 5.5 % 2
// is 1.5.
EventInterface* Mod(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Arithmetic(a, b, type, logger, " % ", [](double x, double y) { return std::fmod(x, y); });
}

// Works on the boolean reading of the operands, not on their states as And and Or do.
EventInterface* Xor(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    const bool x = a.GetBool();
    const bool y = b.GetBool();
    auto result = Make(type);
    result->SetBool(x != y);
    if (Tracing(logger)) {
        Trace(logger, a.ValueText() + " xor " + b.ValueText() + " = " + result->ValueText());
    }
    SetFlags(*result, CombineEventFlags(a, b));
    return result.release();
}

// Joins two single signals into one double-point state: only a on gives 2, only b on gives 1, both
// give 3 and neither gives 0.
EventInterface* Dbl(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    const bool x = a.GetBool();
    const bool y = b.GetBool();
    auto result = Make(type);
    result->SetUnsigned((x ? 2u : 0u) + (y ? 1u : 0u));
    if (Tracing(logger)) {
        std::ostringstream line;
        line << x << " dbl " << y << " = " << result->GetUnsigned();
        Trace(logger, line.str());
    }
    SetFlags(*result, CombineEventFlags(a, b));
    return result.release();
}

EventInterface* GreaterThan(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                            const LoggerPtr& logger) {
    return Comparison(a, b, type, logger, " > ", [](double x, double y) { return x > y; });
}

EventInterface* LessThan(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                         const LoggerPtr& logger) {
    return Comparison(a, b, type, logger, " < ", [](double x, double y) { return x < y; }, true);
}

EventInterface* Gte(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Comparison(a, b, type, logger, " >= ", [](double x, double y) { return x >= y; });
}

EventInterface* Lte(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Comparison(a, b, type, logger, " <= ", [](double x, double y) { return x <= y; });
}

// Compares the doubles exactly, without a tolerance, so a calculated 0.1 + 0.2 does not equal 0.3.
EventInterface* Eq(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type, const LoggerPtr& logger) {
    return Comparison(a, b, type, logger, " == ", [](double x, double y) { return x == y; });
}

// 12 & 10 gives 8; the same operands give 14 with Bitwor and 6 with Bitwxor.
EventInterface* Bitwand(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                        const LoggerPtr& logger) {
    return Bitwise(a, b, type, logger, " & ", [](uint32_t x, uint32_t y) { return x & y; }, false);
}

EventInterface* Bitwor(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                       const LoggerPtr& logger) {
    return Bitwise(a, b, type, logger, " | ", [](uint32_t x, uint32_t y) { return x | y; }, true);
}

EventInterface* Bitwxor(const EventInterface& a, const EventInterface& b, Object::ObjectTypes type,
                        const LoggerPtr& logger) {
    return Bitwise(a, b, type, logger, " ^ ", [](uint32_t x, uint32_t y) { return x ^ y; }, true);
}

}  // namespace Gateway::Filter::Operation
