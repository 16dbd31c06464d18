#pragma once
// Application fragments: the control octet, function codes, the response header with its
// internal indications, and the requests the master sends.
#include "dnp3stack/Types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Gateway::Dnp3Stack {

enum class FunctionCode : uint8_t {
    CONFIRM = 0, READ = 1, WRITE = 2, SELECT = 3, OPERATE = 4, DIRECT_OPERATE = 5,
    DIRECT_OPERATE_NR = 6, ENABLE_UNSOLICITED = 20, DISABLE_UNSOLICITED = 21, ASSIGN_CLASS = 22,
    DELAY_MEASURE = 23, RESPONSE = 129, UNSOLICITED_RESPONSE = 130, UNKNOWN = 255
};

struct AppControl {
    bool fir = true;
    bool fin = true;
    bool con = false;
    bool uns = false;
    uint8_t seq = 0;  // 4 bits

    uint8_t ToByte() const {
        return uint8_t((fir ? 0x80 : 0) | (fin ? 0x40 : 0) | (con ? 0x20 : 0) | (uns ? 0x10 : 0) | (seq & 0x0F));
    }
    static AppControl FromByte(uint8_t b) {
        return AppControl{bool(b & 0x80), bool(b & 0x40), bool(b & 0x20), bool(b & 0x10), uint8_t(b & 0x0F)};
    }
};

// A response or unsolicited response: header fields and the object bytes after them (pointing
// into the fragment it was parsed from).
struct ResponseFragment {
    AppControl control;
    FunctionCode function = FunctionCode::RESPONSE;
    IINField iin;
    const uint8_t* objects = nullptr;
    size_t objectsLength = 0;
};

// The response header of a fragment from an outstation; nullopt when it is shorter than four
// octets or its function is neither RESPONSE nor UNSOLICITED_RESPONSE.
std::optional<ResponseFragment> ParseResponse(const uint8_t* data, size_t length);

// Requests. Each is a complete fragment with FIR and FIN set.
std::vector<uint8_t> BuildClassRead(uint8_t seq, ClassField classes);
std::vector<uint8_t> BuildEnableUnsolicited(uint8_t seq, ClassField classes);
std::vector<uint8_t> BuildDisableUnsolicited(uint8_t seq, ClassField classes);
std::vector<uint8_t> BuildClearRestart(uint8_t seq);
std::vector<uint8_t> BuildDelayMeasure(uint8_t seq);
std::vector<uint8_t> BuildWriteAbsoluteTime(uint8_t seq, uint64_t msSinceEpoch);
// One g12v1 header per header of the set, with 16-bit count and index prefix.
std::vector<uint8_t> BuildDirectOperate(uint8_t seq, const CommandSet& commands);
// A confirm of a response (uns false) or of an unsolicited response (uns true).
std::vector<uint8_t> BuildConfirm(uint8_t seq, bool uns);

}  // namespace Gateway::Dnp3Stack
