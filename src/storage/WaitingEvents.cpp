#include "storage/WaitingEvents.h"

#include "database/DataAcknowledgement.h"
#include "database/Events.h"
#include "database/ObjectTypes.h"

#include <boost/core/null_deleter.hpp>
#include <boost/make_shared.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <typeinfo>

namespace Gateway::Database {
namespace {

namespace pt = boost::posix_time;

// A time waits as the 64-bit count it is made of, which also holds the special values.
static_assert(sizeof(pt::ptime) == sizeof(uint64_t) && std::is_trivially_copyable_v<pt::ptime>,
              "a time is one 64-bit count");

uint64_t TicksOf(const pt::ptime& time) {
    uint64_t ticks = 0;
    std::memcpy(&ticks, &time, sizeof(ticks));
    return ticks;
}

pt::ptime TimeOf(uint64_t ticks) {
    pt::ptime time;
    std::memcpy(static_cast<void*>(&time), &ticks, sizeof(ticks));
    return time;
}

// The kinds of a value that waits as its numbers: 1 analog, 2 counter, 3 digital input.
int ObjectTypeOfKind(unsigned kind) { return kind == 1 ? Object::AI : kind == 2 ? Object::CN : Object::DI; }

// Calls f with an event on the stack that holds what the waiting numbers say.
template <class F>
auto WithEvent(const WaitingEvent& waiting, F&& f) {
    if (waiting.kind == 1) {
        Value::AnalogEvent event(Value::AnalogValueImpl(waiting.number), waiting.bits, waiting.time);
        event.SetSource(waiting.source);
        return f(event);
    }
    if (waiting.kind == 2) {
        Value::CounterEvent event(Value::CounterValueImpl(static_cast<uint32_t>(waiting.number)), waiting.bits,
                                  waiting.time);
        event.SetSource(waiting.source);
        return f(event);
    }
    Value::DigitalInputEvent event(static_cast<uint32_t>(waiting.number), waiting.bits, waiting.time);
    event.SetSource(waiting.source);
    return f(event);
}

// The packed form of an event: a head byte, then differences to the event before as
// variable-length numbers (7 bits a byte), signed ones zigzag-coded.
constexpr uint8_t kKindMask = 3;
constexpr uint8_t kRawNumber = 4;  // the number as its 8 bytes, not as a whole number
constexpr uint8_t kHasBits = 8;
constexpr uint8_t kHasSource = 16;
constexpr uint8_t kPeriodic = 32;  // counted apart, so that a pass that writes only these can skip
// head, sequence, then time, number, bits and source, or the boxed entry
constexpr std::size_t kLongestEvent = 1 + 10 + 10 + 10 + 5 + 1;
// Blocks grow by this much, so that the blocks of thousands of queues come in a few sizes.
constexpr std::size_t kBlockStep = 128;

void PutVarint(unsigned char*& p, uint64_t value) {
    while (value >= 0x80) {
        *p++ = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<unsigned char>(value);
}

uint64_t GetVarint(const unsigned char*& p) {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char byte = *p++;
        value |= uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// A difference taken modulo 2^64, small either way round.
uint64_t Zigzag(uint64_t difference) { return (difference << 1) ^ (0 - (difference >> 63)); }
uint64_t Unzigzag(uint64_t coded) { return (coded >> 1) ^ (0 - (coded & 1)); }

// Whether the number is a whole number that a variable-length number holds exactly.
bool AsWhole(double number, int64_t& whole) {
    if (!(number >= -4.0e18 && number <= 4.0e18)) return false;  // also not a number
    whole = static_cast<int64_t>(number);
    return static_cast<double>(whole) == number && !(number == 0 && std::signbit(number));
}

}  // namespace

bool WaitingEvent::Plain(const Value::EventInterface& event, uint64_t sequence, WaitingEvent& made) {
    if (event.HasResponseFilter()) {
        return false;
    }
    const std::type_info& type = typeid(event);
    const int objectType = event.GetObjectType();
    if (type == typeid(Value::AnalogEvent) && objectType == Object::AI) {
        made.kind = 1;
        made.number = static_cast<const Value::AnalogEvent&>(event).Value().Get();
    } else if (type == typeid(Value::CounterEvent) && objectType == Object::CN) {
        made.kind = 2;
        made.number = static_cast<const Value::CounterEvent&>(event).Value().Get();
    } else if (type == typeid(Value::DigitalInputEvent) && objectType == Object::DI) {
        made.kind = 3;
        made.number = static_cast<const Value::DigitalInputEvent&>(event).Value().GetState();
    } else {
        return false;
    }
    made.seq = sequence;
    made.time = event.GetTime();
    made.bits = event.GetBits().Word();
    made.source = event.GetSource();
    return true;
}

WaitingEvent WaitingEvent::Whole(const boost::shared_ptr<Value::EventInterface>& event, uint64_t sequence) {
    WaitingEvent waiting;
    waiting.whole = new EntryPtr(boost::make_shared<Value::DataAcknowledgement>(event, sequence));
    waiting.seq = sequence;
    return waiting;
}

uint32_t WaitingEvent::Bits() const { return IsWhole() ? (*whole)->GetBits().Word() : bits; }

WaitingEvent::EntryPtr WaitingEvent::Entry() const {
    if (IsWhole()) {
        return *whole;
    }
    boost::shared_ptr<Value::EventInterface> event =
        WithEvent(*this, [](const auto& made) -> boost::shared_ptr<Value::EventInterface> {
            return boost::make_shared<std::decay_t<decltype(made)>>(made);
        });
    return boost::make_shared<Value::DataAcknowledgement>(event, seq);
}

void WaitingEvent::WithEntry(const std::function<void(const Value::DataAcknowledgement&)>& f) const {
    if (IsWhole()) {
        f(**whole);
        return;
    }
    WithEvent(*this, [&](auto& made) {
        const Value::DataAcknowledgement entry(boost::shared_ptr<Value::EventInterface>(&made, boost::null_deleter()),
                                               seq);
        f(entry);
    });
}

DatabaseRow WaitingEvent::Row(int& valueType) const {
    if (IsWhole()) {
        valueType = (*whole)->GetEvent()->GetObjectType();
        return (*whole)->ToDatabaseRow();
    }
    valueType = ObjectTypeOfKind(kind);
    return WithEvent(*this, [](const Value::EventInterface& made) { return made.ToDatabaseRow(); });
}

void WaitingEvent::Take(WaitingEvent& other) noexcept {
    time = other.time;
    seq = other.seq;
    bits = other.bits;
    kind = other.kind;
    source = other.source;
    if (other.IsWhole()) {
        whole = other.whole;
        other.whole = nullptr;
    } else {
        number = other.number;
    }
}

void WaitingEvent::Release() noexcept {
    if (IsWhole()) delete whole;
}

// The block header; the packed events follow it, from head to used. The first event's
// differences are taken to the first values, each later one's to the event before it. Events
// taken from the front only move head: the bytes move down when a push needs the room.
struct WaitingQueue::Block {
    uint64_t firstSeq;
    uint64_t firstTicks;
    uint64_t lastSeq;  // the last event's, to which the next pushed one is taken
    uint64_t lastTicks;
    uint32_t head;
    uint32_t used;
    uint32_t capacity;  // bytes for events after the header
    uint32_t count;
    uint32_t periodic;

    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

WaitingQueue& WaitingQueue::operator=(WaitingQueue&& other) noexcept {
    if (this != &other) {
        Clear();
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

std::size_t WaitingQueue::size() const { return block_ ? block_->count : 0; }

std::size_t WaitingQueue::Periodic() const { return block_ ? block_->periodic : 0; }

std::size_t WaitingQueue::Footprint() const { return block_ ? sizeof(Block) + block_->capacity : 0; }

void WaitingQueue::PushBack(WaitingEvent&& event) {
    const uint64_t seq = event.GetSeq();
    const uint64_t ticks = event.IsWhole() ? 0 : TicksOf(event.time);
    if (block_ != nullptr && block_->head != 0 && block_->used + kLongestEvent > block_->capacity) {
        std::memmove(block_->Bytes(), block_->Bytes() + block_->head, block_->used - block_->head);
        block_->used -= block_->head;
        block_->head = 0;
    }
    if (block_ == nullptr || block_->used + kLongestEvent > block_->capacity) {
        const std::size_t used = block_ ? block_->used : 0;
        const std::size_t total = (sizeof(Block) + used + kLongestEvent + kBlockStep - 1) / kBlockStep * kBlockStep;
        if (total > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
        void* grown = std::realloc(block_, total);
        if (grown == nullptr) throw std::bad_alloc();
        if (block_ == nullptr) {
            block_ = static_cast<Block*>(grown);
            *block_ = Block{seq, ticks, seq, ticks, 0, 0, 0, 0, 0};
        } else {
            block_ = static_cast<Block*>(grown);
        }
        block_->capacity = static_cast<uint32_t>(total - sizeof(Block));
    }
    const uint32_t bits = event.Bits();
    unsigned char* const head = block_->Bytes() + block_->used;
    unsigned char* p = head + 1;
    uint8_t flags = event.kind & kKindMask;
    if ((bits & Value::Bitmask::Periodical) != 0) flags |= kPeriodic;
    PutVarint(p, Zigzag(seq - block_->lastSeq));
    if (event.IsWhole()) {
        std::memcpy(p, &event.whole, sizeof(event.whole));
        p += sizeof(event.whole);
        event.whole = nullptr;  // the queue holds the box now
    } else {
        PutVarint(p, Zigzag(ticks - block_->lastTicks));
        block_->lastTicks = ticks;
        int64_t whole = 0;
        if (AsWhole(event.number, whole)) {
            PutVarint(p, Zigzag(static_cast<uint64_t>(whole)));
        } else {
            flags |= kRawNumber;
            std::memcpy(p, &event.number, sizeof(event.number));
            p += sizeof(event.number);
        }
        if (bits != 0) {
            flags |= kHasBits;
            PutVarint(p, bits);
        }
        if (event.source != 0) {
            flags |= kHasSource;
            *p++ = static_cast<unsigned char>(event.source);
        }
    }
    *head = flags;
    block_->lastSeq = seq;
    block_->used = static_cast<uint32_t>(p - block_->Bytes());
    ++block_->count;
    if ((flags & kPeriodic) != 0) ++block_->periodic;
}

WaitingEvent WaitingQueue::PopFront() {
    const unsigned char* p = block_->Bytes() + block_->head;
    const uint8_t flags = *p++;
    WaitingEvent event;
    event.kind = flags & kKindMask;
    const uint64_t seq = block_->firstSeq + Unzigzag(GetVarint(p));
    if (event.IsWhole()) {
        std::memcpy(&event.whole, p, sizeof(event.whole));
        p += sizeof(event.whole);
    } else {
        const uint64_t ticks = block_->firstTicks + Unzigzag(GetVarint(p));
        block_->firstTicks = ticks;
        event.time = TimeOf(ticks);
        if ((flags & kRawNumber) != 0) {
            std::memcpy(&event.number, p, sizeof(event.number));
            p += sizeof(event.number);
        } else {
            event.number = static_cast<double>(static_cast<int64_t>(Unzigzag(GetVarint(p))));
        }
        event.bits = (flags & kHasBits) != 0 ? static_cast<uint32_t>(GetVarint(p)) : 0;
        event.source = (flags & kHasSource) != 0 ? static_cast<int8_t>(*p++) : 0;
    }
    event.seq = seq;
    block_->firstSeq = seq;
    if ((flags & kPeriodic) != 0) --block_->periodic;
    if (--block_->count == 0) {
        std::free(block_);
        block_ = nullptr;
        return event;
    }
    block_->head = static_cast<uint32_t>(p - block_->Bytes());
    return event;
}

std::size_t WaitingQueue::RemoveIf(const std::function<bool(const WaitingEvent&)>& drop) {
    WaitingQueue kept;
    std::size_t removed = 0;
    while (!empty()) {
        WaitingEvent event = PopFront();
        if (drop(event)) {
            ++removed;
        } else {
            kept.PushBack(std::move(event));
        }
    }
    *this = std::move(kept);
    return removed;
}

void WaitingQueue::Clear() {
    // Events held whole let go of their entries as they are taken.
    while (block_ != nullptr) PopFront();
}

}  // namespace Gateway::Database
