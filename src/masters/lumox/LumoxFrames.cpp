/*
 * Builds requests and recognises replies at the head of a receive buffer. ExamineReply takes the
 * expected length from ReplyLength and tests the frame with Checksum, but removes nothing: the
 * caller drops bytes according to the result and asks again.
 */
#include "masters/lumox/LumoxFrames.h"

#include "port/Buffer.h"

namespace Gateway::Protocol::Lumox {

const char* SubVersionName(int subVersion) {
    switch (subVersion) {
        case kLumox2a: return "Lumox-2a";
        case kLumox2c: return "Lumox-2c";
        default: return "Lumox-2";
    }
}

int DigitalInputCount(int subVersion) { return subVersion == kLumox2 ? 32 : 40; }

const char* FunctionCodeName(uint32_t code) {
    switch (code) {
        case INQUIRY_OF_LAST_EVENT: return "INQUIRY_OF_LAST_EVENT";
        case INQUIRY_OF_PREV_EVENT: return "INQUIRY_OF_PREV_EVENT";
        case EM_INQUIRY: return "EM_INQUIRY";
        case TC_CONFORMATION: return "TC_CONFORMATION";
        case TM_INQUIRY_8B: return "TM_INQUIRY_8B";
        case TM_INQUIRY_12B: return "TM_INQUIRY_12B";
        case TS_INQUIRY: return "TS_INQUIRY";
        case TC_COMMAND: return "TC_COMMAND";
        case CMD_YRS: return "CMD_YRS";
        case CMD_MONTH: return "CMD_MONTH";
        case CMD_DAY: return "CMD_DAY";
        case CMD_HOUR: return "CMD_HOUR";
        case CMD_MIN: return "CMD_MIN";
        case CMD_SEC: return "CMD_SEC";
        default: return "Unknown";
    }
}

// Each length is the data plus three bytes for address, code and checksum. For TS_INQUIRY, 32
// inputs fill 4 data bytes and give 7, while 40 inputs fill 5 and give 8.
uint32_t ReplyLength(uint32_t code, int subVersion) {
    switch (code) {
        case INQUIRY_OF_LAST_EVENT:
        case INQUIRY_OF_PREV_EVENT: return 13;
        case EM_INQUIRY: return 35;
        case TC_CONFORMATION:
        case TC_COMMAND: return 4;
        case TM_INQUIRY_8B: return 27;
        case TM_INQUIRY_12B: return 51;
        case TS_INQUIRY: return subVersion == kLumox2 ? 7 : 8;
        default: return 7;
    }
}

// The buffer must hold n bytes. For 5, 231 and 133 the sum 369 is cut to 113, the same result
// BuildRequest puts in its last byte.
uint8_t Checksum(const Gateway::Port::Buffer& buffer, uint8_t n) {
    unsigned sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += buffer.at(i);
    return static_cast<uint8_t>(sum);
}

std::array<uint8_t, kRequestLength> BuildRequest(uint8_t address, uint8_t function, uint8_t data) {
    return {address, function, data, static_cast<uint8_t>(address + function + data)};
}

// The minimum size makes bytes 0 and 1 readable before the length is known, hence length 0 in that
// first result.
ReplyHead ExamineReply(const Gateway::Port::Buffer& in, uint8_t stationAddress, int subVersion) {
    const uint32_t size = in.Size();
    if (size < kShortestReply) return {ReplyHead::Incomplete, 0};
    if (in.at(0) != stationAddress) {
        // Every byte up to the next one that could start a reply goes at once.
        uint32_t stray = 1;
        while (stray < size && in.at(stray) != stationAddress) ++stray;
        // At least 1, so the caller's loop always advances; without another address byte the whole
        // buffer is dropped.
        return {ReplyHead::Stray, stray};
    }
    const uint32_t length = ReplyLength(in.at(1), subVersion);
    if (size < length) return {ReplyHead::Incomplete, length};
    if (Checksum(in, static_cast<uint8_t>(length - 1)) != in.at(length - 1)) return {ReplyHead::BadChecksum, length};
    return {ReplyHead::Complete, length};
}

}  // namespace Gateway::Protocol::Lumox
