#include "storage/EventBufferBase.h"

#include "database/Events.h"
#include "database/StorageNumber.h"
#include "runtime/JsonText.h"
#include "storage/EventIds.h"

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Gateway::Database {
namespace {

// The "k" of a mirrored input event.
const char* KindName(Object::ObjectTypes type) {
    switch (type) {
    case Object::DI: return "DI";
    case Object::AI: return "AI";
    case Object::CN: return "CN";
    default: return nullptr;
    }
}

Object::ObjectTypes KindType(const std::string& kind) {
    if (kind == "DI") return Object::DI;
    if (kind == "AI") return Object::AI;
    if (kind == "CN") return Object::CN;
    throw std::runtime_error("unknown event kind \"" + kind + "\"");
}

// A member that counts (an EventId, a flag word): a whole number from 0 to max. A number outside
// is refused before it is converted (a float beyond the target type makes the conversion
// undefined); a fraction is cut off as the JSON library's conversion does; anything but a number
// gets the library's type error.
uint64_t CountMember(const nlohmann::json& message, const char* name, uint64_t max) {
    const nlohmann::json& value = message.at(name);
    bool inRange = true;
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // max + 1 is a power of two here, exact as a double.
        inRange = number > -1.0 && number < static_cast<double>(max) + 1.0;
    } else if (value.is_number_unsigned()) {
        inRange = value.get<uint64_t>() <= max;
    } else if (value.is_number_integer()) {
        inRange = value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= max;
    }
    if (!inRange) {
        throw std::out_of_range(std::string("\"") + name + "\" " + libcpp::JsonText(value) + " is outside 0 to " +
                                std::to_string(max));
    }
    return value.get<uint64_t>();
}

WebRequestHooks& Hooks() {
    static WebRequestHooks hooks;
    return hooks;
}

}  // namespace

void SetWebRequestHooks(WebRequestHooks hooks) { Hooks() = std::move(hooks); }

std::optional<boost::property_tree::ptree> BuildBufferWebAnswer(const boost::property_tree::ptree& request,
                                                                const DataEventBufferInterface::Window& window,
                                                                const std::string& nodeId) {
    auto name = request.get_optional<std::string>("name");
    if (!name || *name != "buffer") {
        return std::nullopt;
    }
    boost::property_tree::ptree answer = request;
    boost::property_tree::ptree data;
    std::size_t position = 0;
    for (const auto& entry : window) {
        boost::property_tree::ptree item;
        item.put("seq", entry->GetSeq());
        item.put("id", nodeId);
        item.put("v", (boost::format("%1%") % entry->GetValue()).str());
        if (entry->GetBits().Any()) {
            item.put("f", (boost::format("%1%") % entry->GetBits()).str());
        }
        if (entry->HasTime()) {
            item.put("t", Value::ToEpochMilliseconds(entry->GetTime()));
        }
        data.add_child(boost::property_tree::ptree::path_type(std::to_string(position++), '\0'), item);
    }
    answer.put_child("data", data);
    return answer;
}

std::string MakeBufferEventMessage(const std::string& bufferId, const Value::EventInterface* event, uint64_t eventId,
                                   int subtype) {
    nlohmann::json message;
    message["TYPE"] = "BUFF_EVT";
    if (subtype == 0 || subtype == 1) {
        message["bid"] = bufferId;
        message["SUBTYPE"] = subtype == 0 ? "Push" : "Erase";
        message["eid"] = eventId;
        if (subtype == 0 && event != nullptr) {
            // Input events carry their number and kind, so that the partner rebuilds the same
            // kind of event; other events their on/off state.
            const char* kind = KindName(event->GetObjectType());
            if (kind != nullptr) {
                message["k"] = kind;
                message["v"] = Value::StorageNumber(*event);
            } else {
                message["v"] = event->GetBool();
            }
            const bool timed = event->HasTime();
            message["is_time"] = timed;
            if (timed) {
                message["t"] = static_cast<uint64_t>(Value::ToEpochMilliseconds(event->GetTime()));
            }
            message["f"] = event->GetBits().Word();
        }
    }
    return libcpp::JsonTextReplacingInvalid(message);
}

EventBufferBase::EventBufferBase(const XmlConfig::XMLNodeExt& node) : node_{node} {}

EventBufferBase::~EventBufferBase() = default;

void EventBufferBase::SetNode(const XmlConfig::XMLNodeExt& node) { *node_ = node; }

