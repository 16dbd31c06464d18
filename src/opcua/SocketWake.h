#pragma once
// Wakes the server's channel when one of the server's sockets has work: a thread of its own
// waits for the stack's readiness descriptor and calls the wake-up function (the channel's
// trigger), so that a request is served at once and not at the next timer of the stack. After a
// wake-up the descriptor is watched again only once the channel has iterated the stack (Rearm):
// the work that made it readable is taken by that iteration, and until then it would only wake
// the channel over and over. The thread waits in the kernel all along (the descriptor is watched
// once per arming), so that rearming wakes no thread.
#include <log4cxx/logger.h>

#include <atomic>
#include <functional>
#include <thread>

namespace Gateway::Protocol::OpcUa {

class SocketWake {
public:
    // Starts the thread; `readiness` stays the stack's and must outlive this object.
    SocketWake(int readiness, std::function<void()> wake, log4cxx::LoggerPtr logger);
    // Stops and joins the thread.
    ~SocketWake();
    SocketWake(const SocketWake&) = delete;
    SocketWake& operator=(const SocketWake&) = delete;

    // The stack was iterated: wait for the sockets again.
    void Rearm();
    // How many times the thread woke the channel (tests).
    unsigned long WakeCount() const { return wakes_.load(); }

private:
    void Main();
    bool Watch(int operation);

    const int readiness_;
    int stop_ = -1;
    int watch_ = -1;   // what the thread waits for: the readiness descriptor once, and stop_
    std::function<void()> wake_;
    log4cxx::LoggerPtr logger_;
    std::atomic<bool> armed_{true};
    std::atomic<unsigned long> wakes_{0};
    std::thread thread_;
};

}  // namespace Gateway::Protocol::OpcUa
