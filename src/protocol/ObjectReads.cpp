/*
 * Tracks failed reads per input and limits how often they are logged. Failed first logs or counts
 * the failure, then advances the input's streak, and marks the input once the streak is both long
 * enough in count and in time; Read drops the streak. EndRound looks at the streaks left over and,
 * after enough rounds without one, resets the logging state, which is shared by all inputs of the
 * device.
 */
#include "protocol/ObjectReads.h"

#include <algorithm>

#include "protocol/CProtocol.h"
#include "protocol/Clock.h"

namespace Gateway::Protocol {

namespace {

constexpr std::chrono::minutes kCountLinePeriod{1};

}  // namespace

bool ObjectReads::Failed(InputKind kind, uint32_t setupId, const std::string& refusal,
                         const std::function<std::string()>& what) {
    Tell(refusal, what);
    const ProtocolStatus& status = protocol_.GetStatus();
    const uint32_t limit = std::max<uint32_t>(1, status.GetTimeoutRemoveCount());
    // The first failure starts the span, so only limit - 1 timeouts follow it: a limit of 3 with a
    // 2 s timeout gives 4 s, and a limit of 1 gives zero, marking at the first failure.
    const boost::posix_time::time_duration lasting = status.GetPollingTimeout() * static_cast<int>(limit - 1);
    const boost::posix_time::ptime now = ::protocol::UtcNow();
    Streak& streak = failing_[Key(kind, setupId)];
    if (streak.count == 0) streak.since = now;
    if (streak.marked) return false;
    // The count stops at the limit while the time catches up. With limit 3 and 4 s, failures at 0,
    // 1, 2 and 4 s reach the count at 2 s but mark at 4 s.
    if (streak.count < limit) ++streak.count;
    if (streak.count < limit || now - streak.since < lasting) return false;
    streak.marked = true;
    MarkNotTopical(kind, setupId);
    return true;
}

void ObjectReads::Tell(const std::string& refusal, const std::function<std::string()>& what) {
    const log4cxx::LoggerPtr& logger = protocol_.GetLogger();
    const auto now = std::chrono::steady_clock::now();
    if (told_.insert(refusal).second) {
        // Only the first refusal told starts the minute; later new ones leave it running, so they
        // cannot postpone the count's line.
        if (told_.size() == 1) lastLine_ = now;
        LOG4CXX_WARN(logger, what() << "; a failed read for the object, further ones are counted");
        return;
    }
    ++counted_;
    if (now - lastLine_ < kCountLinePeriod) return;
    LOG4CXX_WARN(logger, what() << " (" << counted_ << " failed reads in the last "
                                << std::chrono::duration_cast<std::chrono::seconds>(now - lastLine_).count() << " s)");
    counted_ = 0;
    lastLine_ = now;
}

void ObjectReads::Read(InputKind kind, uint32_t setupId) {
    // Erasing the entry makes the next failure start a new streak with its own start time, and
    // allows the input to be marked again.
    if (!failing_.empty()) failing_.erase(Key(kind, setupId));
}

void ObjectReads::EndRound(const std::string& what) {
    if (!failing_.empty()) {
        cleanRounds_ = 0;
        return;
    }
    // The round counter advances only while something has been told. With a limit of 3, two clean
    // rounds return here and the third resets; a round that leaves a streak starts the counting
    // over.
    if (told_.empty() ||
        ++cleanRounds_ < std::max<uint32_t>(1, protocol_.GetStatus().GetTimeoutRemoveCount()))
        return;
    if (counted_ != 0) LOG4CXX_WARN(protocol_.GetLogger(), what << ": " << counted_ << " more failed reads");
    told_.clear();
    counted_ = 0;
    cleanRounds_ = 0;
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
