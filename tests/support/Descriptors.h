#pragma once
// The open descriptors of a process as /proc shows them, and stand-ins for descriptors that a
// program holds without close-on-exec (an acceptor, a file, a pipe), which none of its children
// may keep.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumox::test {

// Descriptor number -> what it refers to ("socket:[123]", "pipe:[45]", a path); empty when the
// process is gone.
inline std::map<int, std::string> OpenDescriptors(long pid) {
    std::map<int, std::string> open;
    std::error_code ec;
    const std::filesystem::path directory = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        if (!linkError) open[std::stoi(name)] = target.string();
    }
    return open;
}

// Whether the descriptor of the process is close-on-exec, from the flags of /proc/<pid>/fdinfo.
inline bool CloseOnExec(long pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) != 0) continue;
        return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    }
    return true;  // closed meanwhile
}

// The descriptors from 3 on that the process would hand to a program it runs, "<fd> -> <target>".
inline std::vector<std::string> InheritableDescriptors(long pid) {
    std::vector<std::string> found;
    for (const auto& [fd, target] : OpenDescriptors(pid))
        if (fd > 2 && !CloseOnExec(pid, fd)) found.push_back(std::to_string(fd) + " -> " + target);
    return found;
}

// The descriptors of the process from 3 on, "<fd> -> <target>".
inline std::vector<std::string> DescriptorsFrom3(long pid) {
    std::vector<std::string> found;
    for (const auto& [fd, target] : OpenDescriptors(pid))
        if (fd > 2) found.push_back(std::to_string(fd) + " -> " + target);
    return found;
}

// Descriptors of this process opened without close-on-exec, as a program's acceptor, file and
// pipe would be when a library opened them so: a TCP socket listening on a loopback port, a file
// open for writing, both ends of a pipe. Closed when the object goes.
class InheritableStandIns {
public:
    explicit InheritableStandIns(const std::filesystem::path& file) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("stand-in acceptor");
        port = ntohs(address.sin_port);
        file_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file_ < 0 || ::pipe(pipe_) != 0) throw std::runtime_error("stand-in file or pipe");
    }
    ~InheritableStandIns() {
        for (int fd : {listener_, file_, pipe_[0], pipe_[1]})
            if (fd >= 0) ::close(fd);
    }
    InheritableStandIns(const InheritableStandIns&) = delete;
    InheritableStandIns& operator=(const InheritableStandIns&) = delete;

    // What /proc shows for each stand-in.
    std::vector<std::string> Targets() const {
        const std::map<int, std::string> mine = OpenDescriptors(::getpid());
        std::vector<std::string> targets;
        for (int fd : {listener_, file_, pipe_[0], pipe_[1]}) {
            const auto found = mine.find(fd);
            if (found != mine.end()) targets.push_back(found->second);
        }
        return targets;
    }
    // The stand-ins that the process holds, by their targets.
    std::vector<std::string> HeldBy(long pid) const {
        const std::vector<std::string> targets = Targets();
        std::vector<std::string> held;
        for (const auto& [fd, target] : OpenDescriptors(pid))
            if (std::find(targets.begin(), targets.end(), target) != targets.end())
                held.push_back(std::to_string(fd) + " -> " + target);
        return held;
    }

    uint16_t port = 0;  // where the stand-in acceptor listens

private:
    int listener_ = -1;
    int file_ = -1;
    int pipe_[2] = {-1, -1};
};

// "<fd> -> <target>" lines as one text, for failure messages.
inline std::string DescriptorLines(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& line : lines) text << line << "\n";
    return text.str();
}

}  // namespace lumox::test
