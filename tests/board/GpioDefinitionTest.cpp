/*
 * Checks how definition text becomes the fields of a GpioDefinition and which message a malformed
 * text raises. Parse runs the parser over a string, ErrorOf turns the exception of that same call
 * into its text, and both tests walk a table of inputs.
 */
#include "board/GpioDefinition.h"

#include <gtest/gtest.h>

#include <sstream>

using libcpp::Hardware::GpioFs::GpioDefinition;
using libcpp::Hardware::GpioFs::ParseGpioDefinition;

namespace {

GpioDefinition Parse(const std::string& text) {
    std::istringstream in(text);
    return ParseGpioDefinition(in);
}

// A text that parses gives "no error", so a row that should have failed shows up as a plain text
// mismatch.
std::string ErrorOf(const std::string& text) {
    try {
        Parse(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// Rows with keys left out pin the defaults: 0, "in" and false. A key below a section header does
// not count, so _INDEX=2 after [section] leaves index 0. An empty boolean means true, direction
// keeps its case, and 0007 is read as decimal 7.
TEST(GpioDefinition, Fields) {
    const struct {
        const char* text;
        uint32_t pin, index;
        const char* direction;
        bool invert, value, bash;
    } cases[] = {
        {"", 0, 0, "in", false, false, false},
        {"_PIN=38\n_INDEX=5\n_DIRECTION=out\n_INVERT=true\n", 38, 5, "out", true, false, false},
        {"# a comment\n\n  _PIN = 12  \n_INDEX=1\r\n", 12, 1, "in", false, false, false},
        {"_PIN=1\n_INDEX=2\n_OTHER=whatever\nfoo=bar\n", 1, 2, "in", false, false, false},
        {"_PIN=1\n[section]\n_INDEX=2\n", 1, 0, "in", false, false, false},
        {"_BASH=yes\n_PIN=3\n_INDEX=4\n", 3, 4, "in", false, false, true},
        {"_INVERT=YES\n_VALUE=On\n_BASH=off\n", 0, 0, "in", true, true, false},
        {"_INVERT=\n_VALUE=1\n_BASH=No\n", 0, 0, "in", true, true, false},
        {"_INVERT=false\n_VALUE=0\n_DIRECTION=OUT\n", 0, 0, "OUT", false, false, false},
        {"_PIN=4294967295\n_INDEX=0007\n", 4294967295u, 7, "in", false, false, false},
    };
    for (const auto& c : cases) {
        const GpioDefinition d = Parse(c.text);
        EXPECT_EQ(c.pin, d.pin) << c.text;
        EXPECT_EQ(c.index, d.index) << c.text;
        EXPECT_EQ(c.direction, d.direction) << c.text;
        EXPECT_EQ(c.invert, d.invert) << c.text;
        EXPECT_EQ(c.value, d.value) << c.text;
        EXPECT_EQ(c.bash, d.bash) << c.text;
    }
}

// 4294967296 is one more than a uint32_t holds and -1 is below its range; both must be refused,
// not wrapped.
TEST(GpioDefinition, Errors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"_INVERT=maybe\n", "the argument ('maybe') for option '_INVERT' is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'"},
        {"_PIN=-1\n", "the argument ('-1') for option '_PIN' is invalid"},
        {"_PIN=4294967296\n", "the argument ('4294967296') for option '_PIN' is invalid"},
        {"_INDEX=five\n", "the argument ('five') for option '_INDEX' is invalid"},
        {"_PIN=1\n_PIN=2\n", "option '_PIN' cannot be specified more than once"},
        {"just words\n", "the options configuration file contains an invalid line 'just words'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, ErrorOf(c.text)) << c.text;
}
