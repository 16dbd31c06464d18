// Bytes from a DNP3 outstation through the master's receive path: the link frame parser (fed in
// pieces, as socket reads cut the stream), the link layer, the transport reassembler with a
// 4096-byte fragment limit, the response header and the object decoders of measurements,
// command echoes and delay answers.
#include "FuzzSupport.h"

#include "dnp3stack/AppCodec.h"
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/LinkLayer.h"
#include "dnp3stack/ObjectCodec.h"
#include "dnp3stack/TransportCodec.h"
#include "dnp3stack/RecordingHandler.h"

#include <chrono>

using namespace Gateway::Dnp3Stack;

namespace {

class Receiver : public ILinkLayerUser {
public:
    void SendBytes(std::vector<uint8_t>) override {}
    void OnUserData(const std::vector<uint8_t>& segment) override {
        auto fragment = reassembler.Receive(segment.data(), segment.size());
        if (!fragment) return;
        auto response = ParseResponse(fragment->data(), fragment->size());
        if (!response) return;
        handler.lines.clear();
        DecodeMeasurements(response->objects, response->objectsLength, handler);
        ParseCommandEcho(response->objects, response->objectsLength);
        ParseDelay(response->objects, response->objectsLength);
    }
    void OnKeepAliveInitiated() override {}
    void OnKeepAliveFailure() override {}
    void OnKeepAliveSuccess() override {}

    TransportReassembler reassembler{4096};
    dnp3test::RecordingHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 1) return 0;
    // The first byte sets the size of the reads the stream is cut into.
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    Receiver receiver;
    LinkConfig config;
    LinkLayer link(config, receiver);
    LinkParser parser;
    auto now = std::chrono::steady_clock::now();
    link.OnLowerUp(now);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        parser.Feed(data + at, n, [&](const LinkFrame& frame) { link.OnFrame(frame, now); });
        now += std::chrono::milliseconds(100);
        if (auto deadline = link.NextDeadline(); deadline && *deadline <= now) link.OnTimer(now);
    }
    return 0;
}
