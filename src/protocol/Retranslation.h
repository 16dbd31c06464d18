#pragma once
// Retranslation payloads passed between the IEC 60870-5 data layers of different protocols and
// the gateway core, and the core's store of them: one queue per recipient (a protocol, or the
// core itself). A payload's type number says what it carries:
//   1 ResetCommand                      a reset request (qualifier of reset process, or reset mode)
//   2, 3, 9 ReadSetup<N>                a read request: byte index and count (9: the gateway's log)
//   4, 5, 6, 10 SetupDataTemplate<N>    setup bytes from a byte index (10: bytes of the log)
//   7, 8 IoModuleSetupDataTemplate<N>   single setup values by information object address
// The object with address r carries the setup bytes at the byte indexes 2r and 2r + 1.
// Payloads never leave the process; the source is the protocol (or the gateway) that handed
// the payload on.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "protocol/Clock.h"

namespace Retranslation2 {

class Data {
public:
    virtual ~Data() = default;
    virtual uint32_t GetType() const = 0;
    virtual void* GetSource() const { return source_; }
    virtual void SetSource(void* source) { source_ = source; }
    virtual void Print(std::ostream& os) const = 0;

private:
    void* source_ = nullptr;
};

template <uint32_t N>
class DataTemplate : public Data {
public:
    static constexpr uint32_t kType = N;
    uint32_t GetType() const override { return N; }
};

class ResetCommand : public DataTemplate<1> {
public:
    explicit ResetCommand(uint32_t command) : command_(command) {}
    uint32_t GetCommand() const { return command_; }
    void Print(std::ostream& os) const override { os << "Reset command: " << command_; }

private:
    uint32_t command_;
};

template <uint32_t N>
class ReadSetup : public DataTemplate<N> {
    static_assert(N == 2 || N == 3 || N == 9, "read requests are types 2, 3 and 9");

public:
    ReadSetup(uint32_t index, uint32_t count) : index_(index), count_(count) {}
    uint32_t GetIndex() const { return index_; }
    uint32_t GetCount() const { return count_; }
    void Print(std::ostream& os) const override {
        os << "Read setup type: " << N << " index: " << index_ << " count: " << count_;
    }

private:
    uint32_t index_;
    uint32_t count_;
};

template <uint32_t N>
class SetupDataTemplate : public DataTemplate<N> {
    static_assert(N == 4 || N == 5 || N == 6 || N == 10, "setup byte blocks are types 4, 5, 6 and 10");

public:
    explicit SetupDataTemplate(uint32_t index) : index_(index) {}
    uint32_t GetIndex() const { return index_; }
    void AppendByte(uint8_t byte) { bytes_.push_back(byte); }
    std::deque<uint8_t>& Bytes() { return bytes_; }
    const std::deque<uint8_t>& Bytes() const { return bytes_; }
    void Print(std::ostream& os) const override {
        os << "SetupDataTemplate type: " << N << " index: " << index_ << " count: " << bytes_.size();
    }

private:
    uint32_t index_;
    std::deque<uint8_t> bytes_;
};

template <uint32_t N>
class IoModuleSetupDataTemplate : public DataTemplate<N> {
    static_assert(N == 7 || N == 8, "addressed setup values are types 7 and 8");

public:
    // Setting an address again replaces its value.
    void Set(uint32_t address, uint16_t value) { values_[address] = value; }
    // In ascending address order.
    const std::map<uint32_t, uint16_t>& Values() const { return values_; }
    void Print(std::ostream& os) const override {
        os << "IoModuleSetupData type: " << N << " count: " << values_.size();
    }

private:
    std::map<uint32_t, uint16_t> values_;
};

}  // namespace Retranslation2

namespace Gateway {

// Queues of retranslation records by recipient. Whoever appends a record hands it over; whoever
// takes one owns it from then on. Queues are made on first use and stay when empty. Each record
// is stamped when it arrives: one that waits longer than the maximum age is no longer handed
// out, and TakeExpired gives it to whoever reports it.
class RetranslationStore {
public:
    struct Entry {
        Retranslation2::Data* record;
        boost::posix_time::ptime arrival;
    };
    using Queue = std::deque<Entry>;

