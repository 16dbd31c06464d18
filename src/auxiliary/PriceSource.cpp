/*
 * Turns a point's comment words and its "Profile" element into a PriceSource, builds the HTTP
 * request from it and reads the price out of the JSON reply. TakeApiKeyWord has to run on the
 * comment before ReadPriceSource, which logs the comment text when a word in it is wrong. Between
 * those two steps the key can wait in a process-wide map under the object's id, guarded by one
 * mutex. Settings from the element are read last and replace those from the comment.
 */
#include "auxiliary/PriceSource.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "runtime/JsonText.h"
#include "runtime/TextPattern.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::EventGenerator {

namespace {

// The longest comment or URL the word patterns are matched against.
constexpr std::size_t kMaxWordsComment = 4096;

// The mutex and the map are function-local statics, so they are built on first use and work even
// when called during static initialisation. Every access to Keys() needs this lock.
std::mutex& KeysMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& Keys() {
    static std::map<std::string, std::string> keys;
    return keys;
}

// Leading decimal digits; nothing without any.
std::optional<uint64_t> LeadingNumber(const std::string& text) {
    // The limit of 18 digits keeps std::stoull from overflowing, as 999999999999999999 still fits
    // 64 bits. "15min" gives 15, "min15" gives nothing, and digits after the 18th are ignored.
    std::size_t n = 0;
    while (n < text.size() && n < 18 && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    if (n == 0) return std::nullopt;
    return std::stoull(text.substr(0, n));
}

bool ReadUrl(const std::vector<std::string>& m, PriceSource& source, const LoggerPtr& logger) {
    source.scheme = m[1];
    source.host = m[2];
    source.port = m[3];
    source.path = m[4];
    if (source.port.empty()) source.port = source.scheme == "http" ? "80" : "443";
    LOG4CXX_INFO(logger, " AI API prot: " << source.scheme << " host: " << source.host << " port: " << source.port
                                          << " url: " << source.path);
    return true;
}

}  // namespace

std::string Base64(const std::string& data) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. Four bytes of input
    // need 4 * 2 + 1 = 9, and the resize then cuts the text to the 8 characters returned.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string TakeApiKeyWord(const std::string& comment, std::string& key) {
    static const std::string word = "apikey:";
    std::string out;
    std::size_t from = 0;
    bool found = false;
    for (std::size_t at = comment.find(word); at != std::string::npos; at = comment.find(word, at + 1)) {
        // Counts as the word only at the start or after a blank, so "myapikey:x" stays in the
        // comment.
        if (at != 0 && comment[at - 1] != ' ') continue;
        const std::size_t end = std::min(comment.find(' ', at), comment.size());
        key = comment.substr(at + word.size(), end - at - word.size());
        // The word goes with the blank before it (or after it, at the start).
        std::size_t cut = at;
        std::size_t resume = end;
        if (at != 0) {
            cut = at - 1;
        } else if (resume < comment.size()) {
            ++resume;
        }
        // Two adjacent words at the start make cut smaller than from: in "apikey:a apikey:b" the
        // first sets from to 9, the second has cut 8. Without the check the length would wrap
        // round and copy the second key into the result.
        out += comment.substr(from, cut > from ? cut - from : 0);
        from = resume;
        // The loop searches on from at + 1, which is the end of this word, so text inside a key is
        // not taken for another word.
        at = end == 0 ? 0 : end - 1;
        found = true;
    }
    if (!found) return comment;
    if (from < comment.size()) out += comment.substr(from);
    return out;
}

void KeepApiKey(const std::string& objectId, const std::string& key) {
    std::lock_guard<std::mutex> lock(KeysMutex());
    Keys()[objectId] = key;
}

std::string TakeApiKey(const std::string& objectId) {
    std::lock_guard<std::mutex> lock(KeysMutex());
    auto it = Keys().find(objectId);
    if (it == Keys().end()) return {};
    std::string key = std::move(it->second);
    // Erasing makes the key available once: a second call for the same id returns an empty string.
    Keys().erase(it);
    return key;
}

