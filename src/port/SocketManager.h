#pragma once
// The one thread that owns every TCP socket of the TCP/IP ports: it listens for server
// ports, connects client ports, hands each accepted connection to the server port whose
// client IP mask allows it, moves bytes between the sockets and the ports' buffers, and
// starts again, after a growing delay, every port whose start failed or whose connection
// (client ports) closed.
#include "port/PortTimer.h"
#include "port/ReceiveLoss.h"
#include "runtime/RepeatedLog.h"
#include "runtime/Thread.h"

#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace Gateway::System {
class Watchdog;
}

namespace Gateway::Port {
class Port;
}

namespace Gateway::Port::Network {

class IpAddress;
class TcpIpServerSetup;
class TcpIpClientSetup;

class SocketManager {
public:
    virtual ~SocketManager() = default;
    // Queues the port to be started (listen or connect) on the next pass.
    virtual void Register(Port* port) = 0;
    // Forgets the port everywhere; an open connection of it is closed.
    virtual void UnRegister(Port* port) = 0;
    // Closes the port's established connection, if it has one.
    virtual void Disconnect(Port* port, const std::string& reason) = 0;
    // The same for the port's connection of that serial only (Port::GetConnectionSerial): a
    // port that holds a later connection by now keeps it.
    virtual void DisconnectConnection(Port* port, uint64_t serial, const std::string& reason);
    virtual void SetSelectTimeoutMs(int milliseconds) = 0;
    virtual bool HasConnection(Port* port) = 0;
    // There is no asynchronous I/O service: raises std::logic_error.
    virtual boost::asio::io_context& GetIoService() = 0;
    virtual void SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) = 0;
    virtual void KickWatchdog() = 0;
    // One pass: start due ports, wait for socket readiness, move bytes.
    virtual void RunOnce() = 0;
    // Closes a descriptor; PortError ("close") on failure.
    virtual void CloseSocket(int descriptor) = 0;
    // Ends the thread's current wait, so that work queued meanwhile (transmit data, a port to
    // start or close) is taken at once instead of after the select time-out.
    virtual void WakeUp() {}
    // Sends the port's queued transmit bytes on the calling thread when its connection is open
    // and the thread is waiting, not in a pass; true when nothing stays queued. Otherwise (and
    // on any error) the bytes wait for the thread, which the caller then wakes.
    virtual bool SendNow(Port*) { return false; }
    // Ends the wait of the thread that moves the port's bytes.
    virtual void WakeUpFor(Port*) { WakeUp(); }
    // A client port that waits for its next attempt connects on the next pass, with its retry
    // delay back at the first one; a connected or connecting port is left alone.
    virtual void ConnectNow(Port*) {}
};

class SocketManagerImpl : public SocketManager, public libcpp::Thread {
public:
    static constexpr uint32_t kChunkSize = 16383;
    static constexpr int kFirstRetryDelayMs = 1000;
    static constexpr int kMaxRetryDelayMs = 8000;
    // The longest wait of a manager without any port: nothing of it can time out, but its
    // watchdog is still kicked.
    static constexpr int kEmptyWaitMs = 1000;
    // The pause between two passes that found nothing to do, after the select time-out. The
    // wait of a pass takes it too, so that an idle pass costs one wake-up of the thread, not
    // two, and work announced during the pause is taken at once.
    static constexpr int kPassPauseMs = 1;

    SocketManagerImpl();
    ~SocketManagerImpl() override;

    void Register(Port* port) override;
    void UnRegister(Port* port) override;
    void Disconnect(Port* port, const std::string& reason) override;
    void DisconnectConnection(Port* port, uint64_t serial, const std::string& reason) override;
    void ConnectNow(Port* port) override;
    void SetSelectTimeoutMs(int milliseconds) override;
    bool HasConnection(Port* port) override;
    boost::asio::io_context& GetIoService() override;
    void SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) override;
    void KickWatchdog() override;
    void RunOnce() override;
    void CloseSocket(int descriptor) override;
    void WakeUp() override;
    bool SendNow(Port* port) override;
    // Off: queued bytes wait for the thread's next pass, as before writers sent (benchmarks).
    void SetSendOnWritersThread(bool on) { sendOnWritersThread_ = on; }
    // On: the wait of a pass ends only for socket readiness, a wake-up, the next delayed port
    // or after kEmptyWaitMs, as for a manager without ports, instead of after the select
    // time-out (every thread of a SocketManagerGroup: an idle pass would check nothing that
    // these do not announce).
    void SetLongIdleWait(bool on) { longIdleWait_ = on; }
    // How long such a wait lasts at most (kEmptyWaitMs unless set): the group lengthens it
    // where its watchdog entry allows, the passes of an idle thread being only its kicks.
    void SetIdleWaitMs(int ms) { idleWaitMs_ = std::max(ms, kEmptyWaitMs); }
    int GetIdleWaitMs() const { return idleWaitMs_.load(); }
    // Also ends the thread's current wait.
    void RequestStop() override;

    // Replaces the clock of the retry delays (tests); entries already waiting keep theirs.
    void SetClock(ClockFn clock);

    // True when the remote address lies inside the mask: the octets of the mask up to its
    // last non-zero octet must equal the remote's.
    static bool IsClientAllowed(const IpAddress& mask, const IpAddress& remote);

    // Numbers for tests and benchmarks.
    std::size_t ConnectionCount();
    std::size_t ListenerCount();
    std::size_t PendingCount();
    std::size_t DelayedCount();
    // Passes the thread has begun since it was made.
    std::size_t PassCount() { return passes_.load(std::memory_order_relaxed); }

    // Ports whose start failed, waiting for their next attempt.
    class DelayedPorts {
    public:
        struct DelayedPort {
            DelayedPort(const ClockFn& clock, int delay, Port* p) : delayMs(delay), timer(clock, delay), port(p) {}
            int delayMs;
            PortTimer timer;
            Port* port;
        };

        // Schedules the port's next attempt and returns its delay: 1 s for a port not retrying
        // yet, else the previous delay doubled up to 8 s.
        int ScheduleRetry(Port* port);
        // The first waiting port whose delay has passed (it moves to the retrying list), or null.
        Port* PopDue();
        // Forgets the port's retrying entry, so its next failure waits 1 s again.
        void ForgetRetrying(Port* port);
        // Forgets every entry of the port.
        void Remove(Port* port);
        std::size_t WaitingCount() const;
        // Milliseconds until the first waiting port is due; -1 when none waits.
        int NextDueMs() const;
        void SetClock(ClockFn clock);

    private:
        mutable std::mutex lock_;
        ClockFn clock_ = SystemNow;
        std::deque<std::shared_ptr<DelayedPort>> waiting_;
        std::deque<std::shared_ptr<DelayedPort>> retrying_;
    };

