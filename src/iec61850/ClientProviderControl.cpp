#include "iec61850/ClientProviderControl.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace Gateway::Protocol::Iec61850 {

namespace {

class ProcFileSystemTable : public ProcessTable {
public:
    std::vector<ProcessEntry> List() const override {
        std::vector<ProcessEntry> entries;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                continue;
            ProcessEntry entry;
            entry.pid = std::stol(name);
            if (!ReadCommandLine(it->path() / "cmdline", entry.argv)) continue;
            entry.parent = ReadParent(it->path() / "stat");
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    // The NUL-separated arguments; false for a process without one (kernel threads, zombies,
    // processes gone meanwhile).
    static bool ReadCommandLine(const std::filesystem::path& file, std::vector<std::string>& argv) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty()) return false;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\0', start);
            if (end == std::string::npos) end = text.size();
            argv.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return true;
    }
    // The fourth field of stat, after the command name in parentheses (which may hold blanks).
    static long ReadParent(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        return parent;
    }
};

}  // namespace

std::shared_ptr<ProcessTable> SystemProcessTable() { return std::make_shared<ProcFileSystemTable>(); }

ProviderControl::ProviderControl(std::shared_ptr<ProcessTable> table, Launcher launcher)
    : table_(std::move(table)), launcher_(std::move(launcher)) {}

ProviderControl& ProviderControl::Shared() {
    static ProviderControl control(SystemProcessTable(), [](const std::vector<std::string>& command) {
        return libcpp::RunCommand(command);
    });
    return control;
}

long ProviderControl::Find(const std::vector<std::string>& commandLine) {
    std::vector<ProcessEntry> matches;
    for (ProcessEntry& entry : table_->List())
        if (entry.argv == commandLine) matches.push_back(std::move(entry));
    if (matches.empty()) return 0;
    std::set<long> pids;
    for (const ProcessEntry& entry : matches) pids.insert(entry.pid);
    const auto daemon = std::find_if(matches.begin(), matches.end(),
                                     [&pids](const ProcessEntry& entry) { return pids.count(entry.parent) == 0; });
    const ProcessEntry& found = daemon != matches.end() ? *daemon : matches.front();
    pids_.push_back({found.pid, found.argv});
    return found.pid;
}

bool ProviderControl::Running(const std::function<bool()>& stopRequested, std::vector<long>* gone) {
    std::unique_lock<std::mutex> lock = TryLock();
    if (!lock.owns_lock()) return true;
    if (++checkCount_ < checkInterval_) return true;
    checkCount_ = 0;
    if (pids_.empty()) return true;
    const std::vector<ProcessEntry> processes = table_->List();
    bool running = true;
    for (auto it = pids_.begin(); it != pids_.end() && !stopRequested();) {
        const bool alive = std::any_of(processes.begin(), processes.end(), [&it](const ProcessEntry& entry) {
            return entry.pid == it->pid && entry.argv == it->argv;
        });
        if (alive) {
            ++it;
            continue;
        }
        if (gone != nullptr) gone->push_back(it->pid);
        it = pids_.erase(it);
        running = false;
    }
    return running;
}

std::vector<long> ProviderControl::RememberedPids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long> pids;
    for (const Remembered& r : pids_) pids.push_back(r.pid);
    return pids;
}

void ProviderControl::SetCheckInterval(unsigned calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkInterval_ = std::max(calls, 1u);
    checkCount_ = 0;
}

unsigned ProviderControl::CheckCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checkCount_;
}

}  // namespace Gateway::Protocol::Iec61850
