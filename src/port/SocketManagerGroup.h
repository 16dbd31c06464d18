#pragma once
// The gateway's socket manager: several socket manager threads, each owning the sockets of the
// ports given to it, so that the connections of many ports are served on several cores at once.
// A port stays with one thread for all its work (listening, connecting, retries, its bytes);
// a new port goes to the thread with the fewest ports, and server ports of one port number to
// the thread of their shared listener. Every thread keeps the behaviour of a single manager:
// its select time-out, the growing retry delays, one client per server port.
#include "port/SocketManager.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace Gateway::Port::Network {

class SocketManagerGroup : public SocketManager {
public:
    // The number of threads: two per core (a thread waits in the kernel for much of each
    // request, and shares the cores with every other thread of the unit), at most kMaxThreads.
    static constexpr unsigned kMaxThreads = 16;
    // The longest wait of a thread with nothing to do (see SetWatchdog).
    static constexpr uint32_t kMaxIdleWaitMs = 10000;
    static unsigned DefaultThreadCount();

    explicit SocketManagerGroup(unsigned threads = DefaultThreadCount());
    ~SocketManagerGroup() override;

    void Register(Port* port) override;
    void UnRegister(Port* port) override;
    void Disconnect(Port* port, const std::string& reason) override;
    void DisconnectConnection(Port* port, uint64_t serial, const std::string& reason) override;
    // Every thread's.
    void SetSelectTimeoutMs(int milliseconds) override;
    bool HasConnection(Port* port) override;
    boost::asio::io_context& GetIoService() override;
    // One watchdog for the group: it is kicked once every thread has kicked since the last kick,
    // so a single stuck thread lets it run out.
    void SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) override;
    void KickWatchdog() override;
    // One pass of every thread's work on the calling thread (tests).
    void RunOnce() override;
    void CloseSocket(int descriptor) override;
    // Wakes every thread.
    void WakeUp() override;
    bool SendNow(Port* port) override;
    void WakeUpFor(Port* port) override;
    void ConnectNow(Port* port) override;
    void SetSendOnWritersThread(bool on);
    // Replaces the clock of every thread's retry delays (tests; before Start).
    void SetClock(const ClockFn& clock);

    void Start();
    // Stops every thread; never raises.
    void Stop();
    void RequestStop();
    // True while any thread runs.
    bool IsRunning();

    std::size_t ThreadCount() const { return managers_.size(); }
    // The thread that serves the port, or -1.
    int ThreadOf(Port* port);
    // Sums over the threads (tests and benchmarks).
    std::size_t ConnectionCount();
    std::size_t ListenerCount();
    std::size_t PendingCount();
    std::size_t DelayedCount();
    std::size_t PassCount();
    // The longest wait of thread index with nothing to do.
    int IdleWaitMs(std::size_t index) const;

private:
    class Member;
    SocketManagerImpl* ManagerOf(Port* port);
    void Kicked(std::size_t index);
    std::size_t Sum(std::size_t (SocketManagerImpl::*count)());

    std::vector<std::unique_ptr<Member>> managers_;
    std::shared_mutex mutex_;  // guards the tables below
    struct Placement {
        std::size_t index;
        int number;  // a server port's number, else -1
    };
    std::map<Port*, Placement> managerByPort_;
    // Server port number: its thread and how many ports share it.
    std::map<uint16_t, std::pair<std::size_t, std::size_t>> managerByNumber_;
    std::vector<std::size_t> portCount_;
    std::atomic<uint64_t> kicked_{0};
    std::mutex watchdogMutex_;
    boost::shared_ptr<Gateway::System::Watchdog> watchdog_;
};

}  // namespace Gateway::Port::Network
