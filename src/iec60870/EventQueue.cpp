/*
 * Holds records on their way between protocol and gateway, and turns them to and from JSON. Push
 * fixes the order at insertion: it stamps the event, looks up its priority and object key, and
 * walks from the back of the deque to its place, so Front and Pop simply work on the head. The
 * order exists only through Push; contents restored from JSON are taken as stored. Reading JSON
 * builds a separate list first, which replaces the queue only once every event has been read.
 */
#include "iec60870/EventQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "iec60870/JsonState.h"
#include "protocol/ByteImage.h"
#include "protocol/Clock.h"
#include "runtime/JsonText.h"

namespace {

using nlohmann::json;

// The input an event is about, when it is a value or status record of one input object.
struct ObjectKey {
    enum Kind { Digital, Analog, Counter } kind;
    uint32_t id;
    // An id counts only within its kind: digital 5 and analog 5 are different inputs and may
    // overtake each other.
    bool operator==(const ObjectKey& o) const { return kind == o.kind && id == o.id; }
};

// Where the object id lies in each record of an input kind.
bool KeyOf(const CEventQueue::CEvent& event, ObjectKey& key) {
    // The id is a little-endian 32-bit number at offset 4 unless a case moves it. Commands, polls
    // and other codes have no key, so priority alone places them.
    std::size_t at = 4;
    switch (static_cast<uint32_t>(event.GetCode())) {
        case 600: case 1000: case 6000: key.kind = ObjectKey::Digital; break;
        case 1100: case 10000: key.kind = ObjectKey::Digital; at = 8; break;
        case 601: case 1001: case 6001: key.kind = ObjectKey::Analog; break;
        case 1101: key.kind = ObjectKey::Analog; at = 8; break;
        case 10001: key.kind = ObjectKey::Analog; at = 12; break;
        case 602: case 1002: case 6002: key.kind = ObjectKey::Counter; break;
        case 1102: case 10002: key.kind = ObjectKey::Counter; at = 8; break;
        default: return false;
    }
    // The length must be tested first, because GetData is null for an empty event. A code 1100
    // record needs 12 bytes (offset 8 plus 4); a shorter one is queued by priority alone.
    if (event.GetLength() < at + 4) return false;
    key.id = protocol::GetLe32(event.GetData() + at);
    return true;
}

// Marked noreturn because ReadCode leaves number unset in the branch that ends here.
[[noreturn]] void Fault(const std::string& text) { throw std::runtime_error(text); }

// Accepts the signed and the unsigned spelling of a code: -1 and 4294967295 both give -1.
// Everything outside -2147483648 to 4294967295 is a fault.
int32_t ReadCode(const json& value) {
    // A boolean counts as 0 or 1, a fraction is cut off; the code travels as an unsigned number.
    constexpr double kLow = std::numeric_limits<int32_t>::min();
    constexpr double kHigh = std::numeric_limits<uint32_t>::max();
    double number;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > std::numeric_limits<uint32_t>::max()) Fault("mEventCode " + libcpp::JsonText(value) + " out of range");
        return static_cast<int32_t>(static_cast<uint32_t>(u));
    } else if (value.is_number()) {
        number = std::trunc(value.get<double>());
    } else {
        Fault(std::string("type must be number, but is ") + value.type_name());
    }
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(number >= kLow && number <= kHigh)) Fault("mEventCode " + libcpp::JsonText(value) + " out of range");
    // Converting a double to an integer type that cannot hold it is undefined, so negative numbers
    // go through int32_t and the others through uint32_t. A value of -0.5 has become -0.0 by now
    // and gives 0.
    return number < 0 ? static_cast<int32_t>(number) : static_cast<int32_t>(static_cast<uint32_t>(number));
}

}  // namespace

CEventQueue::CEvent::CEvent(int32_t code, const uint8_t* data, uint32_t length) : mEventCode(code) {
    if (data != nullptr) mEventBuffer.assign(data, data + length);
}

int32_t CEventQueue::CEvent::GetBuffer(uint8_t* destination, uint32_t capacity) const {
    // An event is copied whole or not at all; the caller must test for -1 before using the result
    // as a length.
    if (mEventBuffer.size() > capacity) return -1;
    if (!mEventBuffer.empty()) std::memcpy(destination, mEventBuffer.data(), mEventBuffer.size());
    return static_cast<int32_t>(mEventBuffer.size());
}

// The code is written unsigned, so -1 is stored as 4294967295, which ReadCode turns back into -1.
// The queueing time is left out.
json CEventQueue::CEvent::ToJson() const {
    return json{{"mEventCode", static_cast<uint32_t>(mEventCode)}, {"mEventBuffer", mEventBuffer}};
}

std::string CEventQueue::CEvent::ToJsonString() const { return libcpp::JsonText(ToJson()); }

CEventQueue::CEvent CEventQueue::CEvent::FromJson(const json& value) {
    const int32_t code = ReadCode(value.at("mEventCode"));
    return CEvent(code, iec60870::ReadBytes(value.at("mEventBuffer"), "mEventBuffer",
                                               std::numeric_limits<std::size_t>::max()));
}

