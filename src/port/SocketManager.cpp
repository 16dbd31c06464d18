/*
 * Runs the TCP connections of many ports on one thread. Register queues a port; RunOnce starts the
 * queued ports, polls the sockets and passes ready ones to Accept, Receive, Send or FinishConnect.
 * A failed start goes to DelayedPorts, which hands the port back when its delay has run out.
 * AddConnection and CloseConnection keep the tables and the port's events in step. The recursive
 * mutex guards the tables and is released during the poll, so a thread that changes them calls
 * WakeUp to end that wait.
 */
#include "port/SocketManager.h"

#include "port/Port.h"
#include "port/PortError.h"
#include "port/PortSetup.h"
#include "port/TcpIpSetup.h"
#include "port/ThreadSafeBuffer.h"
#include "runtime/Logging.h"
#include "runtime/Watchdog.h"

#include <boost/format.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Gateway::Port::Network {

using libcpp::Communication::PortError;
using libcpp::Communication::PortErrorFromErrno;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Null for a port with no setup or with another kind of setup. The result decides between
// listening and connecting throughout the manager.
const TcpIpServerSetup* ServerSetupOf(Port* port) { return dynamic_cast<const TcpIpServerSetup*>(port->GetSetup()); }
const TcpIpClientSetup* ClientSetupOf(Port* port) { return dynamic_cast<const TcpIpClientSetup*>(port->GetSetup()); }

std::string SetupText(Port* port) {
    std::ostringstream text;
    if (const PortSetup* setup = port->GetSetup()) setup->Print(text);
    return text.str();
}

// Holds the buffer's own lock when it has one.
class OptionalBufferLock {
public:
    // A buffer without a mutex answers GetMutex with std::logic_error. That is taken as "nothing
    // to lock", and the buffer is then used without one.
    explicit OptionalBufferLock(Buffer& buffer) {
        try {
            mutex_ = &buffer.GetMutex();
        } catch (const std::logic_error&) {
            mutex_ = nullptr;
        }
        if (mutex_) mutex_->lock();
    }
    ~OptionalBufferLock() {
        if (mutex_) mutex_->unlock();
    }
    OptionalBufferLock(const OptionalBufferLock&) = delete;
    OptionalBufferLock& operator=(const OptionalBufferLock&) = delete;

private:
    // Null when the buffer has no mutex; otherwise locked for the whole life of this object.
    BufferMutex* mutex_;
};

// The buffer to use while OptionalBufferLock holds its lock: a lock-guarded buffer's inner one,
// so that moving a chunk does not lock once per byte.
Buffer& Locked(Buffer& buffer) {
    if (auto* safe = dynamic_cast<libcpp::Communication::ThreadSafeBuffer*>(&buffer)) return safe->Unlocked();
    return buffer;
}

// Frees the result of getaddrinfo on every way out, including the throws in Listen and ConnectTo.
// The list stays null when the lookup failed.
struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList() {
        if (list) freeaddrinfo(list);
    }
};

// A socket made in a start attempt; closed unless it was handed over.
struct PendingSocket {
    // A value of -1 means that nothing is held.
    int descriptor = -1;
    ~PendingSocket() {
        if (descriptor >= 0) ::close(descriptor);
    }
    // Gives up ownership: the destructor closes nothing afterwards, so the caller has to store or
    // close the descriptor.
    int Release() {
        int d = descriptor;
        descriptor = -1;
        return d;
    }
};

void SetOption(int descriptor, int level, int option, const char* action) {
    const int one = 1;
    if (setsockopt(descriptor, level, option, &one, sizeof one) != 0) throw PortErrorFromErrno(action, errno);
}

// SO_REUSEADDR lets a listener bind again while old connections linger in TIME_WAIT, SO_KEEPALIVE
// finds a dead peer on an idle connection, and TCP_NODELAY sends small writes without waiting to
// join them. Accepted sockets get no call of their own: on Linux they inherit these options from
// the listener.
void SetSocketOptions(int descriptor) {
    SetOption(descriptor, SOL_SOCKET, SO_REUSEADDR, "set socket option SO_REUSEADDR=1");
    SetOption(descriptor, SOL_SOCKET, SO_KEEPALIVE, "set socket option SO_KEEPALIVE=1");
    SetOption(descriptor, IPPROTO_TCP, TCP_NODELAY, "set socket option TCP_NODELAY=1");
}

