#include "opcua/SocketWake.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Gateway::Protocol::OpcUa {

SocketWake::SocketWake(int readiness, std::function<void()> wake, log4cxx::LoggerPtr logger)
    : readiness_(readiness), wake_(std::move(wake)), logger_(std::move(logger)) {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        LOG4CXX_ERROR(logger_, "OPC UA socket wake-up not started: " << std::strerror(errno));
        return;
    }
    thread_ = std::thread([this] { Main(); });
}

SocketWake::~SocketWake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    rearmed_.notify_all();
    if (stop_ >= 0) {
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) LOG4CXX_WARN(logger_, "OPC UA socket wake-up: stop signal lost");
    }
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) close(stop_);
}

void SocketWake::Rearm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_) return;
        armed_ = true;
    }
    rearmed_.notify_one();
}

unsigned long SocketWake::WakeCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
}

void SocketWake::Main() {
    pthread_setname_np(pthread_self(), "opcua-wake");
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                rearmed_.wait(lock, [this] { return armed_ || stopping_; });
                if (stopping_) return;
            }
            pollfd fds[2] = {{readiness_, POLLIN, 0}, {stop_, POLLIN, 0}};
            const int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends: " << std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends: the readiness descriptor failed");
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                armed_ = false;
                ++wakes_;
            }
            if (wake_) wake_();
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends: " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends on an unknown error");
    }
}

}  // namespace Gateway::Protocol::OpcUa
