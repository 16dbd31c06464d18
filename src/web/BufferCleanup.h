#pragma once
// The thread that trims the event buffers of the web server's objects: every interval it erases
// the events older than the maximum age, one buffer at a time under that buffer's own lock.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Gateway::Database {
class Access;
class DataEventBufferInterface;
}  // namespace Gateway::Database

namespace Gateway::Web {

// Erases, under the buffer's lock, every event that has a time stamp older than the cut-off;
// events without a time stamp stay. Returns how many it erased.
std::size_t EraseEventsOlderThan(Database::DataEventBufferInterface& buffer, const boost::posix_time::ptime& cutoff);

class BufferCleanupThread {
public:
    BufferCleanupThread() = default;
    // Stops the thread.
    ~BufferCleanupThread();
    BufferCleanupThread(const BufferCleanupThread&) = delete;
    BufferCleanupThread& operator=(const BufferCleanupThread&) = delete;

    // Starts the thread over the buffers of the access (both of its buffer maps); the first pass
    // runs at once, the next ones an interval later. The cut-off is taken from the protocol
    // clock. Does nothing while a thread runs.
    void Start(Database::Access* access, uint32_t maxAgeSeconds, uint32_t intervalSeconds,
               const log4cxx::LoggerPtr& logger);
    // Sets the stop flag, wakes the thread and joins it; returns at once when none runs.
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }
    // Passes completed since the start (tests wait for them).
    uint64_t Passes() const;

private:
    void main();
    void Pass();

    Database::Access* access_ = nullptr;
    uint32_t maxAgeSeconds_ = 0;
    uint32_t intervalSeconds_ = 0;
    log4cxx::LoggerPtr logger_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    uint64_t passes_ = 0;
};

}  // namespace Gateway::Web