// The peer's address as text; an IPv4 address mapped into IPv6 is written as IPv4.
std::string PeerText(const sockaddr_storage& address) {
    // The IPv6 length has room for IPv4 text too. The zeros leave an empty string if inet_ntop
    // fails.
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

// The peer's address and port, "10.0.0.5:40112" ("[fe80::1]:40112" for IPv6).
std::string PeerEndpoint(const sockaddr_storage& address) {
    const std::string host = PeerText(address);
    const uint16_t port = address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                                       : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// The serial ties the request to one connection. If the port has opened another since, the numbers
// differ and the later connection stays.
void SocketManager::DisconnectConnection(Port* port, uint64_t serial, const std::string& reason) {
    if (port->GetConnectionSerial() == serial) Disconnect(port, reason);
}

// ---- delayed ports ------------------------------------------------------------------------

int SocketManagerImpl::DelayedPorts::ScheduleRetry(Port* port) {
    // An entry is in waiting_ while its delay runs and in retrying_ while its port is being tried.
    // A port found in neither list starts with kFirstRetryDelayMs; one that failed its retry goes
    // back to waiting_ with twice its last delay, so the waits grow as 1, 2, 4 times the first.
    std::lock_guard<std::mutex> lock(lock_);
    auto found = std::find_if(retrying_.begin(), retrying_.end(), [port](const auto& e) { return e->port == port; });
    if (found == retrying_.end()) {
        // A port already waiting keeps its place and its delay.
        for (const auto& entry : waiting_)
            if (entry->port == port) return entry->delayMs;
        waiting_.push_back(std::make_shared<DelayedPort>(clock_, kFirstRetryDelayMs, port));
        return kFirstRetryDelayMs;
    }
    // The copy keeps the entry alive when the erase removes the list's own pointer to it.
    std::shared_ptr<DelayedPort> entry = *found;
    retrying_.erase(found);
    // Doubling ends once the delay has reached kMaxRetryDelayMs.
    if (entry->delayMs < kMaxRetryDelayMs) entry->delayMs *= 2;
    entry->timer.StartMs(static_cast<uint32_t>(entry->delayMs));
    waiting_.push_back(entry);
    return entry->delayMs;
}

// Hands out one due port per call, or null when none is due. The entry moves to retrying_ instead
// of being dropped, so ScheduleRetry still knows its last delay if this attempt fails as well.
Port* SocketManagerImpl::DelayedPorts::PopDue() {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (!(*it)->timer.IsExpired()) continue;
        // Copied first, because the erase makes the iterator invalid.
        std::shared_ptr<DelayedPort> entry = *it;
        waiting_.erase(it);
        retrying_.push_back(entry);
        return entry->port;
    }
    return nullptr;
}

// Called once a connection stands: with the entry gone, the next failure starts again at the first
// delay. An entry in waiting_ is left alone.
void SocketManagerImpl::DelayedPorts::ForgetRetrying(Port* port) {
    std::lock_guard<std::mutex> lock(lock_);
    retrying_.erase(std::remove_if(retrying_.begin(), retrying_.end(), [port](const auto& e) { return e->port == port; }),
                    retrying_.end());
}

// Clears both lists, so no entry here keeps a pointer to the port, and its delay history is
// forgotten too.
void SocketManagerImpl::DelayedPorts::Remove(Port* port) {
    std::lock_guard<std::mutex> lock(lock_);
    auto match = [port](const auto& e) { return e->port == port; };
    retrying_.erase(std::remove_if(retrying_.begin(), retrying_.end(), match), retrying_.end());
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), match), waiting_.end());
}

// Gives RunOnce the limit for its wait, or -1 when no port is waiting. Remaining times of 7000 and
// 2500 ms, both under the cap, give 2500.
int SocketManagerImpl::DelayedPorts::NextDueMs() const {
    std::lock_guard<std::mutex> lock(lock_);
    int next = -1;
    for (const auto& entry : waiting_) {
        // Capped while still unsigned, so that the cast to int cannot turn a large value negative.
        const int left = static_cast<int>(std::min<uint32_t>(entry->timer.RemainingMs(), kMaxRetryDelayMs));
        if (next < 0 || left < next) next = left;
    }
    return next;
}

std::size_t SocketManagerImpl::DelayedPorts::WaitingCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return waiting_.size();
}

void SocketManagerImpl::DelayedPorts::SetClock(ClockFn clock) {
    std::lock_guard<std::mutex> lock(lock_);
    clock_ = std::move(clock);
}

// ---- the manager --------------------------------------------------------------------------

SocketManagerImpl::SocketManagerImpl() : logger_(log4cxx::Logger::getLogger("Gateway.Port.SocketManager")) {
    // Non-blocking, so that TakeWakeUp returns at once when nobody has signalled and WakeUp cannot
    // get stuck on a full counter.
    mWakeUpDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mWakeUpDescriptor < 0) throw PortErrorFromErrno("create wake-up descriptor", errno);
}

SocketManagerImpl::~SocketManagerImpl() {
    // An exception that leaves a destructor ends the program, so a failing Stop is swallowed and
    // the descriptors are still closed.
    try {
        Stop();
    } catch (...) {
    }
    // The ports are gone by now: their sockets are closed without events.
    for (const auto& entry : mConnections) ::close(entry.first);
    for (const auto& entry : mPendingConnections) ::close(entry.first);
    for (const auto& entry : mDescriptor) ::close(entry.first);
    ::close(mWakeUpDescriptor);
}

void SocketManagerImpl::SetClock(ClockFn clock) { mDelayedPorts.SetClock(std::move(clock)); }

// Just queues the port; its socket is made by StartConnections in a later pass. The tables keep
// the plain pointer, so the port must be unregistered before it is destroyed.
void SocketManagerImpl::Register(Port* port) {
    Guard lock(mutex_);
    if (std::find(mPortsToStart.begin(), mPortsToStart.end(), port) != mPortsToStart.end()) {
        LOG4CXX_WARN(logger_, boost::format("Register() Port %1% already registered ") % *port);
        return;
    }
    mPortsToStart.push_back(port);
    LOG4CXX_DEBUG(logger_, boost::format("Register() %1% - OK") % *port);
    // The thread may be in a long poll and would otherwise see the new port only when that runs
    // out.
    WakeUp();
}

// Takes the port out of each table that can hold its pointer. The mutex is held throughout, so no
// pass can start or serve the port halfway through.
void SocketManagerImpl::UnRegister(Port* port) {
    Guard lock(mutex_);
    mPortsToStart.erase(std::remove(mPortsToStart.begin(), mPortsToStart.end(), port), mPortsToStart.end());
    LOG4CXX_DEBUG(logger_, "UnRegister() " << SetupText(port));
    // Nothing may point at the port once it is gone: its delayed start, a connect in
    // progress, its place at a listener and its connection all go.
    mDelayedPorts.Remove(port);
    // A connect in progress is closed without an event. The iterator comes from erase, since the
    // erased one is no longer valid.
    for (auto it = mPendingConnections.begin(); it != mPendingConnections.end();) {
        if (it->second == port) {
            ::close(it->first);
            it = mPendingConnections.erase(it);
        } else {
            ++it;
        }
    }
    if (ServerSetupOf(port)) {
        // Closing the listener's socket can throw. The error is logged here so that the connection
        // below is still cleaned up.
        try {
            RemoveFromListener(port);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, e.what());
        }
    }
    // The connection is closed with retry off, or a client port would be scheduled for a new start
    // while it is being removed. The port still gets its closed event.
    auto socket = mSocketByPort.find(port);
    if (socket != mSocketByPort.end()) {
        auto connection = mConnections.find(socket->second);
        if (connection != mConnections.end())
            CloseConnection(connection, "", false);
        else
            mSocketByPort.erase(socket);
    }
    mDelayedPorts.Remove(port);
    // The failure logs are keyed by the port's address. A leftover entry would pass to a later
    // port made at the same address, and ending it needs a port that can still be printed.
    EndStartFailures(port);
    WakeUp();
}

