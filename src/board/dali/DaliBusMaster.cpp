/*
 * Runs the DALI co-processor behind an I2C device from one worker thread per master. Query and
 * Send put shared transactions into two containers under a mutex; the worker picks the next one,
 * writes it into one slot and then awaits the one written a step earlier in the other slot.
 * Callers learn the outcome from the transaction they hold, not from a callback. Failed steps lead
 * to pauses that grow longer, and each pause goes through the clock, so that the destructor can
 * end it. The registry at the end keeps one master per bus for all protocols.
 */
#include "board/dali/DaliBusMaster.h"

#include "protocol/ProtocolFactory.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"

#include <cerrno>
#include <stdexcept>

namespace Gateway::Protocol::Dali {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kIdleStep{50};
constexpr milliseconds kFirstStatusRead{30};
constexpr milliseconds kStatusReadInterval{19};
// Nine reads have eight pauses between them, so a transaction is given 30 + 8 * 19 = 182 ms of
// pauses before it times out.
constexpr int kStatusReads = 9;
constexpr milliseconds kAfterAnswer{6};
constexpr milliseconds kOpenRetry{5000};
constexpr milliseconds kAfterFailedStep{5000};
constexpr milliseconds kLongPause{300000};
// The count must exceed this, so the 13th failed step in a row brings the long pause.
constexpr unsigned kFailedStepsBeforeLongPause = 12;

// Held while a hook runs, so a hook must not call SetDaliBusHooks. GetDaliBusMaster takes it
// inside gRegistryMutex; taking the two in the other order could deadlock.
std::mutex gHooksMutex;
DaliBusHooks gHooks;
std::mutex gRegistryMutex;

std::unique_ptr<I2cDevice> MakeDevice(const std::string& path, uint8_t address) {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    if (gHooks.device) return gHooks.device(path, address);
    return std::make_unique<I2cSmbusDevice>(path, address);
}

std::unique_ptr<DaliClock> MakeClock() {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    if (gHooks.clock) return gHooks.clock();
    return std::make_unique<SteadyDaliClock>();
}

}  // namespace

bool SteadyDaliClock::Sleep(milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate keeps a spurious wake-up from shortening the pause and ends the wait at once
    // when Stop came before it.
    wake_.wait_for(lock, duration, [this] { return stopped_; });
    return !stopped_;
}

void SteadyDaliClock::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
}

void SetDaliBusHooks(DaliBusHooks hooks) {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gHooks = std::move(hooks);
}

// ---- the inactive master ----

MSP430DaliMasterBase::~MSP430DaliMasterBase() = default;

// The caller gets a real transaction, not null, and can treat it like one of a working bus; no one
// else keeps it.
DaliObjPtr MSP430DaliMasterBase::Query(uint32_t request) {
    return std::make_shared<DaliObj>(request);
}

DaliObjPtr MSP430DaliMasterBase::Send(uint32_t request) {
    return std::make_shared<DaliObj>(request);
}

// ---- the master of bus 0 or 1 ----

MSP430DaliMaster::MSP430DaliMaster(std::string path, uint8_t address, uint8_t priority)
    : MSP430DaliMaster(MakeDevice(path, address), priority, MakeClock()) {}

// The device must not be null: the logger's name is read from it, which works because device_ is
// declared before logger_. The worker starts in the body, when all members it uses exist.
MSP430DaliMaster::MSP430DaliMaster(std::unique_ptr<I2cDevice> device, uint8_t priority,
                                   std::unique_ptr<DaliClock> clock)
    : device_(std::move(device)),
      clock_(std::move(clock)),
      priority_(priority),
      logger_(log4cxx::Logger::getLogger("Gateway.DALIIO." + device_->AddressText())) {
    LOG4CXX_INFO(logger_, "Using i2c " << device_->Path() << ", DALI master device at " << device_->AddressText());
    worker_ = std::thread([this] { Work(); });
}

MSP430DaliMaster::~MSP430DaliMaster() {
    // The flag is set before the clock is stopped, so a worker woken from its pause already sees
    // it. The join comes before the members are destroyed, as the worker uses them to its end.
    stopping_ = true;
    clock_->Stop();
    if (worker_.joinable()) worker_.join();
}

