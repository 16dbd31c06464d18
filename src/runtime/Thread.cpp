/*
 * Runs a derived class's main() on one std::thread and tracks it with two flags, each under its
 * own lock. Start sets the running flag and Run clears it, while the base RequestStop merely
 * raises a flag that main() has to check through IsStopRequested. Stop waits for the running flag
 * to fall before it joins, so it lasts as long as main() does.
 */
#include "runtime/Thread.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace libcpp {

void Sleep(uint32_t ms) {
    if (ms == 0) return;
    if (ms / 1000) ::sleep(ms / 1000);
    // usleep may reject a million microseconds or more, so it gets just the rest: 2500 ms is
    // sleep(2), then usleep(500000).
    if (ms % 1000) ::usleep((ms % 1000) * 1000);
}

namespace {
std::atomic<unsigned> threadNumbers{0};
}

Thread::Thread() : number_(++threadNumbers) {}

Thread::~Thread() {
    if (thread_.joinable()) {
        RequestStop();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void Thread::Start() {
    {
        Lock guard(runningLock_);
        // Set before the thread exists, so that a Stop right after Start finds it running and
        // waits.
        running_ = true;
    }
    {
        Lock guard(stopLock_);
        stopRequested_ = false;
    }
    try {
        // Assigning to a joinable std::thread terminates the process, so an earlier run is joined
        // first.
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        Lock guard(runningLock_);
        running_ = false;
        throw StartFailed("Failed to start thread #" + std::to_string(number_));
    }
}

void Thread::Run() {
    try {
        main();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("Gateway.Thread"),
                      "Thread #" << number_ << " ended with an exception: " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("Gateway.Thread"),
                      "Thread #" << number_ << " ended with an unknown exception");
    }
    Lock guard(runningLock_);
    running_ = false;
}

void Thread::Stop() {
    if (IsRunning()) {
        RequestStop();
        while (IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Join();
}

void Thread::Join() {
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so it lets go of its handle instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    try {
        thread_.join();
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("Thread join failed: ") + e.code().message());
    }
}

void Thread::RequestStop() {
    Lock guard(stopLock_);
    stopRequested_ = true;
}

bool Thread::IsStopRequested() {
    Lock guard(stopLock_);
    return stopRequested_;
}

bool Thread::IsRunning() {
    Lock guard(runningLock_);
    return running_;
}

}  // namespace libcpp
