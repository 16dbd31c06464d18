/*
 * Makes ports and drives those that need regular line I/O from one thread, beside the socket
 * manager's own threads. That thread alternates RunPass and Wait: PlanWait asks each port what can
 * announce its work, and Wait then either sleeps or polls those descriptors. A shared eventfd cuts
 * the poll short when a port queues bytes or a stop is requested. The thread walks its port list
 * without a lock, so ports to be driven must be created before StartThreads.
 */
#include "port/Manager.h"

#include <algorithm>

#include "port/PortError.h"
#include "runtime/Watchdog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace Gateway::Port {

// An eventfd that the ports' DataQueued handlers share with the thread, so that a port that
// outlives the thread signals nothing freed.
struct PortIoThread::WakeUpDescriptor {
    // Non-blocking, so that Take returns at once when nothing was signalled.
    WakeUpDescriptor() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd < 0) throw libcpp::Communication::PortErrorFromErrno("create wake-up descriptor", errno);
    }
    ~WakeUpDescriptor() { ::close(fd); }
    void Signal() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
    void Take() const {
        uint64_t count = 0;
        // One read resets the eventfd counter to 0, so three signals before a pass cost one
        // wake-up.
        [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
    }
    const int fd;
};

PortIoThread::PortIoThread()
    : wakeUp_(std::make_shared<WakeUpDescriptor>()), logger_(log4cxx::Logger::getLogger("Gateway.Port.IoThread")) {}

PortIoThread::~PortIoThread() {
    try {
        Stop();
    } catch (...) {
    }
}

void PortIoThread::Add(PortPtr port) {
    LOG4CXX_DEBUG(logger_, "Add port: " << *port);
    int descriptor = -1;
    short events = 0;
    if (port->GetIoWait(descriptor, events) != Port::IoWait::Nothing)
        port->ConnectDataQueued([wakeUp = wakeUp_] { wakeUp->Signal(); });
    ports_.push_back(std::move(port));
}

void PortIoThread::RequestStop() {
    // The stop is requested before the signal, so that the woken thread finds it.
    libcpp::Thread::RequestStop();
    WakeUp();
}

void PortIoThread::WakeUp() { wakeUp_->Signal(); }

void PortIoThread::SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) {
    watchdog_ = std::move(watchdog);
}

void PortIoThread::RemoveAll() {
    while (!ports_.empty()) ports_.pop_front();
}

void PortIoThread::Serve(Port& port) {
    try {
        port.ReadWrite();
    } catch (const libcpp::Communication::PortError& e) {
        if (!e.IsLogged()) LOG4CXX_ERROR(port.GetLogger(), "PortIoThread. " << port << " - " << e.what());
    } catch (const std::exception& e) {
        // One failing port must not stop the others.
        LOG4CXX_ERROR(port.GetLogger(), "PortIoThread. " << port << " - " << e.what());
    }
}

bool PortIoThread::RunPass() {
    if (watchdog_) watchdog_->Kick();
    for (const PortPtr& port : ports_) {
        Serve(*port);
        if (IsStopRequested()) return false;
    }
    return true;
}

uint32_t PortIoThread::PauseMs() {
    const uint32_t sleep = sleepMs_;
    for (const PortPtr& port : ports_) {
        try {
            // One open port is enough to keep the short pause, and a port that raises counts as
            // open. With a sleep of 1 and every port closed the pause is 100.
            if (port->IsConnected()) return sleep;
        } catch (const std::exception&) {
            return sleep;
        }
    }
    return std::max(sleep, kClosedPauseMs);
}

uint32_t PortIoThread::IdleWaitMs() const {
    uint32_t wait = kIdlePauseMs;
    // A time-out of 600 ms gives a wait of 300; the lower bound of 1 keeps a time-out of 0 or 1
    // from turning the wait into a busy loop.
    if (watchdog_) wait = std::min(wait, std::max<uint32_t>(watchdog_->GetTimeoutMs() / 2, 1));
    return wait;
}

