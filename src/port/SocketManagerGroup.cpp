#include "port/SocketManagerGroup.h"

#include "port/Port.h"
#include "port/TcpIpSetup.h"
#include "runtime/Watchdog.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace Gateway::Port::Network {

namespace {

// The member whose thread is the calling one (null on any other thread).
thread_local const void* tCurrentMember = nullptr;

}  // namespace

// One thread of the group: its passes kick the group's watchdog, at most once per
// kKickInterval each, so that the threads do not meet on the group's kick mask at every pass.
class SocketManagerGroup::Member : public SocketManagerImpl {
public:
    static constexpr std::chrono::milliseconds kKickInterval{20};

    Member(SocketManagerGroup& group, std::size_t index) : group_(group), index_(index) {}
    ~Member() override {
        try {
            Stop();
        } catch (...) {
        }
    }
    void KickWatchdog() override {
        const auto now = std::chrono::steady_clock::now();
        if (kicked_ && now - lastKick_ < kKickInterval) return;
        kicked_ = true;
        lastKick_ = now;
        group_.Kicked(index_);
    }
    SocketManagerGroup& Group() const { return group_; }

protected:
    void main() override {
        tCurrentMember = this;
        SocketManagerImpl::main();
        tCurrentMember = nullptr;
    }

private:
    SocketManagerGroup& group_;
    std::size_t index_;
    bool kicked_ = false;  // the passes of one thread only
    std::chrono::steady_clock::time_point lastKick_;
};

unsigned SocketManagerGroup::DefaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(2 * cores, 1u, kMaxThreads);
}

SocketManagerGroup::SocketManagerGroup(unsigned threads) {
    threads = std::clamp(threads, 1u, 64u);
    // Every thread waits for its work (socket readiness, a wake-up, its next delayed port),
    // not for the select time-out: an idle gateway does not wake every few milliseconds.
    for (std::size_t i = 0; i < threads; ++i) {
        managers_.push_back(std::make_unique<Member>(*this, i));
        managers_.back()->SetLongIdleWait(true);
    }
    portCount_.assign(threads, 0);
}

SocketManagerGroup::~SocketManagerGroup() { Stop(); }

SocketManagerImpl* SocketManagerGroup::ManagerOf(Port* port) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto found = managerByPort_.find(port);
    return found == managerByPort_.end() ? nullptr : managers_[found->second.index].get();
}

int SocketManagerGroup::ThreadOf(Port* port) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto found = managerByPort_.find(port);
    return found == managerByPort_.end() ? -1 : static_cast<int>(found->second.index);
}

void SocketManagerGroup::Register(Port* port) {
    std::size_t index = 0;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        const auto known = managerByPort_.find(port);
        if (known != managerByPort_.end()) {
            index = known->second.index;
        } else {
            const auto* server = dynamic_cast<const TcpIpServerSetup*>(port->GetSetup());
            const int number = server != nullptr ? server->GetPortNumber() : -1;
            auto shared = number >= 0 ? managerByNumber_.find(static_cast<uint16_t>(number)) : managerByNumber_.end();
            if (shared != managerByNumber_.end()) {
                index = shared->second.first;
                ++shared->second.second;
            } else {
                index = static_cast<std::size_t>(std::min_element(portCount_.begin(), portCount_.end()) -
                                                 portCount_.begin());
                if (number >= 0) managerByNumber_[static_cast<uint16_t>(number)] = {index, 1};
            }
            ++portCount_[index];
            managerByPort_.emplace(port, Placement{index, number});
        }
    }
    // Outside the group's lock: the thread may be writing through it meanwhile.
    managers_[index]->Register(port);
}

void SocketManagerGroup::UnRegister(Port* port) {
    SocketManagerImpl* manager = ManagerOf(port);
    if (manager == nullptr) return;
    manager->UnRegister(port);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto found = managerByPort_.find(port);
    if (found == managerByPort_.end()) return;
    --portCount_[found->second.index];
    if (found->second.number >= 0) {
        auto shared = managerByNumber_.find(static_cast<uint16_t>(found->second.number));
        if (shared != managerByNumber_.end() && --shared->second.second == 0) managerByNumber_.erase(shared);
    }
    managerByPort_.erase(found);
}

void SocketManagerGroup::Disconnect(Port* port, const std::string& reason) {
    if (SocketManagerImpl* manager = ManagerOf(port)) manager->Disconnect(port, reason);
}

void SocketManagerGroup::DisconnectConnection(Port* port, uint64_t serial, const std::string& reason) {
    if (SocketManagerImpl* manager = ManagerOf(port)) manager->DisconnectConnection(port, serial, reason);
}

void SocketManagerGroup::SetSelectTimeoutMs(int milliseconds) {
    for (auto& manager : managers_) manager->SetSelectTimeoutMs(milliseconds);
}

