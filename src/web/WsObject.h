#pragma once
// The web server's own objects (included by the web server's sources only): ordinary database
// objects of the five kinds whose every buffered event is pushed, as one line of JSON, to the
// websocket connections subscribed to them.
#include "database/DataAcknowledgement.h"
#include "database/DataEventBufferInterface.h"
#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "web/WebServer.h"
#include "web/WsConnection.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>

namespace Gateway::Web {

// The event line of a web object: {"type":"data","topic":"event","seq":..,"id":..,"v":..}
// with "f" (the set quality bits' names) when any bit is set and "t" (milliseconds since 1970)
// when the event is timed, every value a JSON string, a line feed at the end.
std::string EventLine(const Value::EventInterface& event, uint64_t seq, const std::string& id);

// The connections subscribed to one web object, in the order they subscribed, each once.
class WsSubscribers {
public:
    // Adds the connection unless it is in the list already.
    void Subscribe(const WsConnectionPtr& connection);
    // Sends the text as one text frame to each subscriber; a closed connection, and one whose
    // send fails, leaves the list. Returns the number of frames sent.
    std::size_t Push(const std::string& text);
    bool HasSubscribers() const;
    std::size_t SubscriberCount() const;
    void ClearSubscribers();

private:
    mutable std::mutex mutex_;
    std::deque<WsConnectionPtr> list_;
};

}  // namespace Gateway::Web

// A database object of the web server: the base object of its kind plus the subscribers.
// Inputs take their buffer's notification in Notify; outputs, whose base takes none, connect
// Notify to their buffer themselves. Notify overrides the input bases' only, so it cannot be
// marked override for all kinds.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
template <class Base>
class WebServer::WsObject : public Base, public Gateway::Web::WsSubscribers {
public:
    static constexpr bool kInput = std::is_base_of<Gateway::Database::InputObjectBase, Base>::value;

    WsObject(const Gateway::Database::ObjectSetup& setup, const Gateway::Database::ObjectLinks& links)
        : Base(setup, links) {
        if constexpr (!kInput) {
            if (Gateway::Database::DataEventBufferInterface* buffer = this->GetBuffer()) {
                connection_ = buffer->mEventSignal.connect(
                    [this](const Gateway::Value::EventInterface* event, Gateway::Database::Event_type type) {
                        Notify(event, type);
                    });
            }
        }
    }
    ~WsObject() override {
        connection_.disconnect();
        ClearSubscribers();
    }

    // Runs under the buffer's lock, on the thread that delivered the event.
    void Notify(const Gateway::Value::EventInterface* event, Gateway::Database::Event_type type) {
        if (type == Gateway::Database::DroppedOverflow) return;
        if constexpr (kInput) Base::Notify(event, type);
        if (type != Gateway::Database::Buffered || event == nullptr || !HasSubscribers()) return;
        Push(Gateway::Web::EventLine(*event, SequenceOf(*event), this->GetId()));
        this->Log("event", event, "sent");
    }

private:
    // The event's place in the buffer: its own sequence number when it is a buffered entry,
    // else the number the buffer just gave it (the buffer's lock is held).
    uint64_t SequenceOf(const Gateway::Value::EventInterface& event) const {
        if (const auto* entry = dynamic_cast<const Gateway::Value::DataAcknowledgement*>(&event))
            return entry->GetSeq();
        const Gateway::Database::DataEventBufferInterface* buffer = this->GetBuffer();
        return buffer != nullptr ? buffer->GetLastEventId() : 0;
    }

    boost::signals2::connection connection_;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace Gateway::Web {

using WebDigitalInput = WebServer::WsObject<Database::DigitalInputObject>;
using WebAnalogInput = WebServer::WsObject<Database::AnalogInputObject>;
using WebCounter = WebServer::WsObject<Database::CounterInputObject>;
using WebDigitalOutput = WebServer::WsObject<Database::DigitalOutputObject>;
using WebAnalogOutput = WebServer::WsObject<Database::AnalogOutputObject>;

// The web server's object container.
using WebObjectsAccess =
    Database::ProtocolAccess<WebDigitalInput, WebDigitalOutput, WebAnalogInput, WebAnalogOutput, WebCounter>;

// Calls f with the subscribers of every web object: digital inputs, analog inputs, counters,
// analog outputs, digital outputs.
template <class F>
void ForEachWebObject(const WebObjectsAccess& access, F&& f) {
    for (auto* object : access.GetDigitalInputs()) f(*object);
    for (auto* object : access.GetAnalogInputs()) f(*object);
    for (auto* object : access.GetCounters()) f(*object);
    for (auto* object : access.GetAnalogOutputs()) f(*object);
    for (auto* object : access.GetDigitalOutputs()) f(*object);
}

// The object with that id in one list; Database::ObjectNotFound when none has it.
template <class T>
T& FindWebObject(const std::vector<T*>& list, const std::string& id) {
    for (T* object : list)
        if (object->GetId() == id) return *object;
    throw Database::ObjectNotFound();
}

}  // namespace Gateway::Web
