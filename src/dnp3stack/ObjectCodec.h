#pragma once
// Object headers of a response: sizing every object the master may meet, so that a fragment is
// walked header by header, and decoding the measurement objects into the handler's types.
#include "dnp3stack/SOEHandler.h"
#include "dnp3stack/Types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Gateway::Dnp3Stack {

enum class ParseResult {
    OK,
    NOT_ENOUGH_DATA_FOR_HEADER,
    NOT_ENOUGH_DATA_FOR_RANGE,
    NOT_ENOUGH_DATA_FOR_OBJECTS,
    UNKNOWN_OBJECT,
    UNKNOWN_QUALIFIER,
    INVALID_QUALIFIER,  // a qualifier the object cannot be carried with
    BAD_START_STOP
};
const char* ParseResultToString(ParseResult result);

// How an object is laid out: fixed size, packed bits, or sized by its variation.
struct ObjectLayout {
    enum class Kind { Unknown, Fixed, Bits1, Bits2, SizedByVariation, NoData } kind = Kind::Unknown;
    size_t size = 0;
};
ObjectLayout LayoutOf(GroupVariation gv);

struct ObjectHeader {
    GroupVariation gv;
    QualifierCode qualifier = QualifierCode::UNDEFINED;
    uint32_t headerIndex = 0;
    uint32_t start = 0;     // first index of a range qualifier
    uint32_t count = 0;     // number of objects
    size_t prefixSize = 0;  // index prefix octets before each object (0, 1 or 2)
    ObjectLayout layout;
    const uint8_t* data = nullptr;  // the objects with their prefixes
    size_t dataLength = 0;
};

// Walks the object headers; fn (may be empty) is called for each well-formed header in order.
// Stops at the first error and returns it.
ParseResult WalkObjects(const uint8_t* data, size_t length, const std::function<void(const ObjectHeader&)>& fn);

// Validates the whole fragment first; only when every header is sound the measurements go to the
// handler, one Process call per header, framed by Start and End. Headers of objects that carry no
// measurement the handler knows are skipped.
ParseResult DecodeMeasurements(const uint8_t* data, size_t length, ISOEHandler& handler);

// The control relay output blocks echoed in a direct-operate response.
struct CommandEcho {
    uint32_t headerIndex = 0;
    uint16_t index = 0;
    ControlRelayOutputBlock crob;
};
std::optional<std::vector<CommandEcho>> ParseCommandEcho(const uint8_t* data, size_t length);

// The outstation's processing delay in milliseconds from a delay-measurement response.
std::optional<uint32_t> ParseDelay(const uint8_t* data, size_t length);

}  // namespace Gateway::Dnp3Stack
