#pragma once
// One link of an object's filter chain. The filters themselves live with the filter library;
// the objects and accesses here only hand events to a chain head and own chain heads.
#include "database/EventInterface.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway {
class ObjectLocator;
}
namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Filter {

// Base of the exceptions by which a filter stops an event.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A filter may also stop an event by throwing this; the filters behind it do not see the event.
// Catchers treat it as the normal end of the event's road, without a log line. The filters of
// the library stop events with Stop() instead, which costs nothing.
class NoChange : public Exception {
public:
    NoChange() : Exception("Filter::NoChange") {}
};

namespace Detail {
// Set when a link of a chain stopped the event the thread is handing on.
inline thread_local bool stopMark = false;
}  // namespace Detail

// Called by a filter that stops an event, just before it returns without calling its next link:
// the links behind it do not see the event, and the nearest StopWatch of the thread sees the stop.
inline void Stop() noexcept { Detail::stopMark = true; }

// Watches a call into a chain for a stop. Every place that hands an event to a chain and needs
// to know whether the event went all the way (or that ends the road of a stopped event, so that
// the stop goes no further out) opens a watch around the call: opening it clears the thread's
// mark, closing it puts back the mark of the enclosing scope, so a stop seen here is not seen
// outside unless it is passed on.
class StopWatch {
public:
    StopWatch() noexcept : outer_(Detail::stopMark) { Detail::stopMark = false; }
    ~StopWatch() { Detail::stopMark = outer_ || (passOn_ && Detail::stopMark); }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // Whether a link stopped the event since the watch was opened.
    bool Stopped() const noexcept { return Detail::stopMark; }
    // Lets a stop seen here reach the enclosing scope too: for a link that ends its own work
    // when a link behind it stopped the event, as if the stop went through it.
    void PassOn() noexcept { passOn_ = true; }

private:
    bool outer_;
    bool passOn_ = false;
};

class FilterInterface {
public:
    using SyncCallback = std::function<void(const std::string&)>;

    // Destroys the filter and the chain behind it.
    virtual ~FilterInterface() = default;
    // Resolves referenced ids once every object is registered and passes the call down the chain.
    virtual void Configure(ObjectLocator& locator) = 0;
    // Delivers one event.
    virtual void Call(const boost::shared_ptr<Value::EventInterface>& event) = 0;
    // A request to recalculate.
    virtual void Update() = 0;
    // Takes ownership of a filter and makes it the next link (the old next is destroyed).
    virtual void AddNext(std::unique_ptr<FilterInterface> next) = 0;
    virtual void AddNext(FilterInterface* next) = 0;
    // The next link; std::runtime_error "next filter not available" when there is none.
    virtual FilterInterface* Next() = 0;
    virtual std::unique_ptr<FilterInterface>& NextRef() = 0;
    virtual const std::unique_ptr<FilterInterface>& NextRef() const = 0;
    virtual void PrintOn(std::ostream& os) const = 0;
    // Redundancy synchronisation of filters that keep state.
    virtual std::string ToJson(const Value::EventInterface& event) = 0;
    virtual void SetSyncCallback(SyncCallback callback) = 0;
    virtual void SyncState(const std::string& message) = 0;
    virtual void FromJson(const nlohmann::json& message) = 0;

    // The event buffers this link and the links behind it put events into (the routing links
    // name them; every other link asks the link behind it). With throughReferences the chains
    // that references hand events to count too: what a calculation's result reaches however it
    // travels.
    virtual void CollectTargetBuffers(std::vector<Database::DataEventBufferInterface*>& buffers,
                                      bool throughReferences = false) const {
        if (NextRef()) {
            NextRef()->CollectTargetBuffers(buffers, throughReferences);
        }
    }
    // The link, this one or one behind it, that writes the events it gets into the value
    // holder; null when none does.
    virtual FilterInterface* FindValueWriter(const boost::shared_ptr<Value::EventInterface>* holder) {
        return NextRef() ? NextRef()->FindValueWriter(holder) : nullptr;
    }
};

// Hands the event to the chain and throws NoChange when a link stopped it: for the seldom roads
// (a command, the answer to one) whose callers learn of a stop by that exception.
inline void CallOrThrow(FilterInterface& chain, const boost::shared_ptr<Value::EventInterface>& event) {
    StopWatch watch;
    chain.Call(event);
    if (watch.Stopped()) {
        throw NoChange();
    }
}


}  // namespace Gateway::Filter
