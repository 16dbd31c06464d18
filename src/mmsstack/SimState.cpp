/*
 * Keeps the state shared by simulated IED processes in text files of one directory. Changes are
 * appended to the journal, and ReadNew picks up the complete lines added since its last call.
 * TakeFault uses up entries of the faults file, while the writes and requests files are only added
 * to. Lock holds off other processes that take it too; the constructor does so itself, but the
 * reading and writing methods do not, so a caller that needs several steps to be one must hold it
 * around them.
 */
#include "mmsstack/SimState.h"

#include "mmsstack/SimModel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace Gateway::MmsStack {

namespace fs = std::filesystem;

// The process id in front lets others find out whether the origin's process still runs; the
// counter separates origins within one process, as in 4711.1 and 4711.2.
std::string NewSimOrigin() {
    static std::atomic<int> counter{0};
    return std::to_string(getpid()) + "." + std::to_string(++counter);
}

int OriginProcess(const std::string& origin) {
    // Digits and then the dot; anything else, or a number no process id can be, names none.
    std::size_t digits = 0;
    int64_t pid = 0;
    while (digits < origin.size() && origin[digits] >= '0' && origin[digits] <= '9') {
        pid = pid * 10 + (origin[digits] - '0');
        // Checked after each digit, long before the 64-bit value could overflow: 2147483648
        // already gives 0.
        if (pid > std::numeric_limits<int>::max()) return 0;
        ++digits;
    }
    return digits == 0 ? 0 : static_cast<int>(pid);
}

SimState::SimState(std::string directory) : dir_(std::move(directory)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    lockFd_ = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) throw SimModelError("simulated IED state: cannot open " + dir_ + "/lock");
    // Held while the files are checked and made, so of two processes starting together just one
    // finds FilesDirectory missing and sets filesCreated_.
    Lock lock(*this);
    for (const char* name : {"journal", "faults", "writes"}) {
        const std::string path = dir_ + "/" + name;
        if (!fs::exists(path)) std::ofstream(path).flush();
    }
    if (!fs::exists(FilesDirectory())) {
        fs::create_directories(FilesDirectory(), ec);
        filesCreated_ = true;
    }
}

SimState::~SimState() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

SimState::Lock::Lock(SimState& state) : state_(state) {
    // Locks may nest: only the outermost one calls flock, and only its end unlocks.
    if (state_.lockDepth_++ == 0) {
        while (::flock(state_.lockFd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

SimState::Lock::~Lock() {
    if (--state_.lockDepth_ == 0) ::flock(state_.lockFd_, LOCK_UN);
}

std::vector<SimState::Entry> SimState::ReadNew() {
    std::vector<Entry> entries;
    std::ifstream in(dir_ + "/journal", std::ios::binary);
    if (!in) return entries;
    // readOffset_ is where the first unfinished line starts and partial_ its text so far. After a
    // full line of 6 bytes and then "d e", they are 6 and "d e", and the next read starts at 9.
    in.seekg(std::streamoff(readOffset_ + partial_.size()));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (chunk.empty()) return entries;
    std::string text = partial_ + chunk;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        Entry e;
        e.offset = readOffset_ + start;
        std::istringstream fields(line);
        fields >> e.origin >> e.kind >> e.name;
        std::getline(fields, e.rest);
        if (!e.rest.empty() && e.rest[0] == ' ') e.rest.erase(0, 1);
        if (!e.kind.empty()) entries.push_back(std::move(e));
        start = end + 1;
    }
    readOffset_ += start;
    partial_ = text.substr(start);
    return entries;
}

// Origin, kind and name must hold no blanks, as ReadNew splits at them. Line breaks turn into
// blanks because one line is one entry.
void SimState::Append(const std::string& origin, const std::string& kind, const std::string& name,
                      const std::string& rest) {
    std::string line = origin + " " + kind + " " + name;
    if (!rest.empty()) line += " " + rest;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    const int fd = ::open((dir_ + "/journal").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

// The whole text must be a number in range: empty text, 12x and +5 give nothing.
std::optional<int> SimState::FaultNumber(const std::string& text, int first, int last) {
    int value = 0;
    const char* const end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < first || value > last) return std::nullopt;
    return value;
}

// Takes the first line of kind, target, argument and count that fits. A positive count goes down
// by one and the line is removed at zero; a negative count lasts and zero never matches. So "k *
// 50 2" serves twice.
bool SimState::TakeFault(const std::string& kind, const std::string& target, std::string* arg,
                         const std::function<bool(const std::string&)>& accepts) {
    const std::string path = dir_ + "/faults";
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    bool taken = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string k, t, a;
        long count = 0;
        if (!taken && (fields >> k >> t >> a >> count) && k == kind && (t == target || t == "*") && count != 0 &&
            (!accepts || accepts(a))) {
            taken = true;
            if (arg) *arg = a;
            if (count > 0) --count;
            if (count == 0) continue;
            line = k + " " + t + " " + a + " " + std::to_string(count);
        }
        lines.push_back(line);
    }
    if (!taken) return false;
    in.close();
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    // Renaming replaces the file in one step, so a reader finds the old list or the new one.
    std::rename(temp.c_str(), path.c_str());
    return true;
}

void SimState::Record(const std::string& origin, const std::string& what, const std::string& name,
                      const std::string& value) {
    std::ofstream out(dir_ + "/writes", std::ios::app);
    std::string v = value;
    for (char& c : v)
        if (c == '\n' || c == '\r') c = ' ';
    out << origin << " " << what << " " << name << " " << v << "\n";
}

// Logs only if the requests file already exists: the constructor does not make it, and open has no
// O_CREAT.
void SimState::RecordRequest(const std::string& origin, const char* service) {
    const int fd = ::open((dir_ + "/requests").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line = origin + " " + service + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

}  // namespace Gateway::MmsStack
