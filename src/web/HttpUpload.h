#pragma once
// One upload of a POST (included by the web server's own sources only): written into a new
// private temporary file of the upload directory and given its name only when the POST is
// accepted, so a cut-off upload leaves no half file and a link planted under the name is
// replaced, never written through. At most one upload of each kind runs at a time.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Gateway::Web {

// The kinds of upload running in one web server.
class UploadsRunning {
public:
    // False when one of the kind runs already.
    bool Claim(uint32_t kind);
    void Release(uint32_t kind);

private:
    std::mutex mutex_;
    std::set<uint32_t> kinds_;
};

class UploadFile {
public:
    // Claims the kind and opens a new temporary file beside `target`; Open() says whether both
    // worked (a kind already running, or a directory that cannot be written, fail).
    UploadFile(UploadsRunning& running, uint32_t kind, std::filesystem::path target);
    // Removes the temporary file unless it was committed, and releases the kind.
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool Open() const { return file_ != nullptr; }
    uint32_t Kind() const { return kind_; }
    // Appends the bytes; false when not all could be written.
    bool Write(const char* data, std::size_t size);
    // Closes the file and renames it to the target (replacing whatever has that name); false
    // when that fails (the temporary file is then removed).
    bool Commit();
    // Flushes the file to disk and closes it under its temporary name; false when that fails.
    bool Close();
    // Gives the closed file the name, unless something has it already: 0, else the error
    // number (EEXIST when the name is taken).
    int CommitAsNew(const std::filesystem::path& target);
    const std::filesystem::path& Target() const { return target_; }
    const std::filesystem::path& Temporary() const { return temporary_; }

private:
    UploadsRunning& running_;
    uint32_t kind_;
    bool claimed_ = false;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::FILE* file_ = nullptr;
};

}  // namespace Gateway::Web