// Nothing takes a query out of the list again, so it is repeated for the master's life; two equal
// requests are two entries.
DaliObjPtr MSP430DaliMaster::Query(uint32_t request) {
    auto transaction = std::make_shared<DaliObj>(request);
    std::lock_guard<std::mutex> lock(queueMutex_);
    queries_.push_back(transaction);
    return transaction;
}

DaliObjPtr MSP430DaliMaster::Send(uint32_t request) {
    auto transaction = std::make_shared<DaliObj>(request);
    std::lock_guard<std::mutex> lock(queueMutex_);
    commands_.push_back(transaction);
    return transaction;
}

// Queries get a turn only when no command waits. Position_ outlasts the commands in between: with
// three queries and a command sent after the first, the order is query 0, command, query 1, query
// 2, query 0.
DaliObjPtr MSP430DaliMaster::NextTransaction() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!commands_.empty()) {
        DaliObjPtr command = commands_.front();
        commands_.pop_front();
        return command;
    }
    if (queries_.empty()) return nullptr;
    if (position_ >= queries_.size()) position_ = 0;
    return queries_[position_++];
}

void MSP430DaliMaster::GiveUp(const DaliObjPtr& transaction) {
    // A query is left alone because its next turn brings a new status; a command has no other
    // turn, so whoever waits for it must see the failure.
    if (transaction && !transaction->IsQuery() && !transaction->IsDone()) transaction->MarkFailed();
}

void MSP430DaliMaster::Work() {
    LOG4CXX_INFO(logger_, "Thread start");
    bool reported = false;
    // The failure is logged once, however often opening is tried again.
    while (!stopping_ && device_->Open() != 0) {
        if (!reported) LOG4CXX_ERROR(logger_, "Failed to open " << device_->Path());
        reported = true;
        available_ = false;
        if (!clock_->Sleep(kOpenRetry)) break;
    }
    if (!stopping_) device_->Probe();
    unsigned errors = 0;
    while (!stopping_) {
        bool stopped = false;
        while (!device_->IsDeviceAvailable()) {
            available_ = false;
            LOG4CXX_ERROR(logger_, "I2C bus" << device_->Path() << " is open, but DALI device "
                                             << device_->AddressText()
                                             << " is not available, will retry in 5 minutes (err "
                                             << device_->LastError() << ")");
            if (!clock_->Sleep(kLongPause)) {
                stopped = true;
                break;
            }
            device_->Probe();
        }
        if (stopped || stopping_) break;
        if (DaliIO()) {
            available_ = true;
            errors = 0;
            continue;
        }
        // DaliIO also returns false when a pause was cut short by the stop, which must not count
        // as an I2C error.
        if (stopping_) break;
        if (++errors > kFailedStepsBeforeLongPause) {
            LOG4CXX_ERROR(logger_, "Too many i2c errors on " << device_->Path() << " " << device_->AddressText()
                                                             << ", will retry after 5 minutes (err "
                                                             << device_->LastError() << ")");
            available_ = false;
            if (!clock_->Sleep(kLongPause)) break;
            errors = 0;
        }
        if (!clock_->Sleep(kAfterFailedStep)) break;
    }
    // The worker awaits nothing more, so the commands in both slots are ended here.
    GiveUp(pending_);
    GiveUp(current_);
    LOG4CXX_INFO(logger_, "Thread stop");
}

// Each step moves the pipeline on by one: the transaction written last time becomes the pending
// one, and a new one goes into the other slot. From toggle 0, step one sets toggle 1 and writes
// slot 0 at register 0; step two sets toggle 0, writes slot 1 at register 4 and reads the status
// of slot 0 at register 16. Toggle_ therefore names the pending transaction's slot and must flip
// on each step, idle ones included.
bool MSP430DaliMaster::DaliIO() {
    pending_ = current_;
    current_ = NextTransaction();
    toggle_ = (toggle_ + 1) & 1;
    if (!pending_ && !current_) {
        clock_->Sleep(kIdleStep);
        return true;
    }
    if (current_) {
        const DaliObj::Bytes request = current_->GetRequest();
        const uint8_t slot = static_cast<uint8_t>((toggle_ + 1) & 1);
        if (device_->WriteBlock(static_cast<uint8_t>(slot * 4), request.data(), 3) != 0) {
            // The request is lost, and the pending transaction is not awaited any more.
            GiveUp(current_);
            GiveUp(pending_);
            // Keeps the next step from awaiting a request that never reached the device.
            current_.reset();
            return false;
        }
        ++steps_;
        LOG4CXX_TRACE(logger_, "i2c write (" << static_cast<unsigned>(slot) << "): " << HexDump(request.data(), 3));
    }
    if (!pending_) return true;
    // After a failed read current_ stays set, since its request was written; the next step awaits
    // it.
    if (!WaitDaliTXRXDone(pending_)) return false;
    LOG4CXX_TRACE(logger_, "i2c read  (" << toggle_ << "): " << HexDump(buffer_.data(), 4) << " (TX/RX done)");
    if (!pending_->NoBackwardFrame()) clock_->Sleep(kAfterAnswer);
    return true;
}

