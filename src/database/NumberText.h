#pragma once
// A number as text with the digits it has: the shortest text that reads back as the same
// double ("21012531.28", "0.1", "44950", "1e-07"), "NaN" for not a number and "inf" or "-inf"
// for the infinities. Every page, export, served text and log line that shows an analog value
// writes it so: never rounded to fewer digits, never padded with digits the value does not have.
#include <string>

namespace Gateway::Value {

std::string NumberText(double value);
// The same text appended.
void AppendNumberText(std::string& text, double value);

}  // namespace Gateway::Value
