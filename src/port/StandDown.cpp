#include "port/StandDown.h"

#include <map>
#include <mutex>

namespace Gateway::Port {

namespace {

// Both never destroyed: a port still alive at exit is forgotten after the statics are gone.
std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Only ports that stood down are here: a unit has a handful.
std::map<const Port*, uint64_t>& Counts() {
    static auto* counts = new std::map<const Port*, uint64_t>();
    return *counts;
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
