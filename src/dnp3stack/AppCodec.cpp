/*
 * Builds DNP3 application requests as byte vectors and splits a received response into its header
 * and object data. Each builder starts with the control and function bytes and appends its object
 * headers, with multi-byte numbers low byte first. Nothing is kept between calls: the caller
 * supplies the sequence number and sends the result.
 */
#include "dnp3stack/AppCodec.h"

namespace Gateway::Dnp3Stack {

namespace {
// First and final are both set, so each request is a single fragment. The sequence has four bits:
// 17 goes out as 1.
std::vector<uint8_t> Start(uint8_t seq, FunctionCode fc, bool uns = false) {
    AppControl control{true, true, false, uns, uint8_t(seq & 0x0F)};
    return {control.ToByte(), static_cast<uint8_t>(fc)};
}

// Class 0 is static data and cannot be reported unsolicited, so the enable and disable requests
// pass false and leave it out even when the field has it.
void AppendClassHeaders(std::vector<uint8_t>& out, ClassField classes, bool withClass0) {
    if (classes.HasClass1()) out.insert(out.end(), {60, 2, 0x06});
    if (classes.HasClass2()) out.insert(out.end(), {60, 3, 0x06});
    if (classes.HasClass3()) out.insert(out.end(), {60, 4, 0x06});
    if (withClass0 && classes.HasClass0()) out.insert(out.end(), {60, 1, 0x06});
}

void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(v >> 8));
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

std::optional<ResponseFragment> ParseResponse(const uint8_t* data, size_t length) {
    // Control, function and two indication bytes are the minimum; exactly four bytes is a valid
    // response with no objects.
    if (length < 4) return std::nullopt;
    ResponseFragment r;
    r.control = AppControl::FromByte(data[0]);
    if (data[1] != static_cast<uint8_t>(FunctionCode::RESPONSE) &&
        data[1] != static_cast<uint8_t>(FunctionCode::UNSOLICITED_RESPONSE))
        return std::nullopt;
    r.function = static_cast<FunctionCode>(data[1]);
    r.iin = IINField(data[2], data[3]);
    // Points into the caller's buffer without copying, so that buffer must outlive the returned
    // fragment.
    r.objects = data + 4;
    r.objectsLength = length - 4;
    return r;
}

std::vector<uint8_t> BuildClassRead(uint8_t seq, ClassField classes) {
    auto out = Start(seq, FunctionCode::READ);
    AppendClassHeaders(out, classes, true);
    return out;
}

std::vector<uint8_t> BuildEnableUnsolicited(uint8_t seq, ClassField classes) {
    auto out = Start(seq, FunctionCode::ENABLE_UNSOLICITED);
    AppendClassHeaders(out, classes, false);
    return out;
}

std::vector<uint8_t> BuildDisableUnsolicited(uint8_t seq, ClassField classes) {
    auto out = Start(seq, FunctionCode::DISABLE_UNSOLICITED);
    AppendClassHeaders(out, classes, false);
    return out;
}

std::vector<uint8_t> BuildClearRestart(uint8_t seq) {
    auto out = Start(seq, FunctionCode::WRITE);
    // Internal indications, 8-bit start and stop at the restart bit, the bit cleared.
    out.insert(out.end(), {80, 1, 0x00, 7, 7, 0x00});
    return out;
}

std::vector<uint8_t> BuildDelayMeasure(uint8_t seq) { return Start(seq, FunctionCode::DELAY_MEASURE); }

std::vector<uint8_t> BuildWriteAbsoluteTime(uint8_t seq, uint64_t ms) {
    auto out = Start(seq, FunctionCode::WRITE);
    out.insert(out.end(), {50, 1, 0x07, 1});
    // The time takes 48 bits: 0x0102 becomes 02 01 00 00 00 00.
    for (int i = 0; i < 6; ++i) out.push_back(uint8_t(ms >> (8 * i)));
    return out;
}

std::vector<uint8_t> BuildDirectOperate(uint8_t seq, const CommandSet& commands) {
    auto out = Start(seq, FunctionCode::DIRECT_OPERATE);
    for (const auto& header : commands.Headers()) {
        // This qualifier announces a 16-bit count and a 16-bit index before each object, so both
        // go through AppendU16. A command takes 13 bytes, and a request with one command 20.
        out.insert(out.end(), {12, 1, 0x28});
        AppendU16(out, uint16_t(header.size()));
        for (const auto& item : header) {
            AppendU16(out, item.index);
            out.push_back(item.value.rawCode);
            out.push_back(item.value.count);
            AppendU32(out, item.value.onTimeMS);
            AppendU32(out, item.value.offTimeMS);
            out.push_back(static_cast<uint8_t>(item.value.status));
        }
    }
    return out;
}

// The sequence and the unsolicited flag must be those of the response being confirmed, as the
// outstation matches on both.
std::vector<uint8_t> BuildConfirm(uint8_t seq, bool uns) { return Start(seq, FunctionCode::CONFIRM, uns); }

}  // namespace Gateway::Dnp3Stack