// Does nothing for a port without an established connection; a connect in progress goes on.
void SocketManagerImpl::Disconnect(Port* port, const std::string& reason) {
    Guard lock(mutex_);
    auto socket = mSocketByPort.find(port);
    if (socket == mSocketByPort.end()) return;
    auto connection = mConnections.find(socket->second);
    if (connection != mConnections.end()) CloseConnection(connection, reason);
    WakeUp();
}

void SocketManagerImpl::DisconnectConnection(Port* port, uint64_t serial, const std::string& reason) {
    Guard lock(mutex_);
    auto socket = mSocketByPort.find(port);
    if (socket == mSocketByPort.end()) return;
    auto connection = mConnections.find(socket->second);
    if (connection == mConnections.end()) return;
    // A writer that saw connection 7 fail may get here after the port has opened connection 8. The
    // serials differ, so 8 is kept.
    if (connection->second.serial != serial) {
        LOG4CXX_DEBUG(port->GetLogger(), "Close connection, " << reason << ": that connection is gone, a later one stays");
        return;
    }
    CloseConnection(connection, reason);
    WakeUp();
}

// Skips the remaining delay of a client port. Ports of another kind, connected ports and ports
// with a connect in progress are left as they are.
void SocketManagerImpl::ConnectNow(Port* port) {
    Guard lock(mutex_);
    if (ClientSetupOf(port) == nullptr || mSocketByPort.count(port) != 0) return;
    for (const auto& pending : mPendingConnections)
        if (pending.second == port) return;
    // Without this the port would be started twice, now from the queue and later when its delay
    // ran out. It also resets the back-off to the first delay.
    mDelayedPorts.Remove(port);
    if (std::find(mPortsToStart.begin(), mPortsToStart.end(), port) == mPortsToStart.end()) mPortsToStart.push_back(port);
    WakeUp();
}

// Read at the start of a wait: a poll already running keeps its old time-out, as this does not
// wake the thread.
void SocketManagerImpl::SetSelectTimeoutMs(int milliseconds) {
    Guard lock(mutex_);
    mSelectTimeoutMs = milliseconds;
}

// True for an established connection; a connect still in progress does not count.
bool SocketManagerImpl::HasConnection(Port* port) {
    Guard lock(mutex_);
    return mSocketByPort.count(port) != 0;
}

// This manager polls its sockets itself and has no io_context to give, so a call is an error of
// the caller.
boost::asio::io_context& SocketManagerImpl::GetIoService() {
    throw std::logic_error("SocketManagerImpl::GetIoService()");
}

void SocketManagerImpl::SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) {
    mWatchdog = std::move(watchdog);
}

void SocketManagerImpl::KickWatchdog() {
    if (mWatchdog) mWatchdog->Kick();
}

void SocketManagerImpl::WakeUp() {
    const uint64_t one = 1;
    // A full counter is already signalled: nothing is lost when the write is refused.
    [[maybe_unused]] const ssize_t written = ::write(mWakeUpDescriptor, &one, sizeof one);
}

// The read takes the whole count and sets it back to 0: three WakeUp calls before it give one read
// of 3. With nothing signalled the read fails and the result is false.
bool SocketManagerImpl::TakeWakeUp() {
    uint64_t count = 0;
    return ::read(mWakeUpDescriptor, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count != 0;
}

// The flag is set before the wake-up. In the other order the thread could wake, find no stop
// request and go back into its wait.
void SocketManagerImpl::RequestStop() {
    libcpp::Thread::RequestStop();
    WakeUp();
}

// Throws when close fails, so callers bring their tables up to date first. The call is not
// repeated: Linux has released the descriptor number even then, and another socket may have it
// already.
void SocketManagerImpl::CloseSocket(int descriptor) {
    if (::close(descriptor) != 0) throw PortErrorFromErrno("close", errno);
}

std::size_t SocketManagerImpl::ConnectionCount() {
    Guard lock(mutex_);
    return mConnections.size();
}

std::size_t SocketManagerImpl::ListenerCount() {
    Guard lock(mutex_);
    return mDescriptor.size();
}

std::size_t SocketManagerImpl::PendingCount() {
    Guard lock(mutex_);
    return mPendingConnections.size();
}

std::size_t SocketManagerImpl::DelayedCount() { return mDelayedPorts.WaitingCount(); }

void SocketManagerImpl::main() {
    LOG4CXX_DEBUG(logger_, "Socket manager thread started.");
    // The stop flag is looked at between passes, so a pass that has begun is finished.
    while (!IsStopRequested()) {
        RunOnce();
        // A pass that found work is followed at once; an idle one keeps the pause, which a
        // wait that ran out has already spent.
        if (!mPassFoundWork && !mPassTimedOut) libcpp::Sleep(kPassPauseMs);
    }
    LOG4CXX_DEBUG(logger_, "Socket manager thread finished.");
}

bool SocketManagerImpl::IsClientAllowed(const IpAddress& mask, const IpAddress& remote) {
    const uint8_t maskOctets[4] = {mask.GetOctet1(), mask.GetOctet2(), mask.GetOctet3(), mask.GetOctet4()};
    const uint8_t remoteOctets[4] = {remote.GetOctet1(), remote.GetOctet2(), remote.GetOctet3(), remote.GetOctet4()};
    int significant = 0;
    for (int i = 0; i < 4; ++i)
        if (maskOctets[i] != 0) significant = i + 1;
    for (int i = 0; i < significant; ++i)
        if (maskOctets[i] != remoteOctets[i]) return false;
    return true;
}

void SocketManagerImpl::SetNonBlocking(int descriptor) {
    // The flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) throw PortErrorFromErrno("read fd flags", errno);
    if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) throw PortErrorFromErrno("set fd flags", errno);
}

