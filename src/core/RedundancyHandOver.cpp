#include "core/RedundancyHandOver.h"

#include "core/RedundancyState.h"
#include "database/Access.h"
#include "database/Bitmask.h"
#include "database/DataEventBufferInterface.h"
#include "database/Database.h"
#include "database/EventInterface.h"
#include "database/LatestValuesInterface.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "runtime/RepeatedLog.h"
#include "storage/EventBufferBase.h"
#include "storage/EventIds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <list>

namespace Gateway::PriSec {
namespace {

namespace Db = Gateway::Database;
namespace EventIds = Gateway::Database::EventIds;

// A measured value (analog, count) read before a switch goes out not topical: a centre cannot
// tell its age from a value without time. A digital event keeps its quality: it is a change,
// and its time tells when it happened.
bool IsMeasurement(const Value::EventInterface& event) {
    const auto type = event.GetObjectType();
    return type == Object::AI || type == Object::CN;
}

void MarkNotTopicalIfMeasurement(Value::EventInterface& event) {
    if (IsMeasurement(event)) event.GetBits() = event.GetBits().Word() | Value::Bitmask::NotTopical;
}

std::string TypeOf(const nlohmann::json& message) {
    if (!message.is_object()) return {};
    auto type = message.find("TYPE");
    if (type == message.end() || !type->is_string()) return {};
    return type->get<std::string>();
}

// The "eid" of a message as a whole number, when it is one.
bool EventIdOf(const nlohmann::json& message, uint64_t& id) {
    const auto eid = message.find("eid");
    if (eid == message.end()) return false;
    if (eid->is_number_unsigned()) {
        id = eid->get<uint64_t>();
        return true;
    }
    if (eid->is_number_integer() && eid->get<int64_t>() >= 0) {
        id = static_cast<uint64_t>(eid->get<int64_t>());
        return true;
    }
    return false;
}

bool IsPush(const nlohmann::json& message) {
    const auto subtype = message.find("SUBTYPE");
    return subtype != message.end() && subtype->is_string() && subtype->get<std::string>() == "Push";
}

bool IsErase(const nlohmann::json& message) {
    const auto subtype = message.find("SUBTYPE");
    return subtype != message.end() && subtype->is_string() && subtype->get<std::string>() == "Erase";
}

bool Waits(const SentAndWaiting& sent, const Db::DataEventBufferInterface* buffer, uint64_t id) {
    if (!sent) return false;
    for (const BufferEntry& entry : sent(buffer, false))
        if (entry && entry->GetSeq() == id) return true;
    return false;
}

}  // namespace

std::string TypeOfText(const std::string& text) {
    try {
        return TypeOf(libcpp::ParseJson(text));
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<BufferGroup> BufferGroupsOf(const Database::DatabaseBase& database) {
    std::vector<BufferGroup> groups;
    for (Db::AccessBase* access : database.GetAccesses()) {
        groups.push_back(BufferGroup{access->GetName(), {}});
        for (Db::DataEventBufferInterface* buffer : access->GetOwnedBuffers()) groups.back().buffers.push_back(buffer);
    }
    return groups;
}

std::size_t MarkBufferedNotTopical(const std::vector<BufferGroup>& groups) {
    std::size_t marked = 0;
    for (const BufferGroup& group : groups) {
        for (Db::DataEventBufferInterface* buffer : group.buffers) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            for (auto it = buffer->Begin(); it != buffer->End(); ++it) {
                if (!*it || !(*it)->GetEvent() || !IsMeasurement(**it)) continue;
                MarkNotTopicalIfMeasurement(**it);
                ++marked;
            }
        }
    }
    return marked;
}

// ---- the primary ----

PrimaryHandOver::PrimaryHandOver(log4cxx::LoggerPtr logger, std::size_t maxEvents, std::size_t maxBytes)
    : logger_(std::move(logger)), maxEvents_(maxEvents), maxBytes_(maxBytes) {}

void PrimaryHandOver::LinkOpened() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_.empty()) {
        LOG4CXX_INFO(logger_, "PRI the link opened again: " << kept_.size()
                                  << " events of a hand-over without its go are void, the secondary hands over again");
    }
    kept_.clear();
    kept_.shrink_to_fit();
    keptBytes_ = 0;
    dropped_ = 0;
}

