#include "port/StandDown.h"

#include <map>
#include <mutex>

namespace Gateway::Port {

namespace {

std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
}

// Only ports that stood down are here: a unit has a handful.
std::map<const Port*, uint64_t>& Counts() {
    static std::map<const Port*, uint64_t> counts;
    return counts;
}

}  // namespace

void NoteStandDown(const Port* port) {
    std::lock_guard<std::mutex> lock(Mutex());
    ++Counts()[port];
}

uint64_t GetStandDownCount(const Port* port) {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto found = Counts().find(port);
    return found == Counts().end() ? 0 : found->second;
}

}  // namespace Gateway::Port