// Makes the descriptor the port's connection and takes it over from the caller. The mutex must be
// held, as the tables and the port's events change together.
void SocketManagerImpl::AddConnection(int descriptor, Port* port) {
    // A port has one connection: one it still holds ends before the new one starts, so that
    // nothing of it (its bytes, a late answer, its close) can reach the new one.
    const auto held = mSocketByPort.find(port);
    // The old connection is closed with retry off: a client port would otherwise be scheduled for
    // another start just as it gets its new connection. An index entry with no matching connection
    // is simply dropped.
    if (held != mSocketByPort.end()) {
        const auto connection = mConnections.find(held->second);
        if (connection != mConnections.end() && connection->second.port == port)
            CloseConnection(connection, "replaced by a new connection", false);
        else
            mSocketByPort.erase(held);
    }
    // The serial is stored with the connection, and DisconnectConnection compares against it.
    const uint64_t serial = port->StartConnection();
    mDelayedPorts.ForgetRetrying(port);
    EndStartFailures(port);
    mSocketByPort[port] = descriptor;
    mConnections.emplace(descriptor, Connection{port, serial, {}});
    // Comes last, so that a handler calling back into the manager finds the connection in the
    // tables.
    port->PortIsOpen();
}

// The descriptor waits here until poll reports it writable, which is when FinishConnect reads the
// outcome.
void SocketManagerImpl::AddPendingConnection(int descriptor, Port* port) { mPendingConnections[descriptor] = port; }

void SocketManagerImpl::CloseConnection(std::map<int, Connection>::iterator connection, const std::string& reason,
                                        bool retry) {
    // Port and descriptor are copied out because the erase below destroys the entry that holds
    // them.
    Port* port = connection->second.port;
    const int descriptor = connection->first;
    LOG4CXX_DEBUG(logger_, "CloseConnection() " << *port);
    LOG4CXX_INFO(port->GetLogger(), "Close connection, " << reason);
    // The tables are brought up to date before the event: a handler may call back into the
    // manager and must find the connection gone.
    mConnections.erase(connection);
    auto socket = mSocketByPort.find(port);
    // The index is cleared only if it still names this socket, so an entry for another connection
    // of the port survives.
    if (socket != mSocketByPort.end() && socket->second == descriptor) mSocketByPort.erase(socket);
    // A failed close is logged and goes no further; the port must still hear that its connection
    // has ended.
    try {
        CloseSocket(descriptor);
    } catch (const PortError& e) {
        LOG4CXX_ERROR(logger_, e.what());
    }
    port->FireConnectionClosed();
    // A server port is not scheduled, because its listener goes on accepting. A client has to
    // connect again, and since AddConnection cleared its back-off, it begins with the first delay.
    if (retry && ClientSetupOf(port)) ScheduleRetry(port);
}

// Address and number together name a listener: server ports with the same pair share one socket,
// while the same number on two interfaces gets two.
SocketManagerImpl::ListenerKeyType SocketManagerImpl::ListenerKey(const TcpIpServerSetup& setup) {
    return {setup.ListenAddress(), setup.GetPortNumber()};
}

// Opens a listening socket for the first port of an address and number, and returns the bound
// address for the log. Each failing step throws, and PendingSocket closes what was opened so far.
std::string SocketManagerImpl::Listen(Port* port, const TcpIpServerSetup& setup) {
    const std::string service = (boost::format("%1%") % setup.GetPortNumber()).str();
    // The address of the interface the setup names; every address when it names none.
    const std::string address = setup.ListenAddress();
    // With no interface named, the null host and AI_PASSIVE give a wildcard address, which may be
    // IPv6 or IPv4. A named one must be a numeric IPv4 address, so no name lookup takes place.
    const bool everyAddress = address == "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = everyAddress ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = everyAddress ? AI_PASSIVE : AI_NUMERICHOST;
    AddressList addresses;
    const int result =
        getaddrinfo(everyAddress ? nullptr : address.c_str(), service.c_str(), &hints, &addresses.list);
    if (result != 0) throw PortError("get address info", gai_strerror(result));
    const addrinfo* first = addresses.list;

    PendingSocket socket;
    socket.descriptor = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol);
    if (socket.descriptor < 0) throw PortErrorFromErrno("create socket", errno);
    SetSocketOptions(socket.descriptor);
    if (bind(socket.descriptor, first->ai_addr, first->ai_addrlen) != 0) throw PortErrorFromErrno("bind socket", errno);
    if (listen(socket.descriptor, 1) != 0) throw PortErrorFromErrno("listen", errno);
    // Non-blocking, so a client that goes away between readiness and accept cannot stall the pass.
    SetNonBlocking(socket.descriptor);

    // The address the socket is bound to, as the log tells it.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    const std::string boundText = getsockname(socket.descriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0
                                      ? PeerEndpoint(bound)
                                      : address + ":" + service;

    // Released after the last step that reports a PortError; from here on the tables own the
    // socket.
    const int descriptor = socket.Release();
    mListenerByPortNumber[ListenerKey(setup)] = descriptor;
    mDescriptor[descriptor] = std::deque<Port*>{port};
    return boundText;
}

