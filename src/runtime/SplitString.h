#pragma once
// Cutting a text at one delimiter character; used by protocol code of several subsystems.
#include <string>
#include <vector>

// Appends the pieces of the text between delimiters to parts, in order (parts is not emptied
// first). Two delimiters in a row give an empty piece, a delimiter at the start an empty first
// piece; a delimiter at the end gives no empty last piece, and an empty text no piece at all.
void SplitString(const std::string& text, char delimiter, std::vector<std::string>& parts);
