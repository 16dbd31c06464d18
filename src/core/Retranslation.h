#pragma once
// Retranslation records passed between the IEC 60870-5 data layers and the gateway core, and
// the core's store of them: one queue per recipient (a protocol, or the core itself).
//
// The record classes stand in for the IEC 60870-5 common layer's own until that lands; they
// keep its names, type numbers and texts.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>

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
public:
    explicit SetupDataTemplate(uint32_t index) : index_(index) {}
    uint32_t GetIndex() const { return index_; }
    std::deque<uint8_t>& Bytes() { return bytes_; }
    const std::deque<uint8_t>& Bytes() const { return bytes_; }
    void Print(std::ostream& os) const override {
        os << "SetupDataTemplate type: " << N << " index: " << index_ << " count: " << bytes_.size();
    }

private:
    uint32_t index_;
    std::deque<uint8_t> bytes_;
};

}  // namespace Retranslation2

namespace Gateway {

// Queues of retranslation records by recipient. Whoever appends a record hands it over; whoever
// takes one owns it from then on. Queues are made on first use and stay when empty.
class RetranslationStore {
public:
    using Queue = std::deque<Retranslation2::Data*>;

    RetranslationStore() = default;
    ~RetranslationStore() {
        for (auto& entry : queues_) {
            for (Retranslation2::Data* record : entry.second) delete record;
        }
    }
    RetranslationStore(const RetranslationStore&) = delete;
    RetranslationStore& operator=(const RetranslationStore&) = delete;

    std::recursive_mutex& GetMutex() { return mutex_; }
    // The queue of the recipient, made when absent; use under GetMutex().
    Queue& QueueOf(const void* recipient) { return queues_[recipient]; }

    // Appends the record to the recipient's queue; the store owns it until it is taken.
    void Put(const void* recipient, Retranslation2::Data* record) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        queues_[recipient].push_back(record);
    }
    // The oldest record of the recipient (the caller owns it), or null.
    std::unique_ptr<Retranslation2::Data> Take(const void* recipient) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(recipient);
        if (it == queues_.end() || it->second.empty()) return nullptr;
        std::unique_ptr<Retranslation2::Data> record(it->second.front());
        it->second.pop_front();
        return record;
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
};

inline bool HasPendingData(const RetranslationStore& store, const void* recipient) {
    return store.HasRecords(recipient);
}

}  // namespace Gateway
