#pragma once
// curl as the browser of the web tests: one request (or a digest exchange) through the public
// port, with its status, body and headers.
#include "support/TempDir.h"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace webtest {

struct Fetched {
    int status = 0;       // of the last answer; 0: none
    std::string body;
    std::string headers;  // of every answer
};

// curl on http://127.0.0.1:<port><path>, the path sent as it stands; the arguments go to the
// shell as they stand. Body and headers pass through files in the directory.
inline Fetched Fetch(const lumox::test::TempDir& dir, uint16_t port, const std::string& path,
                     const std::string& arguments) {
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    const std::string body = (dir / ("curl-body-" + n)).string();
    const std::string headers = (dir / ("curl-headers-" + n)).string();
    const std::string code = lumox::test::CommandOutput(
        "curl -s --path-as-is --max-time 30 -o '" + body + "' -D '" + headers + "' -w '%{http_code}' " + arguments +
        " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
    return Fetched{std::atoi(code.c_str()), lumox::test::TempDir::Read(body), lumox::test::TempDir::Read(headers)};
}

// The ids of every "SESSION_ID" cookie set in the headers, in order.
inline std::vector<std::string> CookieIds(const std::string& headers) {
    std::vector<std::string> ids;
    const std::regex cookie("Set-Cookie: SESSION_ID=([0-9A-F]{32});");
    for (std::sregex_iterator i(headers.begin(), headers.end(), cookie), end; i != end; ++i) ids.push_back((*i)[1]);
    return ids;
}

}  // namespace webtest
