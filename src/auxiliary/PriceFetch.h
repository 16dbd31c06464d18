// One exchange with a price service over HTTP or HTTPS: resolving, connecting, the TLS
// handshake (server name, certificate chain against the system's trust store, the name on the
// certificate), the request, the status line, the headers and the body, all ending by one
// deadline, on an I/O context of the fetch's own.
#pragma once

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

#include "auxiliary/PriceSource.h"

namespace Gateway::Protocol::EventGenerator {

struct PriceReply {
    std::string body;
    // How the last read of the body ended: end of stream, a TLS close without notification
    // (stream_truncated) or another error.
    boost::system::error_code finalRead;
};

// Fetches the body; throws boost::system::system_error (with the operation: "resolve",
// "connect", "handshake", "write", "read_until", "read"; asio::error::timed_out when the
// deadline passed) or std::runtime_error (status line, status, body size, scheme).
PriceReply FetchPriceReply(const PriceSource& source, const std::string& request,
                           std::chrono::steady_clock::duration timeout, const LoggerPtr& logger);

// Whether the last read of a body ended as a complete reply ends.
bool IsNormalEndOfBody(const boost::system::error_code& ec);

}  // namespace Gateway::Protocol::EventGenerator
