#include "protocol/ObjectReads.h"

#include <algorithm>

#include "protocol/CProtocol.h"
#include "protocol/Clock.h"

namespace Gateway::Protocol {

bool ObjectReads::Failed(InputKind kind, uint32_t setupId, const std::function<std::string()>& what) {
    told_.Log(protocol_.GetLogger(), log4cxx::Level::getWarn(), [&] {
        return what() + "; a failed read for the object, further ones are counted";
    });
    const ProtocolStatus& status = protocol_.GetStatus();
    const uint32_t limit = std::max<uint32_t>(1, status.GetTimeoutRemoveCount());
    const boost::posix_time::time_duration lasting = status.GetPollingTimeout() * static_cast<int>(limit - 1);
    const boost::posix_time::ptime now = ::protocol::UtcNow();
    Streak& streak = failing_[Key(kind, setupId)];
    if (streak.count == 0) streak.since = now;
    if (streak.marked) return false;
    if (streak.count < limit) ++streak.count;
    if (streak.count < limit || now - streak.since < lasting) return false;
    streak.marked = true;
    MarkNotTopical(kind, setupId);
    return true;
}

void ObjectReads::Read(InputKind kind, uint32_t setupId) {
    if (!failing_.empty()) failing_.erase(Key(kind, setupId));
}

void ObjectReads::EndRound(const std::string& what) {
    if (!failing_.empty()) {
        cleanRounds_ = 0;
        return;
    }
    if (++cleanRounds_ >= std::max<uint32_t>(1, protocol_.GetStatus().GetTimeoutRemoveCount()))
        told_.End(protocol_.GetLogger(), log4cxx::Level::getWarn(), what);
}

void ObjectReads::MarkNotTopical(InputKind kind, uint32_t setupId) {
    GenericProtocolAccess* access = protocol_.GetProtocolAccess();
    if (access == nullptr) return;
    try {
        switch (kind) {
            case InputKind::Digital:
                GenericProtocolAccess::FindByIndex(access->GetDigitalInputs(), setupId)->SetNotTopical(true);
                break;
            case InputKind::Analog:
                GenericProtocolAccess::FindByIndex(access->GetAnalogInputs(), setupId)->SetNotTopical(true);
                break;
            case InputKind::Counter:
                GenericProtocolAccess::FindByIndex(access->GetCounters(), setupId)->SetNotTopical(true);
                break;
        }
    } catch (const std::exception&) {
        // An object the access does not hold has no value to mark.
    }
}

}  // namespace Gateway::Protocol