const XmlConfig::XMLNodeExt& EventBufferBase::GetNode() const { return *node_; }

bool EventBufferBase::DoWebApi(const WebRequestPtr& request) {
    const WebRequestHooks& hooks = Hooks();
    if (!request || !hooks.requestTree || !hooks.reply) {
        return false;
    }
    const boost::property_tree::ptree* tree = hooks.requestTree(request);
    if (tree == nullptr) {
        return false;
    }
    auto answer = BuildBufferWebAnswer(*tree, ReadableWindow(), node_->GetAttribute("id"));
    if (!answer) {
        return false;
    }
    hooks.reply(request, *answer);
    return true;
}

std::string EventBufferBase::ToJsonString(const Value::EventInterface* event, uint64_t eventId, int subtype) const {
    return MakeBufferEventMessage(id_, event, eventId, subtype);
}

void EventBufferBase::SetSyncCallback(SyncCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback) {
        syncCallback_ = std::make_unique<SyncCallback>(std::move(callback));
    } else {
        syncCallback_.reset();
    }
}

DataEventBufferInterface::iterator EventBufferBase::EraseKeepingMirror(uint64_t eventId) {
    mirrorHeld_ = true;
    try {
        iterator next = EraseById(eventId);
        mirrorHeld_ = false;
        return next;
    } catch (...) {
        mirrorHeld_ = false;
        throw;
    }
}

void EventBufferBase::SendSyncMessage(const Value::EventInterface* event, uint64_t eventId, int subtype) {
    if (mirrorHeld_) return;
    const std::string text = ToJsonString(event, eventId, subtype);
    if (syncCallback_) {
        (*syncCallback_)(text);
    }
}

void EventBufferBase::FromJsonString(const std::string& text) {
    const nlohmann::json message = libcpp::ParseJson(text);
    std::lock_guard<std::mutex> lock(mutex_);
    FromJson(message);
}

void EventBufferBase::FromJson(const nlohmann::json& message) {
    if (message.at("TYPE").get<std::string>() != "BUFF_EVT") {
        return;
    }
    if (message.at("bid").get<std::string>() != id_) {
        return;
    }
    const std::string subtype = message.at("SUBTYPE").get<std::string>();
    if (subtype == "Push") {
        // Every number is checked before anything changes: a refused message leaves the buffer
        // as it was.
        const uint64_t eventId = CountMember(message, "eid", UINT64_MAX);
        const uint32_t flags = static_cast<uint32_t>(CountMember(message, "f", UINT32_MAX));
        const bool timed = message.at("is_time").get<bool>();
        boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
        if (timed) {
            time = Value::CheckedFromEpochMilliseconds(message.at("t").get<double>(), "\"t\"");
        }
        boost::shared_ptr<Value::EventInterface> event;
        const auto kind = message.find("k");
        if (kind != message.end()) {
            // The kind the partner's event had, with its number.
            event.reset(Value::CreateValue(KindType(kind->get<std::string>())));
            Value::SetFromStorageNumber(*event, message.at("v").get<double>());
            event->GetBits() = flags;
            event->SetTime(time);
        } else {
            event = boost::make_shared<Value::DigitalInputEvent>(message.at("v").get<bool>() ? 2u : 1u, flags, time);
        }
        TraceReceived("Push", eventId);
        EventIds::Known(eventId);
        // An event this unit numbered itself is never taken back from the partner: the unit holds
        // it, or removed it (its peer acknowledged it, or it made room for newer ones).
        if (EventIds::MadeHere(eventId)) return;
        // The partner may send what this buffer holds already (a hand-over, or when it brings a
        // partner that came back up to date): an event it holds is not taken twice. Nothing the
        // buffer holds lies above its counter, the highest id it knows, so only an id not past
        // it is looked for.
        if (eventId <= eventCounter_) {
            for (const EntryPtr& held : ReadableWindow())
                if (held && held->GetSeq() == eventId) return;
        }
        eventCounter_ = std::max(eventCounter_, eventId);
        AppendReceived(boost::make_shared<Value::DataAcknowledgement>(event, eventId));
    } else if (subtype == "Erase") {
        const uint64_t eventId = CountMember(message, "eid", UINT64_MAX);
        TraceReceived("Erase", eventId);
        EraseById(eventId);
    }
}

}  // namespace Gateway::Database
