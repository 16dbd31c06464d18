/*
 * Uploads are written to a hidden temporary file beside the target and then renamed into place.
 * The constructor claims the kind and opens the file, Write appends, and then either Commit
 * replaces the target or Close followed by CommitAsNew takes a free name. file_ is set only while
 * the stream is open and temporary_ only while a file is left to remove; the destructor goes by
 * both.
 */
#include "web/HttpUpload.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Gateway::Web {

bool UploadsRunning::Claim(uint32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_.insert(kind).second;
}

void UploadsRunning::Release(uint32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.erase(kind);
}

UploadFile::UploadFile(UploadsRunning& running, uint32_t kind, std::filesystem::path target)
    : running_(running), kind_(kind), target_(std::move(target)) {
    claimed_ = running_.Claim(kind_);
    if (!claimed_) return;
    // Same directory as the target, since a rename cannot cross file systems: "/a/b.bin" gives
    // "/a/.b.bin.XXXXXX". mkostemp writes over the X's, hence the writable copy with its own
    // terminator.
    const std::string pattern = (target_.parent_path() / ("." + target_.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600, a name nobody had
    if (fd < 0) return;
    temporary_ = name.data();
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        close(fd);
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        temporary_.clear();
    }
}

UploadFile::~UploadFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
    // Only the claimer releases; a refused second upload would otherwise free the kind of the one
    // still running.
    if (claimed_) running_.Release(kind_);
}

bool UploadFile::Write(const char* data, std::size_t size) {
    return file_ != nullptr && std::fwrite(data, 1, size, file_) == size;
}

bool UploadFile::Close() {
    if (file_ == nullptr) return false;
    // fflush must come first: fsync does not see bytes still in the stdio buffer.
    const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    std::fclose(file_);
    file_ = nullptr;
    return flushed;
}

int UploadFile::CommitAsNew(const std::filesystem::path& target) {
    if (file_ != nullptr || temporary_.empty()) return EBADF;
    if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without that rename: a new hard link cannot take an existing name either.
        if (link(temporary_.c_str(), target.c_str()) != 0) return errno;
        // The link gave the file a second name, so only the temporary one goes.
        unlink(temporary_.c_str());
    }
    temporary_.clear();
    return 0;
}

bool UploadFile::Commit() {
    if (!Close()) return false;
    std::error_code ec;
    std::filesystem::rename(temporary_, target_, ec);
    if (ec) return false;
    temporary_.clear();
    return true;
}

}  // namespace Gateway::Web
