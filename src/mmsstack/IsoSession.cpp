/*
 * Codes session SPDUs, which are units of a code octet, a length and a value; their parameters and
 * parameter groups have the same shape. On receipt NextUnit steps through the units of the TSDU,
 * the SPDU and the group, and the user data handed out is a view into the TSDU. Encoding runs back
 * to front in a BerWriter: inner units go in first, then WrapUnit puts length and code in front of
 * them.
 */
#include "mmsstack/IsoSession.h"

namespace Gateway::MmsStack::Iso {

namespace {

constexpr uint8_t kConnectAcceptItem = 5;
constexpr uint8_t kTransportDisconnect = 17;
constexpr uint8_t kProtocolOptions = 19;
constexpr uint8_t kSessionUserRequirements = 20;
constexpr uint8_t kVersionNumber = 22;
constexpr uint8_t kReasonCode = 50;
constexpr uint8_t kCallingSessionSelector = 51;
constexpr uint8_t kCalledSessionSelector = 52;
constexpr uint8_t kUserData = 193;
constexpr uint8_t kExtendedUserData = 194;
constexpr size_t kMaxUserData = 512;  // beyond it the extended parameter carries the data

// Reads one code-length-value unit of a parameter area (or an SPDU of a TSDU); the length takes
// one octet, or 0xFF and two octets. Everything stays within v.
bool NextUnit(ByteView v, size_t& pos, uint8_t& code, ByteView& value) {
    // pos must not exceed v.size. Bounds are compared by subtraction, which cannot wrap after the
    // size checks, and pos moves only on success. FF 02 58 after the code gives length 600 and
    // moves pos by 604.
    if (v.size - pos < 2) return false;
    code = v[pos];
    size_t length = v[pos + 1];
    size_t header = 2;
    if (length == 0xFF) {
        if (v.size - pos < 4) return false;
        length = size_t(v[pos + 2]) << 8 | v[pos + 3];
        header = 4;
    }
    if (length > v.size - pos - header) return false;
    value = ByteView(v.data + pos + header, length);
    pos += header + length;
    return true;
}

void PrependLength(BerWriter& w, size_t length) {
    // 255 itself needs the long form, since 0xFF marks it. Bytes land in front, so the low one
    // goes first: 600 is put as 58, 02, FF and reads FF 02 58. The length must stay within 65535.
    if (length < 0xFF) {
        w.PutByte(uint8_t(length));
        return;
    }
    w.PutByte(uint8_t(length & 0xFF));
    w.PutByte(uint8_t(length >> 8));
    w.PutByte(0xFF);
}

void WrapUnit(BerWriter& w, uint8_t code, size_t mark) {
    PrependLength(w, w.Size() - mark);
    w.PutByte(code);
}

void PutUnit(BerWriter& w, uint8_t code, ByteView value) {
    const size_t mark = w.Mark();
    w.PutBytes(value);
    WrapUnit(w, code, mark);
}

bool DecodeParameters(ByteView parameters, SessionPdu& out, std::string& error) {
    size_t pos = 0;
    while (pos < parameters.size) {
        uint8_t code = 0;
        ByteView value;
        if (!NextUnit(parameters, pos, code, value)) return Fail(error, "session parameter longer than its SPDU");
        switch (code) {
            case kConnectAcceptItem: {
                size_t inner = 0;
                while (inner < value.size) {
                    uint8_t c = 0;
                    ByteView v;
                    if (!NextUnit(value, inner, c, v)) return Fail(error, "session parameter longer than its group");
                    // A version of another length is passed over and leaves out.version as it was.
                    if (c == kVersionNumber && v.size == 1) out.version = v[0];
                }
                break;
            }
            case kUserData:
            case kExtendedUserData: out.userData = value; break;
            case kReasonCode:
                // Guards the read of value[0] and the subtraction below, which would wrap at 0. A
                // reason alone gives empty user data.
                if (value.size < 1) return Fail(error, "session refuse reason empty");
                out.refuseReason = value[0];
                out.userData = ByteView(value.data + 1, value.size - 1);
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace

bool DecodeSpdu(ByteView tsdu, SessionPdu& out, std::string& error) {
    out = SessionPdu{};
    size_t pos = 0;
    uint8_t type = 0;
    ByteView parameters;
    if (!NextUnit(tsdu, pos, type, parameters)) return Fail(error, "SPDU longer than its TSDU");
    // Both SPDUs have code 1, so position tells them apart. For 01 00 01 00 61 ... pos goes to 2,
    // then 4, and the user data starts at 61. It runs to the end of the TSDU because no length
    // counts it.
    if (type == Spdu::kDataTransfer && parameters.size == 0 && pos < tsdu.size) {
        // Give tokens, then the data transfer SPDU whose user information follows its parameters.
        ByteView dataParameters;
        if (!NextUnit(tsdu, pos, type, dataParameters)) return Fail(error, "data transfer SPDU longer than its TSDU");
        if (type != Spdu::kDataTransfer) return Fail(error, "give tokens not followed by data transfer");
        out.type = Spdu::kDataTransfer;
        out.userData = ByteView(tsdu.data + pos, tsdu.size - pos);
        return true;
    }
    out.type = type;
    switch (type) {
        case Spdu::kDataTransfer: out.userData = ByteView(tsdu.data + pos, tsdu.size - pos); return true;
        case Spdu::kAccept:
        case Spdu::kRefuse:
        case Spdu::kFinish:
        case Spdu::kDisconnect:
        case Spdu::kNotFinished:
        case Spdu::kAbort:
        case Spdu::kAbortAccept:
            if (pos != tsdu.size) return Fail(error, "bytes behind the SPDU");
            return DecodeParameters(parameters, out, error);
        default: return Fail(error, "SPDU type not expected by a calling session entity");
    }
}

Bytes EncodeConnect(const Bytes& callingSelector, const Bytes& calledSelector, ByteView userData) {
    BerWriter w(userData.size + 64);
    // 512 bytes still go as plain user data, 513 as extended. Written first, the data ends up
    // last; on the wire the parameters stand in ascending code order: 5, 20, 51, 52, then 193 or
    // 194.
    PutUnit(w, userData.size > kMaxUserData ? kExtendedUserData : kUserData, userData);
    if (!calledSelector.empty()) PutUnit(w, kCalledSessionSelector, calledSelector);
    if (!callingSelector.empty()) PutUnit(w, kCallingSessionSelector, callingSelector);
    const uint8_t duplex[] = {0x00, 0x02};
    PutUnit(w, kSessionUserRequirements, ByteView(duplex, 2));
    const size_t item = w.Mark();
    const uint8_t version2 = 0x02, noOptions = 0x00;
    PutUnit(w, kVersionNumber, ByteView(&version2, 1));
    PutUnit(w, kProtocolOptions, ByteView(&noOptions, 1));
    WrapUnit(w, kConnectAcceptItem, item);
    WrapUnit(w, Spdu::kConnect, 0);
    return w.ToBytes();
}

void PrependDataTransfer(BerWriter& w) {
    // One block keeps its wire order. Both lengths are 0, so the payload behind is not counted;
    // DecodeSpdu takes the same four bytes off again.
    const uint8_t header[] = {Spdu::kDataTransfer, 0, Spdu::kDataTransfer, 0};
    w.PutBytes(header, sizeof header);
}

void WrapFinishSpdu(BerWriter& w) {
    WrapUnit(w, kUserData, 0);
    WrapUnit(w, Spdu::kFinish, 0);
}

void WrapAbortSpdu(BerWriter& w) {
    WrapUnit(w, kUserData, 0);
    const uint8_t released = 0x03;  // transport connection released, user abort
    // Put after the user data, so it stands in front of it: a 10-byte PDU becomes 19 0F 11 01 03
    // C1 0A and the ten bytes.
    PutUnit(w, kTransportDisconnect, ByteView(&released, 1));
    WrapUnit(w, Spdu::kAbort, 0);
}

}  // namespace Gateway::MmsStack::Iso
