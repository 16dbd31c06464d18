/*
 * Runs a background thread that repeatedly walks two buffer maps and erases the events that have
 * passed an age limit. Start stores the settings and launches main, which calls Pass, counts it,
 * and then waits for the interval or for Stop. The mutex guards the stop flag and the pass count,
 * and it is free while a pass runs, so Stop can set the flag in the middle of one.
 */
#include "web/BufferCleanup.h"

#include "database/Access.h"
#include "database/DataEventBufferInterface.h"
#include "protocol/Clock.h"

namespace Gateway::Web {

namespace {

// Two overloads let one generic walk handle map values that are unique_ptrs as well as plain
// pointers; neither takes ownership.
Database::DataEventBufferInterface* Raw(const std::unique_ptr<Database::DataEventBufferInterface>& p) { return p.get(); }
Database::DataEventBufferInterface* Raw(Database::DataEventBufferInterface* p) { return p; }

}  // namespace

std::size_t EraseEventsOlderThan(Database::DataEventBufferInterface& buffer, const boost::posix_time::ptime& cutoff) {
    std::size_t erased = 0;
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    if (buffer.IsEmpty()) return 0;
    // The iterator returned by EraseById continues the loop, so only the other branch advances it.
    // Null entries stay, and so does an event exactly at the cut-off: with a cut-off of 11:59:00,
    // an event of 11:59:00 is kept.
    for (auto it = buffer.Begin(); it != buffer.End();) {
        const auto& entry = *it;
        if (entry && entry->HasTime() && entry->GetTime() < cutoff) {
            it = buffer.EraseById(entry->GetSeq());
            ++erased;
        } else {
            ++it;
        }
    }
    return erased;
}

BufferCleanupThread::~BufferCleanupThread() { Stop(); }

void BufferCleanupThread::Start(Database::Access* access, uint32_t maxAgeSeconds, uint32_t intervalSeconds,
                                const log4cxx::LoggerPtr& logger) {
    if (thread_.joinable()) return;
    // The settings are written before the thread exists, so the thread can read them without the
    // lock.
    access_ = access;
    maxAgeSeconds_ = maxAgeSeconds;
    intervalSeconds_ = intervalSeconds;
    logger_ = logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { main(); });
}

void BufferCleanupThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t BufferCleanupThread::Passes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

void BufferCleanupThread::main() {
    LOG4CXX_INFO(logger_, "Buffer cleanup thread started, max age: " << maxAgeSeconds_
                                                                     << " seconds, interval: " << intervalSeconds_
                                                                     << " seconds");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // Pass takes the same non-recursive mutex to read the stop flag, so holding it here would
        // deadlock.
        lock.unlock();
        try {
            Pass();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "Buffer cleanup failed: " << e.what());
        }
        lock.lock();
        // A pass that ended in a logged exception is counted too.
        ++passes_;
        // The predicate is tested before waiting, so a Stop that came during the pass ends the
        // loop without another interval.
        wake_.wait_for(lock, std::chrono::seconds(intervalSeconds_), [this] { return stop_; });
    }
}

void BufferCleanupThread::Pass() {
    if (access_ == nullptr) return;
    const auto stopping = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    };
    const auto walk = [&](const auto& buffers) {
        const boost::posix_time::ptime cutoff = protocol::UtcNow() - boost::posix_time::seconds(maxAgeSeconds_);
        for (const auto& entry : buffers) {
            // Checked before each buffer, so a stop request waits for at most the buffer being
            // trimmed.
            if (stopping()) return;
            Database::DataEventBufferInterface* buffer = Raw(entry.second);
            if (buffer == nullptr) continue;
            const std::size_t erased = EraseEventsOlderThan(*buffer, cutoff);
            if (erased > 0) {
                LOG4CXX_DEBUG(logger_, "Buffer cleanup: erased " << erased << " old events from " << buffer->GetId()
                                                                 << " (older than " << maxAgeSeconds_ / 60
                                                                 << " minutes)");
            }
        }
    };
    walk(access_->GetBufferMap());
    if (!stopping()) walk(access_->GetSharedBufferMap());
}

}  // namespace Gateway::Web
