/*
 * Applies the formula operations to pairs of digital and analog events and checks the type, value
 * and quality bits of what comes back. Each table row holds the operands, the wanted result type
 * and the expected outcome, and one loop runs the rows. NaN and a thrown exception, which the
 * loop's equality checks cannot express, have tests of their own, as do the conversions of a
 * number to a 32-bit word and to its bit string.
 */
#include "formula/Operations.h"

#include "database/Events.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

using namespace Gateway;
using Filter::Operation::Function;
using Value::Bitmask;
using Value::EventInterface;

std::unique_ptr<EventInterface> Di(uint32_t state, uint32_t bits = 0) {
    return std::make_unique<Value::DigitalInputEvent>(state, bits);
}
std::unique_ptr<EventInterface> Ai(double value, uint32_t bits = 0) {
    return std::make_unique<Value::AnalogEvent>(Value::AnalogValueImpl(value), bits);
}

LoggerPtr Logger() {
    static LoggerPtr logger = [] {
        auto l = log4cxx::Logger::getLogger("test.formula.operations");
        l->setLevel(log4cxx::Level::getTrace());  // the TRACE lines run too
        return l;
    }();
    return logger;
}

struct Case {
    const char* name;
    Function op;
    // Shared rather than unique ownership, because the vector is filled from an initializer list,
    // which copies each Case; the builders' unique_ptr converts to it.
    std::shared_ptr<EventInterface> a;
    std::shared_ptr<EventInterface> b;
    Object::ObjectTypes type;
    double expected;  // GetRawDouble of the result (digital: its state)
    // Compared as a whole word, so an extra bit fails the row just as a missing one does.
    uint32_t flags;
};

