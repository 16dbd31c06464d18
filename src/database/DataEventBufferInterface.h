#pragma once
// An object's event buffer: the queue of events a controlled-station protocol still has to
// send, with their acknowledgements. Implemented by the storage library (memory and SQLite).
#include "database/DataAcknowledgement.h"
#include "database/BufferEventListener.h"
#include "database/EventType.h"
#include "database/WebRequest.h"

#include <boost/container/deque.hpp>
#include <boost/function.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway::Database {

class DataEventBufferInterface;

// A signal made when its first slot connects: most buffers never get a slot on one of their
// signals, and a signal holds several allocations from its construction on.
template <class Signal>
class LazySignal {
public:
    LazySignal() = default;
    ~LazySignal() { delete signal_.load(); }
    LazySignal(const LazySignal&) = delete;
    LazySignal& operator=(const LazySignal&) = delete;

    template <class Slot>
    boost::signals2::connection connect(Slot&& slot) {
        return Made().connect(std::forward<Slot>(slot));
    }
    template <class... Args>
    void operator()(Args&&... args) {
        if (Signal* signal = signal_.load(std::memory_order_acquire)) (*signal)(std::forward<Args>(args)...);
    }
    std::size_t num_slots() const {
        const Signal* signal = signal_.load(std::memory_order_acquire);
        return signal != nullptr ? signal->num_slots() : 0;
    }

private:
    Signal& Made() {
        if (Signal* signal = signal_.load(std::memory_order_acquire)) return *signal;
        static std::mutex making;
        std::lock_guard<std::mutex> lock(making);
        Signal* signal = signal_.load(std::memory_order_relaxed);
        if (signal == nullptr) {
            signal = new Signal;
            signal_.store(signal, std::memory_order_release);
        }
        return *signal;
    }

    std::atomic<Signal*> signal_{nullptr};
};

// The buffers that have work for the next synchronisation, in the order they reported it. The
// object database owns one; its buffers report to it, so a synchronisation visits only them.
class SyncWorkList {
public:
    void Add(DataEventBufferInterface* buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.push_back(buffer);
    }
    // Puts buffers taken but not visited back in front of those reported since.
    void PutBack(std::vector<DataEventBufferInterface*>::const_iterator first,
                 std::vector<DataEventBufferInterface*>::const_iterator last) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.insert(buffers_.begin(), first, last);
    }
    std::vector<DataEventBufferInterface*> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<DataEventBufferInterface*> taken;
        taken.swap(buffers_);
        return taken;
    }
    void Remove(DataEventBufferInterface* buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), buffer), buffers_.end());
    }
    std::vector<DataEventBufferInterface*> Listed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<DataEventBufferInterface*> buffers_;
};

// The entries of a buffer: a deque that holds no memory until its first entry (thousands of
// buffers stay empty). Clearing one that never held an entry does nothing.
template <class Entry>
class WindowDeque : public boost::container::deque<Entry> {
    using Base = boost::container::deque<Entry>;

public:
    using Base::Base;
    using typename Base::const_iterator;
    using typename Base::iterator;
    using Base::erase;

    void clear() noexcept {
        if (!this->empty()) Base::clear();
    }
    iterator erase(const_iterator first, const_iterator last) noexcept {
        return first == last ? first.unconst() : Base::erase(first, last);
    }
};

class DataEventBufferInterface {
public:
    using EntryPtr = boost::shared_ptr<Value::DataAcknowledgement>;
    using Window = WindowDeque<EntryPtr>;
    using iterator = Window::iterator;
    using SyncCallback = boost::function<void(const std::string&)>;

    // The change signal fires outside the buffer's lock, so pushes from two threads fire it at
    // the same time: it keeps a mutex of its own.
    using ChangeSignal = boost::signals2::signal<void()>;
    using EventSignal = boost::signals2::signal_type<
        void(const Value::EventInterface*, Event_type),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // Told of each push: whoever sends the buffer's events on (a controlled station's channel),
    // so that it need not wait for its next cycle.
    class PushWake {
    public:
        virtual ~PushWake() = default;
        virtual void Pushed() = 0;
    };
    // The change signal that also counts, process-wide, how often any buffer fired it, and wakes
    // the buffer's sender.
    class ChangeNotice : public LazySignal<ChangeSignal> {
    public:
        void operator()() {
            ChangeCount().fetch_add(1, std::memory_order_acq_rel);
            LazySignal<ChangeSignal>::operator()();
            if (const std::shared_ptr<PushWake> wake = std::atomic_load(&wake_)) wake->Pushed();
        }
        void SetWake(std::shared_ptr<PushWake> wake) { std::atomic_store(&wake_, std::move(wake)); }

    private:
        std::shared_ptr<PushWake> wake_;
    };
    // How often any buffer took an event by Push: a reader that found every one of its buffers
    // empty finds something again only after this count moved (events put in by PushWithId or
    // FromJson, as a redundant partner's, do not count).
    static std::atomic<uint64_t>& ChangeCount() {
        static std::atomic<uint64_t> count{0};
        return count;
    }

