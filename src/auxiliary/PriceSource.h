// The price source of an event generator analog point: where it fetches a price from (the
// comment words or the "Profile" element), the request it sends, and how the price is read
// from the reply. The API key is a secret: it is held only in its Base64 form, for the
// Authorization header, and never written to a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/Logging.h"

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway::Protocol::EventGenerator {

// The settings of the price client.
constexpr const char* kPriceTimeoutSetting = "evgen.price.timeout-sec";
constexpr uint32_t kDefaultPriceTimeoutSec = 30;
constexpr const char* kPriceMinPeriodSetting = "evgen.price.min-period-sec";
constexpr uint32_t kDefaultPriceMinPeriodSec = 10;
// The largest reply body a fetch takes.
constexpr std::size_t kMaxPriceBody = 64 * 1024;

struct PriceSource {
    bool price = false;            // the point fetches a price (profile 20)
    std::string scheme;            // "http" or "https"; empty without a valid URL
    std::string host;
    std::string port;              // decimal digits
    std::string path;              // request target as configured
    std::string authorization;     // Base64 of the API key; empty: no Authorization header
    // The period in seconds as configured; nothing when the setup names none (or not readably).
    std::optional<uint64_t> periodSeconds;
};

// Reads the comment words ("Profile:", "url:", "period:", "apikey:") and then the "Profile"
// element (text "dwt-api-ai" with the attributes "url", "period" and "apikey"); key is the API
// key taken out of the comment beforehand (see TakeApiKeyWord), empty when it held none.
// Logs the source it found (INFO) and what is wrong with it (ERROR), never the key.
PriceSource ReadPriceSource(const std::string& comment, const XmlConfig::XMLNodeExt& profileElement,
                            const std::string& key, const LoggerPtr& logger);

// Takes every "apikey:<key>" word out of the comment (with the blank before it) and returns the
// key of the last one in `key`; the comment is unchanged when it holds none.
std::string TakeApiKeyWord(const std::string& comment, std::string& key);

// The keys taken out of comments at registration, by object id, until the object takes its own.
void KeepApiKey(const std::string& objectId, const std::string& key);
std::string TakeApiKey(const std::string& objectId);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64(const std::string& data);

// The GET request of the source; the Authorization header only when withAuthorization is set
// and the source has a key.
std::string BuildPriceRequest(const PriceSource& source, bool withAuthorization);

// body["data"][0]["price"] as a float (a boolean gives 1 or 0); the JSON library's errors for a
// body that is not JSON or has another shape, std::out_of_range for a number beyond a float.
float ParsePrice(const std::string& body);

}  // namespace Gateway::Protocol::EventGenerator
