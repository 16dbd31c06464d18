#pragma once
// The manager's worker thread and the two ways onto it: post (fire and forget) and run-and-wait.
// Internal to the stack: it brings asio with it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Gateway::Dnp3Stack {

class StackExecutor {
public:
    // Failures of callbacks are logged on logger ("dnp3" when none).
    explicit StackExecutor(log4cxx::LoggerPtr logger = {});
    ~StackExecutor();

    boost::asio::io_context& Context() { return io_; }
    bool OnStackThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Runs fn on the stack thread later; dropped after Stop.
    void Post(std::function<void()> fn);
    // Runs fn on the stack thread and returns when it has run (at once when called on that
    // thread, or inline once the thread has stopped).
    void RunSync(const std::function<void()>& fn);
    // Lets the thread finish and joins it; handlers still queued run on the caller's thread.
    void Stop();
    bool Running();
    // Callbacks that threw (each dropped, the thread going on).
    uint64_t Failures() const { return failures_.load(); }
    // Logs a callback that threw and whose work was dropped: the first at ERROR, later ones
    // counted at DEBUG.
    void ReportFailure(const char* what);

private:
    // Runs the handlers (until stopped, or only those ready when pendingOnly); a handler that
    // throws is reported and the run goes on.
    void RunGuarded(bool pendingOnly = false);

    log4cxx::LoggerPtr logger_;
    std::atomic<uint64_t> failures_{0};
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::mutex mutex_;
    bool running_ = true;
};

}  // namespace Gateway::Dnp3Stack
