#pragma once
// Wakes the server's channel when one of the server's sockets has work: a thread of its own
// waits for the stack's readiness descriptor and calls the wake-up function (the channel's
// trigger), so that a request is served at once and not at the next timer of the stack. After a
// wake-up the thread waits again only once the channel has iterated the stack (Rearm): the work
// that made the descriptor readable is taken by that iteration, and until then it would only
// wake the channel over and over.
#include <log4cxx/logger.h>

#include <condition_variable>
#include <functional>
#include <mutex>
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
    unsigned long WakeCount();

private:
    void Main();

    const int readiness_;
    int stop_ = -1;
    std::function<void()> wake_;
    log4cxx::LoggerPtr logger_;
    std::mutex mutex_;
    std::condition_variable rearmed_;
    bool armed_ = true;
    bool stopping_ = false;
    unsigned long wakes_ = 0;
    std::thread thread_;
};

}  // namespace Gateway::Protocol::OpcUa
