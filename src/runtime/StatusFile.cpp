/*
 * Wraps one path whose presence is a flag, and adds free functions that place a name under the
 * data directory and measure a file's age. Testing, setting and clearing the flag drop file system
 * errors, while reading the text and taking the age throw.
 */
#include "runtime/StatusFile.h"

#include "runtime/OptionTable.h"
#include "runtime/Settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

StatusFile::StatusFile(const std::filesystem::path& directory, const std::string& name) : path_(directory / name) {}

StatusFile::StatusFile(const std::filesystem::path& path) : path_(path) {}

bool StatusFile::IsSet() const {
    // symlink_status does not follow links, so a dangling link counts as set; a failed query gives
    // false.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
}

void StatusFile::Set() {
    std::error_code ec;
    if (!IsSet()) {
        // Append mode keeps text that another program wrote since the check.
        std::ofstream out(path_, std::ios::app);
    }
    std::filesystem::last_write_time(path_, std::filesystem::file_time_type::clock::now(), ec);
}

void StatusFile::Clear() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

std::string StatusFile::Read() const {
    if (!IsSet()) throw std::runtime_error("StatusFile not set for read: " + path_.string());
    std::ifstream in(path_);
    std::string line;
    if (!in.good() || !std::getline(in, line)) {
        // Saved first, because building the message could change errno.
        const int err = errno;
        throw std::runtime_error("StatusFile not good: " + path_.string() + " fail: " +
                                 (in.eof() ? std::string("empty") : std::string(std::strerror(err))));
    }
    return line;
}

std::filesystem::path LocalStatePath(const std::string& name) {
    auto& settings = Gateway::System::Settings::Instance();
    std::filesystem::path root = Gateway::System::kDefaultVarDir;
    if (settings.HasValue(Gateway::System::kVarDirKey)) root = settings.GetString(Gateway::System::kVarDirKey);
    return root / name;
}

// Throws filesystem_error when the file is missing; a modification time in the future gives a
// negative age.
int64_t FileAgeMilliseconds(const std::filesystem::path& path) {
    const auto written = std::filesystem::last_write_time(path);
    const auto age = std::filesystem::file_time_type::clock::now() - written;
    return std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
}
