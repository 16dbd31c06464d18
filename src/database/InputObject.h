#pragma once
// Input objects: a protocol hands them received values; they count each value, make the event
// and pass it to the head of their filter chain. They learn of each event's fate through their
// buffer's event signal.
#include "database/BufferEventListener.h"
#include "database/DbObject.h"
#include "database/EventPool.h"
#include "database/EventType.h"
#include "database/Events.h"
#include "database/ObjectSetupXml.h"

#include <boost/signals2/connection.hpp>


#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Gateway {
class ObjectLocator;
}

namespace Gateway::Database {

class InputObjectBase : public DbObject {
public:
    // Listens to the events of its buffer with Notify ("ObjectDiagnostics" objects with
    // NotifyDiagnostics, "FormulaDiagnostics" objects not at all), then runs Initialize.
    InputObjectBase(const ObjectSetup& setup, const ObjectLinks& links);
    ~InputObjectBase() override;

    // The reaction to the buffer's event signal: logs "event" with "buffered" or
    // "dropped - overflow".
    virtual void Notify(const Value::EventInterface* event, Event_type type);
    // The reaction of a diagnostics object.
    virtual void NotifyDiagnostics(const Value::EventInterface* event, Event_type type);

    // Counts a received event: "input_events_received_total", the kind's counter and the
    // counters of the GI, Invalid, NotTopical and TimeInv bits.
    void CountReceivedEvent(uint32_t bits) const { CountReceived(GetObjectType(), bits); }
    static void CountReceived(Object::ObjectTypes type, uint32_t bits);
    // Hands a made event to the chain head and then logs it as received; a filter that stops
    // it ends the road without a log line, a failing chain with a rate-limited ERROR line.
    void Deliver(const boost::shared_ptr<Value::EventInterface>& event);

    // Re-issues a copy of the current value with NotTopical (Invalid) added, logged as
    // "status"/"system" at WARN, when the object uses flags, has a value and the value lacks
    // the bit; returns whether it did. The copy enters the chain at the link that writes the
    // object's value holder (the head when none does), so that it is not shaped (scaled,
    // inverted) a second time. The flag is kept for the callers and changes nothing.
    bool SetNotTopical(bool flag);
    bool SetInvalid(bool flag);
    // Puts an event flagged Invalid (the current value, or the kind's default without one;
    // the current time) into the object's own buffer and into every buffer its chain routes
    // events to.
    void AddInvalidToBuffers();

    // Formula diagnostics: pushes the current values of the listed objects into the buffer.
    void AddToBufferBulk(const std::vector<std::string>& ids, ObjectLocator& locator);
    void CreateFormulaDiagnosticsNotification(std::vector<std::string>& ids, ObjectLocator& locator);
    const std::vector<std::string>& GetDiagnosticsValueIds() const { return diagnosticsValueIds_; }

    bool DoWebApi(const WebRequestPtr& request) override { return BufferWebApi(request); }

private:
    bool MarkCurrentValue(uint32_t bit);

    // Hears of the outcome of every event of the object's own buffer. Kept in the object: the
    // buffer reaches it twice per value pushed into a full buffer.
    class BufferWatch final : public BufferEventListener {
    public:
        BufferWatch(InputObjectBase& owner, bool diagnostics) : owner_(owner), diagnostics_(diagnostics) {}
        ~BufferWatch() = default;
        void OnBufferEvent(const Value::EventInterface* event, Event_type type) override {
            if (diagnostics_) {
                owner_.NotifyDiagnostics(event, type);
            } else {
                owner_.Notify(event, type);
            }
        }

    private:
        InputObjectBase& owner_;
        bool diagnostics_;
    };

