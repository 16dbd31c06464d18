// The JSON state of the 104 controlled station, for a redundant partner.
//
// The document: {"TYPE": "CIec104SrvDataLayer", "base_layer": {"InputEvents", "OutputEvents"},
// "rcvData", "sndData" (ASDUs), "unAckedEvents" ([{"type", "objectId"}], oldest first), the three
// interrogation positions, "receivedClockSync", "rcvDateTime" (year % 100, month, day, hour,
// minute, second, millisecond; -1 for none), "sndDateTime" (year % 100, month, day, hour), the
// flags "currentProtocolInitialized", "allObjectsInitialized", "sendTimesyncCommand", "mSendGi",
// "mGiSent", and "mResponseQueue" (the prepared answers, oldest first).
//
// A restore reads the whole document into a temporary state and checks it before any member
// changes: a document with a fault is refused whole, with the JSON library's error or a
// StateError naming the fault.
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "iec60870/IecStationLayer.h"
#include "iec60870/JsonState.h"
#include "runtime/JsonText.h"

namespace iec60870 {

using nlohmann::json;

namespace {

constexpr const char* kClassName = "CIec104SrvDataLayer";
// Prepared answers and unconfirmed values a state may carry.
constexpr std::size_t kMaxResponses = C101Data::kMaxLength;
constexpr std::size_t kMaxUnAcked = 4096;

json DateTimeToJson(const STimeFields& t, bool full) {
    json a = json::array({t.year, t.month, t.day, t.hour});
    if (full) {
        a.push_back(t.minute);
        a.push_back(t.second);
        a.push_back(t.millisecond);
    }
    return a;
}

// A signed number of the date-time arrays: an integer, a truncated floating-point number or a
// boolean, within the field's range.
int64_t ReadSigned(const json& value, const char* name, int64_t min, int64_t max) {
    int64_t v = 0;
    if (value.is_boolean()) {
        v = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        v = u > static_cast<uint64_t>(max) ? max + 1 : static_cast<int64_t>(u);
    } else if (value.is_number_integer()) {
        v = value.get<int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d > static_cast<double>(min) - 1.0 && d < static_cast<double>(max) + 1.0))
            throw StateError(std::string(name) + " " + libcpp::JsonText(value) + " is outside " + std::to_string(min) +
                             " to " + std::to_string(max));
        v = static_cast<int64_t>(d);
    } else {
        return value.get<int64_t>();  // the library's type error
    }
    if (v < min || v > max)
        throw StateError(std::string(name) + " " + libcpp::JsonText(value) + " is outside " + std::to_string(min) +
                         " to " + std::to_string(max));
    return v;
}

STimeFields ReadDateTime(const json& value, const char* name, bool full) {
    const std::size_t count = full ? 7 : 4;
    if (!value.is_array() || value.size() != count)
        throw StateError(std::string(name) + " must be an array of " + std::to_string(count) + " numbers, not " +
                         libcpp::JsonText(value));
    auto field = [&](std::size_t i) { return static_cast<int8_t>(ReadSigned(value[i], name, -128, 127)); };
    STimeFields t;
    t.year = field(0);
    t.month = field(1);
    t.day = field(2);
    t.hour = field(3);
    if (full) {
        t.minute = field(4);
        t.second = field(5);
        t.millisecond = static_cast<int16_t>(ReadSigned(value[6], name, -32768, 32767));
    }
    return t;
}

// An ASDU of the state, read over a copy of the member (a document of another "TYPE" leaves the
// copy as it is). One that holds octets must have the address lengths this station works with.
C101Data ReadAsdu(const json& value, const char* name, const C101Data& current, const SAsduHeader& header) {
    C101Data asdu = current;
    asdu.FromJson(value);
    if (!asdu.IsEmpty() &&
        (asdu.GetAsduAddressLength() != header.asduAddressLength ||
         asdu.GetObjectAddressLength() != header.objectAddressLength || asdu.HasOriginator() != header.originator))
        throw StateError(std::string(name) + ": address lengths " + std::to_string(asdu.GetAsduAddressLength()) + "/" +
                         std::to_string(asdu.GetObjectAddressLength()) + " differ from the station's " +
                         std::to_string(header.asduAddressLength) + "/" + std::to_string(header.objectAddressLength));
    return asdu;
}

// The elements of a list: an array in order, an object's values in key order, none for null.
std::vector<const json*> Elements(const json& value) {
    std::vector<const json*> items;
    if (value.is_null()) return items;
    if (!value.is_array() && !value.is_object()) value.get<json::array_t>();  // the library's type error
    for (const json& item : value) items.push_back(&item);
    return items;
}

}  // namespace