protected:
    void main() override;

private:
    struct Connection {
        Port* port;
        uint64_t serial;
        ReceiveLossMeter receiveLoss;
    };

    void AddConnection(int descriptor, Port* port);
    void AddPendingConnection(int descriptor, Port* port);
    void CloseConnection(std::map<int, Connection>::iterator connection, const std::string& reason,
                         bool retry = true);
    int ScheduleRetry(Port* port) { return mDelayedPorts.ScheduleRetry(port); }
    bool IsListener(int descriptor) const { return mDescriptor.count(descriptor) != 0; }
    // The address and port the listener is bound to.
    std::string Listen(Port* port, const TcpIpServerSetup& setup);
    void ConnectTo(Port* port, const TcpIpClientSetup& setup);
    void StartConnections();
    // A port's failure to connect (or to listen) that comes again at every retry is written
    // once, then counted; the count is told once the port connects (or listens) or goes.
    void TellStartFailure(Port* port, const log4cxx::LevelPtr& level, const std::string& text);
    void EndStartFailures(Port* port);
    // remote: the peer's address; endpoint: its address and port, as the port names the
    // connection.
    void AddIncomingConnection(int listener, const std::string& remote, int descriptor,
                               const std::string& endpoint = {});
    void RemoveFromListener(Port* port);
    void Accept(int listener);
    void Receive(int descriptor);
    void Send(int descriptor);
    // One non-blocking send of the port's queued bytes (at most kChunkSize); 0, or the errno of
    // a failed send.
    int SendQueued(int descriptor, Port& port);
    void FinishConnect(int descriptor);
    void SetNonBlocking(int descriptor);
    // Reads the wake-up descriptor empty; true when it had been signalled.
    bool TakeWakeUp();

    // The listener of an address and port number; server ports of the same pair share it.
    using ListenerKeyType = std::pair<std::string, uint16_t>;
    static ListenerKeyType ListenerKey(const TcpIpServerSetup& setup);
    std::map<ListenerKeyType, int> mListenerByPortNumber;
    std::map<Port*, int> mSocketByPort;
    std::map<int, std::deque<Port*>> mDescriptor;
    std::map<int, Connection> mConnections;
    std::map<int, Port*> mPendingConnections;
    std::deque<Port*> mPortsToStart;
    DelayedPorts mDelayedPorts;
    std::map<Port*, std::unique_ptr<Gw::RepeatedLog>> mStartFailures;
    std::recursive_mutex mutex_;
    int mSelectTimeoutMs = 5;
    // Signalled by WakeUp; watched by every wait of the thread beside the sockets.
    int mWakeUpDescriptor = -1;
    // The last pass started a port, moved bytes, accepted, connected or closed a connection,
    // or was woken: the next pass follows without the pause.
    std::atomic<bool> mPassFoundWork{false};
    // The last pass's wait ran out with nothing ready: the pause after it has passed already.
    std::atomic<bool> mPassTimedOut{false};
    std::atomic<std::size_t> passes_{0};
    std::atomic<bool> sendOnWritersThread_{true};
    std::atomic<bool> longIdleWait_{false};
    std::atomic<int> idleWaitMs_{kEmptyWaitMs};
    boost::shared_ptr<Gateway::System::Watchdog> mWatchdog;
    log4cxx::LoggerPtr logger_;
    // Connections no port takes (a client not allowed), and those refused because every port
    // that would take them is held (a unit standing by): the first logged, the rest counted a
    // minute.
    Gw::RepeatedLog refusedConnections_;
    Gw::RepeatedLog heldConnections_;
};

}  // namespace Gateway::Port::Network
