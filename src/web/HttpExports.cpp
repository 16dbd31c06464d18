// The documents the web pages poll: slices of the console and error logs, the setup without its
// passwords, a control token, the websocket port, the values of the web server's objects and
// the light sensor reading. Every text that comes from the logs, the setup or the objects is
// escaped, so each document parses whatever they hold.
#include "database/NumberText.h"
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "web/HttpExports.h"
#include "web/HttpForm.h"
#include "web/HttpHandlers.h"
#include "web/HttpResponses.h"
#include "web/SetupText.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>
#include <log4cxx/logger.h>
#include <openssl/rand.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

using boost::property_tree::ptree;

namespace Gateway::Web {

namespace {

// XML allows a declaration only at the very start of a document, so Document, send_gwEvent and
// send_gwLastValues each begin their text with this and add the root element after it.
constexpr const char kDeclaration[] = "<?xml version=\"1.0\"  encoding=\"ISO-8859-1\" ?>";

// XML 1.0 has no way to write these control characters, not even as a character reference, so the
// escapers put '?' in their place. The parameter is unsigned so that bytes from 0x80 up don't
// count as negative and fall below 0x20.
bool ForbiddenInXml(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Root and content go in as they are: the caller must have escaped the content or made it of
// well-formed elements. The timestamp becomes the last child of the root.
std::string Document(const char* root, const std::string& content, const std::string& time) {
    std::string text = kDeclaration;
    text += '<';
    text += root;
    text += '>';
    text += content;
    text += "<timestamp>" + time + "</timestamp></";
    text += root;
    text += '>';
    return text;
}

// The setup text with the content of every element and attribute whose name holds "password"
// (in any case) left out.
std::string WithoutPasswords(const std::string& setup) {
    pugi::xml_document document;
    // A setup that doesn't parse gives an empty text, never the raw one, because its passwords
    // could not be found and blanked.
    if (!document.load_buffer(setup.data(), setup.size(), pugi::parse_default | pugi::parse_declaration))
        return {};
    const auto secret = [](const char* name) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("password") != std::string::npos;
    };
    // Visits the nodes depth first; for_each returns true for every node, since false would end
    // the walk and leave later passwords in place.
    struct Blanker : pugi::xml_tree_walker {
        decltype(secret)& isSecret;
        explicit Blanker(decltype(secret)& s) : isSecret(s) {}
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) return true;
            for (pugi::xml_attribute a : node.attributes())
                if (isSecret(a.name())) a.set_value("");
            // The element itself stays and loses all its children, nested elements included. The
            // walk goes down only after for_each returns, so it never meets a removed child.
            if (isSecret(node.name()))
                while (node.first_child()) node.remove_child(node.first_child());
            return true;
        }
    } blanker(secret);
    document.traverse(blanker);
    std::ostringstream out;
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

// 8 upper-case hexadecimal digits from the secure random source.
std::string NewToken() {
    uint32_t value = 0;
    // On failure the exception leaves send_tokenXml before the session is changed, so the old
    // token stays, and answer_to_connection closes the request without an answer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        throw std::runtime_error("no secure random bytes for a control token");
    // The width pads with zeros: the value 0x1A2B gives "00001A2B".
    return fmt::format("{:08X}", value);
}

// The two flags tell a missing node from an empty one: "/lastvalues.xml" writes "n/a" only for a
// missing one.
struct ObjectFields {
    std::string type, address, flags, text, comment, time;
    bool hasComment = false, hasTime = false;
};

// Type, address and value.v are required: get without a default throws when one is missing, and
// the callers' loops catch that for each object. Missing flags read as empty, which makes the
// object neither invalid nor not topical.
ObjectFields ReadObject(const ptree& object) {
    ObjectFields o;
    o.type = object.get<std::string>("type");
    o.address = object.get<std::string>("address");
    o.flags = object.get<std::string>("value.f", "");
    o.text = object.get<std::string>("value.v");
    if (auto comment = object.get_optional<std::string>("comment")) {
        o.hasComment = true;
        o.comment = *comment;
    }
    if (auto time = object.get_optional<std::string>("value.t")) {
        o.hasTime = true;
        o.time = *time;
    }
    return o;
}

// The value of an object line: analog values with the digits they have, the others as integers.
std::string NumberOf(const ObjectFields& o) {
    // Text that isn't a number of the wanted kind throws, such as "1.5" for a type other than AI
    // and AO; the calling loop then logs it and leaves the object out.
    if (o.type == "AI" || o.type == "AO") return Value::NumberText(boost::lexical_cast<double>(o.text));
    return std::to_string(boost::lexical_cast<long long>(o.text));
}

// Leaves the start tag open, without its closing bracket, so that each caller can add its own
// attributes. The flags text may hold both words, as each is searched for on its own.
std::string ObjectHead(const ObjectFields& o) {
    return "<object type=\"" + XmlEscaped(o.type) + "\" addressUp=\"" + XmlEscaped(o.address) + "\" isInvalid=\"" +
           (o.flags.find("Invalid") != std::string::npos ? "true" : "false") + "\" isNotTopical=\"" +
           (o.flags.find("NotTopical") != std::string::npos ? "true" : "false") + "\"";
}

// A comment of "/lastvalues.xml": escaped, and every "**" left to right made "*".
std::string LastValuesComment(const std::string& comment) {
    std::string collapsed;
    // A pair is consumed whole, so "***" becomes "**" (one pair, one single) and "****" becomes
    // "**" as well.
    for (std::size_t i = 0; i < comment.size(); ++i) {
        collapsed += comment[i];
        if (comment[i] == '*' && i + 1 < comment.size() && comment[i + 1] == '*') ++i;
    }
    return XmlEscaped(collapsed);
}

// Without an object service the tree is empty, and the documents go out with no object lines
// instead of failing.
ptree ObjectTree(WebServer& server) {
    const auto& objects = server.GetServices().objects;
    return objects ? objects->ObjectsToPtree() : ptree();
}

}  // namespace