    RetranslationStore() = default;
    ~RetranslationStore() {
        for (auto& entry : queues_) {
            for (const Entry& queued : entry.second) delete queued.record;
        }
    }
    RetranslationStore(const RetranslationStore&) = delete;
    RetranslationStore& operator=(const RetranslationStore&) = delete;

    std::recursive_mutex& GetMutex() { return mutex_; }

    // How long a record may wait for its recipient (60 s unless set).
    void SetMaxAge(const boost::posix_time::time_duration& age) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        maxAge_ = age;
    }
    boost::posix_time::time_duration GetMaxAge() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return maxAge_;
    }

    // Called after each record that comes (outside the store's lock): a recipient that waits
    // for records looks at once, not on a clock.
    void SetArrivalCallback(std::function<void()> callback) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        arrived_ = std::move(callback);
    }

    // Appends the record to the recipient's queue; the store owns it until it is taken.
    void Put(const void* recipient, Retranslation2::Data* record) {
        std::function<void()> arrived;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            queues_[recipient].push_back(Entry{record, protocol::UtcNow()});
            arrived = arrived_;
        }
        if (arrived) arrived();
    }
    // When the oldest record that waits outlives the maximum age (not_a_date_time while none
    // waits): TakeExpired has it from then on.
    boost::posix_time::ptime NextExpiry() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        boost::posix_time::ptime oldest(boost::posix_time::not_a_date_time);
        for (const auto& entry : queues_) {
            if (!entry.second.empty() && (oldest.is_not_a_date_time() || entry.second.front().arrival < oldest))
                oldest = entry.second.front().arrival;
        }
        return oldest.is_not_a_date_time() ? oldest : oldest + maxAge_;
    }
    // The oldest record of the recipient that has not outlived the maximum age (the caller owns
    // it), or null.
    std::unique_ptr<Retranslation2::Data> Take(const void* recipient) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(recipient);
        if (it == queues_.end()) return nullptr;
        const boost::posix_time::ptime oldest = protocol::UtcNow() - maxAge_;
        for (auto at = it->second.begin(); at != it->second.end(); ++at) {
            if (at->arrival < oldest) continue;
            std::unique_ptr<Retranslation2::Data> record(at->record);
            it->second.erase(at);
            return record;
        }
        return nullptr;
    }
    // Every record that waited longer than the maximum age, with its recipient; the caller owns
    // them.
    std::vector<std::pair<const void*, std::unique_ptr<Retranslation2::Data>>> TakeExpired() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::vector<std::pair<const void*, std::unique_ptr<Retranslation2::Data>>> expired;
        const boost::posix_time::ptime oldest = protocol::UtcNow() - maxAge_;
        for (auto& [recipient, queue] : queues_) {
            for (auto at = queue.begin(); at != queue.end();) {
                if (at->arrival >= oldest) {
                    ++at;
                    continue;
                }
                expired.emplace_back(recipient, std::unique_ptr<Retranslation2::Data>(at->record));
                at = queue.erase(at);
            }
        }
        return expired;
    }
    // Whether records wait for the recipient; takes nothing.
    bool HasRecords(const void* recipient) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(recipient);
        return it != queues_.end() && !it->second.empty();
    }
    bool HasPendingData(const void* recipient) const { return HasRecords(recipient); }
    std::size_t Size(const void* recipient) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(recipient);
        return it == queues_.end() ? 0 : it->second.size();
    }

private:
    mutable std::recursive_mutex mutex_;
    std::map<const void*, Queue> queues_;
    boost::posix_time::time_duration maxAge_ = boost::posix_time::seconds(60);
    std::function<void()> arrived_;
};

inline bool HasPendingData(const RetranslationStore& store, const void* recipient) {
    return store.HasRecords(recipient);
}

}  // namespace Gateway
