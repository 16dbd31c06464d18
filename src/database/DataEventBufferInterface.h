#pragma once
// An object's event buffer: the queue of events a controlled-station protocol still has to
// send, with their acknowledgements. Implemented by the storage library (memory and SQLite).
#include "database/DataAcknowledgement.h"
#include "database/EventType.h"
#include "database/WebRequest.h"

#include <boost/function.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway::Database {

class DataEventBufferInterface {
public:
    using EntryPtr = boost::shared_ptr<Value::DataAcknowledgement>;
    using Window = std::deque<EntryPtr>;
    using iterator = Window::iterator;
    using SyncCallback = boost::function<void(const std::string&)>;

    // The change signal fires outside the buffer's lock, so pushes from two threads fire it at
    // the same time: it keeps a mutex of its own.
    using ChangeSignal = boost::signals2::signal<void()>;
    using EventSignal = boost::signals2::signal_type<
        void(const Value::EventInterface*, Event_type),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // Fired after every push, once the buffer's lock is released.
    ChangeSignal mChangeSignal;
    // Fired under the buffer's lock with each event taken (Buffered) or dropped (DroppedOverflow).
    EventSignal mEventSignal;

    virtual ~DataEventBufferInterface() = default;

    virtual std::string GetId() const = 0;
    // The buffer's lock, held around every read or removal sequence.
    virtual std::mutex& GetMutex() = 0;
    // Takes one event in; takes the lock itself.
    virtual void Push(const boost::shared_ptr<Value::EventInterface>& event) = 0;
    virtual void SetNode(const XmlConfig::XMLNodeExt& node) = 0;
    virtual const XmlConfig::XMLNodeExt& GetNode() const = 0;
    virtual uint64_t GetLastEventId() const = 0;
    virtual uint32_t GetOverflowCount() const = 0;
    virtual std::size_t GetQueueSize() const = 0;
    virtual EntryPtr Back() = 0;
    virtual EntryPtr Front() = 0;
    virtual iterator Erase(const Value::DataAcknowledgement& entry) = 0;
    virtual iterator EraseById(uint64_t sequence) = 0;
    virtual EntryPtr PopFront() = 0;
    virtual bool IsEmpty() = 0;
    virtual void Clear() = 0;
    virtual void Serialize(bool flag) = 0;
    // Answers a web request named "buffer" with the buffer's content; false for any other.
    virtual bool DoWebApi(const WebRequestPtr& request) = 0;
    virtual iterator Begin() = 0;
    virtual iterator End() = 0;
    virtual uint64_t GetEventCounter() const = 0;
    // Work waiting for Serialize.
    virtual std::size_t GetPendingCount() const = 0;
    virtual std::string ToJsonString(const Value::EventInterface* event, uint64_t eventId, int subtype) const = 0;
    virtual void SetSyncCallback(SyncCallback callback) = 0;
    virtual void FromJsonString(const std::string& text) = 0;
    virtual void FromJson(const nlohmann::json& message) = 0;
    virtual void PushWithId(const boost::shared_ptr<Value::EventInterface>& event, uint64_t eventId) = 0;

    bool Dump(const WebRequestPtr& request) { return DoWebApi(request); }
};

}  // namespace Gateway::Database