// Each input character is looked at once, so the ampersand of a replacement isn't escaped again.
// Both kinds of quotes are replaced, which makes the result fit for attribute values as well as
// element text.
std::string XmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += ForbiddenInXml(static_cast<unsigned char>(c)) ? '?' : c;
        }
    }
    return out;
}

// Appends to out. Markup characters stay as they are inside the section; only its end mark and
// forbidden control characters need care.
void AppendCData(std::string& out, std::string_view text) {
    out += "<![CDATA[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The end mark inside the text would close the section early, so it is split: the two
        // brackets end one section and the '>' opens the next. Skipping 2 here and 1 in the loop
        // header passes all three characters. Near the end of the text compare just sees a shorter
        // piece.
        if (text.compare(i, 3, "]]>") == 0) {
            out += "]]]]><![CDATA[>";
            i += 2;
            continue;
        }
        out += ForbiddenInXml(static_cast<unsigned char>(text[i])) ? '?' : text[i];
    }
    out += "]]>";
}

void fileToXml(const std::string& uri, const std::string& directory, const std::string& file, std::string& result,
               const log4cxx::LoggerPtr& logger) {
    // No separator is added, so the file name has to bring its leading slash, as SendLogSlice's
    // callers do.
    const std::string path = directory + file;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!in) {
        LOG4CXX_ERROR(logger, "can't open log file " << path);
        // The result stays untouched here, so the document then holds no query handle, only its
        // timestamp.
        return;
    }
    const LogSliceQuery query = ReadLogSliceQuery(uri);
    const bool option = query.option;
    uint64_t position = query.position;
    std::string entries;
    std::string last;
    bool haveLast = false;
    uint64_t count = 0;
    bool started = false;
    char piece[256];
    for (;;) {
        // At most 255 characters are read at a time, so a longer line counts and is sent as
        // several entries: 600 characters and the line end make pieces of 255, 255 and 91. Handles
        // count pieces the same way, so they still fit on the next poll.
        while (std::fgets(piece, sizeof piece, in.get()) != nullptr) {
            std::size_t size = std::strlen(piece);
            // The size still includes the line end: a line of two characters has size 3 and is
            // neither counted nor sent.
            if (size < 4) continue;
            if (piece[size - 1] == '\n') --size;
            ++count;
            const std::string_view line(piece, size);
            if (position > 0) {
                if (started) {
                    entries += "<entry>";
                    AppendCData(entries, line);
                    entries += "</entry>";
                } else if (count >= position) {
                    // The line that reaches the handle was counted in the earlier answer, so it
                    // only switches sending on; entries begin with the line after it.
                    started = true;
                }
            } else if (option) {
                last.assign(line);  // only the last line is sent
                haveLast = true;
            }
        }
        // The file is shorter than the page believes (rotated): all of it, from the start.
        if (position > 0 && !started) {
            // Handle 9 on a file of 5 lines ends the first pass unstarted; the second sends all 5
            // and returns handle 5. Rewinding also clears the end-of-file state. As started is now
            // true, there is no third pass, even for an empty file.
            std::rewind(in.get());
            count = 0;
            position = 1;
            started = true;
            continue;
        }
        break;
    }
    if (haveLast) {
        // A last line is kept only for handle 0, where no entries were gathered, so the assignment
        // overwrites nothing.
        entries = "<entry>";
        AppendCData(entries, last);
        entries += "</entry>";
    }
    result += entries + "<queryHandle>" + std::to_string(count) + "</queryHandle>";
}