void SocketManagerImpl::ConnectTo(Port* port, const TcpIpClientSetup& setup) {
    // The throw makes StartConnections schedule the port again, so it is tried regularly until the
    // override is lifted.
    if (port->IsManualOverride()) {
        LOG4CXX_DEBUG(port->GetLogger(), "Manual override for port in SocketManagerImpl::ConnectTo");
        throw PortError("connect", "manual override");
    }
    LOG4CXX_INFO(port->GetLogger(), "Connecting to " << setup);
    const std::string service = (boost::format("%1%") % setup.GetPortNumber()).str();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The address is a number: no name lookup may hold up the thread.
    hints.ai_flags = AI_NUMERICHOST;
    AddressList addresses;
    const int result = getaddrinfo(setup.GetIpAddress().ToString().c_str(), service.c_str(), &hints, &addresses.list);
    if (result != 0) throw PortError("get address info", gai_strerror(result));
    const addrinfo* first = addresses.list;

    PendingSocket socket;
    socket.descriptor = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol);
    if (socket.descriptor < 0) throw PortErrorFromErrno("create socket", errno);
    SetSocketOptions(socket.descriptor);
    SetNonBlocking(socket.descriptor);
    // A non-blocking connect can succeed at once, for instance to the local machine, and then
    // needs no pending entry.
    if (connect(socket.descriptor, first->ai_addr, first->ai_addrlen) == 0) {
        AddConnection(socket.Release(), port);
        return;
    }
    // The usual case: the handshake is under way, and poll reports the socket writable when it has
    // succeeded or failed.
    if (errno == EINPROGRESS) {
        AddPendingConnection(socket.Release(), port);
        return;
    }
    throw PortErrorFromErrno("connect", errno);
}

void SocketManagerImpl::StartConnections() {
    try {
        while (Port* due = mDelayedPorts.PopDue()) mPortsToStart.push_back(due);
    } catch (...) {
    }
    // The count is fixed before the loop: a port queued by a handler meanwhile waits for the next
    // pass, so the pass comes to an end. The empty check is needed because a handler may also take
    // ports out of the queue.
    const std::size_t count = mPortsToStart.size();
    if (count != 0) mPassFoundWork = true;
    for (std::size_t i = 0; i < count && !mPortsToStart.empty(); ++i) {
        Port* port = mPortsToStart.front();
        mPortsToStart.pop_front();
        // A port that is neither a TCP server nor a TCP client leaves the queue with nothing
        // started.
        if (const TcpIpServerSetup* server = ServerSetupOf(port)) {
            try {
                auto listener = mListenerByPortNumber.find(ListenerKey(*server));
                if (listener != mListenerByPortNumber.end()) {
                    LOG4CXX_INFO(port->GetLogger(), "Socket listener already exists");
                    auto ports = mDescriptor.find(listener->second);
                    if (ports == mDescriptor.end())
                        throw PortError("find listener from mDescriptor container", "not in container");
                    // A port that is started again must not stand in the list twice.
                    if (std::find(ports->second.begin(), ports->second.end(), port) == ports->second.end())
                        ports->second.push_back(port);
                    // Sorted upwards by mask, while AddIncomingConnection walks the list from the
                    // back: the mask that compares greatest is asked first. Among equal masks the
                    // port that joined last comes first.
                    std::stable_sort(ports->second.begin(), ports->second.end(), [](Port* a, Port* b) {
                        const TcpIpServerSetup* sa = ServerSetupOf(a);
                        const TcpIpServerSetup* sb = ServerSetupOf(b);
                        return sa && sb && sa->GetClientIpMask() < sb->GetClientIpMask();
                    });
                } else {
                    const std::string bound = Listen(port, *server);
                    EndStartFailures(port);
                    const std::string mask = server->GetClientIpMask().ToString();
                    LOG4CXX_INFO(port->GetLogger(), "Listening for connections on "
                                                        << bound
                                                        << (mask == "0.0.0.0" ? std::string()
                                                                              : " (clients " + mask + ")"));
                }
            } catch (const PortError& e) {
                // Scheduled before the message is built, because the message names the delay:
                // 10000 ms is written as 10 seconds.
                const int delay = ScheduleRetry(port);
                TellStartFailure(port, log4cxx::Level::getError(),
                                 std::string(e.what()) + ", retry in " + std::to_string(delay / 1000) + " seconds");
            }
        } else if (const TcpIpClientSetup* client = ClientSetupOf(port)) {
            try {
                ConnectTo(port, *client);
            } catch (const PortError& e) {
                const int delay = ScheduleRetry(port);
                // A port held by its manual override (a unit standing by) is in its normal state;
                // a peer not yet listening is ordinary: the connection is tried again.
                const std::string text = std::string(e.what()) + ",  retry in " + std::to_string(delay / 1000) + " seconds";
                if (port->IsManualOverride())
                    LOG4CXX_DEBUG(port->GetLogger(), text);
                else
                    TellStartFailure(port, log4cxx::Level::getWarn(), text);
            }
        }
    }
}

void SocketManagerImpl::TellStartFailure(Port* port, const log4cxx::LevelPtr& level, const std::string& text) {
    // The lookup creates an empty entry at the first failure of a port. Its log then lives until
    // EndStartFailures, so repeats are counted per port.
    std::unique_ptr<Gw::RepeatedLog>& failures = mStartFailures[port];
    if (!failures) failures = std::make_unique<Gw::RepeatedLog>();
    // Each try stays in the debug log with its delay; the first one (and the count at most once
    // a minute) at the failure's own level.
    if (!failures->Log(port->GetLogger(), level, text)) LOG4CXX_DEBUG(port->GetLogger(), text);
}

// Closes a run of failed starts with one summary line. Without a failure since the last call there
// is no entry and nothing is logged, so it may be called on every success.
void SocketManagerImpl::EndStartFailures(Port* port) {
    const auto found = mStartFailures.find(port);
    if (found == mStartFailures.end()) return;
    std::ostringstream what;
    what << (ClientSetupOf(port) ? "Failed to connect to " : "Failed to listen on ") << *port;
    found->second->End(port->GetLogger(), log4cxx::Level::getInfo(), what.str());
    mStartFailures.erase(found);
}