PrimaryHandOver::Seen PrimaryHandOver::Take(const std::string& text) {
    std::string type;
    try {
        type = TypeOf(libcpp::ParseJson(text));
    } catch (const std::exception& e) {
        // A text that is no JSON: the first is logged, others counted.
        refused_.Log(logger_, log4cxx::Level::getWarn(), [&] { return std::string("PRI e: ") + e.what(); });
        return Seen::Other;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == "SEC_ACTION_GO") {
        if (dropped_ != 0) {
            LOG4CXX_WARN(logger_, "PRI hand-over: " << dropped_ << " events beyond " << maxEvents_ << " events or "
                                                    << maxBytes_ << " bytes were not taken; the secondary keeps them");
        }
        ended_.insert(ended_.end(), std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
        endedBytes_ += keptBytes_;
        kept_.clear();
        kept_.shrink_to_fit();
        keptBytes_ = 0;
        dropped_ = 0;
        return Seen::Go;
    }
    if (type != "BUFF_EVT") return Seen::Other;
    // What one connection keeps and what earlier go-aheads left for the hand-over task count
    // together, in events and in bytes.
    const std::size_t events = kept_.size() + ended_.size();
    if (events >= maxEvents_ || keptBytes_ + endedBytes_ + text.size() > maxBytes_) {
        ++dropped_;
        return Seen::Dropped;
    }
    kept_.push_back(text);
    keptBytes_ += text.size();
    return Seen::Kept;
}

std::vector<std::string> PrimaryHandOver::TakeEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ended;
    ended.swap(ended_);
    endedBytes_ = 0;
    return ended;
}

std::size_t PrimaryHandOver::KeptEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

std::size_t PrimaryHandOver::KeptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_;
}

std::size_t PrimaryHandOver::WaitingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_ + endedBytes_;
}

namespace {

// A measured value (analog, count) without the device's time tag: the centre cannot tell its age.
bool UntimedMeasurement(const nlohmann::json& message) {
    const auto kind = message.find("k");
    if (kind == message.end() || !kind->is_string()) return false;
    if (kind->get<std::string>() != "AI" && kind->get<std::string>() != "CN") return false;
    const auto timed = message.find("is_time");
    if (timed == message.end() || !timed->is_boolean() || !timed->get<bool>()) return true;
    const auto flags = message.find("f");
    return flags != message.end() && flags->is_number_unsigned() &&
           (flags->get<uint64_t>() & static_cast<uint64_t>(Value::Bitmask::GwTime)) != 0;
}

}  // namespace