// A valid off decides an And and drops the other side's Invalid; a valid on does the same for an
// Or. In Dbl, a gives the high bit and b the low one, so 0.7 and 0.2 make binary 10, state 2. The
// bitwise rows work on words: 6.9 becomes 6, and 110 and 011 share 010, which is 2.
TEST(OperationsTest, ValuesAndQualityOfEveryOperation) {
    namespace O = Filter::Operation;
    const double inf = std::numeric_limits<double>::infinity();
    const uint32_t I = Bitmask::Invalid;
    const uint32_t NT = Bitmask::NotTopical;
    const std::vector<Case> cases = {
        {"and invalid off, valid on", O::And, Di(1, I), Di(2), Object::DI, 1, I},
        {"and two invalid offs", O::And, Di(1, I), Di(1, I), Object::DI, 1, I},
        {"and invalid off, valid off", O::And, Di(1, I), Di(1), Object::DI, 1, 0},
        {"and on, intermediate", O::And, Di(2), Di(0), Object::DI, 0, 0},
        {"and on, indeterminate", O::And, Di(2), Di(3), Object::DI, 0, 0},
        {"and two ons keep both qualities", O::And, Di(2, I), Di(2, NT), Object::DI, 2, I | NT},
        {"or off, indeterminate", O::Or, Di(1), Di(3), Object::DI, 0, 0},
        {"or valid on, invalid other", O::Or, Di(2), Di(1, I), Object::DI, 2, 0},
        {"and analog into analog", O::And, Ai(0.7), Ai(0.2), Object::AI, 0.0, 0},
        {"or analog into analog", O::Or, Ai(0.7), Ai(0.2), Object::AI, 1.0, 0},
        {"add", O::Add, Ai(1.5, NT), Ai(2.0), Object::AI, 3.5, NT},
        {"sub", O::Subtract, Ai(1.5), Ai(2.0), Object::AI, -0.5, 0},
        {"mul", O::Multiply, Ai(1.5), Ai(2.0), Object::AI, 3.0, 0},
        {"div", O::Divide, Ai(1), Ai(4), Object::AI, 0.25, 0},
        {"div 5 by 0", O::Divide, Ai(5), Ai(0), Object::AI, inf, I},
        {"div -5 by 0", O::Divide, Ai(-5), Ai(0), Object::AI, inf, I},
        {"div 0 by 0", O::Divide, Ai(0), Ai(0), Object::AI, inf, I},
        {"pow", O::Power, Ai(2), Ai(10), Object::AI, 1024, 0},
        {"mod keeps the sign of a", O::Mod, Ai(-7), Ai(3), Object::AI, -1, 0},
        {"xor", O::Xor, Ai(0.7), Di(1), Object::DI, 2, 0},
        {"dbl true false", O::Dbl, Ai(0.7), Ai(0.2), Object::DI, 2, 0},
        {"dbl false false", O::Dbl, Ai(0.1), Ai(0.2), Object::DI, 0, 0},
        {"dbl false true", O::Dbl, Ai(0.1), Ai(0.9), Object::DI, 1, 0},
        {"dbl true true", O::Dbl, Ai(0.8), Ai(0.9), Object::DI, 3, 0},
        {"gt", O::GreaterThan, Ai(2), Ai(1), Object::DI, 2, 0},
        {"lt", O::LessThan, Ai(2), Ai(1), Object::DI, 1, 0},
        {"ge", O::Gte, Ai(2), Ai(2), Object::AI, 1.0, 0},
        {"le", O::Lte, Ai(3), Ai(2), Object::AI, 0.0, 0},
        {"eq is exact", O::Eq, Ai(0.30000000000000004), Ai(0.3), Object::DI, 1, 0},
        {"eq of two NaNs is false", O::Eq, Ai(std::nan("")), Ai(std::nan("")), Object::DI, 1, 0},
        {"bitwand truncates", O::Bitwand, Ai(6.9), Ai(3.0), Object::AI, 2, 0},
        {"bitwor of negative", O::Bitwor, Ai(-1), Ai(1), Object::AI, 1, 0},
        {"bitwxor saturates", O::Bitwxor, Ai(5e9), Ai(0), Object::AI, 4294967295.0, 0},
        {"other flags are dropped", O::Add, Ai(1, Bitmask::GI | Bitmask::Overflow), Ai(1, Bitmask::Cyclic),
         Object::AI, 2, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<EventInterface> result(c.op(*c.a, *c.b, c.type, Logger()));
        // A null result ends the whole test, because the lines below dereference it; the other
        // checks carry on to the next row.
        ASSERT_NE(result, nullptr) << c.name;
        EXPECT_EQ(result->GetObjectType(), c.type) << c.name;
        // Exact comparison works because the expected values are exactly representable and
        // infinity equals itself.
        EXPECT_EQ(result->GetRawDouble(), c.expected) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(result->GetBits()), c.flags) << c.name;
        EXPECT_FALSE(result->HasTime()) << c.name;
    }
}

// Division by zero gives infinity with Invalid in the table above, whereas Mod gives NaN with no
// bit set.
TEST(OperationsTest, ModuloByZeroIsNotANumberWithoutInvalid) {
    std::unique_ptr<EventInterface> result(Filter::Operation::Mod(*Ai(7), *Ai(0), Object::AI, Logger()));
    EXPECT_TRUE(std::isnan(result->GetDouble()));
    EXPECT_EQ(static_cast<uint32_t>(result->GetBits()), 0u);
}

TEST(OperationsTest, ResultTypeOutsideTheValueTypesThrows) {
    for (Object::ObjectTypes type : {Object::TX_ST, Object::Unknown}) {
        try {
            std::unique_ptr<EventInterface> result(Filter::Operation::Add(*Ai(1), *Ai(2), type, Logger()));
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unknown type");
        }
    }
}

TEST(OperationsTest, WordsOfNumbers) {
    using Filter::Operation::ToWord;
    EXPECT_EQ(ToWord(-3.5), 0u);
    EXPECT_EQ(ToWord(std::nan("")), 0u);
    // 2^32 is one more than a 32-bit word can hold; it stays at the maximum instead of wrapping to
    // 0.
    EXPECT_EQ(ToWord(4294967296.0), 4294967295u);
    EXPECT_EQ(ToWord(7.99), 7u);
    // 5 is 101 in binary, and 29 zeros in front make up the full 32 digits.
    EXPECT_EQ(Filter::Operation::BitString(5), std::string(29, '0') + "101");
}

}  // namespace
