#include "dnp3stack/StackExecutor.h"

#include <boost/asio/post.hpp>
#include <log4cxx/logger.h>

#include <future>

namespace Gateway::Dnp3Stack {

StackExecutor::StackExecutor(log4cxx::LoggerPtr logger) : logger_(std::move(logger)) {
    if (!logger_) logger_ = log4cxx::Logger::getLogger("dnp3");
    work_.emplace(boost::asio::make_work_guard(io_));
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        threadId_.store(std::this_thread::get_id());
        started.set_value();
        RunGuarded();
    });
    ready.wait();
}

void StackExecutor::RunGuarded(bool pendingOnly) {
    // A callback that throws loses only the work it was doing (a fragment, a timer's step); the
    // thread goes on with the next one.
    for (;;) {
        try {
            if (pendingOnly) {
                io_.poll();
            } else {
                io_.run();
            }
            return;
        } catch (const std::exception& e) {
            ReportFailure(e.what());
        } catch (...) {
            ReportFailure("unknown exception");
        }
    }
}

void StackExecutor::ReportFailure(const char* what) {
    if (failures_++ == 0)
        LOG4CXX_ERROR(logger_, "a stack callback failed and its work was dropped: " << what
                                                                                   << " (later failures are counted)");
    else
        LOG4CXX_DEBUG(logger_, "a stack callback failed and its work was dropped: " << what << " (" << failures_
                                                                                   << " failures)");
}

StackExecutor::~StackExecutor() { Stop(); }

bool StackExecutor::Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void StackExecutor::Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    boost::asio::post(io_, std::move(fn));
}

void StackExecutor::RunSync(const std::function<void()>& fn) {
    if (OnStackThread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    bool posted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            boost::asio::post(io_, [&fn, &done] {
                try {
                    fn();
                    done.set_value();
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            });
            posted = true;
        }
    }
    if (!posted) {
        fn();  // the thread has gone: nothing else runs stack code now
        return;
    }
    // Either the thread or Stop's final drain runs it.
    finished.get();
}

void StackExecutor::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
    }
    work_.reset();
    io_.stop();
    if (OnStackThread()) {
        thread_.detach();  // called from a callback: the thread ends when it returns
        return;
    }
    if (thread_.joinable()) thread_.join();
    // Anything posted before the stop that the thread did not reach runs here.
    threadId_.store(std::this_thread::get_id());
    io_.restart();
    RunGuarded(true);
}

}  // namespace Gateway::Dnp3Stack
