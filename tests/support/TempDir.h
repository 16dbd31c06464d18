#pragma once
// Test helpers shared by every test directory.
#include <filesystem>
#include <string>

namespace lumox::test {

// A fresh directory under the system temp directory, removed with its content on destruction
// (unless kept for a failure, below).
class TempDir {
public:
    // WhenFailed leaves the directory in place when the running test has failed by the time it
    // goes, and says where in the test's output and report: the logs of a failure that comes
    // once in many rounds stay for reading.
    enum class Keep { Never, WhenFailed };
    TempDir() : TempDir(Keep::Never) {}
    explicit TempDir(Keep keep);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file (creating parent directories) and returns its path.
    std::filesystem::path Write(const std::string& relative, const std::string& content) const;
    // Reads a whole file; empty when it does not exist.
    static std::string Read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
    Keep keep_;
};

// Path of a file below the source tree, for fixtures: SourcePath("tests/xmlconfig/fixtures/a.xml").
std::filesystem::path SourcePath(const std::string& relative);

// Runs a shell command and returns what it wrote on standard output and standard error.
std::string CommandOutput(const std::string& command);

// Debian's python3 (with python3-pymodbus and friends), not whatever python3 is first on PATH.
inline const char* SystemPython() { return LUMOX_SYSTEM_PYTHON; }

}  // namespace lumox::test