    // Fired after every push, once the buffer's lock is released.
    ChangeNotice mChangeSignal;
    // Fired under the buffer's lock with each event taken (Buffered) or dropped (DroppedOverflow).
    LazySignal<EventSignal> mEventSignal;

    virtual ~DataEventBufferInterface() {
        if (workList_) workList_->Remove(this);
        if (listener_ != nullptr) listener_->buffer_ = nullptr;
    }

    // Makes the listener the buffer's own (null: none), in place of an earlier one. Called
    // while the setup is loaded or under the buffer's lock, like a connection to mEventSignal.
    void SetListener(BufferEventListener* listener) {
        if (listener_ != nullptr) listener_->buffer_ = nullptr;
        if (listener != nullptr) {
            if (listener->buffer_ != nullptr) listener->buffer_->listener_ = nullptr;
            listener->buffer_ = this;
        }
        listener_ = listener;
    }
    bool HasListener() const { return listener_ != nullptr; }
    // Whether anything hears of the events' outcomes.
    bool HasEventListeners() const { return listener_ != nullptr || mEventSignal.num_slots() != 0; }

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

    // A buffer that a redundant pair mirrors to the partner unit. A controlled station that waits
    // for its peer's acknowledgement takes an event out without the partner hearing of it
    // (EraseKeepingMirror) and lets the partner forget it once the peer has acknowledged it
    // (EraseMirrored): the unit that takes over sends everything the peer has not acknowledged.
    // Both with the lock held; a buffer that is not mirrored simply erases.
    virtual bool IsMirrored() const { return false; }
    virtual iterator EraseKeepingMirror(uint64_t eventId) { return EraseById(eventId); }
    virtual void EraseMirrored(uint64_t eventId) { (void)eventId; }

    // Whether the buffer holds the event, or may hold it (one it cannot look up at once, as in
    // a store not yet read); with the lock held.
    virtual bool MayHold(uint64_t eventId) {
        for (auto it = Begin(); it != End(); ++it)
            if (*it && (*it)->GetSeq() == eventId) return true;
        return false;
    }

    bool Dump(const WebRequestPtr& request) { return DoWebApi(request); }

    // A value not known yet: the invalid value every input's buffers get at start, and each
    // invalid value a buffer takes before it ever took a valid one (a calculation's result over
    // such values, the state of a device that has not answered yet). The buffer remembers the
    // last of them (its placeholder), so that the next value takes its place while it waits
    // unsent: a reader that comes later never gets it ahead of a newer value.
    //
    // The push of a routing filter: the placeholder still waiting goes, the event goes in, and
    // an invalid event before any valid one is the buffer's placeholder from then on. True when
    // a placeholder gave its place.
    bool PushValue(const boost::shared_ptr<Value::EventInterface>& event);
    // The event the buffer took last is its placeholder (right after the push), when it is
    // there unsent and invalid (another thread's push may have come in between).
    void NoteStartPlaceholder() {
        std::lock_guard<std::mutex> lock(GetMutex());
        if (!IsUnsentNotKnown(GetLastEventId())) return;
        const uint64_t sequence = GetLastEventId() & kPlaceholderMask;
        uint64_t old = state_.load();
        while (!state_.compare_exchange_weak(old, (old & ~kPlaceholderMask) | sequence)) {
        }
    }
    bool HasStartPlaceholder() const { return (state_.load() & kPlaceholderMask) != 0; }
    // Whether the entry of that sequence is the buffer's placeholder.
    bool IsStartPlaceholder(uint64_t sequence) const {
        const uint64_t noted = state_.load() & kPlaceholderMask;
        return noted != 0 && noted == (sequence & kPlaceholderMask);
    }
    // Whether the buffer ever took a valid value by PushValue.
    bool HasTakenValue() const { return (state_.load() & kValueKnown) != 0; }
    // Takes the placeholder out when it is still waiting to be sent (nothing when it has been
    // sent already); from then on the buffer has none. Takes the lock itself; true when it took
    // it out.
    bool DropUnsentStartPlaceholder() {
        std::lock_guard<std::mutex> lock(GetMutex());
        const uint64_t sequence = state_.fetch_and(~kPlaceholderMask) & kPlaceholderMask;
        if (sequence == 0) return false;
        return EraseUnsentPlaceholder(sequence);
    }
    // Set while the unit's values read before its initialisation are still on their way into
    // the buffers (the core sets it before the start placeholders go in and clears it once it
    // delivered them): meanwhile a placeholder is given to no reader, as the value it stands
    // for may be there in a moment. Process-wide; clear unless a core set it.
    static std::atomic<bool>& PlaceholdersHeld() {
        static std::atomic<bool> held{false};
        return held;
    }
    // Whether a reader may take the entry now: anything but a placeholder while placeholders
    // are held. With the lock.
    bool MayHandOut(const Value::DataAcknowledgement& entry) const {
        return !PlaceholdersHeld().load(std::memory_order_acquire) || !IsStartPlaceholder(entry.GetSeq());
    }

