#include "port/PortError.h"

#include <boost/format.hpp>

#include <cstring>

namespace libcpp::Communication {

namespace {
std::string Compose(const std::string& action, const std::string& reason) {
    return (boost::format("Failed to %1%, because %2%.") % action % reason).str();
}
}  // namespace

PortError::PortError(const std::string& action, const std::string& reason)
    : std::runtime_error(Compose(action, reason)), action_(action), reason_(reason) {}

PortError PortErrorFromErrno(const std::string& action, int error) {
    char text[256];
    // GNU strerror_r returns the text, which may or may not live in the given buffer.
    const char* message = strerror_r(error, text, sizeof text);
    return PortError(action, message ? message : "unknown error");
}

}  // namespace libcpp::Communication