// Does nothing if the port stands at no listener. The socket stays open while other ports share
// it.
void SocketManagerImpl::RemoveFromListener(Port* port) {
    for (auto it = mDescriptor.begin(); it != mDescriptor.end(); ++it) {
        auto& ports = it->second;
        auto found = std::find(ports.begin(), ports.end(), port);
        if (found == ports.end()) continue;
        ports.erase(found);
        if (ports.empty()) {
            // Copied because the erase invalidates the iterator, while the number is still needed
            // to find the key and to close the socket.
            const int descriptor = it->first;
            mDescriptor.erase(it);
            for (auto number = mListenerByPortNumber.begin(); number != mListenerByPortNumber.end(); ++number) {
                if (number->second == descriptor) {
                    mListenerByPortNumber.erase(number);
                    break;
                }
            }
            // Last, since it can throw: both tables have already forgotten the listener.
            CloseSocket(descriptor);
        }
        return;
    }
}

void SocketManagerImpl::Accept(int listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The flags are set by the accept itself, so there is no moment in which the new socket could
    // block or be inherited by a started program.
    const int descriptor =
        accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
        // These say that there is no client to take this time, for instance because it gave up
        // before the accept. The listener itself is still good.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
        throw PortErrorFromErrno("accept", errno);
    }
    // One client is taken per listener and pass. Marking work makes the next pass follow without a
    // pause, and poll then reports the clients still queued.
    mPassFoundWork = true;
    AddIncomingConnection(listener, PeerText(address), descriptor, PeerEndpoint(address));
}

// Gives the socket to the first free port whose mask admits the client; failing that, to an
// admitted port that is already connected, whose old connection ends. Otherwise the socket is
// closed. On each of these ways the descriptor is either handed to AddConnection or closed here.
void SocketManagerImpl::AddIncomingConnection(int listener, const std::string& remoteText, int descriptor,
                                              const std::string& endpoint) {
    auto ports = mDescriptor.find(listener);
    if (ports == mDescriptor.end()) {
        ::close(descriptor);
        throw PortError("add incoming connection", "listener not found");
    }
    const IpAddress remote(remoteText);
    // Overwritten at each busy match, so the last one in the walk remains. With ports A and B in
    // the list, both busy and admitting the client, B is seen first and A is the one replaced.
    Port* fallback = nullptr;
    // Tells the two refusals apart at the end: a port under manual override makes it an ordinary
    // event, otherwise it is logged as an error.
    bool held = false;
    for (auto it = ports->second.rbegin(); it != ports->second.rend(); ++it) {
        Port* port = *it;
        if (port->IsManualOverride()) {
            LOG4CXX_DEBUG(port->GetLogger(), "Manual override for port in SocketManagerImpl::AddIncomingConnection");
            held = true;
            continue;
        }
        const TcpIpServerSetup* setup = ServerSetupOf(port);
        if (!setup || !IsClientAllowed(setup->GetClientIpMask(), remote)) continue;
        if (!port->IsConnected()) {
            // Set before AddConnection, which calls PortIsOpen, so the peer is already known
            // there.
            port->SetConnectionPeer(endpoint.empty() ? remoteText : endpoint);
            AddConnection(descriptor, port);
            LOG4CXX_INFO(port->GetLogger(), "Incoming connection from " << remoteText << " established.");
            return;
        }
        fallback = port;
        LOG4CXX_INFO(port->GetLogger(),
                     "Incoming connection from " << remoteText << ", but this port intsance already open, try next");
    }
    if (fallback) {
        // The old connection closes here, on this thread, before the new one starts: its end
        // clears nothing and closes nothing of the new one.
        LOG4CXX_WARN(fallback->GetLogger(), "Incoming connection from " << remoteText << ", force close old connection.");
        fallback->SetConnectionPeer(endpoint.empty() ? remoteText : endpoint);
        AddConnection(descriptor, fallback);
        return;
    }
    ::close(descriptor);
    if (held) {
        // A unit standing by holds its ports: its centre's connections are refused, as they
        // should be.
        heldConnections_.Log(logger_, log4cxx::Level::getInfo(), [&] {
            return "Incoming connection from " + remoteText + " refused: the port is held (manual override)";
        });
        return;
    }
    refusedConnections_.Log(logger_, log4cxx::Level::getError(), [&]() -> std::string {
        return PortError("add incoming connection", (boost::format("remote ip (%1%) not allowed") % remoteText).str())
            .what();
    });
}

// The descriptor must be in mConnections, which RunOnce checks just before the call.
void SocketManagerImpl::Receive(int descriptor) {
    auto connection = mConnections.find(descriptor);
    Port* port = connection->second.port;
    if (port->IsManualOverride()) {
        LOG4CXX_INFO(port->GetLogger(),
                     "Manual override for port in SocketManagerImpl::main on handle data from a client");
        CloseConnection(connection, "manual override on read");
        return;
    }
    uint8_t chunk[kChunkSize + 1];
    // Takes at most one chunk per pass, so a busy peer cannot keep the others waiting. The rest
    // stays in the kernel, and the next poll reports it.
    const ssize_t received = recv(descriptor, chunk, kChunkSize, 0);
    if (received >= 0) mPassFoundWork = true;
    if (received > 0) {
        const auto length = static_cast<uint32_t>(received);
        const log4cxx::LoggerPtr trace = port->GetReceiveDataLogger();
        if (IsTraceOn(trace)) LOG4CXX_TRACE(trace, HexDump(chunk, length));
        Buffer& in = *port->GetIoBuffer()->GetIn();
        {
            OptionalBufferLock lock(in);
            // The loss meter belongs to the connection, so a new connection begins without an open
            // burst.
            connection->second.receiveLoss.Append(Locked(in), chunk, length, port->GetLogger());
        }
        // Fired after the buffer lock is released. A handler may close the connection, so the
        // iterator is not used after this call.
        port->FireDataReceived();
        return;
    }
    // The peer's orderly close (FIN) or reset (RST) ends the connection as the peer chose:
    // nothing is broken, so it is no error.
    if (received == 0) {
        CloseConnection(connection, "closed by the peer");
        return;
    }
    // Copied at once, because logging and closing can change errno.
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    if (error == ECONNRESET) {
        CloseConnection(connection, "reset by the peer");
        return;
    }
    // Unlike the close and the reset above, this case goes on to the throw after closing, so
    // RunOnce logs it as an error too.
    if (error == ETIMEDOUT || error == EPIPE) {
        char text[256];
        CloseConnection(connection, strerror_r(error, text, sizeof text));
    }
    throw PortErrorFromErrno("receive data", error);
}

