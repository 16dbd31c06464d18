#pragma once
// The pieces of the generated documents (included by the web server's own sources and tests):
// XML text escaped so that any log line, comment or setup parses, the log slices and the times.
#include <log4cxx/logger.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class WebServer;

namespace Gateway::Web {

// Text for XML content or an attribute value: &, <, >, " and ' as entities, control
// characters other than tab, line feed and carriage return (which XML 1.0 forbids) as "?".
std::string XmlEscaped(std::string_view text);
// The text as a CDATA section: a "]]>" inside is split across two sections, forbidden control
// characters become "?".
void AppendCData(std::string& out, std::string_view text);

// Appends to result the slice of the log file (directory followed by file) that the URI's "qh="
// asks for, as "<entry>" elements, then "<queryHandle>" with the file's line count. Without
// "qh=" only the count; "qh=0" the last line; "qh=N" the lines after line N, or every line when
// the file now has fewer than N. Lines under 3 characters are neither sent nor counted; a line
// over 255 characters counts as several. An unreadable file is logged and adds nothing.
void fileToXml(const std::string& uri, const std::string& directory, const std::string& file, std::string& result,
               const log4cxx::LoggerPtr& logger);

// Now in the web server's time zone (UTC without one): "2026-May-04 10:00:00.250000 UTC", the
// fraction only when not zero.
std::string GatewayTime(const WebServer& server);

// The light sensor's "/cls.json": address 0 when none is configured; the value of the analog
// input found with that address, none when there is none or it has no value yet.
std::string ClsJson(const WebServer& server, long address, const std::optional<float>& value);

}  // namespace Gateway::Web