bool MSP430DaliMaster::ReadStatus(const DaliObjPtr& pending) {
    // Cleared first, so that a failed read does not store the status of the transaction before.
    buffer_.fill(0);
    const int result = device_->ReadBlock(static_cast<uint8_t>(16 + 4 * toggle_), buffer_.data(), 4);
    pending->SetStatus(buffer_);
    if (result == 0) return true;
    GiveUp(pending);
    return false;
}

bool MSP430DaliMaster::WaitDaliTXRXDone(const DaliObjPtr& pending) {
    if (!clock_->Sleep(kFirstStatusRead)) return false;
    if (!ReadStatus(pending)) return false;
    for (int check = 1;; ++check) {
        if (pending->TakeDone(false)) return true;
        if (check == kStatusReads) break;
        if (!clock_->Sleep(kStatusReadInterval)) return false;
        if (!ReadStatus(pending)) return false;
    }
    LOG4CXX_DEBUG(logger_, "waitDaliTXRXDone timed out");
    // A time-out is no I2C error, because the link itself answered: the step counts as done and no
    // failure pause follows.
    GiveUp(pending);
    return true;
}

// ---- creation and registry ----

DaliBusMasterPtr CreateDaliBusMaster(uint16_t bus) {
    if (bus > 1) return std::make_shared<MSP430DaliMasterBase>();
    // These values hold when the settings cannot be read. An exception ends the reading midway,
    // and what was assigned before it is kept.
    std::string path = "/dev/i2c-0";
    uint16_t address = 8;
    uint16_t priority = 0;
    try {
        auto& settings = System::Settings::Instance();
        const std::string prefix = "dali.bus" + std::to_string(bus) + ".";
        const auto given = [&settings](const std::string& key) {
            return settings.HasValue(key) && !settings.IsDefaulted(key);
        };
        path = settings.GetString(prefix + "i2c.bus");
        address = settings.GetUShort(prefix + "i2c.addr");
        priority = settings.GetUShort(prefix + "priority.all");
        // The common key wins only over a bus key that is missing or defaulted; a bus key given
        // explicitly keeps its value.
        if (given("dali.i2c.bus") && !given(prefix + "i2c.bus")) path = settings.GetString("dali.i2c.bus");
        if (bus == 0 && given("dali.i2c.addr") && !given(prefix + "i2c.addr"))
            address = settings.GetUShort("dali.i2c.addr");
        if (given("dali.priority.all") && !given(prefix + "priority.all"))
            priority = settings.GetUShort("dali.priority.all");
    } catch (const std::exception&) {
        // the values gathered so far
    }
    return std::make_shared<MSP430DaliMaster>(path, static_cast<uint8_t>(address & 0xFF),
                                              static_cast<uint8_t>(priority & 0xFF));
}

DaliBusMasterPtr GetDaliBusMaster(uint16_t bus) {
    // Held over both the look-up and the creation, so that two protocols asking at once share one
    // master and one worker.
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    ::protocol::DaliRegistry* registry = ::protocol::GetDaliRegistry();
    if (registry == nullptr) throw std::logic_error("no DALI bus registry");
    std::shared_ptr<void>& entry = (*registry)[bus];
    if (!entry) entry = CreateDaliBusMaster(bus);
    // The entry was stored from a pointer to MSP430DaliMasterBase, and the cast back from void has
    // to name that same type.
    return std::static_pointer_cast<MSP430DaliMasterBase>(entry);
}

}  // namespace Gateway::Protocol::Dali