void SocketManagerImpl::Send(int descriptor) {
    auto connection = mConnections.find(descriptor);
    Port* port = connection->second.port;
    if (port->IsManualOverride()) {
        LOG4CXX_INFO(port->GetLogger(), "Manual override for port in SocketManagerImpl::main on write data to a client");
        CloseConnection(connection, "manual override on write");
        return;
    }
    // Covers a full socket as well: that comes back as 0, and the bytes are tried again when poll
    // reports room.
    const int error = SendQueued(descriptor, *port);
    if (error == ECONNRESET || error == EPIPE) {
        // The peer reset the connection, or closed it, while bytes were still on their way.
        CloseConnection(connection, "reset by the peer");
        return;
    }
    if (error != 0) throw PortErrorFromErrno("send", error);
}

// Shared by the manager's thread and by SendNow on a writer's thread; both hold the mutex. The
// result is 0 when bytes were sent, none were queued or the socket had no room, and otherwise the
// errno value of the failed send. It closes nothing itself.
int SocketManagerImpl::SendQueued(int descriptor, Port& port) {
    Buffer& out = *port.GetIoBuffer()->GetOut();
    OptionalBufferLock lock(out);
    const uint32_t count = std::min(out.Size(), kChunkSize);
    if (count == 0) return 0;
    uint8_t chunk[kChunkSize + 1];
    const Buffer& view = Locked(out);
    // The bytes are copied, not taken out, because the socket may accept fewer. Of 100 queued
    // bytes with 60 accepted, Consume drops 60 and 40 stay at the front. The buffer lock is held
    // from the count to the Consume, so the front cannot shift in between.
    for (uint32_t i = 0; i < count; ++i) chunk[i] = static_cast<uint8_t>(view.at(i));
    // Never blocks and never raises SIGPIPE: what the peer cannot take yet stays queued.
    const ssize_t sent = send(descriptor, chunk, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        return errno;
    }
    mPassFoundWork = true;
    const log4cxx::LoggerPtr trace = port.GetTransmitDataLogger();
    if (IsTraceOn(trace)) LOG4CXX_TRACE(trace, HexDump(chunk, static_cast<unsigned>(sent)));
    out.Consume(static_cast<uint32_t>(sent));
    return 0;
}

// True means that the queue is empty afterwards. False leaves whatever is still queued to the
// manager's thread, whether the lock was taken, the connection was missing or the socket took just
// a part.
bool SocketManagerImpl::SendNow(Port* port) {
    if (!sendOnWritersThread_) return false;
    // Never waits for the thread: while it is in a pass (not in its wait) it sends itself.
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const auto socket = mSocketByPort.find(port);
    if (socket == mSocketByPort.end()) return false;
    const auto connection = mConnections.find(socket->second);
    if (connection == mConnections.end() || connection->second.port != port) return false;
    // A manual override and a failing socket are the thread's to handle (they close the
    // connection and fire the port's signals there).
    if (port->IsManualOverride() || port->GetIoBuffer() == nullptr) return false;
    // The error is dropped here, but the bytes stay queued, so the thread runs into it with its
    // own send and closes or logs there.
    if (SendQueued(connection->first, *port) != 0) return false;
    return port->GetIoBuffer()->GetOut()->IsEmpty();
}

// Called when a pending socket turns writable or reports an error, which alone does not tell
// success from failure.
void SocketManagerImpl::FinishConnect(int descriptor) {
    auto pending = mPendingConnections.find(descriptor);
    Port* port = pending->second;
    // Removed before any event is fired, so a handler calling back in does not find a connect in
    // progress.
    mPendingConnections.erase(pending);
    mPassFoundWork = true;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A socket has a peer name only when it is connected, so this call tells how the connect
    // ended.
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // Called ahead of AddConnection so that the summary of failed tries stands before the
        // "Connected" line in the log.
        EndStartFailures(port);
        LOG4CXX_INFO(port->GetLogger(), "Connected to " << *port);
        port->SetConnectionPeer(PeerEndpoint(address));
        AddConnection(descriptor, port);
        return;
    }
    const int delay = ScheduleRetry(port);
    // A peer not yet listening is ordinary: the connection is tried again.
    std::ostringstream text;
    text << "Failed to connect to " << *port << ", retry in " << delay / 1000 << " seconds";
    TellStartFailure(port, log4cxx::Level::getWarn(), text.str());
    // The port was never opened, so it hears of a failed connect and not of a closed connection.
    port->FireConnectionFailed();
    // Can throw, so it comes after the retry and the event are done.
    CloseSocket(descriptor);
}

