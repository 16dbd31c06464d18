/*
 * Gives tests a scratch directory that lives as long as its object, together with helpers that
 * find fixtures and run shell commands. The constructor settles on one path, and Write and the
 * destructor work from it, while Read takes a path from anywhere. Failing to create or write
 * throws; reading and cleaning up report no errors.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace lumox::test {

TempDir::TempDir(Keep keep) : keep_(keep) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "lumox-test-" << ::getpid() << "-" << std::hex << rd();
        auto candidate = std::filesystem::temp_directory_path() / name.str();
        // False means the name is already taken, so an existing directory is not adopted and the
        // next attempt draws a new suffix.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    if (keep_ == Keep::WhenFailed && ::testing::Test::HasFailure()) {
        std::cout << "The failed test's directory is kept for reading: " << path_.string() << std::endl;
        ::testing::Test::RecordProperty("kept_directory", path_.string());
        return;
    }
    // With an error_code remove_all does not throw on file system errors; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& relative, const std::string& content) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string TempDir::Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    // Copies up to the end of the stream without asking for a size, so /proc files, which report
    // size 0, are read in full.
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path SourcePath(const std::string& relative) {
    return std::filesystem::path(LUMOX_SOURCE_DIR) / relative;
}

std::string CommandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

}  // namespace lumox::test
