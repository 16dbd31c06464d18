#pragma once
// Records exchanged between the main program and lumoxpythonserver over a Unix-domain
// stream socket. Both ends run on one machine: integers are in host byte order, records are
// packed without padding. Encoding goes field by field, so no struct layout is assumed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Gateway::PythonCalc {

constexpr std::size_t PYTHON_OPERATION_NAME_SIZE = 256;
constexpr std::size_t PYTHON_MAX_EVENTS = 25;

enum PythonServiceType : uint8_t { Associate = 1, Calculate = 2 };

constexpr std::size_t kAssociateRequestSize = PYTHON_OPERATION_NAME_SIZE;
constexpr std::size_t kAssociateResponseSize = 4;
constexpr std::size_t kEventSize = 20;
constexpr std::size_t kCalculateRequestSize = 3 + PYTHON_MAX_EVENTS * kEventSize;  // 503
constexpr std::size_t kCalculateResponseSize = 4 + kEventSize;                     // 24

// Status codes; 0 is success.
enum PythonStatus : int16_t {
    PY_OK = 0,
    PY_SOCKET_CREATE = -600,
    PY_CONNECT = -601,
    PY_WRITE_SERVICE = -605,
    PY_WRITE_REQUEST = -606,
    PY_READ_RESPONSE = -607,
    PY_READ_CALCULATE = -608,
    PY_LOCK_INIT = -610,
    PY_LOCK = -611,
    PY_UNLOCK = -612,
    PY_NOT_INITIALIZED = -613,
    PY_NO_ID_PLACE = -614,
    PY_NO_REQUEST = -615,
    PY_TUPLE = -616,
    PY_EVENT_OBJECT = -617,
    PY_TUPLE_ITEM = -618,
    PY_ARGUMENTS = -619,
    PY_NO_OPERATION = -620,
    PY_FUNCTION_FAILED = -621,
    PY_INVALID_ID = -622,
    // Not a wire code: an exchange that did not complete within its time limit.
    PY_TIMEOUT = -630,
    // Not a wire code: the server process could not be started or did not come up in time.
    PY_SERVER_START = -631,
    // Not a wire code: the function did not answer in time lately and is not called until its
    // back-off has passed.
    PY_SUSPENDED = -632,
};

struct PythonEvent {
    uint64_t timestamp = 0;  // ms since 1970-01-01 UTC, 0 for none
    uint32_t flags = 0;      // quality bits
    double value = 0.0;
};

struct PythonCalculateRequest {
    uint16_t operationId = 0;
    uint8_t eventCount = 0;
    PythonEvent events[PYTHON_MAX_EVENTS];
};

namespace wire {

template <class T>
inline void Put(uint8_t* at, T v) { std::memcpy(at, &v, sizeof v); }
template <class T>
inline T Take(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void EncodeEvent(const PythonEvent& e, uint8_t* out) {
    Put(out, e.timestamp);
    Put(out + 8, e.flags);
    Put(out + 12, e.value);
}
inline PythonEvent DecodeEvent(const uint8_t* in) {
    PythonEvent e;
    e.timestamp = Take<uint64_t>(in);
    e.flags = Take<uint32_t>(in + 8);
    e.value = Take<double>(in + 12);
    return e;
}

// The 256-byte name record: at most 255 bytes of the name, NUL-filled.
inline void EncodeName(const std::string& name, uint8_t* out) {
    std::memset(out, 0, PYTHON_OPERATION_NAME_SIZE);
    std::memcpy(out, name.data(), name.size() < PYTHON_OPERATION_NAME_SIZE ? name.size() : PYTHON_OPERATION_NAME_SIZE - 1);
}
// The name up to the first NUL, never reading past the record.
inline std::string DecodeName(const uint8_t* in) {
    const void* nul = std::memchr(in, 0, PYTHON_OPERATION_NAME_SIZE);
    std::size_t n = nul ? static_cast<const uint8_t*>(nul) - in : PYTHON_OPERATION_NAME_SIZE;
    return std::string(reinterpret_cast<const char*>(in), n);
}

inline void EncodeCalculateRequest(const PythonCalculateRequest& r, uint8_t* out) {
    std::memset(out, 0, kCalculateRequestSize);
    Put(out, r.operationId);
    out[2] = r.eventCount;
    std::size_t n = r.eventCount < PYTHON_MAX_EVENTS ? r.eventCount : PYTHON_MAX_EVENTS;
    for (std::size_t i = 0; i < n; ++i) EncodeEvent(r.events[i], out + 3 + i * kEventSize);
}
inline PythonCalculateRequest DecodeCalculateRequest(const uint8_t* in) {
    PythonCalculateRequest r;
    r.operationId = Take<uint16_t>(in);
    r.eventCount = in[2];
    for (std::size_t i = 0; i < PYTHON_MAX_EVENTS; ++i) r.events[i] = DecodeEvent(in + 3 + i * kEventSize);
    return r;
}

inline void EncodeAssociateResponse(int16_t status, uint16_t id, uint8_t* out) {
    Put(out, status);
    Put(out + 2, id);
}
inline void EncodeCalculateResponse(int16_t status, uint16_t id, const PythonEvent* result, uint8_t* out) {
    std::memset(out, 0, kCalculateResponseSize);
    Put(out, status);
    Put(out + 2, id);
    if (status == PY_OK && result) EncodeEvent(*result, out + 4);
}

}  // namespace wire

// Moves exactly n bytes; EINTR is retried at the same position. Returns n, 0 for n <= 0,
// or -100 on an error or end of stream.
long SocketReadExact(int fd, void* buffer, long n);
long SocketWriteExact(int fd, const void* buffer, long n);

}  // namespace Gateway::PythonCalc
