/*
 * Runs a thread that sleeps in epoll on two descriptors, the stack's readiness descriptor and an
 * eventfd used for stopping. Readiness is reported once per arming: Main clears armed_ and calls
 * the wake function, and Rearm switches the watch on again. If the setup fails, the error is
 * logged and no thread runs.
 */
#include "opcua/SocketWake.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Gateway::Protocol::OpcUa {

SocketWake::SocketWake(int readiness, std::function<void()> wake, log4cxx::LoggerPtr logger)
    : readiness_(readiness), wake_(std::move(wake)), logger_(std::move(logger)) {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stop_;
    if (stop_ < 0 || watch_ < 0 || epoll_ctl(watch_, EPOLL_CTL_ADD, stop_, &stop) != 0 || !Watch(EPOLL_CTL_ADD)) {
        LOG4CXX_ERROR(logger_, "OPC UA socket wake-up not started: " << std::strerror(errno));
        return;
    }
    thread_ = std::thread([this] { Main(); });
}

SocketWake::~SocketWake() {
    if (stop_ >= 0) {
        const uint64_t one = 1;
        // Makes stop_ readable, which ends the wait that has no timeout. The join comes before the
        // closes so that the thread does not wait on closed descriptors.
        if (write(stop_, &one, sizeof one) < 0) LOG4CXX_WARN(logger_, "OPC UA socket wake-up: stop signal lost");
    }
    if (thread_.joinable()) thread_.join();
    if (watch_ >= 0) close(watch_);
    if (stop_ >= 0) close(stop_);
}

bool SocketWake::Watch(int operation) {
    epoll_event ready{};
    // EPOLLONESHOT disables the descriptor after one report, until EPOLL_CTL_MOD arms it again.
    ready.events = EPOLLIN | EPOLLONESHOT;
    ready.data.fd = readiness_;
    return epoll_ctl(watch_, operation, readiness_, &ready) == 0;
}

void SocketWake::Rearm() {
    // exchange returns the former value, so a call while already armed costs no system call.
    if (armed_.exchange(true)) return;
    // Work that came meanwhile makes the descriptor readable at once: the thread wakes again.
    if (!Watch(EPOLL_CTL_MOD)) LOG4CXX_ERROR(logger_, "OPC UA socket wake-up not rearmed: " << std::strerror(errno));
}

void SocketWake::Main() {
    pthread_setname_np(pthread_self(), "opcua-wake");
    try {
        for (;;) {
            epoll_event events[2];
            const int ready = epoll_wait(watch_, events, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends: " << std::strerror(errno));
                return;
            }
            bool work = false;
            for (int i = 0; i < ready; ++i) {
                // Stopping wins over work reported in the same round, since wake_ is called only
                // after the loop.
                if (events[i].data.fd == stop_) return;
                if (events[i].events & EPOLLERR) {
                    LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends: the readiness descriptor failed");
                    return;
                }
                work = work || (events[i].events & EPOLLIN) != 0;
            }
            if (!work) continue;
            // Cleared before wake_: otherwise a Rearm prompted by this wake-up could still see
            // true and leave the descriptor disabled.
            armed_ = false;
            ++wakes_;
            if (wake_) wake_();
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends: " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(logger_, "OPC UA socket wake-up ends on an unknown error");
    }
}

}  // namespace Gateway::Protocol::OpcUa
