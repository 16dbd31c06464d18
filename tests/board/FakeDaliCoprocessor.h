#pragma once
// A fake DALI co-processor on the I2C link, with its registers: request of slot 0 at command 0
// and of slot 1 at command 4 (control, address, data byte), status of slot 0 at command 16 and
// of slot 1 at command 20 (flags, echoed address and data, backward frame), and the presence
// probe (a one-byte read of command 0). A command's frame is reported sent with flag bit 1; a
// query's answer with flag bit 7 and the backward frame, no answer with bits 4 and 5.
// And a clock for the bus master's pauses that records them and passes them quickly.
#include "board/dali/DaliBusMaster.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace lumox::test {

class FakeDaliCoprocessor : public Gateway::Protocol::Dali::I2cDevice {
public:
    using Frame = std::array<uint8_t, 3>;  // control, address, data

    FakeDaliCoprocessor(const std::string& path, uint8_t address) : I2cDevice(path, address) {}

    int Open() override { return openError; }
    bool IsOpen() const override { return openError == 0; }

    int ReadBlock(uint8_t command, uint8_t* data, uint8_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        SetLastError(0);
        if (absentError != 0) return Fail(absentError);
        if (command == 0 && length == 1) {
            data[0] = 0;
            return 0;
        }
        if ((command != 16 && command != 20) || length != 4) return Fail(EINVAL);
        if (failStatusReads > 0) {
            --failStatusReads;
            return Fail(EIO);
        }
        ++statusReads;
        const Frame& request = slots[(command - 16) / 4];
        const uint16_t key = Key(request);
        data[0] = 0;
        data[1] = request[1];
        data[2] = request[2];
        data[3] = 0;
        if (neverDone.count(key) != 0) return 0;
        if ((request[0] & 0x02) == 0) {
            data[0] = 0x02;  // the forward frame went out
        } else if (answers.count(key) != 0) {
            data[0] = 0x80;
            data[3] = answers.at(key);
        } else {
            data[0] = 0x30;  // no backward frame
        }
        return 0;
    }

    int WriteBlock(uint8_t command, const uint8_t* data, uint8_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        SetLastError(0);
        if (absentError != 0) return Fail(absentError);
        if ((command != 0 && command != 4) || length != 3) return Fail(EINVAL);
        const Frame frame{data[0], data[1], data[2]};
        if (failAllWrites || loseOnce.erase(Key(frame)) != 0) return Fail(EIO);
        slots[command / 4] = frame;
        frames.push_back(frame);
        return 0;
    }

    // Frames written (control, address, data), in order.
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    std::size_t CountFrames(uint8_t address, uint8_t data) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const Frame& f : frames) n += f[1] == address && f[2] == data ? 1 : 0;
        return n;
    }
    static uint16_t Key(uint8_t address, uint8_t data) { return static_cast<uint16_t>(address << 8 | data); }

    // Set by tests under the lock (or before the worker starts).
    std::mutex mutex;
    int openError = 0;
    int absentError = 0;                 // ENODEV or ENXIO: the slave does not acknowledge
    bool failAllWrites = false;          // every request write fails (EIO)
    int failStatusReads = 0;             // that many status reads fail (EIO)
    std::set<uint16_t> loseOnce;         // the next write of these frames fails (EIO)
    std::set<uint16_t> neverDone;        // these frames are never reported done
    std::map<uint16_t, uint8_t> answers; // backward frames of queries
    std::size_t statusReads = 0;

private:
    static uint16_t Key(const Frame& frame) { return Key(frame[1], frame[2]); }
    int Fail(int error) {
        SetLastError(error);
        return -1;
    }

    std::array<Frame, 2> slots{};
    std::vector<Frame> frames;
};

// Pauses pass a thousand times faster than they say; each is recorded.
class FastDaliClock : public Gateway::Protocol::Dali::DaliClock {
public:
    explicit FastDaliClock(std::shared_ptr<std::vector<std::chrono::milliseconds>> record, std::shared_ptr<std::mutex> recordMutex)
        : record_(std::move(record)), recordMutex_(std::move(recordMutex)) {}
    bool Sleep(std::chrono::milliseconds duration) override {
        {
            std::lock_guard<std::mutex> lock(*recordMutex_);
            record_->push_back(duration);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::microseconds(duration.count()), [this] { return stopped_; });
        return !stopped_;
    }
    void Stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        wake_.notify_all();
    }

private:
    std::shared_ptr<std::vector<std::chrono::milliseconds>> record_;
    std::shared_ptr<std::mutex> recordMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

}  // namespace lumox::test
