#include "web/SessionTable.h"

namespace Gateway::Web {

void SessionTable::AddFreeSlots(std::size_t count) { slots_.resize(slots_.size() + count); }

std::vector<std::string> SessionTable::ExpireIdle(const boost::posix_time::ptime& now,
                                                  const boost::posix_time::time_duration& maxIdle) {
    std::vector<std::string> expired;
    for (SessionInfo& slot : slots_) {
        if (!slot.InUse() || slot.lastAccess.is_special()) continue;
        if (now - slot.lastAccess > maxIdle) {
            expired.push_back(slot.id);
            slot.Free();
        }
    }
    return expired;
}

}  // namespace Gateway::Web