PrimaryHandOver::Applied PrimaryHandOver::Apply(const std::vector<std::string>& texts, const SentAndWaiting& sent,
                                                const log4cxx::LoggerPtr& logger, bool servedMeanwhile,
                                                const EraseSent& eraseSent) {
    Applied applied;
    for (const std::string& text : texts) {
        nlohmann::json element;
        try {
            element = libcpp::ParseJson(text);
        } catch (const std::exception&) {
            ++applied.missed;
            continue;
        }
        if (TypeOf(element).empty()) continue;
        try {
            auto* buffer = ObjectLocator::GetChecked<Db::DataEventBufferInterface>(element.at("bid").get<std::string>());
            std::lock_guard<std::mutex> bufferLock(buffer->GetMutex());
            uint64_t id = 0;
            if (IsErase(element)) {
                // An event the secondary held before it served and that left it meanwhile (the
                // centre acknowledged it there, or it was superseded): erased here too, so that
                // this unit does not send it again. Ids are unique across the pair: the erase
                // never meets another event.
                if (!EventIdOf(element, id)) {
                    ++applied.missed;
                    continue;
                }
                const std::size_t before = buffer->GetQueueSize();
                buffer->FromJson(element);
                bool erased = buffer->GetQueueSize() < before;
                // Sent here before the link was lost, and waiting for this unit's centre: the
                // stations take it out of what they keep to send again, the partner hears of it
                // from them no more.
                if (eraseSent && eraseSent(buffer, id)) erased = true;
                if (erased) ++applied.erasedHere;
                continue;
            }
            if (IsPush(element) && EventIdOf(element, id)) {
                if (EventIds::MadeHere(id)) {
                    // The secondary's copy of an event of this unit's: held here still, or
                    // removed here while the secondary could not hear of it (the centre
                    // acknowledged it during a cut). The secondary forgets it then.
                    if (!buffer->MayHold(id) && !Waits(sent, buffer, id)) {
                        applied.erases.push_back(buffer->ToJsonString(nullptr, id, 1));
                    }
                    ++applied.count;
                    continue;
                }
                // An event of the secondary's that the stations sent already, and wait for.
                if (id <= buffer->GetLastEventId() && Waits(sent, buffer, id)) {
                    ++applied.count;
                    continue;
                }
                // This unit served meanwhile and read the same field itself: its own measured
                // values are the current ones, and the secondary's without time tag would bring
                // the centre a reading it has from here again. The secondary forgets them.
                if (servedMeanwhile && UntimedMeasurement(element)) {
                    applied.erases.push_back(buffer->ToJsonString(nullptr, id, 1));
                    ++applied.superseded;
                    ++applied.count;
                    continue;
                }
            }
            buffer->FromJson(element);
            ++applied.count;
        } catch (const std::exception& e) {
            ++applied.missed;
            LOG4CXX_INFO(logger, "PRI buffer sync miss: " << libcpp::JsonText(element) << " e: " << e.what());
        }
    }
    return applied;
}

// ---- the secondary ----

SecondaryHandOver::SecondaryHandOver(log4cxx::LoggerPtr logger, std::function<void(const std::string&)> snapshots,
                                     std::size_t maxNotedErases)
    : logger_(std::move(logger)), snapshots_(std::move(snapshots)), maxNotedErases_(maxNotedErases) {}

