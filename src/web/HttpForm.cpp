// What the web server reads from a request's query string and from the form fields of a POST.
#include "web/HttpForm.h"

#include "runtime/TextPattern.h"
#include "web/HttpHandlers.h"

#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cstring>
#include <vector>

namespace Gateway::Web {

namespace {

// One entry ties a form key to the ConnectionInfo member that keeps its value, through a pointer
// to member, so StoreFormField serves every key with one loop. The width counts bytes.
struct FormField {
    const char* key;
    std::string ConnectionInfo::*field;
    std::size_t width;
};

const FormField kFormFields[] = {
    {"message", &ConnectionInfo::message, kMaxSmsMessage}, {"number", &ConnectionInfo::number, kMaxFormField},
    {"value", &ConnectionInfo::value, kMaxFormField},      {"addressUp", &ConnectionInfo::addressUp, kMaxFormField},
    {"action", &ConnectionInfo::action, kMaxFormField},    {"token", &ConnectionInfo::token, kMaxFormField},
    {"type", &ConnectionInfo::type, kMaxFormField},        {"id", &ConnectionInfo::id, kMaxFormField},
};

}  // namespace

std::optional<std::string> PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there before substr takes them: for "a%4" the "%" is at 1 and 1 + 2
        // reaches the size 3, so the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const std::string hex = text.substr(i + 1, 2);
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return std::nullopt;
        // The digit check above is needed because stoi alone would take a sign or a leading blank
        // as part of the number. "%41" becomes the byte 0x41, "A".
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return out;
}

EventQuery ReadEventQuery(const std::string& uri) {
    EventQuery query;
    query.listed = uri.find("gi=true") != std::string::npos;
    query.asText = uri.find("str=true") != std::string::npos;
    std::vector<std::string> match;
    static const libcpp::TextPattern kFilter(".*comment_filter=([^&]*).*");
    if (kFilter.Matches(uri, match)) {
        query.filtered = true;
        query.filter = PercentDecoded(match[1]).value_or("");
    }
    const std::size_t qh = uri.find("qh=");
    if (uri.find('?') != std::string::npos && qh != std::string::npos) {
        std::string digits = uri.substr(qh + 3);
        digits = digits.substr(0, digits.find('&'));
        try {
            // The whole text up to the "&" must convert: "qh=" with nothing after it or "qh=12x"
            // throws, which sets badHandle and leaves the handle 0.
            query.handle = boost::lexical_cast<uint64_t>(digits);
        } catch (const boost::bad_lexical_cast&) {
            query.badHandle = true;
        }
    }
    return query;
}

LogSliceQuery ReadLogSliceQuery(const std::string& uri) {
    LogSliceQuery query;
    const std::size_t qh = uri.find("qh=");
    if (uri.find('?') != std::string::npos && qh != std::string::npos) {
        query.option = true;
        // Reading stops quietly at the first character that is no digit, so "qh=12x" gives 12
        // here, where ReadEventQuery reports a bad handle.
        for (std::size_t i = qh + 3; i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i])); ++i)
            query.position = query.position * 10 + static_cast<uint64_t>(uri[i] - '0');
    }
    return query;
}

bool StoreFormField(ConnectionInfo& record, const char* key, const char* data, uint64_t off, std::size_t size) {
    for (const FormField& field : kFormFields) {
        if (std::strcmp(key, field.key) != 0) continue;
        std::string& stored = record.*field.field;
        // A long value comes in several chunks: they join, up to the width.
        if (off == 0) stored.clear();
        if (data != nullptr) stored.append(data, size);
        // The cut follows each append, so no call leaves more than the width behind. With a width
        // of 31, chunks of 20 and 20 bytes join to 40 and keep the first 31.
        if (stored.size() > field.width) stored.resize(field.width);
        return true;
    }
    return false;
}

}  // namespace Gateway::Web