    std::optional<BufferWatch> watch_;
    boost::signals2::connection connection_;
    bool ownsFieldValue_ = false;  // the value is this input's own: noted as a field's value
    std::vector<std::string> diagnosticsValueIds_;
};

// Builds the event of an input kind from a decoded value.
template <class INPUT>
struct InputEventMaker;

template <>
struct InputEventMaker<Value::DigitalInputEvent> {
    template <class V>
    static boost::shared_ptr<Value::DigitalInputEvent> Make(const V& value, uint32_t flags,
                                                            const boost::posix_time::ptime& time) {
        uint32_t state;
        if constexpr (std::is_same<V, bool>::value) {
            state = value ? Value::DigitalValueImpl::On : Value::DigitalValueImpl::Off;
        } else {
            state = static_cast<uint32_t>(value);
        }
        return boost::allocate_shared<Value::DigitalInputEvent>(Value::PooledAllocator<Value::DigitalInputEvent>(), state,
                                                                flags, time);
    }
};

template <>
struct InputEventMaker<Value::AnalogEvent> {
    template <class V>
    static boost::shared_ptr<Value::AnalogEvent> Make(const V& value, uint32_t flags,
                                                      const boost::posix_time::ptime& time) {
        return boost::allocate_shared<Value::AnalogEvent>(Value::PooledAllocator<Value::AnalogEvent>(),
                                                          Value::AnalogValueImpl(static_cast<double>(value)), flags, time);
    }
};

template <>
struct InputEventMaker<Value::CounterEvent> {
    template <class V>
    static boost::shared_ptr<Value::CounterEvent> Make(const V& value, uint32_t flags,
                                                       const boost::posix_time::ptime& time) {
        Value::CounterValueImpl count;
        if constexpr (std::is_floating_point<V>::value) {
            count = Value::CounterValueImpl(static_cast<double>(value));
        } else if constexpr (std::is_unsigned<V>::value) {
            count = Value::CounterValueImpl(static_cast<uint32_t>(value));
        } else {
            count = Value::CounterValueImpl(static_cast<int32_t>(value));
        }
        return boost::allocate_shared<Value::CounterEvent>(Value::PooledAllocator<Value::CounterEvent>(), count, flags, time);
    }
};

template <class INPUT>
class InputObject : public InputObjectBase {
public:
    using EventType = INPUT;

    InputObject(const ObjectSetup& setup, const LoggerPtr& logger, ValueHolder* holder,
                Filter::FilterInterface* chain, DataEventBufferInterface* buffer, const LoggerPtr& dbLogger,
                const LoggerPtr& eventsLogger, const std::string& accessName,
                const boost::local_time::time_zone_ptr& timeZone)
        : InputObjectBase(setup, ObjectLinks{logger, holder, chain, buffer, nullptr, dbLogger, eventsLogger,
                                             accessName, timeZone}) {}
    InputObject(const ObjectSetup& setup, const ObjectLinks& links) : InputObjectBase(setup, links) {}
    // Configured from its setup element (an XmlConfig::XmlObject converts to it).
    InputObject(const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger, ValueHolder* holder,
                Filter::FilterInterface* chain, DataEventBufferInterface* buffer, const LoggerPtr& dbLogger,
                const LoggerPtr& eventsLogger, const std::string& accessName,
                const boost::local_time::time_zone_ptr& timeZone)
        : InputObject(ReadObjectSetup(element), logger, holder, chain, buffer, dbLogger, eventsLogger, accessName,
                      timeZone) {}

    // Counts the value, makes the event of the object's kind and delivers it.
    template <class V>
    void NewValue(const V& value, const uint32_t& flags, const boost::posix_time::ptime& time) {
        CountReceived(KindOf(), flags);
        boost::shared_ptr<Value::EventInterface> event;
        try {
            event = InputEventMaker<INPUT>::Make(value, flags, time);
        } catch (const std::exception&) {
            return;
        }
        Deliver(event);
    }

    std::string GetType() const override {
        switch (GetObjectType()) {
        case Object::AI: return "AI";
        case Object::CN: return "CI";
        default: return "DI";
        }
    }
    Object::ObjectTypes GetObjectType() const override { return KindOf(); }

private:
    static constexpr Object::ObjectTypes KindOf() {
        if (std::is_same<INPUT, Value::AnalogEvent>::value) {
            return Object::AI;
        }
        if (std::is_same<INPUT, Value::CounterEvent>::value) {
            return Object::CN;
        }
        return Object::DI;
    }
};

using DigitalInputObject = InputObject<Value::DigitalInputEvent>;
using AnalogInputObject = InputObject<Value::AnalogEvent>;
using CounterInputObject = InputObject<Value::CounterEvent>;

}  // namespace Gateway::Database
