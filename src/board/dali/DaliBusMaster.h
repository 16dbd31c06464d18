#pragma once
// The bus master of one DALI bus: it owns the I2C link to the co-processor and a worker thread
// that hands transactions to it, commands before the next cyclic query, two slots at a time
// (one executing, the next already written), and stores each transaction's status. DALI
// protocols talk to it only through its queues and the shared transactions.
#include "board/dali/DaliObj.h"
#include "board/dali/I2cDevice.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Gateway::Protocol::Dali {

// The pauses of a worker on a steady clock; Stop ends the current and every later pause.
class DaliClock {
public:
    virtual ~DaliClock() = default;
    // Waits the duration; false when stopped before or during the wait.
    virtual bool Sleep(std::chrono::milliseconds duration) = 0;
    virtual void Stop() = 0;
};

class SteadyDaliClock : public DaliClock {
public:
    bool Sleep(std::chrono::milliseconds duration) override;
    void Stop() override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// How bus masters get their I2C device and clock: the i2c-dev node and the steady clock unless
// tests put others in place (empty functions restore those).
struct DaliBusHooks {
    std::function<std::unique_ptr<I2cDevice>(const std::string& path, uint8_t address)> device;
    std::function<std::unique_ptr<DaliClock>()> clock;
};
void SetDaliBusHooks(DaliBusHooks hooks);

// The master of a bus other than 0 and 1: nothing is queued, nothing completes, never available.
class MSP430DaliMasterBase {
public:
    virtual ~MSP430DaliMasterBase();
    // A transaction added to the cyclic query list (request word: control, address, data byte).
    virtual DaliObjPtr Query(uint32_t request);
    // A transaction appended to the command FIFO.
    virtual DaliObjPtr Send(uint32_t request);
    virtual bool IsAvailable() const { return false; }
    virtual uint8_t GetPriority() const { return 0; }
};

class MSP430DaliMaster : public MSP430DaliMasterBase {
public:
    // Device path, 7-bit address, priority; the device and clock come from the hooks. Starts
    // the worker.
    MSP430DaliMaster(std::string path, uint8_t address, uint8_t priority);
    MSP430DaliMaster(std::unique_ptr<I2cDevice> device, uint8_t priority, std::unique_ptr<DaliClock> clock);
    // Stops the worker at its current pause and joins it.
    ~MSP430DaliMaster() override;

    DaliObjPtr Query(uint32_t request) override;
    DaliObjPtr Send(uint32_t request) override;
    bool IsAvailable() const override { return available_; }
    uint8_t GetPriority() const override { return priority_; }

    // Slot writes counted by the worker (benchmarks, tests).
    uint64_t Steps() const { return steps_; }

private:
    void Work();
    // One I/O step; false after an I2C error.
    bool DaliIO();
    // Reads the pending transaction's status until done, at most nine times; false after an
    // I2C error.
    bool WaitDaliTXRXDone(const DaliObjPtr& pending);
    bool ReadStatus(const DaliObjPtr& pending);
    DaliObjPtr NextTransaction();
    // The worker stops awaiting a command that is not done: it will never complete.
    static void GiveUp(const DaliObjPtr& transaction);

    std::unique_ptr<I2cDevice> device_;
    std::unique_ptr<DaliClock> clock_;
    DaliObjPtr pending_;
    DaliObjPtr current_;
    unsigned toggle_ = 0;
    DaliObj::Bytes buffer_{};
    std::atomic<bool> available_{false};
    uint8_t priority_;
    std::mutex queueMutex_;
    std::deque<DaliObjPtr> commands_;
    std::vector<DaliObjPtr> queries_;
    std::size_t position_ = 0;
    log4cxx::LoggerPtr logger_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> steps_{0};
    std::thread worker_;
};

using DaliBusMasterPtr = std::shared_ptr<MSP430DaliMasterBase>;

// Bus 0 or 1: a master with the path, address and priority of the settings ("dali.busN.*",
// over which the explicitly given "dali.i2c.bus", "dali.priority.all" and, for bus 0,
// "dali.i2c.addr" win); any other bus: the inactive master.
DaliBusMasterPtr CreateDaliBusMaster(uint16_t bus);
// The registry entry of the bus (protocol::GetDaliRegistry()), made on first request and kept
// for the registry's life. std::logic_error when there is no registry.
DaliBusMasterPtr GetDaliBusMaster(uint16_t bus);

}  // namespace Gateway::Protocol::Dali
