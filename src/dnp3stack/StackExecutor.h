#pragma once
// The manager's worker thread and the two ways onto it: post (fire and forget) and run-and-wait.
// Internal to the stack: it brings asio with it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Gateway::Dnp3Stack {

class StackExecutor {
public:
    StackExecutor();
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

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::mutex mutex_;
    bool running_ = true;
};

}  // namespace Gateway::Dnp3Stack