PortIoThread::WaitPlan PortIoThread::PlanWait() {
    WaitPlan plan;
    // Must stay first: Wait reads entry 0 as the wake-up.
    plan.watched.push_back({wakeUp_->fd, POLLIN, 0});
    bool timed = false;  // a port has timers that the passes serve
    for (const PortPtr& port : ports_) {
        int descriptor = -1;
        short events = 0;
        Port::IoWait wait = Port::IoWait::EveryPass;
        bool connected = true;
        try {
            wait = port->GetIoWait(descriptor, events);
            if (wait != Port::IoWait::Nothing) connected = port->IsConnected();
        } catch (const std::exception&) {
            wait = Port::IoWait::EveryPass;
            connected = true;
        }
        if (wait == Port::IoWait::Nothing) continue;  // driven elsewhere, open or not
        // Set before the test for a closed port, so that closed ports still shorten the wait and
        // get their timers served.
        timed = true;
        if (!connected) continue;  // reopened on timers
        if (wait == Port::IoWait::EveryPass) {
            plan.pauseOnly = true;
            plan.timeoutMs = PauseMs();
            // One open port that needs every pass sets the pace for all, so the descriptors
            // collected so far are dropped.
            plan.watched.resize(1);
            return plan;
        }
        if (wait == Port::IoWait::Descriptor && descriptor >= 0) plan.watched.push_back({descriptor, events, 0});
    }
    plan.timeoutMs = timed ? std::max<uint32_t>(sleepMs_, kClosedPauseMs) : IdleWaitMs();
    return plan;
}

bool PortIoThread::Wait() {
    WaitPlan plan = PlanWait();
    if (plan.pauseOnly) {
        libcpp::Sleep(plan.timeoutMs);
        return false;
    }
    std::vector<pollfd>& watched = plan.watched;
    // poll takes a negative time-out as endless, so a value above the int range is capped rather
    // than converted.
    const int timeoutMs = static_cast<int>(std::min<uint32_t>(plan.timeoutMs, std::numeric_limits<int>::max()));
    if (::poll(watched.data(), watched.size(), timeoutMs) <= 0) return false;
    bool work = false;
    if (watched[0].revents != 0) {
        // Without this read the descriptor would stay readable and later polls would return at
        // once.
        wakeUp_->Take();
        work = true;
    }
    for (std::size_t i = 1; i < watched.size(); ++i) work = work || (watched[i].revents & (POLLIN | POLLOUT)) != 0;
    // A line that reports only a hang-up or an error stays ready: the pass keeps its pace then.
    if (!work) libcpp::Sleep(sleepMs_);
    return work;
}

void PortIoThread::main() {
    LOG4CXX_DEBUG(logger_, "Begin main procedure");
    while (!IsStopRequested()) {
        if (!RunPass()) break;
        if (IsStopRequested()) break;
        Wait();
    }
    LOG4CXX_DEBUG(logger_, "End main procedure");
}

// The factory is handed the socket manager and the interfaces, so both members must be declared,
// and so built, before it.
Manager::Manager(ObjectLocator& /*locator*/, const SetupNode& hardwarePorts, const SetupNode& interfaces)
    : logger_(log4cxx::Logger::getLogger("Gateway.Port.Manager")),
      interfaces_(interfaces),
      factory_(&socketManager_, hardwarePorts, interfaces_) {}

Manager::~Manager() {
    try {
        socketManager_.Stop();
    } catch (...) {
    }
    try {
        ioThread_.Stop();
    } catch (...) {
    }
}

void Manager::SetInterfaces(const SetupNode& interfaces) { interfaces_.SetNode(interfaces); }

PortPtr Manager::Create(const SetupNode& element, bool create) {
    SetupNode mode = element.getChildNode("ReadWriteMode");
    if (!mode.isEmpty()) {
        const char* text = mode.getText();
        // A mode without text, or with any text but "auto", turns the flag off even when the
        // caller passed true.
        create = text && std::strcmp(text, "auto") == 0;
    }
    PortPtr port = factory_.CreatePort(element, create);
    if (create) ioThread_.Add(port);
    LOG4CXX_INFO(logger_, "Created: " << *port);
    return port;
}

void Manager::StartThreads() {
    socketManager_.Start();
    ioThread_.Start();
}

// The order is the reverse of the start. Each stop has a try of its own, so that a failure of the
// first does not skip the second.
void Manager::StopThreads() {
    try {
        ioThread_.Stop();
    } catch (...) {
    }
    try {
        socketManager_.Stop();
    } catch (...) {
    }
}

std::ostream& operator<<(std::ostream& os, Manager& manager) {
    for (const auto& interface : manager.GetInterfaces().Interfaces()) os << interface->GetSetup().GetName() << "\n";
    return os << "\n";
}

}  // namespace Gateway::Port
