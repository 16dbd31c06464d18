// The price service's answer as an event generator's price point fetches it: after a first byte
// of choices (bit 1: the request carries the key), the input is all the bytes the service sends
// (status line, headers, body) on a loopback HTTP connection; HTTPS reads the same bytes from
// its TLS stream through the same code. The body then goes through the price reader as the
// point takes it.
#include "FuzzSupport.h"
#include "LoopbackPeer.h"

#include <chrono>
#include <memory>
#include <string>

#include "auxiliary/PriceFetch.h"
#include "auxiliary/PriceSource.h"

using namespace Gateway::Protocol::EventGenerator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("fuzz.price");
    static lumox::fuzz::LoopbackPeer plain(false);
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 256 * 1024) return 0;
    PriceSource source;
    source.price = true;
    source.scheme = "http";
    source.host = "127.0.0.1";
    source.port = std::to_string(plain.Port());
    source.path = "/api/v1/prices?area=EE";
    source.authorization = "a2V5";
    plain.SetReply(lumox::fuzz::Text(data, size));
    try {
        const PriceReply reply =
            FetchPriceReply(source, BuildPriceRequest(source, (choice & 2) != 0), std::chrono::seconds(5), logger);
        (void)IsNormalEndOfBody(reply.finalRead);
        (void)ParsePrice(reply.body);
    } catch (const std::exception&) {
        // The point logs it and sends an invalid value.
    }
    return 0;
}