std::size_t SecondaryHandOver::HandOver(const std::vector<BufferGroup>& groups, const SentAndWaiting& sent,
                                        const SendText& send) {
    // The unit serves no more: what its buffers erase from here on (the events they hand over
    // leave them for a moment) is no acknowledgement the partner needs to hear of.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serving_ = false;
    }
    // What the unit read before it stands down is history when the partner serves it: its
    // measured values go over, and stay here, not topical.
    MarkBufferedNotTopical(groups);
    std::size_t total = 0;
    std::map<std::string, std::vector<uint64_t>> handedOver;
    std::map<std::string, std::vector<uint64_t>> sentHere;
    for (const BufferGroup& group : groups) {
        LOG4CXX_INFO(logger_, "Access: " << group.name);
        for (Db::DataEventBufferInterface* buffer : group.buffers) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            // What this unit sent and the control centre has not acknowledged goes first: the
            // primary sends it again.
            std::vector<BufferEntry> unacknowledged = sent ? sent(buffer, true) : std::vector<BufferEntry>();
            if (buffer->IsEmpty() && unacknowledged.empty()) continue;
            const std::string id = buffer->GetId();
            LOG4CXX_INFO(logger_, " SEC Buffer DI: " << id << " count: " << buffer->GetQueueSize() + unacknowledged.size());
            std::list<BufferEntry> kept;
            for (const BufferEntry& entry : unacknowledged) {
                if (!entry) continue;
                if (entry->GetEvent()) MarkNotTopicalIfMeasurement(*entry);
                if (send) send(buffer->ToJsonString(entry->GetEvent().get(), entry->GetSeq(), 0));
                kept.push_back(entry);
                sentHere[id].push_back(entry->GetSeq());
            }
            while (!buffer->IsEmpty()) {
                BufferEntry entry = buffer->PopFront();
                if (!entry) break;
                if (send) send(buffer->ToJsonString(entry->GetEvent().get(), entry->GetSeq(), 0));
                kept.push_back(entry);
            }
            const std::size_t taken = kept.size();
            std::size_t putBack = 0;
            // A buffer the primary does not mirror back forgets what it handed over once the
            // primary confirmed it: a later take-over does not send those events again.
            auto* base = dynamic_cast<Db::EventBufferBase*>(buffer);
            const bool forget = base == nullptr || !base->IsSynced();
            for (const auto& entry : kept) {
                try {
                    buffer->PushWithId(entry->GetEvent(), entry->GetSeq());
                    if (forget) handedOver[id].push_back(entry->GetSeq());
                    ++putBack;
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(logger_, "SEC Buffer err: " << e.what() << " " << id);
                    break;
                }
            }
            if (putBack != taken) {
                LOG4CXX_ERROR(logger_, "SEC Sync mismatch evtCountBack: " << putBack << " evtCount: " << taken << " " << id);
            } else {
                LOG4CXX_INFO(logger_, "SEC sync ok: " << taken << " " << id);
                if (buffer->IsEmpty()) LOG4CXX_ERROR(logger_, "SEC empty. " << " " << id);
            }
            total += taken;
        }
    }
    std::vector<std::string> erases;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handedOver_ = std::move(handedOver);
        sentHere_ = std::move(sentHere);
        // Told again at every hand-over until the partner confirms one: a link that ends before
        // the go voids what it carried.
        for (const auto& entry : erasesForPartner_)
            for (uint64_t id : entry.second) erases.push_back(Db::MakeBufferEventMessage(entry.first, nullptr, id, 1));
        std::swap(dropped, erasesDropped_);
    }
    // The events the unit held before it served (the partner's, its own handed over earlier)
    // that the centre acknowledged here meanwhile: the partner erases them, and does not send
    // them again.
    if (!erases.empty()) {
        LOG4CXX_INFO(logger_, "SEC " << erases.size()
                                     << " events the partner may hold left this unit while it served: the partner erases them");
    }
    if (dropped != 0) {
        LOG4CXX_WARN(logger_, "SEC " << dropped << " events that left this unit while it served are not told beyond "
                                     << maxNotedErases_ << ": the partner may send them once more");
    }
    if (send) {
        for (const std::string& erase : erases) send(erase);
        send(MakeSecActionGoMessage());
    }
    return total;
}

SecondaryHandOver::Seen SecondaryHandOver::Take(const std::string& text, Value::LatestValues* values) {
    std::string type;
    nlohmann::json message;
    try {
        message = libcpp::ParseJson(text);
        type = TypeOf(message);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger_, "SEC e: " << e.what());
        return Seen::Refused;
    }
    if (type == "BUFF_EVT") {
        std::string id;
        try {
            id = message.at("bid").get<std::string>();
            auto* buffer = ObjectLocator::GetChecked<Db::DataEventBufferInterface>(id);
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            buffer->FromJson(message);
            LOG4CXX_DEBUG(logger_, "SEC " << message.at("SUBTYPE").get<std::string>() << " " << id << " "
                                          << message.at("eid").get<uint64_t>());
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger_, "SEC bid: " << id << " e: " << e.what());
            return Seen::Refused;
        }
        return Seen::BufferEvent;
    }
    if (type == "PRI_BUFFER_SYNC") {
        ForgetHandedOver();
        return Seen::BufferSync;
    }
    if (type == "LATESTVALUES_SNAPSHOT") {
        try {
            if (snapshots_) snapshots_("SEC before LATESTVALUES_SNAPSHOT");
            if (values != nullptr) values->FromJson(message);
            if (snapshots_) snapshots_("SEC after LATESTVALUES_SNAPSHOT");
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger_, "SEC e: " << e.what());
            return Seen::Refused;
        }
        return Seen::Snapshot;
    }
    return Seen::Ignored;
}