// One pass: start queued ports, collect the descriptors under the lock, wait without it, then
// serve what is ready under the lock again. It sets the two flags from which main decides whether
// to pause.
void SocketManagerImpl::RunOnce() {
    passes_.fetch_add(1, std::memory_order_relaxed);
    KickWatchdog();
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    mPassFoundWork = false;
    mPassTimedOut = false;
    try {
        StartConnections();

        enum class Role { WakeUp, Listener, Connection, Pending };
        // What the descriptor stood for before the wait; it is compared with the tables
        // afterwards.
        struct Watched {
            Role role;
            Port* port;
        };
        // Kept by each thread from pass to pass: a pass allocates nothing.
        thread_local std::vector<pollfd> descriptors;
        thread_local std::vector<Watched> watched;
        thread_local std::vector<std::size_t> order;
        descriptors.clear();
        watched.clear();
        descriptors.reserve(1 + mDescriptor.size() + mConnections.size() + mPendingConnections.size());
        // The wake-up descriptor has the fixed index 0 and is left out of the sorted order below.
        descriptors.push_back(pollfd{mWakeUpDescriptor, POLLIN, 0});
        watched.push_back({Role::WakeUp, nullptr});
        for (const auto& entry : mDescriptor) {
            descriptors.push_back(pollfd{entry.first, POLLIN, 0});
            watched.push_back({Role::Listener, nullptr});
        }
        for (const auto& entry : mConnections) {
            Port* port = entry.second.port;
            IoBuffer* buffers = port->GetIoBuffer();
            // POLLOUT is asked for only with bytes queued: an idle socket is nearly always
            // writable, and poll would return at once each time. Bytes queued during the wait
            // therefore need a WakeUp to be noticed.
            const bool queued = buffers && !buffers->GetOut()->IsEmpty();
            descriptors.push_back(pollfd{entry.first, static_cast<short>(POLLIN | (queued ? POLLOUT : 0)), 0});
            watched.push_back({Role::Connection, port});
        }
        for (const auto& entry : mPendingConnections) {
            descriptors.push_back(pollfd{entry.first, POLLOUT, 0});
            watched.push_back({Role::Pending, entry.second});
        }
        // Ascending descriptor order, as the passes have always handled them.
        order.resize(descriptors.size() - 1);
        // Holds indices, so both vectors keep their matching positions: descriptors 9, 5 and 7 at
        // the indices 1 to 3 give the order 2, 3, 1.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i + 1;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return descriptors[a].fd < descriptors[b].fd; });

        // The wait leaves the tables free for other threads (registering, writing, closing a
        // port), which wake it; what changed meanwhile is checked below before it is used.
        // A negative time-out waits for readiness alone; the pause does not lengthen it.
        int timeoutMs = mSelectTimeoutMs >= 0 && mSelectTimeoutMs <= std::numeric_limits<int>::max() - kPassPauseMs
                            ? mSelectTimeoutMs + kPassPauseMs
                            : mSelectTimeoutMs;
        const bool empty = mDescriptor.empty() && mConnections.empty() && mPendingConnections.empty() &&
                           mPortsToStart.empty() && mDelayedPorts.WaitingCount() == 0;
        const int idleWaitMs = longIdleWait_ ? idleWaitMs_.load() : kEmptyWaitMs;
        if (empty) {
            timeoutMs = std::max(mSelectTimeoutMs, idleWaitMs);
        } else if (longIdleWait_ && mPortsToStart.empty()) {
            // A WakeUp ends the long wait early, but a retry that falls due does not, so the wait
            // is cut to it. With a time-out of 100, an idle wait of 5000 and a retry due in 1200
            // ms, the poll waits 1200.
            timeoutMs = std::max(mSelectTimeoutMs, idleWaitMs);
            const int due = mDelayedPorts.NextDueMs();
            if (due >= 0) timeoutMs = std::min(timeoutMs, due);
        }
        lock.unlock();
        const int ready = poll(descriptors.data(), descriptors.size(), timeoutMs);
        // Saved before the lock is taken again, which may change errno.
        const int pollError = errno;
        lock.lock();
        if (ready < 0) {
            if (pollError == EINTR) return;
            throw PortErrorFromErrno("poll", pollError);
        }
        if (ready == 0) {
            // Tells main that this pass has already spent its pause in the wait.
            mPassTimedOut = true;
            return;
        }
        // The count must be read, or the descriptor would stay readable and each following poll
        // would return at once.
        if (descriptors[0].revents != 0 && TakeWakeUp()) mPassFoundWork = true;

        for (std::size_t index : order) {
            const int d = descriptors[index].fd;
            const short events = descriptors[index].revents;
            if (events == 0) continue;
            const Watched& what = watched[index];
            // Checked before each use: another thread or an earlier handler of this loop may have
            // closed the descriptor, and its number may already belong to another port's socket.
            auto stillConnected = [&] {
                auto c = mConnections.find(d);
                return c != mConnections.end() && c->second.port == what.port;
            };
            // A hang-up or an error also goes to Receive, whose recv returns the end of the stream
            // or the error code.
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                try {
                    if (what.role == Role::Listener && IsListener(d))
                        Accept(d);
                    else if (what.role == Role::Connection && stillConnected())
                        Receive(d);
                } catch (const PortError& e) {
                    // Caught per descriptor, so one failing socket does not keep the rest of the
                    // pass from being served.
                    LOG4CXX_ERROR(logger_, e.what());
                }
            }
            if (events & (POLLOUT | POLLHUP | POLLERR)) {
                // Looked up again, since the Receive above may have closed this connection.
                if (what.role == Role::Connection && (events & POLLOUT) && stillConnected()) {
                    try {
                        Send(d);
                    } catch (const PortError& e) {
                        LOG4CXX_ERROR(what.port->GetLogger(), e.what());
                    }
                } else if (what.role == Role::Pending) {
                    auto pending = mPendingConnections.find(d);
                    if (pending != mPendingConnections.end() && pending->second == what.port) {
                        try {
                            FinishConnect(d);
                        } catch (const PortError& e) {
                            LOG4CXX_ERROR(what.port->GetLogger(), e.what());
                        }
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        // Ends this pass but not the thread; main goes on with the next one.
        LOG4CXX_ERROR(logger_, e.what());
    }
}

}  // namespace Gateway::Port::Network
