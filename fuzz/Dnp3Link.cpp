// Bytes from a DNP3 outstation through the master's receive path: the link frame parser (fed in
// pieces, as socket reads cut the stream), the link layer, the transport reassembler with a
// 4096-byte fragment limit, the response header and the object decoders of measurements,
// command echoes and delay answers.
//
// The first byte sets the size of the reads (low 6 bits) and how the rest is taken (top bit):
// clear, as the bytes on the wire; set, as records [control][length][user data] that are framed
// here with their CRCs before they go through the parser, so that changes to the user data reach
// the transport and object decoders instead of ending at a block CRC.
#include "FuzzSupport.h"

#include "dnp3stack/AppCodec.h"
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/LinkLayer.h"
#include "dnp3stack/ObjectCodec.h"
#include "dnp3stack/TransportCodec.h"
#include "dnp3stack/RecordingHandler.h"

#include <algorithm>
#include <chrono>
#include <vector>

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

// Link frames from the outstation (address 1024) to the master (address 1), one per record
// [control][length][user data]; a length past kLinkMaxUserData or past the input is cut.
std::vector<uint8_t> Frames(const uint8_t* data, size_t size) {
    std::vector<uint8_t> wire;
    size_t at = 0;
    while (size - at >= 2) {
        const uint8_t control = data[at];
        const size_t length = std::min({size_t(data[at + 1]), kLinkMaxUserData, size - at - 2});
        at += 2;
        auto frame = EncodeLinkFrame(LinkHeader::FromControl(control, 1, 1024), data + at, length);
        wire.insert(wire.end(), frame.begin(), frame.end());
        at += length;
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] & 0x3F);
    const bool framed = (data[0] & 0x80) != 0;
    ++data;
    --size;
    std::vector<uint8_t> wire;
    if (framed) {
        wire = Frames(data, size);
        data = wire.data();
        size = wire.size();
    }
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