void SecondaryHandOver::ServeBegins(uint64_t term) {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
    serveTerm_ = term;
}

void SecondaryHandOver::NoteBufferText(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!serving_) return;
    }
    // Most texts of a serving unit are its own new events: only an erase is read.
    if (text.find("\"Erase\"") == std::string::npos) return;
    nlohmann::json message;
    try {
        message = libcpp::ParseJson(text);
    } catch (const std::exception&) {
        return;
    }
    uint64_t id = 0;
    const auto bid = message.find("bid");
    if (TypeOf(message) != "BUFF_EVT" || !IsErase(message) || !EventIdOf(message, id) || bid == message.end() ||
        !bid->is_string())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // An id of a term before the serve began: the unit held it before, and the partner may too.
    // Ids numbered outside terms (a single unit's, stored before) are not told: the partner's
    // event of the same id may be another.
    const uint64_t term = EventIds::TermOf(id);
    if (!serving_ || term == 0 || term >= serveTerm_) return;
    if (erasesNoted_ >= maxNotedErases_) {
        ++erasesDropped_;
        return;
    }
    erasesForPartner_[bid->get<std::string>()].push_back(id);
    ++erasesNoted_;
}

std::size_t SecondaryHandOver::NotedErases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return erasesNoted_;
}

// The primary holds the events the secondary handed over: those of buffers it does not mirror
// back are erased here.
std::size_t SecondaryHandOver::ForgetHandedOver() {
    std::map<std::string, std::vector<uint64_t>> handedOver;
    std::map<std::string, std::vector<uint64_t>> sentHere;
    std::size_t erasesTold = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handedOver.swap(handedOver_);
        sentHere.swap(sentHere_);
        // The partner took the hand-over, and the erases it carried. Those noted since (the unit
        // serves again) wait for the next one.
        if (!serving_) {
            erasesTold = erasesNoted_;
            erasesForPartner_.clear();
            erasesNoted_ = 0;
        }
    }
    // Erases the ids from the buffer named; how many went.
    const auto eraseFrom = [this](const std::string& bufferId, const std::vector<uint64_t>& ids) {
        try {
            auto* buffer = ObjectLocator::GetChecked<Db::DataEventBufferInterface>(bufferId);
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            const std::size_t before = buffer->GetQueueSize();
            for (uint64_t id : ids) buffer->EraseById(id);
            return before - buffer->GetQueueSize();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger_, "SEC bid: " << bufferId << " e: " << e.what());
            return std::size_t{0};
        }
    };
    std::size_t erased = 0;
    for (const auto& entry : handedOver) erased += eraseFrom(entry.first, entry.second);
    // The events this unit sent itself and handed over unacknowledged: the primary sends them
    // once more. Of a buffer the primary mirrors they stay here until the primary's mirror erases
    // them, once the centre acknowledged them there: a primary that goes before that leaves them
    // to this unit's next take-over, and none is lost (the primary's mirror never gives a unit
    // its own events back).
    std::size_t sentTwice = 0;
    for (const auto& entry : sentHere) {
        if (handedOver.count(entry.first) == 0) sentTwice += entry.second.size();
    }
    if (sentTwice > 0)
        LOG4CXX_INFO(logger_, "SEC keeps " << sentTwice
                                           << " events it had sent itself until the primary's centre acknowledges them:"
                                              " the primary sends them again");
    LOG4CXX_INFO(logger_, "SEC erased " << erased << " handed-over events the primary confirmed"
                                         << (erasesTold != 0 ? ", and it took " + std::to_string(erasesTold) +
                                                                   " erases of events it may hold"
                                                             : std::string()));
    return erased;
}

}  // namespace Gateway::PriSec
