// Answers to the Modbus master as its framing takes them from the port (RTU or Modbus TCP,
// chosen by the first input byte; a request goes out before each answer), and each delivered PDU
// through the master's decoders: exception texts and every analog data type code, plain and of
// the VIP device, at every offset.
#include "FuzzSupport.h"

#include "modbus/FramingDoubles.h"
#include "modbus/MasterCodec.h"

namespace {

using namespace lumox::test;
namespace Mb = Gateway::Protocol::Modbus;

class DecodingPeer : public RecordingPeer {
public:
    using RecordingPeer::RecordingPeer;
    void Process(const Gateway::Port::Buffer& pdu) override {
        if (pdu.Size() < 2) return;
        const uint8_t function = static_cast<uint8_t>(pdu.at(0));
        if (function & 0x80) {
            Mb::ExceptionText(function & 0x7F, static_cast<uint8_t>(pdu.at(1)));
            return;
        }
        for (uint32_t offset = 2; offset < pdu.Size(); ++offset)
            for (int code = 0; code <= 16; ++code)
                if (offset + Mb::BytesPerAnalogInput(code) <= pdu.Size()) {
                    Mb::DecodeAnalog(pdu, offset, code, code == 1);
                    Mb::DecodeAnalogVip(pdu, offset, code, false);
                }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 1 || size > 2048) return 0;
    PortBuffers line;
    DecodingPeer peer(line);
    Mb::RtuMaster rtu(peer, 1);
    Mb::TcpMaster tcp(peer, 1);
    Mb::ApplicationDataUnit& framing = data[0] & 1 ? static_cast<Mb::ApplicationDataUnit&>(tcp) : rtu;
    Gateway::Port::BufferTemplate<8> request;
    for (uint8_t b : {3, 0, 0, 0, 2}) request.Push(b);
    framing.Send(request);
    line.Sent();
    line.Receive(Bytes(data + 1, data + size));
    // Each pass delivers a frame or drops bytes; it stops when it has to wait for more.
    for (size_t pass = 0; pass < size && line.in.Size() > 0; ++pass) {
        const uint32_t before = line.in.Size();
        const bool waiting = framing.WaitResponse();
        if (waiting && line.in.Size() >= before) break;
        if (!waiting) {
            // The next poll: its answer carries the next transaction identifier.
            framing.Send(request);
            line.Sent();
        }
    }
    return 0;
}
