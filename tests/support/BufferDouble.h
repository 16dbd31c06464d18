/*
 * Keeps events and latest values in memory and records how they are called, so a test can steer
 * and check other code without a database. Push numbers an event, drops the oldest entry if the
 * queue is full, fires an event for both steps and then signals the change. Fields such as
 * mirrored and changed are there for a test to set, while the call counters and last flags are
 * there to read back. Push and SetPending lock the buffer's mutex themselves, so the caller must
 * not hold it; the plain queue methods such as Front and Erase leave locking to the caller.
 */
#pragma once
// Test doubles of an event buffer and a latest-values store (lumox_bufferdouble).
#include "database/DataEventBufferInterface.h"
#include "database/LatestValuesInterface.h"
#include "runtime/ObjectLocator.h"

#include <boost/make_shared.hpp>
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumox::test {

// A bounded queue that reports each push and each overflow through its event signal.
class BufferDouble : public Gateway::Database::DataEventBufferInterface {
public:
    explicit BufferDouble(std::string id = "buffer", std::size_t capacity = 100) : id_(std::move(id)), capacity_(capacity) {}

    std::string GetId() const override { return id_; }
    std::mutex& GetMutex() override { return mutex_; }
    void Push(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (window_.size() >= capacity_) {
                // The entry is reported while still in the window and removed afterwards. With
                // capacity 2 and ids 1 and 2 queued, a third push reports 1 as dropped and leaves
                // 2 and 3. Capacity must be at least 1, as front() needs an entry.
                EntryPtr dropped = window_.front();
                FireEvent(dropped.get(), Gateway::Database::DroppedOverflow);
                ++overflow_;
                window_.pop_front();
            }
            // Incremented before use, so the first id is 1 and counter_ is the last id given, with
            // 0 for none yet.
            window_.push_back(boost::make_shared<Gateway::Value::DataAcknowledgement>(event, ++counter_));
            FireEvent(window_.back().get(), Gateway::Database::Buffered);
        }
        // Raised after the lock is released, so a listener may take the mutex, which is not
        // recursive. FireEvent above runs with it held.
        mChangeSignal();
    }
    void SetNode(const XmlConfig::XMLNodeExt&) override {}
    const XmlConfig::XMLNodeExt& GetNode() const override { throw std::logic_error("no node"); }
    uint64_t GetLastEventId() const override { return counter_; }
    uint32_t GetOverflowCount() const override { return overflow_; }
    std::size_t GetQueueSize() const override { return window_.size(); }
    EntryPtr Back() override { return window_.back(); }
    EntryPtr Front() override { return window_.front(); }
    // Matches by sequence number, not by address, so any entry with the same number will do.
    iterator Erase(const Gateway::Value::DataAcknowledgement& entry) override { return EraseById(entry.GetSeq()); }
    iterator EraseById(uint64_t sequence) override {
        for (auto it = window_.begin(); it != window_.end(); ++it) {
            if ((*it)->GetSeq() == sequence) {
                // Returns at once, because the erase may invalidate it. The result is the entry
                // after the removed one; an unknown id gives End().
                return window_.erase(it);
            }
        }
        return window_.end();
    }
    EntryPtr PopFront() override {
        // Copied before the pop so that the entry outlives its place in the window. The window
        // must not be empty, and no event is fired.
        EntryPtr front = window_.front();
        window_.pop_front();
        return front;
    }
    bool IsEmpty() override { return window_.empty(); }
    // Leaves counter_ alone, so ids go on from the last one after a clear.
    void Clear() override { window_.clear(); }
    void Serialize(bool flag) override {
        ++serializeCalls;
        lastSerializeFlag = flag;
        // Acts as if all work had been written; the window keeps its entries.
        pending = 0;
    }
    bool DoWebApi(const WebRequestPtr&) override {
        webLockedByCaller = !mutex_.try_lock();
        if (!webLockedByCaller) {
            // The try succeeded, so this method now owns the lock and must release it, or the next
            // Push would block.
            mutex_.unlock();
        }
        ++webCalls;
        return true;
    }
    iterator Begin() override { return window_.begin(); }
    iterator End() override { return window_.end(); }
    uint64_t GetEventCounter() const override { return counter_; }
    std::size_t GetPendingCount() const override { return pending; }
    std::string ToJsonString(const Gateway::Value::EventInterface*, uint64_t, int) const override { return "{}"; }
    bool IsMirrored() const override { return mirrored; }
    void EraseMirrored(uint64_t eventId) override { mirrorErases.push_back(eventId); }
    void SetSyncCallback(SyncCallback) override {}
    void FromJsonString(const std::string&) override {}
    void FromJson(const nlohmann::json&) override {}
    void PushWithId(const boost::shared_ptr<Gateway::Value::EventInterface>& event, uint64_t eventId) override {
        // The given id becomes the counter, so a Push after PushWithId(event, 41) gets 42. Unlike
        // Push, this checks no capacity and raises no signal.
        counter_ = eventId;
        window_.push_back(boost::make_shared<Gateway::Value::DataAcknowledgement>(event, eventId));
    }

    // Work for the synchronisation, reported as a buffer reports it.
    void SetPending(std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending = count;
        NoteWork();
    }

    int serializeCalls = 0;
    bool lastSerializeFlag = false;
    // Changed by SetPending and Serialize, not by Push, so a test chooses the amount of pending
    // work itself.
    std::size_t pending = 0;
    // Mirrored to a partner unit: the partner's erases, in order.
    bool mirrored = false;
    std::vector<uint64_t> mirrorErases;
    int webCalls = 0;
    bool webLockedByCaller = false;

private:
    std::string id_;
    std::size_t capacity_;
    std::mutex mutex_;
    Window window_;
    uint64_t counter_ = 0;
    uint32_t overflow_ = 0;
};

// Holders kept in memory and registered in the object locator under the value's id.
class LatestValuesDouble : public Gateway::Value::LatestValues {
public:
    ~LatestValuesDouble() override {
        // The locator was given raw pointers to the holders. They are withdrawn here because the
        // map frees the holders right after this body.
        for (const auto& [id, holder] : holders_) Gateway::ObjectLocator::RemoveIfNames(id, holder.get());
    }
    ValueSharedPtrType* InitialValue(const std::string& id, ValueSharedPtrType value) override {
        // Each holder has its own heap block, so its address stays the same while the map grows.
        auto holder = std::make_unique<ValueSharedPtrType>(value);
        // Taken before the move below, which leaves holder null.
        ValueSharedPtrType* raw = holder.get();
        holders_[id] = std::move(holder);
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<ValueSharedPtrType>(id, raw), id);
        return raw;
    }
    ValueSharedPtrType* Find(const std::string& id) override {
        auto it = holders_.find(id);
        if (it == holders_.end()) {
            // An unknown id throws instead of returning null, so callers can use the result
            // unchecked.
            throw Gateway::IdNotFound(id);
        }
        return it->second.get();
    }
    bool IsChanged() override { return changed; }
    void Serialize(bool full) override {
        // Only records the call: changed keeps its value, so IsChanged() stays true until the test
        // resets it.
        ++serializeCalls;
        lastFull = full;
    }
    void DoSnapshot(const std::string&) override {}
    std::vector<DatabaseRow> DoSnapshot() override { return {}; }
    nlohmann::json ToJson() override;
    void FromJson(const nlohmann::json&) override {}

    std::size_t Size() const { return holders_.size(); }

    bool changed = false;
    int serializeCalls = 0;
    bool lastFull = false;

private:
    std::map<std::string, std::unique_ptr<ValueSharedPtrType>> holders_;
};

}  // namespace lumox::test
