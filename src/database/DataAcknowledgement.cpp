/*
 * Wraps an event with its place in a buffer, and carries responses back to where a command came
 * from. The wrapped event supplies the value, while sequence, acknowledged flag and callback
 * belong to the entry. The flag is atomic and read without a lock; the callback is guarded by a
 * mutex picked from a small shared pool, except in Reuse, which requires a sole owner.
 */
#include "database/DataAcknowledgement.h"

#include "database/ControlResponse.h"
#include "database/DatabaseRow.h"
#include "database/Events.h"
#include "database/FilterInterface.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace Gateway::Value {
namespace {

// The lock of an entry's callback: one of a few, picked by the entry's address. Nothing else is
// locked while one is held.
std::mutex& CallbackLock(const DataAcknowledgement* entry) {
    static std::mutex locks[16];
    // Drops the low six address bits, then mixes in higher ones: 0x1240 gives 0x49, xor 0x4 is
    // 0x4D, modulo 16 picks lock 13. Different entries can share a lock, so holding one while
    // taking another entry's may deadlock.
    const auto address = reinterpret_cast<std::uintptr_t>(entry) >> 6;
    return locks[(address ^ (address >> 4)) % (sizeof locks / sizeof locks[0])];
}

// The caller holds the source entry's lock. Each entry gets its own copy, so replacing one
// callback leaves the other alone.
std::unique_ptr<DataAcknowledgement::ResponseCallback> CopyOf(
    const std::unique_ptr<DataAcknowledgement::ResponseCallback>& callback) {
    return callback ? std::make_unique<DataAcknowledgement::ResponseCallback>(*callback) : nullptr;
}

boost::shared_ptr<EventInterface> EventFromRow(const DatabaseRow& row, int type) {
    boost::shared_ptr<EventInterface> event(CreateValue(type));
    event->FromDatabaseRow(row);
    return event;
}

}  // namespace

DataAcknowledgement::DataAcknowledgement(const boost::shared_ptr<EventInterface>& event, uint64_t sequence)
    : event_(event), sequence_(sequence) {
    // The forwarding methods use event_ without a check, so an entry must never exist without an
    // event.
    if (!event_) {
        throw std::invalid_argument("DataAcknowledgement: empty event");
    }
}

DataAcknowledgement::DataAcknowledgement(const DatabaseRow& row, int type)
    : event_(EventFromRow(row, type)), sequence_(row.evtCounter), acknowledged_(row.isAck) {}

void DataAcknowledgement::Reuse(const boost::shared_ptr<EventInterface>& event, uint64_t sequence) {
    // Checked before anything changes: a throw leaves the entry as it was.
    if (!event) {
        throw std::invalid_argument("DataAcknowledgement: empty event");
    }
    // Nobody else holds the entry: nothing can read it meanwhile, so no lock is taken.
    event_ = event;
    sequence_ = sequence;
    acknowledged_.store(false, std::memory_order_release);
    if (callback_) callback_.reset();
}

// The copy shares the wrapped event, so a value set through one entry shows in both; Clone gives
// the new entry an event of its own.
DataAcknowledgement::DataAcknowledgement(const DataAcknowledgement& other)
    : EventBase(other), event_(other.event_), sequence_(other.sequence_) {
    std::lock_guard<std::mutex> lock(CallbackLock(&other));
    acknowledged_.store(other.IsAcknowledged(), std::memory_order_relaxed);
    callback_ = CopyOf(other.callback_);
}

void DataAcknowledgement::SetResponseCallback(ResponseCallback callback) {
    // Declared outside the locked block because the swap leaves the old callback in it. Destroying
    // that callback can run destructors of captured objects, which might need the same lock. An
    // empty callback leaves made null and so removes the current one.
    std::unique_ptr<ResponseCallback> made;
    if (callback) made = std::make_unique<ResponseCallback>(std::move(callback));
    {
        std::lock_guard<std::mutex> lock(CallbackLock(this));
        callback_.swap(made);
    }
    // The callback replaced goes outside the lock.
}

bool DataAcknowledgement::HasResponseCallback() const {
    std::lock_guard<std::mutex> lock(CallbackLock(this));
    return callback_ != nullptr;
}

bool DataAcknowledgement::DeliverResponse(const boost::shared_ptr<EventInterface>& response) const {
    // Copied under the lock and called after it: the callback may itself set or query a callback,
    // and std::mutex can't be locked twice by one thread. The copy also survives a replacement
    // from another thread during the call.
    ResponseCallback callback;
    {
        std::lock_guard<std::mutex> lock(CallbackLock(this));
        if (callback_) callback = *callback_;
    }
    if (callback) {
        callback(response);
        return true;
    }
    // Reached only without a callback, so a response takes one way back, never both.
    if (Filter::FilterInterface* filter = event_->GetResponseFilter()) {
        Filter::CallOrThrow(*filter, response);
        return true;
    }
    return false;
}

// The arguments serve as positive and finished: (true, false) is a positive confirmation, (false,
// true) a negative termination.
void DataAcknowledgement::RespondToControl(bool success, bool termination) {
    if (!Database::RespondToControl<DigitalControlEvent>(*this, success, termination)) {
        Database::RespondToControl<AnalogControlEvent>(*this, success, termination);
    }
}

DatabaseRow DataAcknowledgement::ToDatabaseRow() const {
    DatabaseRow row = event_->ToDatabaseRow();
    // Set after the event has filled the row, so the entry's own sequence and flag win; the row
    // constructor reads both back.
    row.evtCounter = sequence_;
    row.isAck = IsAcknowledged();
    return row;
}

EventInterface* DataAcknowledgement::Clone() const {
    // The event is cloned before the lock is taken, which keeps the locked part to the flag and
    // callback. The constructor starts unacknowledged, so the flag is carried over separately.
    auto* copy = new DataAcknowledgement(boost::shared_ptr<EventInterface>(event_->Clone()), sequence_);
    std::lock_guard<std::mutex> lock(CallbackLock(this));
    copy->acknowledged_.store(IsAcknowledged(), std::memory_order_relaxed);
    copy->callback_ = CopyOf(callback_);
    return copy;
}

nlohmann::json DataAcknowledgement::ToJson() const { return event_->ToJson(); }

// Changes the wrapped event only; sequence, flag and callback stay.
void DataAcknowledgement::FromJson(const nlohmann::json& message) { event_->FromJson(message); }

// Adds to the event's text, for example, " seq: 7 ack: no".
void DataAcknowledgement::PrintOn(std::ostream& os) const {
    event_->PrintOn(os);
    os << " seq: " << sequence_ << " ack: " << (IsAcknowledged() ? "yes" : "no");
}

}  // namespace Gateway::Value
