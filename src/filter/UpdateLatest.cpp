#include "filter/UpdateLatest.h"
#include "database/HolderAccess.h"
#include "filter/Change.h"

#include "database/Events.h"
#include "database/LatestValuesInterface.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

namespace Gateway::Filter {

using Value::Bitmask;

namespace {

constexpr const char* kMessageType = "UPDATE_LATEST_EVT";

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, 2, prefix) == 0; }

bool ReadPresync() {
    try {
        return System::Settings::Instance().GetBool("db.sync.output.presync");
    } catch (const std::exception&) {
        return true;  // the setting's default
    }
}

using Holder = boost::shared_ptr<Value::EventInterface>;

// Stores the event as the target's latest value. A value's time is the time it last changed: a
// reading that repeats the one the target holds (the same value and quality, each poll of a
// value that stands still, an interrogation's answer) keeps the held time, so no reader of the
// value (the pages, the slaves, the OPC UA server, the partner) sees its time move while it did
// not change. A forced change, and a reading of its own without a time, are stored as they come;
// so is the first reading after the value of the setup or of the store (Setup, Cache), whose time
// is no change's.
void StoreReading(Holder* slot, const Holder& event) {
    if (!event->HasTime() || event->GetBits().Test(Bitmask::Force_Change)) {
        Gateway::Database::StoreHolder(slot, event);
        return;
    }
    const Holder held = Gateway::Database::LoadHolder(slot);
    if (!held || held == event || !held->HasTime() || held->GetBits().Test(Bitmask::Setup | Bitmask::Cache) ||
        !Change::SameReading(*held, *event)) {
        Gateway::Database::StoreHolder(slot, event);
        return;
    }
    // Nothing the readers see differs: the target keeps what it holds.
    if (held->GetBits().Word() == event->GetBits().Word() && held->GetSource() == event->GetSource() &&
        held->GetObjectType() == event->GetObjectType())
        return;
    // The event passes on with its own time; the target takes a copy with the held one.
    Holder kept(event->Clone());
    kept->SetTime(held->GetTime());
    Gateway::Database::StoreHolder(slot, std::move(kept));
}

}  // namespace

UpdateLatest::UpdateLatest(const XmlConfig::XMLNodeExt& element, const std::string& name, Value::LatestValues* store)
    : FilterBase(name, "UpdateLatest"), store_(store), element_(element) {}

UpdateLatest::~UpdateLatest() = default;

void UpdateLatest::Configure(ObjectLocator& locator) {
    presync_ = ReadPresync();
    if (element_.isAttributeSet("NoFlags") && XmlConfig::IsTrue(element_.GetAttribute("NoFlags"))) {
        noFlags_ = true;
    }
    targetId_ = element_.GetChild("Target").GetAttribute("ref");
    configured_ = true;
    if (StartsWith(targetId_, "DI")) {
        targetType_ = Object::DI;
    } else if (StartsWith(targetId_, "AI")) {
        targetType_ = Object::AI;
    } else if (StartsWith(targetId_, "CN")) {
        targetType_ = Object::CN;
    }
    try {
        using Holder = boost::shared_ptr<Value::EventInterface>;
        auto* entry = dynamic_cast<TemplateId<Holder>*>(locator.Get(targetId_));
        if (entry == nullptr || entry->Get() == nullptr) {
            // Objects, chains and buffers share the locator's names: only a value holder will do.
            LUMOX_FILTER_LOG(Error, "Configure, id not found, '" << targetId_ << "' is not a value");
        } else {
            target_ = entry->Get();
        }
    } catch (const IdNotFound& e) {
        LUMOX_FILTER_LOG(Error, "Configure, id not found, " << e.what());
    }
    targetIsOutput_ = StartsWith(targetId_, "DO") || StartsWith(targetId_, "AO");
    FilterBase::Configure(locator);
}

void UpdateLatest::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    if (noFlags_) {
        event->GetBits().Clear(Bitmask::Invalid | Bitmask::NotTopical | Bitmask::Overflow);
    }
    LUMOX_FILTER_LOG(Debug, targetId_ << " = " << *event);
    if (target_ != nullptr) {
        if (targetIsOutput_)
            Gateway::Database::StoreHolder(target_, event);  // the state the unit last wrote
        else
            StoreReading(target_, event);
    }
    if (targetIsOutput_ && store_ != nullptr) {
        store_->Serialize(presync_);
    }
    CallNext(event);
}

FilterInterface* UpdateLatest::FindValueWriter(const boost::shared_ptr<Value::EventInterface>* holder) {
    if (holder != nullptr && target_ == holder) {
        return this;
    }
    return FilterBase::FindValueWriter(holder);
}

void UpdateLatest::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "UpdateValue\n" << "mpId: " << targetId_ << "\n";
}

std::string UpdateLatest::ToJson(const Value::EventInterface& event) {
    nlohmann::json message;
    message["TYPE"] = kMessageType;
    message["bid"] = configured_ ? targetId_ : std::string("n/a");
    message["v"] = event.GetDoublePoint();
    message["is_time"] = event.HasTime();
    if (event.HasTime()) {
        message["t"] = static_cast<uint64_t>(Value::ToEpochMilliseconds(event.GetTime()));
    }
    message["f"] = event.GetBits().Word();
    return libcpp::JsonText(message);
}

void UpdateLatest::SyncState(const std::string& message) {
    const nlohmann::json parsed = libcpp::ParseJson(message);
    FromJson(parsed);
}

void UpdateLatest::FromJson(const nlohmann::json& message) {
    if (message.at("TYPE").get<std::string>() != kMessageType) {
        return;
    }
    const std::string bid = message.at("bid").get<std::string>();
    if (bid != (configured_ ? targetId_ : std::string("N/A"))) {
        return;
    }
    const double number = message.at("v").get<double>();
    const uint32_t flags = message.at("f").get<uint32_t>();
    boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
    if (message.at("is_time").get<bool>()) {
        time = Value::FromEpochMilliseconds(message.at("t").get<int64_t>());
    }
    boost::shared_ptr<Value::EventInterface> event;
    switch (targetType_) {
    case Object::AI: event = boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(1.0), flags, time); break;
    case Object::CN:
        event = boost::make_shared<Value::CounterEvent>(Value::CounterValueImpl(int32_t{1}), flags, time);
        break;
    case Object::DI: event = boost::make_shared<Value::DigitalInputEvent>(1u, flags, time); break;
    default: return;
    }
    event->SetDoublePoint(number);
    if (target_ == nullptr) return;
    if (targetIsOutput_)
        Gateway::Database::StoreHolder(target_, event);
    else
        StoreReading(target_, event);
}

}  // namespace Gateway::Filter