bool SocketManagerGroup::HasConnection(Port* port) {
    SocketManagerImpl* manager = ManagerOf(port);
    return manager != nullptr && manager->HasConnection(port);
}

boost::asio::io_context& SocketManagerGroup::GetIoService() {
    throw std::logic_error("SocketManagerGroup::GetIoService()");
}

void SocketManagerGroup::SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) {
    // The entry is kicked once every thread has kicked since the last kick: a thread with nothing
    // to do waits a quarter of the entry's time-out (at most kMaxIdleWaitMs), so that a round of
    // all of them still kicks it in time, instead of waking every second for the kick alone.
    const int idleWaitMs =
        watchdog ? static_cast<int>(std::min<uint32_t>(watchdog->GetTimeoutMs() / 4, kMaxIdleWaitMs)) : 0;
    for (auto& manager : managers_) manager->SetIdleWaitMs(idleWaitMs);
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdog_ = std::move(watchdog);
}

int SocketManagerGroup::IdleWaitMs(std::size_t index) const { return managers_.at(index)->GetIdleWaitMs(); }

void SocketManagerGroup::KickWatchdog() {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    if (watchdog_) watchdog_->Kick();
}

void SocketManagerGroup::Kicked(std::size_t index) {
    const uint64_t all = managers_.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << managers_.size()) - 1;
    const uint64_t bit = uint64_t{1} << (index % 64);
    const uint64_t before = kicked_.fetch_or(bit, std::memory_order_acq_rel);
    if ((before | bit) != all) return;
    // The thread that completes the round starts the next one and kicks.
    uint64_t expected = all;
    if (kicked_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) KickWatchdog();
}

void SocketManagerGroup::RunOnce() {
    for (auto& manager : managers_) manager->RunOnce();
}

void SocketManagerGroup::CloseSocket(int descriptor) { managers_.front()->CloseSocket(descriptor); }

void SocketManagerGroup::WakeUp() {
    for (auto& manager : managers_) manager->WakeUp();
}

bool SocketManagerGroup::SendNow(Port* port) {
    // Mostly called on the thread that serves the port (an answer written while it handles the
    // request it received): that thread finds the port among its own connections without
    // the group's table, which every thread would otherwise lock for every answer.
    if (const auto* current = static_cast<const Member*>(tCurrentMember); current != nullptr && &current->Group() == this) {
        auto* member = const_cast<Member*>(current);
        if (member->HasConnection(port)) return member->SendNow(port);
    }
    SocketManagerImpl* manager = ManagerOf(port);
    return manager != nullptr && manager->SendNow(port);
}

void SocketManagerGroup::WakeUpFor(Port* port) {
    if (SocketManagerImpl* manager = ManagerOf(port))
        manager->WakeUp();
    else
        WakeUp();
}

void SocketManagerGroup::ConnectNow(Port* port) {
    if (SocketManagerImpl* manager = ManagerOf(port)) manager->ConnectNow(port);
}

void SocketManagerGroup::SetSendOnWritersThread(bool on) {
    for (auto& manager : managers_) manager->SetSendOnWritersThread(on);
}

void SocketManagerGroup::SetClock(const ClockFn& clock) {
    for (auto& manager : managers_) manager->SetClock(clock);
}

void SocketManagerGroup::Start() {
    for (auto& manager : managers_) manager->Start();
}

void SocketManagerGroup::RequestStop() {
    for (auto& manager : managers_) manager->RequestStop();
}

void SocketManagerGroup::Stop() {
    // Every thread is asked first, so that they finish together.
    RequestStop();
    for (auto& manager : managers_) {
        try {
            manager->Stop();
        } catch (...) {
        }
    }
}

bool SocketManagerGroup::IsRunning() {
    for (auto& manager : managers_)
        if (manager->IsRunning()) return true;
    return false;
}

std::size_t SocketManagerGroup::Sum(std::size_t (SocketManagerImpl::*count)()) {
    std::size_t sum = 0;
    for (auto& manager : managers_) sum += (manager.get()->*count)();
    return sum;
}

std::size_t SocketManagerGroup::ConnectionCount() { return Sum(&SocketManagerImpl::ConnectionCount); }
std::size_t SocketManagerGroup::ListenerCount() { return Sum(&SocketManagerImpl::ListenerCount); }
std::size_t SocketManagerGroup::PendingCount() { return Sum(&SocketManagerImpl::PendingCount); }
std::size_t SocketManagerGroup::DelayedCount() { return Sum(&SocketManagerImpl::DelayedCount); }
std::size_t SocketManagerGroup::PassCount() { return Sum(&SocketManagerImpl::PassCount); }

}  // namespace Gateway::Port::Network
