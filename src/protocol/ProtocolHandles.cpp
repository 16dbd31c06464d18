/*
 * Hands out numbers for protocol pointers from one map that a single mutex guards. The map stores
 * raw pointers and does not own them, so an entry has to be removed before its protocol is
 * destroyed.
 */
#include "protocol/ProtocolHandles.h"

#include <map>
#include <mutex>

namespace protocol {

namespace {

struct Handles {
    std::mutex mutex;
    std::map<uint32_t, CProtocol*> byHandle;
    uint32_t last = 0;
};

// Never destroyed: a protocol still alive at exit removes its handle after the statics are gone.
Handles& TheHandles() {
    static Handles* handles = new Handles();
    return *handles;
}

}  // namespace

uint32_t ProtocolHandles::Add(CProtocol* protocol) {
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    // After 4294967295 the counter wraps to 0, which is skipped because it means "no protocol";
    // numbers still in the map are skipped too.
    do {
        ++h.last;
    } while (h.last == 0 || h.byHandle.count(h.last) != 0);
    h.byHandle[h.last] = protocol;
    return h.last;
}

CProtocol* ProtocolHandles::Resolve(uint32_t handle) {
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto it = h.byHandle.find(handle);
    return it == h.byHandle.end() ? nullptr : it->second;
}

void ProtocolHandles::Remove(uint32_t handle) {
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.byHandle.erase(handle);
}

}  // namespace protocol
