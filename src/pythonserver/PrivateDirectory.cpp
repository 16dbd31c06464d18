/*
 * Guards the place of a Unix socket file: one function makes the directory and then inspects it,
 * the other inspects the socket itself. Both look with lstat and report the first failed check as
 * text, empty meaning passed.
 */
#include "pythonserver/PrivateDirectory.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Gateway::PythonCalc {

std::string EnsurePrivateDirectory(const std::filesystem::path& directory) {
    if (directory.empty()) return "no directory given";
    std::error_code ec;
    // The error code goes unread: if a parent is still missing, the mkdir below fails and gives
    // the reason.
    if (directory.has_parent_path() && directory.parent_path() != directory)
        std::filesystem::create_directories(directory.parent_path(), ec);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + directory.string() + ": " + std::strerror(errno);
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return "cannot stat " + directory.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return directory.string() + " is not a directory";
    if (st.st_uid != ::geteuid()) return directory.string() + " belongs to another user";
    // Any permission bit for group or others fails, so 0750 (0750 & 077 = 050) is refused while
    // 0700 passes.
    if ((st.st_mode & 077) != 0) return directory.string() + " is open to other users";
    return {};
}

std::string CheckOwnSocket(const std::filesystem::path& socketPath) {
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) != 0) return "cannot stat " + socketPath.string() + ": " + std::strerror(errno);
    if (!S_ISSOCK(st.st_mode)) return socketPath.string() + " is not a socket";
    if (st.st_uid != ::geteuid()) return socketPath.string() + " belongs to another user";
    return {};
}

}  // namespace Gateway::PythonCalc
