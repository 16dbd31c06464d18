#pragma once
// Socket files of the calculation server live in a directory that only this program's user
// can enter, so no other user can plant or replace the socket.
#include <filesystem>
#include <string>

namespace Gateway::PythonCalc {

// Creates the directory (mode 0700) when missing. Returns an empty text when the directory
// exists, is a real directory (no link), belongs to the effective user and gives no access
// to group or others; otherwise the reason it cannot be trusted.
std::string EnsurePrivateDirectory(const std::filesystem::path& directory);

// Empty when the path is a socket owned by the effective user; otherwise the reason.
std::string CheckOwnSocket(const std::filesystem::path& socketPath);

}  // namespace Gateway::PythonCalc
