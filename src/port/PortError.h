#pragma once
// The exception through which ports, the socket manager and the serial port finders report
// a failed operation on a line: "Failed to <action>, because <reason>."
#include <stdexcept>
#include <string>

namespace libcpp::Communication {

class PortError : public std::runtime_error {
public:
    PortError(const std::string& action, const std::string& reason);

    const std::string& GetAction() const { return action_; }
    const std::string& GetReason() const { return reason_; }
    // Whether the port that raised it has logged it already (a failure it logs once, then
    // counts): whoever catches it then writes no line of its own.
    bool IsLogged() const { return logged_; }
    void SetLogged() { logged_ = true; }

private:
    bool logged_ = false;
    std::string action_;
    std::string reason_;
};

// PortError whose reason is the system's text for errno (strerror).
PortError PortErrorFromErrno(const std::string& action, int error);

}  // namespace libcpp::Communication
