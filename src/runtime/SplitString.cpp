/*
 * Cuts with std::getline, which consumes each delimiter and returns the text before it.
 */
#include "runtime/SplitString.h"

#include <sstream>

void SplitString(const std::string& text, char delimiter, std::vector<std::string>& parts) {
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) parts.push_back(piece);
}
