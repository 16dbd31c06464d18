// An event generator analog point's price setup and reply: the first byte chooses what the rest
// is: the point's comment (the price words, the API key word taken out first), the URL of its
// Profile element, or a reply body from the price service.
#include "FuzzSupport.h"

#include "auxiliary/PriceSource.h"
#include "xmlconfig/XMLNodeExt.h"

using namespace Gateway::Protocol::EventGenerator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        lumox::fuzz::QuietLogging();
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto logger = log4cxx::Logger::getLogger("fuzz.price");
    switch (data[0] % 3) {
        case 0: {
            std::string key;
            const std::string comment = TakeApiKeyWord(text, key);
            ReadPriceSource(comment, XmlConfig::XMLNodeExt(), key, logger);
            break;
        }
        case 1: {
            XmlConfig::XMLNodeExt element("<Profile>dwt-api-ai</Profile>");
            element.SetAttribute("url", text);
            element.SetAttribute("period", text);
            const PriceSource source = ReadPriceSource("", element, "", logger);
            BuildPriceRequest(source, true);
            break;
        }
        default:
            try {
                ParsePrice(text);
            } catch (const std::exception&) {
            }
            break;
    }
    return 0;
}
