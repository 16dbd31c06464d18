/*
 * Lets a test build a chain, feed it and look at what came out. Xml and Link assemble the chain,
 * the event makers stamp their events with one fixed time, and Feed reduces the outcome to a bool.
 * What arrives is kept by Recorder at the end of a chain or by BufferStub behind a buffer target.
 * Recorder keeps the shared pointer it was given, so tests can check that the very same event
 * arrived. A linked chain owns its filters, so a raw pointer to a recorder is good while the head
 * lives.
 */
#pragma once
// Small helpers for the filter tests: a recording end of chain, an event buffer stand-in and
// chains assembled in code from their XML elements.
#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "filter/FilterBase.h"
#include "runtime/Metrics.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumox::test {

using EventPtr = boost::shared_ptr<Gateway::Value::EventInterface>;

// The end of a chain under test: records what reaches it, can be told to throw.
class Recorder : public Gateway::Filter::FilterBase {
public:
    Recorder() : FilterBase("recorder", "Recorder") {}
    void Call(const EventPtr& event) override {
        // The lock is still held while onCall runs, so a callback must not call Count or Call on
        // the same recorder: std::mutex is not recursive and would block. The event is stored
        // first, which means a call that throws is counted too.
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        if (onCall) {
            onCall(event);
        }
    }
    void Update() override { ++updates; }
    // Counts the call and does not hand it on, so a filter hung behind a recorder would stay
    // unconfigured.
    void Configure(Gateway::ObjectLocator&) override { ++configured; }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

    mutable std::mutex mutex;
    // Tests read this vector directly, without the mutex, so they must do so when no other thread
    // is feeding the chain.
    std::vector<EventPtr> events;
    std::function<void(const EventPtr&)> onCall;
    int updates = 0;
    int configured = 0;
};

// A filter element from its text.
inline XmlConfig::XMLNodeExt Xml(const std::string& text) { return XmlConfig::XMLNodeExt(text.c_str()); }

// Links the filters in order, each owning the next; returns the head.
template <class Head>
Head* Link(Head* head) {
    // Ends the recursion below: a single filter has nothing left to hang on.
    return head;
}
// Link(a, b, c) gives b to a, then runs Link(b, c), which gives c to b. The head comes back with
// its own type, so the caller can keep it in a unique_ptr of that class.
template <class Head, class Next, class... Rest>
Head* Link(Head* head, Next* next, Rest*... rest) {
    head->AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(next));
    // next was given away in the line above but is still valid, since head now owns it.
    Link(next, rest...);
    return head;
}

inline boost::posix_time::ptime T0() { return boost::posix_time::time_from_string("2024-03-04 05:06:07.125"); }

inline EventPtr Analog(double value, uint32_t bits = 0) { return Gateway::Value::MakeAnalogEvent(value, bits, T0()); }
inline EventPtr Digital(uint32_t state, uint32_t bits = 0) {
    return Gateway::Value::MakeDigitalInputEvent(state, bits, T0());
}
inline EventPtr Counter(int32_t count, uint32_t bits = 0) {
    return Gateway::Value::MakeCounterEvent(count, bits, T0());
}

// Feeds the event to the head; false when a filter stopped it (a stop or NoChange).
inline bool Feed(Gateway::Filter::FilterInterface& head, const EventPtr& event) {
    // Made before the call because a filter can also stop an event without throwing. Call then
    // returns normally, and the watch alone tells the difference. Exceptions other than NoChange
    // go on to the test.
    Gateway::Filter::StopWatch watch;
    try {
        head.Call(event);
        return !watch.Stopped();
    } catch (const Gateway::Filter::NoChange&) {
        return false;
    }
}

// An event buffer that keeps what is pushed; can be told to fail.
class BufferStub : public Gateway::Database::DataEventBufferInterface {
public:
    explicit BufferStub(std::string id) : id_(std::move(id)) {}
    std::string GetId() const override { return id_; }
    std::mutex& GetMutex() override { return mutex_; }
    void Push(const EventPtr& event) override {
        // Thrown before the lock and the counter are touched, so a failed push leaves the contents
        // and the ids as they were.
        if (failPush) {
            throw std::runtime_error("disk full");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The counter is raised first, so the ids start at 1.
        window_.push_back(boost::make_shared<Gateway::Value::DataAcknowledgement>(event, ++counter_));
        // The 1001st entry pushes out the oldest one; the ids go on rising regardless.
        if (window_.size() > 1000) {
            window_.pop_front();
        }
    }
    void SetNode(const XmlConfig::XMLNodeExt& node) override { node_ = node; }
    const XmlConfig::XMLNodeExt& GetNode() const override { return node_; }
    uint64_t GetLastEventId() const override { return counter_; }
    uint32_t GetOverflowCount() const override { return 0; }
    // This and the other readers do not lock: a caller that shares the buffer between threads
    // holds GetMutex itself. Push does lock, so it must not be called with that mutex held.
    std::size_t GetQueueSize() const override { return window_.size(); }
    // Back, Front and PopFront need a buffer that is not empty; IsEmpty tells.
    EntryPtr Back() override { return window_.back(); }
    EntryPtr Front() override { return window_.front(); }
    iterator Erase(const Gateway::Value::DataAcknowledgement&) override { return window_.end(); }
    iterator EraseById(uint64_t) override { return window_.end(); }
    EntryPtr PopFront() override {
        EntryPtr front = window_.front();
        window_.pop_front();
        return front;
    }
    bool IsEmpty() override { return window_.empty(); }
    void Clear() override { window_.clear(); }
    void Serialize(bool) override {}
    bool DoWebApi(const WebRequestPtr&) override { return false; }
    iterator Begin() override { return window_.begin(); }
    iterator End() override { return window_.end(); }
    uint64_t GetEventCounter() const override { return counter_; }
    std::size_t GetPendingCount() const override { return 0; }
    std::string ToJsonString(const Gateway::Value::EventInterface*, uint64_t, int) const override { return "{}"; }
    void SetSyncCallback(SyncCallback) override {}
    void FromJsonString(const std::string&) override {}
    void FromJson(const nlohmann::json&) override {}
    // The id passed in is ignored and the entry gets the next number of the stub's own counter.
    void PushWithId(const EventPtr& event, uint64_t) override { Push(event); }

    bool failPush = false;

private:
    std::string id_;
    XmlConfig::XMLNodeExt node_;
    std::mutex mutex_;
    Window window_;
    uint64_t counter_ = 0;
};

}  // namespace lumox::test