CEventQueue::CEvent CEventQueue::CEvent::FromJsonString(const std::string& text) {
    return FromJson(libcpp::ParseJson(text));
}

// Only the order of the numbers matters, since Push does nothing but compare them; gaps such as 5
// or 7 have no effect. A negative code arrives here as a large unsigned number and gets 255.
uint8_t CEventQueue::Priority(uint32_t code) {
    switch (code) {
        case 50: return 0;      // gateway initialised
        case 5000: return 1;    // protocol initialised
        case 61: return 2;      // port disconnected
        case 60: return 3;      // clear communication buffers
        case 51: return 4;      // acknowledgement
        case 101: return 6;     // time synchronisation
        case 500: return 8;     // command
        case 501: return 10;    // command response
        case 1100: return 11;
        case 1000: return 12;
        case 1101: return 18;
        case 1001: return 19;
        case 10000: return 20;
        case 1102: return 21;
        case 6000: return 22;
        case 1002: return 23;
        case 10001: return 24;
        case 6001: return 25;
        case 10002: return 26;
        case 6002: return 27;
        case 300: return 28;    // poll events
        case 200: return 29;    // poll input status
        case 102: case 103: return 30;  // interrogation requests
        case 600: return 31;
        case 601: return 32;
        case 602: return 33;
        default: return 255;
    }
}

int64_t CEventQueue::NowUs() {
    static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    const boost::posix_time::ptime now = protocol::UtcNow();
    // Special times (not-a-date, infinities) have no microsecond count. The 0 returned also means
    // "not stamped", so such an event is stamped at its next Push.
    if (now.is_special()) return 0;
    return (now - kEpoch).total_microseconds();
}

// With 500, 6000 for input 7 and 601 queued (priorities 8, 22, 32), a 1000 for input 7 (priority
// 12) passes 601 but stops behind the 6000 of the same input. The queue is therefore not strictly
// sorted by priority, and a search that assumes so would go wrong.
void CEventQueue::Push(CEvent event) {
    if (event.queuedAtUs_ == 0) event.queuedAtUs_ = NowUs();
    const uint8_t priority = Priority(static_cast<uint32_t>(event.GetCode()));
    ObjectKey key{};
    const bool keyed = KeyOf(event, key);
    // From the back: pass every less urgent record, but no older record of the same input.
    auto at = events_.end();
    while (at != events_.begin()) {
        const auto before = std::prev(at);
        // Stopping at equal priority as well keeps arrival order among equals.
        if (Priority(static_cast<uint32_t>(before->GetCode())) <= priority) break;
        ObjectKey other{};
        if (keyed && KeyOf(*before, other) && other == key) break;
        at = before;
    }
    // Priority and key have been taken by now, as the event is moved from here. The insertion goes
    // in front of at, which is the end when nothing was passed.
    events_.insert(at, std::move(event));
}

bool CEventQueue::Front(CEvent& out) const {
    if (events_.empty()) return false;
    out = events_.front();
    return true;
}

// Front only copies, so a reader calls Pop to remove the event. The test matters because pop_front
// on an empty deque is undefined.
void CEventQueue::Pop() {
    if (!events_.empty()) events_.pop_front();
}

// The queueing time is not compared, so an identical record queued earlier counts as a match.
bool CEventQueue::Holds(const CEvent& event) const {
    for (const CEvent& queued : events_) {
        if (queued.GetCode() == event.GetCode() && queued.GetBytes() == event.GetBytes()) return true;
    }
    return false;
}

std::size_t CEventQueue::RemoveCode(int32_t code) {
    const std::size_t before = events_.size();
    // remove_if keeps the remaining events in their order, so the priority order survives.
    events_.erase(std::remove_if(events_.begin(), events_.end(), [code](const CEvent& e) { return e.GetCode() == code; }),
                  events_.end());
    return before - events_.size();
}

bool CEventQueue::At(std::size_t index, CEvent& out) const {
    if (index >= events_.size()) return false;
    out = events_[index];
    return true;
}

json CEventQueue::ToJson() const {
    json list = json::array();
    for (const CEvent& event : events_) list.push_back(event.ToJson());
    return json{{"eventList", std::move(list)}};
}

std::string CEventQueue::ToJsonString() const { return libcpp::JsonText(ToJson()); }

// Events are collected in a local list, so a fault in a later event discards those already read.
CEventQueue::Events CEventQueue::ParseJson(const json& value) {
    const json& list = value.at("eventList");
    if (!list.is_array()) Fault(std::string("eventList: type must be array, but is ") + list.type_name());
    Events events;
    std::size_t index = 0;
    for (const json& event : list) {
        try {
            events.push_back(CEvent::FromJson(event));
        } catch (const std::exception& e) {
            // Each failure is rethrown as a runtime_error carrying the position counted from 0, so
            // a bad third event reads "event 2: ...". Callers cannot tell the original exception
            // types apart.
            Fault("event " + std::to_string(index) + ": " + e.what());
        }
        ++index;
    }
    return events;
}

void CEventQueue::FromJsonString(const std::string& text) { FromJson(libcpp::ParseJson(text)); }
