/*
 * Carries received values through an input object and reports what became of them. Deliver hands
 * an event to the filter chain, while the outcome in the object's own buffer comes back separately
 * through the watch, which calls Notify or NotifyDiagnostics. Two further paths make flagged
 * copies of the current value: MarkCurrentValue sends one through the chain, and
 * AddInvalidToBuffers puts one straight into the buffers. The constructor and destructor mirror
 * each other in registering the watch and noting the field value.
 */
#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "database/HolderAccess.h"

#include "database/ChainErrorLog.h"
#include "database/DataEventBufferInterface.h"
#include "database/EventTime.h"
#include "database/FilterInterface.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"

#include <log4cxx/logger.h>

#include <algorithm>

namespace Gateway::Database {

// Clears the buffer's pointer back to this listener, so that the buffer does not call a destroyed
// object.
BufferEventListener::~BufferEventListener() {
    if (buffer_ != nullptr) buffer_->listener_ = nullptr;
}

InputObjectBase::InputObjectBase(const ObjectSetup& setup, const ObjectLinks& links) : DbObject(setup, links) {
    if (DataEventBufferInterface* buffer = GetBuffer()) {
        // A formula diagnostics object gets no watch, so watch_ stays empty and its own pushes are
        // not logged through Notify.
        if (setup.subType != "FormulaDiagnostics") {
            // The buffer's own object listens; a second object sharing the buffer connects.
            watch_.emplace(*this, setup.subType == "ObjectDiagnostics");
            if (!buffer->HasListener()) {
                buffer->SetListener(&*watch_);
            } else {
                BufferWatch* watch = &*watch_;
                // The slot holds a raw pointer to the watch, so the connection must end before the
                // watch is destroyed.
                connection_ = buffer->mEventSignal.connect(
                    [watch](const Value::EventInterface* event, Event_type type) { watch->OnBufferEvent(event, type); });
            }
        }
    }
    // An input that declares its value keeps the field's state there; one that names another
    // object's value (a served mirror) does not make that value the field's.
    ownsFieldValue_ = !setup.sharesValue && HasValueHolder();
    // The destructor tests the same stored flag, so each note made here is taken back exactly
    // once.
    if (ownsFieldValue_) OutputObjectBase::NoteFieldValue(GetValueHolder(), true);
    // The derived object is not constructed yet: a virtual call made from here does not reach the
    // overrides of InputObject.
    Initialize();
}

InputObjectBase::~InputObjectBase() {
    if (ownsFieldValue_) OutputObjectBase::NoteFieldValue(GetValueHolder(), false);
    // Disconnecting comes before the reset because the slot points into watch_. It does nothing
    // when the object was registered as the buffer's direct listener; there the watch's base
    // destructor detaches it.
    connection_.disconnect();
    watch_.reset();
}

void InputObjectBase::Notify(const Value::EventInterface* event, Event_type type) {
    // Twice per value pushed into a full buffer: the texts are made once.
    static const std::string kLabel("event");
    static const std::string kBuffered("buffered");
    static const std::string kDropped("dropped - overflow");
    if (LogsAtItsLevel()) Log(kLabel, event, type == Buffered ? kBuffered : kDropped);
}

void InputObjectBase::NotifyDiagnostics(const Value::EventInterface* event, Event_type type) {
    Log(log4cxx::Level::getDebug(), "diagnostics", event, type == Buffered ? "buffered" : "dropped - overflow");
}

// One event raises several counters: an analog one with GI and Invalid set adds to the total, the
// AI counter and both flag counters, four in all. Kinds other than AI and CN count as digital.
void InputObjectBase::CountReceived(Object::ObjectTypes type, uint32_t bits) {
    LUMOX_COUNT("input_events_received_total");
    switch (type) {
    case Object::AI: LUMOX_COUNT("input_events_received_ai_total"); break;
    case Object::CN: LUMOX_COUNT("input_events_received_cn_total"); break;
    default: LUMOX_COUNT("input_events_received_di_total"); break;
    }
    if ((bits & Value::Bitmask::GI) != 0) {
        LUMOX_COUNT("input_events_received_flag_gi_total");
    }
    if ((bits & Value::Bitmask::Invalid) != 0) {
        LUMOX_COUNT("input_events_received_flag_invalid_total");
    }
    if ((bits & Value::Bitmask::NotTopical) != 0) {
        LUMOX_COUNT("input_events_received_flag_not_topical_total");
    }
    if ((bits & Value::Bitmask::TimeInv) != 0) {
        LUMOX_COUNT("input_events_received_flag_time_invalid_total");
    }
}

void InputObjectBase::Deliver(const boost::shared_ptr<Value::EventInterface>& event) {
    Filter::FilterInterface* chain = GetFilter();
    // Without a chain the event is only logged. With one, the received line follows the call, so
    // lines logged during the call, such as "buffered", come before it.
    if (chain != nullptr && !Filter::CallObjectChain([&] { chain->Call(event); }, *this)) {
        return;
    }
    // Once per value: the texts are made once.
    static const std::string kLabel("event");
    static const std::string kReceived("received");
    if (LogsAtItsLevel()) Log(kLabel, event.get(), kReceived);
}

bool InputObjectBase::MarkCurrentValue(uint32_t bit) {
    if (!UseFlags() || !HasValueHolder() || GetFilter() == nullptr) {
        return false;
    }
    try {
        boost::shared_ptr<Value::EventInterface> current = GetValue();
        // A value that already has the bit is not issued again, so repeated calls cause no further
        // events.
        if (!current || current->GetBits().Test(bit)) {
            return false;
        }
        // The holder's event is shared with other readers, so the bit is set on a clone and the
        // stored value changes only when the chain writes the copy.
        boost::shared_ptr<Value::EventInterface> copy(current->Clone());
        copy->GetBits() |= bit;
        Log(log4cxx::Level::getWarn(), "status", copy.get(), "system");
        // Entering at the writer skips the shaping already done: with a scale of 2, a received 50
        // is stored as 100, and sending that through the head would store 200.
        Filter::FilterInterface* entry = GetFilter()->FindValueWriter(GetValueHolder());
        if (entry == nullptr) {
            entry = GetFilter();
        }
        return Filter::CallObjectChain([&] { entry->Call(copy); }, *this);
    } catch (const std::exception&) {
        return false;
    }
}

bool InputObjectBase::SetNotTopical(bool) { return MarkCurrentValue(Value::Bitmask::NotTopical); }

bool InputObjectBase::SetInvalid(bool) { return MarkCurrentValue(Value::Bitmask::Invalid); }

void InputObjectBase::AddInvalidToBuffers() {
    if (Object::TypeFromString(GetTypeText()) == Object::TX_ST) {
        return;  // a text point, kept with the digital inputs
    }
    std::vector<DataEventBufferInterface*> buffers;
    if (GetBuffer() != nullptr) {
        buffers.push_back(GetBuffer());
    }
    if (GetFilter() != nullptr) {
        GetFilter()->CollectTargetBuffers(buffers);
    }
    // The chain may route to the object's own buffer or to one buffer twice. Sorting puts equal
    // pointers side by side, as std::unique needs: A, B, A becomes A, B, and each gets one push.
    std::sort(buffers.begin(), buffers.end());
    buffers.erase(std::unique(buffers.begin(), buffers.end()), buffers.end());
    if (buffers.empty()) {
        return;
    }
    boost::shared_ptr<Value::EventInterface> current;
    if (HasValueHolder()) {
        current = GetValue();
    }
    // Cloning leaves the current value untouched; without one, the kind's default with value 0
    // stands in.
    boost::shared_ptr<Value::EventInterface> invalid(current ? current->Clone() : Value::CreateValue(GetObjectType()));
    invalid->GetBits() |= Value::Bitmask::Invalid;
    // The default event has no time and a clone has the old one, so both get the present time.
    invalid->SetTime(Value::UtcNow());
    Log(log4cxx::Level::getDebug(), "status", invalid.get(), "invalid at start");
    // Each buffer's placeholder, until the value it stands for comes.
    for (DataEventBufferInterface* buffer : buffers) buffer->PushValue(invalid);
}

void InputObjectBase::AddToBufferBulk(const std::vector<std::string>& ids, ObjectLocator& locator) {
    DataEventBufferInterface* buffer = GetBuffer();
    for (const std::string& id : ids) {
        // The try sits inside the loop, so an id that fails is logged and the remaining ones are
        // still handled.
        try {
            // An entry of another type gives null here and is skipped without a log line.
            auto* entry = dynamic_cast<TemplateId<ValueHolder>*>(locator.Get(id));
            ValueHolder* holder = entry != nullptr ? entry->Get() : nullptr;
            boost::shared_ptr<Value::EventInterface> value;
            if (holder != nullptr) {
                // The loaded pointer shares ownership, so the event stays alive even if the holder
                // gets a new value before the push.
                value = Gateway::Database::LoadHolder(holder);
            }
            if (value && buffer != nullptr) {
                buffer->Push(value);
            }
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(GetLogger(), GetId() << ": " << e.what());
        }
    }
}

// Only replaces the stored list of ids; the values are pushed by AddToBufferBulk.
void InputObjectBase::CreateFormulaDiagnosticsNotification(std::vector<std::string>& ids, ObjectLocator&) {
    diagnosticsValueIds_ = ids;
}

}  // namespace Gateway::Database
