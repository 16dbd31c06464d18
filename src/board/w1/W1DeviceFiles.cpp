/*
 * Implements the device file interface with POSIX calls: OpenRw hands out an object that owns one
 * descriptor until it is destroyed, ReadText loads a whole text file, and Pause blocks the calling
 * thread.
 */
#include "board/w1/W1DeviceFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace Gateway::Protocol::w1 {

namespace {

class SysfsRwFile : public RwFile {
public:
    explicit SysfsRwFile(int fd) : fd_(fd) {}
    ~SysfsRwFile() override { ::close(fd_); }
    SysfsRwFile(const SysfsRwFile&) = delete;
    SysfsRwFile& operator=(const SysfsRwFile&) = delete;

    bool Write(const uint8_t* data, std::size_t length) override {
        ssize_t written;
        // Only an interrupted call is repeated. A short write counts as failure rather than being
        // continued, because a second write would reset the bus and start a new command.
        do {
            written = ::write(fd_, data, length);
        } while (written < 0 && errno == EINTR);
        return written == static_cast<ssize_t>(length);
    }
    bool Read(uint8_t* data, std::size_t length) override {
        ssize_t got;
        do {
            got = ::read(fd_, data, length);
        } while (got < 0 && errno == EINTR);
        return got == static_cast<ssize_t>(length);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<RwFile> SysfsDeviceFiles::OpenRw(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<SysfsRwFile>(fd);
}

std::optional<std::string> SysfsDeviceFiles::ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file gives an empty string, not nullopt, since only badbit is checked.
    if (in.bad()) return std::nullopt;
    return text.str();
}

void SysfsDeviceFiles::Pause(std::chrono::microseconds pause) {
    std::this_thread::sleep_for(pause);
}

}  // namespace Gateway::Protocol::w1