json CIec104SrvDataLayer::ToJson() const {
    json unAcked = json::array();
    for (const auto& [kind, id] : unAckedEvents) unAcked.push_back(json{{"type", kind}, {"objectId", id}});
    json responses = json::array();
    for (const C101Data& asdu : mResponseQueue) responses.push_back(asdu.ToJson());
    return json{{"TYPE", kClassName},
                {"base_layer", EventsToJson()},
                {"rcvData", rcvData.ToJson()},
                {"sndData", sndData.ToJson()},
                {"unAckedEvents", std::move(unAcked)},
                {"giDiIndex", giDiIndex},
                {"giAiIndex", giAiIndex},
                {"giCiIndex", giCiIndex},
                {"receivedClockSync", receivedClockSync ? 1u : 0u},
                {"rcvDateTime", DateTimeToJson(rcvDateTime, true)},
                {"sndDateTime", DateTimeToJson(sndDateTime, false)},
                {"currentProtocolInitialized", currentProtocolInitialized},
                {"allObjectsInitialized", allObjectsInitialized},
                {"sendTimesyncCommand", sendTimesyncCommand},
                {"mSendGi", mSendGi},
                {"mGiSent", mGiSent},
                {"mResponseQueue", std::move(responses)}};
}

std::string CIec104SrvDataLayer::ToJsonString() const { return libcpp::JsonText(ToJson()); }

void CIec104SrvDataLayer::SyncState() {
    if (GetCallback()) GetCallback()(ToJsonString());
}

void CIec104SrvDataLayer::FromJson(const json& state) {
    if (!IsStateOf(state, kClassName)) return;
    constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

    // The event queues: an object replaces the queue, any other value leaves it.
    const json& base = Member(state, "base_layer");
    if (!base.is_object()) throw StateError(std::string("base_layer must be an object, not ") + base.type_name());
    auto queue = [&base](CEventQueue* own, const char* key) -> std::optional<CEventQueue::Events> {
        const auto it = base.find(key);
        if (own == nullptr || it == base.end() || !it->is_object()) return std::nullopt;
        return CEventQueue::ParseJson(*it);
    };
    std::optional<CEventQueue::Events> inputs = queue(GetInputEvents(), "InputEvents");
    std::optional<CEventQueue::Events> outputs = queue(GetOutputEvents(), "OutputEvents");

    const C101Data received = ReadAsdu(Member(state, "rcvData"), "rcvData", rcvData, header_);
    const C101Data sending = ReadAsdu(Member(state, "sndData"), "sndData", sndData, header_);

    std::deque<std::pair<uint32_t, uint32_t>> unAcked;
    const std::vector<const json*> acks = Elements(Member(state, "unAckedEvents"));
    if (acks.size() > kMaxUnAcked) throw StateError("unAckedEvents holds more than " + std::to_string(kMaxUnAcked));
    for (const json* ack : acks) {
        const auto kind = static_cast<uint32_t>(ReadUnsigned(Member(*ack, "type"), "type", AckCounter));
        const auto id = static_cast<uint32_t>(ReadUnsigned(Member(*ack, "objectId"), "objectId", kU32));
        unAcked.emplace_back(kind, id);
    }

    const auto diIndex = static_cast<uint32_t>(ReadUnsigned(Member(state, "giDiIndex"), "giDiIndex", kU32));
    const auto aiIndex = static_cast<uint32_t>(ReadUnsigned(Member(state, "giAiIndex"), "giAiIndex", kU32));
    const auto ciIndex = static_cast<uint32_t>(ReadUnsigned(Member(state, "giCiIndex"), "giCiIndex", kU32));
    const bool clockSync = ReadUnsigned(Member(state, "receivedClockSync"), "receivedClockSync", kU32) != 0;
    const STimeFields received_time = ReadDateTime(Member(state, "rcvDateTime"), "rcvDateTime", true);
    const STimeFields sent_time = ReadDateTime(Member(state, "sndDateTime"), "sndDateTime", false);
    const bool protocolInitialized = ReadBool(Member(state, "currentProtocolInitialized"));
    const bool objectsInitialized = ReadBool(Member(state, "allObjectsInitialized"));
    const bool timesync = ReadBool(Member(state, "sendTimesyncCommand"));
    const bool sendGi = ReadBool(Member(state, "mSendGi"));
    const bool giSent = ReadBool(Member(state, "mGiSent"));

    std::deque<C101Data> responses;
    const json& answers = Member(state, "mResponseQueue");
    if (!answers.is_array()) answers.get<json::array_t>();  // the library's type error
    if (answers.size() > kMaxResponses)
        throw StateError("mResponseQueue holds more than " + std::to_string(kMaxResponses) + " ASDUs");
    for (const json& answer : answers) {
        C101Data asdu = ReadAsdu(answer, "mResponseQueue", C101Data(), header_);
        if (asdu.IsEmpty()) throw StateError("mResponseQueue holds an empty ASDU");
        responses.push_back(asdu);
    }

    // Everything read: the state is taken whole.
    if (inputs) GetInputEvents()->Assign(std::move(*inputs));
    if (outputs) GetOutputEvents()->Assign(std::move(*outputs));
    rcvData = received;
    sndData = sending;
    unAckedEvents = std::move(unAcked);
    giDiIndex = diIndex;
    giAiIndex = aiIndex;
    giCiIndex = ciIndex;
    receivedClockSync = clockSync;
    rcvDateTime = received_time;
    sndDateTime = sent_time;
    currentProtocolInitialized = protocolInitialized;
    allObjectsInitialized = objectsInitialized;
    sendTimesyncCommand = timesync;
    mSendGi = sendGi;
    mGiSent = giSent;
    mResponseQueue = std::move(responses);
}

void CIec104SrvDataLayer::FromJsonString(const std::string& text) { FromJson(libcpp::ParseJson(text)); }

}  // namespace iec60870
