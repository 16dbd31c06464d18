#pragma once
// The single owner of everything that makes and drives ports: the network interfaces, the
// socket manager threads (all TCP/IP I/O), the port factory, and the port I/O thread that
// polls the serial and virtual ports.
#include "port/Factory.h"
#include "port/SocketManagerGroup.h"
#include "port/TcpIpSetup.h"
#include "runtime/Thread.h"

#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <ostream>
#include <vector>

namespace Gateway::System {
class Watchdog;
}

namespace Gateway::Port {

// Gives every registered port one ReadWrite per pass, in the order they were added, then
// waits. Ports are added before the thread starts.
class PortIoThread : public libcpp::Thread {
public:
    PortIoThread();
    ~PortIoThread() override;

    // Also ends the wait between passes.
    void RequestStop() override;
    // Ends the wait between passes at once (a port queued bytes for its line).
    void WakeUp();

    void Add(PortPtr port);
    void SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog);
    void SetSleepMs(uint32_t milliseconds) { sleepMs_ = milliseconds; }
    uint32_t GetSleepMs() const { return sleepMs_; }
    // Releases every port (only while the thread is not running).
    void RemoveAll();
    std::size_t Size() const { return ports_.size(); }

    // One pass over the ports; false when a stop was requested during it.
    bool RunPass();
    // The pause after a pass: the sleep setting while a port of the thread is open; while none
    // is, the passes only retry opening (on timers of half a second and more), so at least
    // kClosedPauseMs.
    uint32_t PauseMs();
    static constexpr uint32_t kClosedPauseMs = 100;
    // The wait after a pass. While every open port can name what announces its work (the
    // serial devices' descriptors; TCP/IP ports need no pass), the thread waits for that, for
    // a wake-up or at most the longer of the sleep and kClosedPauseMs (the timers of the ports:
    // reopening, device checks); otherwise it pauses PauseMs as before. While no port needs a
    // pass at all (every one is driven elsewhere, or there is none), only a wake-up ends the
    // wait, or IdleWaitMs. True when it woke for work.
    bool Wait();
    // What the wait after a pass is to be: a pause of timeoutMs (pauseOnly), or a wait of at
    // most timeoutMs for one of the watched descriptors (the first is the wake-up descriptor).
    struct WaitPlan {
        bool pauseOnly = false;
        uint32_t timeoutMs = 0;
        std::vector<pollfd> watched;
    };
    WaitPlan PlanWait();
    // The longest wait while no port needs a pass: kIdlePauseMs, or half the time-out of the
    // thread's watchdog entry when that is shorter, so that the passes still kick it in time.
    uint32_t IdleWaitMs() const;
    static constexpr uint32_t kIdlePauseMs = 1000;

protected:
    void main() override;

private:
    void Serve(Port& port);

    struct WakeUpDescriptor;
    std::shared_ptr<WakeUpDescriptor> wakeUp_;
    std::deque<PortPtr> ports_;
    boost::shared_ptr<Gateway::System::Watchdog> watchdog_;
    std::atomic<uint32_t> sleepMs_{1};
    log4cxx::LoggerPtr logger_;
};

class Manager {
public:
    // hardwarePorts: the hardware configuration's Ports element; interfaces: an Interfaces
    // element (the gateway passes a new empty one and the setup's later, SetInterfaces). The
    // ports register their buffers with the process-wide ObjectLocator; the locator given here
    // is that one.
    Manager(ObjectLocator& locator, const SetupNode& hardwarePorts, const SetupNode& interfaces);
    virtual ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void SetInterfaces(const SetupNode& interfaces);
    // Makes the port of a port element. A child ReadWriteMode overrides the flag: true exactly
    // for "auto". Ports made with the flag true are driven by the port I/O thread.
    PortPtr Create(const SetupNode& port, bool create);
    // Starts the socket manager threads, then the port I/O thread.
    void StartThreads();
    // Stops the port I/O thread, then the socket manager threads; never raises.
    void StopThreads();

    Factory& GetPortFactory() { return factory_; }
    Network::SocketManagerGroup& GetSocketManager() { return socketManager_; }
    PortIoThread& GetPortIoThread() { return ioThread_; }
    Network::InterfaceList& GetInterfaces() { return interfaces_; }
    log4cxx::LoggerPtr GetLogger() const { return logger_; }
    void SetLogger(log4cxx::LoggerPtr logger) { logger_ = std::move(logger); }

private:
    log4cxx::LoggerPtr logger_;
    Network::InterfaceList interfaces_;
    Network::SocketManagerGroup socketManager_;
    Factory factory_;
    PortIoThread ioThread_;
};

// Each interface's name on a line, then an empty line.
std::ostream& operator<<(std::ostream& os, Manager& manager);

}  // namespace Gateway::Port