    // A routing filter about to put one event into several buffers marks each of them before the
    // first push and unmarks each after its push: a calculation that reads the buffer waits while
    // it is marked, so that it never reads one part of a change without the rest. A calculation
    // that waits says so first (AwaitIncoming); the unmarking then tells the buffer's listeners
    // again.
    void BeginIncoming() { state_.fetch_add(kIncomingOne); }
    void EndIncoming() {
        uint64_t old = state_.load();
        uint64_t next = 0;
        do {
            next = old - kIncomingOne;
            if ((next & kIncomingCount) == 0) next &= ~kIncomingAwaited;
        } while (!state_.compare_exchange_weak(old, next));
        if ((old & kIncomingCount) == kIncomingOne && (old & kIncomingAwaited) != 0) mChangeSignal();
    }
    bool HasIncoming() const { return (state_.load() & kIncomingCount) != 0; }
    // True while an event is on its way in; the caller then hears of the buffer again.
    bool AwaitIncoming() {
        uint64_t old = state_.load();
        do {
            if ((old & kIncomingCount) == 0) return false;
        } while (!state_.compare_exchange_weak(old, old | kIncomingAwaited));
        return true;
    }

    // From now on the buffer reports its work for the synchronisation to the list (once, until
    // the synchronisation takes it); work it has already is reported at once. analog: the buffer
    // serves analog or counter objects (without "db.sqlite.analog" only their periodic events
    // are stored); a buffer that also serves other objects is written whole.
    void ReportWorkTo(const std::shared_ptr<SyncWorkList>& list, bool analog) {
        std::lock_guard<std::mutex> lock(GetMutex());
        if (workList_ != list) {
            if (workList_) workList_->Remove(this);
            workList_ = list;
            workListed_ = false;
            analog_ = analog;
        } else {
            analog_ = analog_ && analog;
        }
        if (GetPendingCount() != 0) NoteWork();
    }
    bool ServesAnalog() const { return analog_; }
    // The synchronisation's side, under the buffer's lock before its Serialize: the buffer is
    // off the list, and reports again when work comes (also work its Serialize left for later).
    void WorkTaken() { workListed_ = false; }
    // Reports the work the buffer has, if any (the synchronisation's stored-or-not choice changed).
    void ReportPendingWork() {
        std::lock_guard<std::mutex> lock(GetMutex());
        if (GetPendingCount() != 0) NoteWork();
    }

protected:
    // Takes the entry whose sequence matches the placeholder's (the low bits it keeps) out while
    // it is unsent and invalid; with the lock. The readers' window by default; a buffer whose
    // events also wait elsewhere looks there too.
    virtual bool EraseUnsentPlaceholder(uint64_t noted) {
        for (iterator it = Begin(); it != End(); ++it) {
            if (!*it || ((*it)->GetSeq() & kPlaceholderMask) != noted) continue;
            if ((*it)->IsAcknowledged() || !IsNotKnown(**it)) return false;
            EraseById((*it)->GetSeq());
            return true;
        }
        return false;
    }
    // Whether the entry of that sequence waits unsent and invalid where readers take it; with
    // the lock.
    virtual bool IsUnsentNotKnown(uint64_t sequence) {
        for (iterator it = End(); it != Begin();) {
            --it;
            if (*it && (*it)->GetSeq() == sequence) return !(*it)->IsAcknowledged() && IsNotKnown(**it);
        }
        return false;
    }
    // Whether the event is no known value (invalid).
    static bool IsNotKnown(const Value::EventInterface& event);
    static constexpr uint64_t kPlaceholderMask = (uint64_t{1} << 55) - 1;

    // Called by the buffer, under its lock, when work for the synchronisation comes.
    void NoteWork() {
        if (workList_ && !workListed_.exchange(true)) workList_->Add(this);
    }
    // Tells an event's outcome, under the buffer's lock: the listener first, then the signal.
    void FireEvent(const Value::EventInterface* event, Event_type type) {
        if (listener_ != nullptr) listener_->OnBufferEvent(event, type);
        mEventSignal(event, type);
    }

private:
    friend class BufferEventListener;
    BufferEventListener* listener_ = nullptr;
    // One word (the buffer's size counts): the low 55 bits of the placeholder's sequence (0:
    // none; the count in the lowest bits of an id is never 0), whether a valid value came, the
    // pushes on their way in (one per thread at the most) above them, and in the top bit whether
    // a reader waits for them.
    static constexpr uint64_t kValueKnown = uint64_t{1} << 55;
    static constexpr uint64_t kIncomingOne = uint64_t{1} << 56;
    static constexpr uint64_t kIncomingCount = uint64_t{0x7f} << 56;
    static constexpr uint64_t kIncomingAwaited = uint64_t{1} << 63;
    std::atomic<uint64_t> state_{0};
    std::shared_ptr<SyncWorkList> workList_;
    std::atomic<bool> workListed_{false};
    bool analog_ = false;
};

}  // namespace Gateway::Database
