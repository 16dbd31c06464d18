#pragma once
// Helpers of the simulation history tests: entries, files and the independent Python peer.
#include "support/TempDir.h"
#include "webformula/SimHistTypes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace simhist::test {

namespace fs = std::filesystem;

// n entries as the web server records them: inputs applied, outputs not, nothing asserted.
inline std::vector<SnapshotEntry> Entries(std::size_t n, double base = 0.0) {
    static const char* const types[] = {"DI", "AI", "CI", "DO", "AO"};
    std::vector<SnapshotEntry> entries;
    for (std::size_t i = 0; i < n; ++i) {
        SnapshotEntry e;
        const std::string vtype = types[i % 5];
        e.id = vtype + "_" + std::to_string(i);
        e.vtype = vtype;
        e.value = base + static_cast<double>(i) * 0.25;
        e.bits = static_cast<uint32_t>(i % 7);
        e.ts_us = 1700000000000000 + static_cast<int64_t>(i);
        e.apply = vtype != "DO" && vtype != "AO";
        e.assert = false;
        entries.push_back(e);
    }
    return entries;
}

inline std::string ReadText(const fs::path& file) { return lumox::test::TempDir::Read(file); }

inline nlohmann::json ReadJson(const fs::path& file) { return nlohmann::json::parse(ReadText(file)); }

inline void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command and returns its exit status and standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string PeerCommand(const std::string& arguments) {
    return std::string(lumox::test::SystemPython()) + " " +
           lumox::test::SourcePath("tests/webformula/simhist_peer.py").string() + " " + arguments;
}

// Every file is exactly what Python's json module writes for its content with two-space
// indentation and sorted members, without a trailing newline.
inline ::testing::AssertionResult InFileForm(const std::vector<fs::path>& files) {
    std::string arguments = "format";
    for (const fs::path& f : files) arguments += " '" + f.string() + "'";
    const CommandResult r = RunCommand(PeerCommand(arguments) + " 2>&1");
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.output;
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace simhist::test