PriceSource ReadPriceSource(const std::string& comment, const XmlConfig::XMLNodeExt& profileElement,
                            const std::string& key, const LoggerPtr& logger) {
    PriceSource source;
    std::vector<std::string> m;
    if (comment.size() > kMaxWordsComment) {
        // The patterns recurse once per character: a comment this long is not searched.
        LOG4CXX_ERROR(logger, "comment too long to read price words from (" << comment.size() << " characters)");
    }
    static const libcpp::TextPattern profileWord(R"(.*Profile:([^ ]*).*)");
    if (comment.size() <= kMaxWordsComment && profileWord.Matches(comment, m)) {
        LOG4CXX_INFO(logger, "AI Profile: " << m[1]);
        source.price = m[1] == "APIJSON1" || m[1] == "PRICEDATA";
    }
    if (source.price) {
        static const libcpp::TextPattern urlWord(R"(.*url:(https?)://([^:/]*):?([0-9]*)?([^ ]*).*)");
        if (urlWord.Matches(comment, m)) {
            ReadUrl(m, source, logger);
        } else {
            LOG4CXX_ERROR(logger, "url missing or invalid in comment: " << comment);
        }
        static const libcpp::TextPattern periodWord(R"(.*period:([^ ]*).*)");
        if (periodWord.Matches(comment, m)) {
            LOG4CXX_INFO(logger, "period: " << m[1]);
            source.periodSeconds = LeadingNumber(m[1]);
        } else {
            LOG4CXX_ERROR(logger, "period missing or invalid in comment:" << comment);
        }
        if (!key.empty()) {
            source.authorization = Base64(key);
        } else {
            LOG4CXX_INFO(logger, "no api key");
        }
    }
    // The element is read whatever the comment held. Its period and key replace the earlier ones
    // even when they are missing, while an invalid URL leaves the URL fields as they were.
    const std::string profile = boost::algorithm::trim_copy(std::string(profileElement.GetText()));
    if (profile == "dwt-api-ai") {
        source.price = true;
        const std::string url = profileElement.GetAttribute("url");
        static const libcpp::TextPattern urlForm(R"((https?)://([^:/]*):?([0-9]*)?([^ ]*))");
        if (url.size() <= kMaxWordsComment && urlForm.Matches(url, m)) {
            ReadUrl(m, source, logger);
        } else {
            LOG4CXX_ERROR(logger, "url invalid: " << url);
        }
        source.periodSeconds = LeadingNumber(profileElement.GetAttribute("period"));
        const std::string apikey = XmlConfig::ToString(profileElement.GetAttribute("apikey"));
        source.authorization = apikey.empty() ? std::string() : Base64(apikey);
    }
    return source;
}

// HTTP/1.0 keeps the reply free of chunked coding, so the body runs until the connection closes.
std::string BuildPriceRequest(const PriceSource& source, bool withAuthorization) {
    std::string request = "GET " + source.path + " HTTP/1.0\r\n";
    request += "Host: " + source.host + ":" + source.port + "\r\n";
    request += "Accept: */*\r\n";
    request += "Connection: close\r\n";
    if (withAuthorization && !source.authorization.empty()) {
        request += "Authorization: Basic " + source.authorization + "\r\n";
    }
    request += "\r\n";
    return request;
}

float ParsePrice(const std::string& body) {
    nlohmann::json reply = libcpp::ParseJson(body);
    // On a non-const value operator[] adds what is missing as null, so "{}" or an empty "data"
    // array ends as a null price, which the last get<float>() rejects with a type error.
    const nlohmann::json& price = reply["data"][0]["price"];
    if (price.is_boolean()) return price.get<bool>() ? 1.0f : 0.0f;
    if (price.is_number()) {
        const double value = price.get<double>();
        // Checked before the cast, because converting a double beyond the float range is
        // undefined. 1e39 throws here; the negated comparison would catch NaN too.
        if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
            throw std::out_of_range("price " + libcpp::JsonText(price) + " is beyond what a value holds");
        }
        return static_cast<float>(value);
    }
    return price.get<float>();
}

}  // namespace Gateway::Protocol::EventGenerator
