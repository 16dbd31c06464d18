#pragma once
// Base of the classes that own one thread; the thread's body is main().
#include "runtime/Lock.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace libcpp {

// Sleeps ms milliseconds (whole seconds first, then the rest); 0 returns at once.
void Sleep(uint32_t ms);

class Thread {
public:
    class StartFailed : public std::runtime_error {
    public:
        explicit StartFailed(const std::string& what) : std::runtime_error(what) {}
    };

    Thread();
    // Joins a thread that was started (derived classes stop theirs in their own destructor,
    // since main() belongs to them).
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Sets the running flag and starts the thread, which calls Run(); on failure clears the
    // flag and throws StartFailed ("Failed to start thread #" + number).
    void Start();
    // RequestStop(), then waits until the thread has finished and joins it; a failed join
    // throws std::runtime_error "Thread join failed: " + the system's text.
    void Stop();

    virtual void RequestStop();
    bool IsStopRequested();
    bool IsRunning();
    unsigned GetNumber() const { return number_; }

    // The thread body: calls main() and clears the running flag when it returns or throws.
    virtual void Run();

protected:
    virtual void main() = 0;

private:
    void Join();

    unsigned number_;
    Lock stopLock_;
    Lock runningLock_;
    bool stopRequested_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace libcpp
