/*
 * Turns JSON documents into files and back, and builds the names that sessions and snapshots are
 * stored under. A write runs from the document to text, then through a temporary file, a flush and
 * a rename; a read checks the nesting before it parses. Failures of the file system come back as
 * false or as a shorter list. The one piece of shared state is the id generator, which has its own
 * mutex.
 */
#include "webformula/SimHistFiles.h"

#include "runtime/JsonText.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

namespace simhist {

namespace fs = std::filesystem;

std::string FileText(const nlohmann::json& document) {
    // The replace handler keeps a string with broken UTF-8 writable; the library's default handler
    // would throw on it.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool WriteJsonFile(const fs::path& file, const nlohmann::json& document) {
    std::string text;
    try {
        text = FileText(document);
    } catch (const std::exception&) {
        return false;
    }
    return WriteFileAtomically(file, text.data(), text.size());
}

namespace {

// write may take only part of the data: if 4096 of 10000 bytes go out, the next pass sends the
// remaining 5904.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteFileAtomically(const fs::path& file, const char* data, std::size_t size) {
    fs::path temporary = file;
    // Appended to the full name ("meta.json.tmp"), so the file stays in the same directory and the
    // rename never crosses file systems.
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The content reaches the disk before the name points at it, so a power loss after the
    // rename cannot leave an empty or partial file in place.
    const bool written = WriteAll(fd, data, size) && ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released after a failed write
    // too.
    if (::close(fd) != 0 || !written) return false;
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

bool ReadJsonFile(const fs::path& file, nlohmann::json& document) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        // The files of an uploaded archive come from outside: no deeper than its text may nest.
        libcpp::CheckJsonBounds(text, libcpp::JsonBounds{text.size(), libcpp::JsonBounds().maxDepth});
    } catch (const libcpp::JsonBoundsError&) {
        return false;
    }
    // With exceptions off, a syntax error or an empty file gives a discarded value, which also
    // replaces what the caller's document held.
    document = nlohmann::json::parse(text, nullptr, false);
    return !document.is_discarded();
}

std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    return std::string(text, n);
}

std::string NewSessionId() {
    static std::mutex mutex;
    static std::mt19937 generator([] {
        std::random_device device("default");
        return static_cast<std::mt19937::result_type>(device());
    }());
    uint32_t words[4];
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each draw changes the generator's state, hence the lock; the static's own initialisation
        // is already thread-safe.
        for (uint32_t& word : words) word = static_cast<uint32_t>(generator());
    }
    char text[40];
    // Zero padding keeps the length fixed: 0x1F becomes "0000001F".
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
    return text;
}

std::string SessionDirName(const std::string& startedUtc, const std::string& sessionId) {
    return kSessionPrefix + startedUtc + "_" + sessionId.substr(0, 8);
}

std::string SnapshotDirName(uint32_t counter, const std::string& stamp) {
    char number[16];
    // Three digits are a minimum: 7 gives "007", 1000 gives "1000".
    std::snprintf(number, sizeof number, "%03u", counter);
    return kSnapshotPrefix + std::string(number) + "_" + stamp;
}

std::vector<fs::path> ListDirectories(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code, so an entry whose type cannot be read is skipped without ending
        // the listing.
        std::error_code typeError;
        if (StartsWith(it->path().filename().string(), prefix) && it->is_directory(typeError)) {
            found.push_back(it->path());
        }
    }
    return found;
}

}  // namespace simhist