std::string GatewayTime(const WebServer& server) {
    namespace lt = boost::local_time;
    lt::time_zone_ptr zone = server.GetTimezone();
    // A server without a time zone reports its time in UTC.
    if (!zone) zone.reset(new lt::posix_time_zone("UTC"));
    const lt::local_date_time now(protocol::UtcNow(), zone);
    std::ostringstream out;
    // The locale takes ownership of the facet, so it needs no delete. The classic locale keeps the
    // month names English whatever locale the program runs in.
    out.imbue(std::locale(std::locale::classic(), new lt::local_time_facet("%Y-%b-%d %H:%M:%S%F %z")));
    out << now;
    return out.str();
}

namespace {

MHD_Result SendLogSlice(const HttpRequest& request, const std::filesystem::path& directory, const char* file,
                        const char* root) {
    std::lock_guard<std::mutex> lock(request.server.RequestLock());
    std::string slice;
    // The query is read from the logged URI, because the path the daemon hands over has its
    // arguments cut off.
    fileToXml(request.info.uri, directory.string(), file, slice, request.server.GetLogger());
    return send_text(request, Document(root, slice, GatewayTime(request.server)), ".xml");
}

}  // namespace

MHD_Result send_consoleLogXml(const HttpRequest& request) {
    return SendLogSlice(request, request.server.GetPaths().consoleLogDir, "/console.log", "vx3log");
}

MHD_Result send_errorLogXml(const HttpRequest& request) {
    return SendLogSlice(request, request.server.GetPaths().errorLogDir, "/error.log", "vx3error");
}

MHD_Result send_webSocketPort(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(request.server.RequestLock());
    return send_text(request, std::to_string(request.server.GetWebSocketPort()), ".xml");
}

MHD_Result send_configXml(const HttpRequest& request) {
    // The shared pointer keeps this text alive until the copy without passwords is made, even if
    // the setup is replaced meanwhile. With no setup the document holds only its timestamp.
    const std::shared_ptr<const std::string> setup = GetSetupText();
    const std::string text = setup ? WithoutPasswords(*setup) : std::string();
    return send_text(request, Document("vx3config", text, GatewayTime(request.server)), ".xml");
}

MHD_Result send_tokenXml(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(request.server.RequestLock());
    // The session step released the request lock before this handler ran, so the session may be
    // gone by now and is looked up again. The pointer is used only under the lock.
    SessionInfo* session = request.server.Sessions().FindById(request.sessionId);
    if (session == nullptr) return MHD_NO;
    // Each request overwrites the session's former token.
    session->token = NewToken();
    return send_text(request, Document("vx3token", session->token, GatewayTime(request.server)), ".xml");
}

MHD_Result send_gwEvent(const HttpRequest& request) {
    WebServer& server = request.server;
    const std::string& uri = request.info.uri;
    std::lock_guard<std::mutex> lock(server.RequestLock());
    const EventQuery query = ReadEventQuery(uri);
    const bool listed = query.listed;
    const bool asText = query.asText;
    const std::string& filter = query.filter;
    if (query.filtered) LOG4CXX_INFO(server.GetLogger(), "vx3event.xml fitler by: " << filter);
    if (query.badHandle) LOG4CXX_ERROR(server.GetLogger(), "Failed to convert query handle to integer");
    // The handle selects no objects; it is only logged and sent back unchanged.
    const uint64_t handle = query.handle;
    LOG4CXX_DEBUG(server.GetLogger(), "GwEvent: " << handle);
    std::string text = std::string(kDeclaration) + "<vx3event>";
    if (listed) {
        for (const auto& [key, object] : ObjectTree(server)) {
            try {
                // With a filter set, an object without a comment throws here, so it is logged and
                // left out like any other unreadable one.
                if (!filter.empty() && object.get<std::string>("comment").find(filter) == std::string::npos) continue;
                const ObjectFields o = ReadObject(object);
                // The whole line is built before it is appended, so a conversion that throws
                // leaves no half-written object in the text. As text, the value skips the number
                // conversion and may be anything.
                text += ObjectHead(o) + " noTime=\"not defined\">" + (asText ? XmlEscaped(o.text) : NumberOf(o)) +
                        "</object>";
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(server.GetLogger(), "send_gwEvent: " << e.what());
            }
        }
    }
    text += "<queryHandle>" + std::to_string(handle) + "</queryHandle><timestamp>" + GatewayTime(server) +
            "</timestamp></vx3event>";
    return send_text(request, text, ".xml");
}

