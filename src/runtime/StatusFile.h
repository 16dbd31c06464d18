#pragma once
// Status and flag files: a file whose existence is the state. Every call asks the file system,
// so files that other programs create or remove are seen at once.
#include <cstdint>
#include <filesystem>
#include <string>

class StatusFile {
public:
    StatusFile(const std::filesystem::path& directory, const std::string& name);
    explicit StatusFile(const std::filesystem::path& path);

    // Whether the file exists (any file type).
    bool IsSet() const;
    // Creates the file when absent; its modification time becomes now.
    void Set();
    // Removes the file when present.
    void Clear();
    // The first line; throws std::runtime_error "StatusFile not set for read: " + path when it
    // does not exist, "StatusFile not good: " + path + " fail: " + reason when it cannot be read
    // (an empty file included).
    std::string Read() const;
    const std::filesystem::path& GetPath() const { return path_; }

private:
    std::filesystem::path path_;
};

// The name under the variable data directory (setting "var.lumox.path", "/var/local/lumox"
// when the setting is absent).
std::filesystem::path LocalStatePath(const std::string& name);

// Milliseconds since the file was last modified.
int64_t FileAgeMilliseconds(const std::filesystem::path& path);