MHD_Result send_gwLastValues(const HttpRequest& request) {
    WebServer& server = request.server;
    std::lock_guard<std::mutex> lock(server.RequestLock());
    std::string text = std::string(kDeclaration) + "<lastvalues>";
    for (const auto& [key, object] : ObjectTree(server)) {
        try {
            const ObjectFields o = ReadObject(object);
            text += ObjectHead(o) + " time=\"" + (o.hasTime ? XmlEscaped(o.time) : "n/a") + "\" comment=\"" +
                    (o.hasComment ? LastValuesComment(o.comment) : "n/a") + "\">" + NumberOf(o) + "</object>";
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(server.GetLogger(), "send_gwEvent: " << e.what());
        }
    }
    // This document gives its time as milliseconds since 1970 in UTC, not in the form of
    // GatewayTime.
    const auto sinceEpoch = protocol::UtcNow() - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    text += "<timestamp>" + std::to_string(sinceEpoch.total_milliseconds()) + "</timestamp></lastvalues>";
    return send_text(request, text, ".xml");
}

// Status is true only with both an address and a value. Otherwise errorType is 1 when no address
// is set and 2 when the sensor has no value, and the measurements read 0.00.
std::string ClsJson(const WebServer& server, long address, const std::optional<float>& value) {
    namespace lt = boost::local_time;
    lt::time_zone_ptr zone = server.GetTimezone();
    if (!zone) zone.reset(new lt::posix_time_zone("UTC"));
    const lt::local_date_time now(protocol::UtcNow(), zone);
    const boost::posix_time::ptime local = now.local_time();
    // Rebuilding the time from whole seconds drops the fraction, which the ISO text would
    // otherwise carry: 10:20:30.456 is sent as 10:20:30.
    const std::string time = boost::posix_time::to_iso_extended_string(
        boost::posix_time::ptime(local.date(), boost::posix_time::seconds(local.time_of_day().total_seconds())));
    const std::string measured = fmt::format("{:.2f}", value.value_or(0.0f));
    // The single reading fills all three places: 12.5 gives "12.50, 12.50, 12.50".
    const std::string three = measured + ", " + measured + ", " + measured;
    if (address != 0 && value)
        return "{\"status\": true, \"unit\":\"LUX\", \"timestamp\":\"" + time + "\",\"measurements\":[ " + three +
               "], \"errorType\":null}";
    return "{\"status\": false, \"unit\":\"N/A\", \"timestamp\":\"" + time + "\",\"measurements\":[ " + three +
           "], \"errorType\":" + (address == 0 ? "1" : "2") + "}";
}

MHD_Result send_clsJson(const HttpRequest& request) {
    WebServer& server = request.server;
    long address = 0;
    try {
        const std::string setting = System::Settings::Instance().GetString("webserver.kvtn.cls.addr");
        // A setting that is no number or too large for a long makes stol throw, and it then counts
        // as not set, like an empty one. Address 0 therefore stands for no sensor.
        address = setting.empty() ? 0 : std::stol(setting);
    } catch (const std::exception&) {
        address = 0;
    }
    std::optional<float> value;
    if (address != 0 && server.GetServices().objects) {
        for (auto* object : server.GetServices().objects->GetAnalogInputs()) {
            try {
                if (object->GetAddressPart(0) != address) continue;
            } catch (const std::out_of_range&) {
                // An object without that address part can't be the sensor; the search goes on with
                // the next.
                continue;
            }
            // A sensor that has no value yet answers as one not found.
            if (object->HasValueHolder()) {
                if (const auto current = object->GetValue())
                    value = static_cast<float>(current->GetValue().GetDouble());
            }
            // The first input with the address ends the search, whether or not it has a value.
            break;
        }
    }
    const std::string text = ClsJson(server, address, value);
    LOG4CXX_DEBUG(server.GetLogger(), "cls.json requested. Send: " << text);
    return send_text(request, text, ".json");
}

}  // namespace Gateway::Web
