/*
 * Keeps the setup, links and address of one configured data point and does the work its derived
 * kinds share: loading the current value, logging a line about an event, passing web requests to
 * the buffer. Construction copies the texts that belong to the single object, but takes the
 * repeated texts and the loggers from two process-wide tables, each behind its own mutex, so that
 * many objects point at one copy. The address numbers are not ready after construction: Initialize
 * derives them from the text, and GetAddressPart depends on that call.
 */
#include "database/DbObject.h"
#include "database/HolderAccess.h"

#include "database/DataEventBufferInterface.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <cctype>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace Gateway::Database {

// Works byte by byte, so the length stays the same: a tab between two letters becomes one '*', and
// a multi-byte character may become several.
std::string PrintableText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // std::isprint is undefined for negative arguments other than EOF, which a plain char can
        // yield; the cast keeps the argument within 0 to 255.
        if (!std::isprint(static_cast<unsigned char>(c))) {
            c = '*';
        }
    }
    return out;
}

// Has to cover all five texts: the set in Intern takes two entries as equal when neither is less,
// so a text left out here would let differing setups share one entry.
bool DbObject::SetupTexts::operator<(const SetupTexts& other) const {
    return std::tie(type, subType, subTypeTime, subTypeExec, subTypePulse) <
           std::tie(other.type, other.subType, other.subTypeTime, other.subTypeExec, other.subTypePulse);
}

const DbObject::SetupTexts& DbObject::Intern(const ObjectSetup& setup) {
    // A setup names few types and subtypes; every distinct set stays for the program's life.
    // Never destroyed: an object still alive at exit keeps pointing into it.
    static std::mutex* mutex = new std::mutex();
    static auto* texts = new std::set<SetupTexts>();
    // The objects of a setup mostly come in runs of one kind: the last set is tried first,
    // without building a probe.
    static const SetupTexts* last = nullptr;
    // Taken before last is read, because that pointer is shared between threads just as the set
    // is.
    std::lock_guard<std::mutex> lock(*mutex);
    if (last != nullptr && last->type == setup.type && last->subType == setup.subType &&
        last->subTypeTime == setup.subTypeTime && last->subTypeExec == setup.subTypeExec &&
        last->subTypePulse == setup.subTypePulse) {
        return *last;
    }
    // For known texts insert returns the entry already there. The address stays valid as the set
    // grows, since std::set does not move its nodes and nothing here erases one.
    last = &*texts->insert({setup.type, setup.subType, setup.subTypeTime, setup.subTypeExec, setup.subTypePulse}).first;
    return *last;
}

// Fills in missing loggers, then looks for a living copy with the same contents. Given only a
// setup logger, all three become that logger; given only a dbLogger, the other two follow it.
std::shared_ptr<const DbObject::SharedLinks> DbObject::Share(const ObjectLinks& links) {
    SharedLinks shared{links.setupLogger, links.dbLogger, links.eventsLogger, links.accessName, links.timeZone};
    // Settled first, because both fallbacks below copy from it.
    if (!shared.dbLogger) {
        shared.dbLogger = shared.setupLogger ? shared.setupLogger : log4cxx::Logger::getLogger("Gateway.Database.Object");
    }
    if (!shared.eventsLogger) {
        shared.eventsLogger = shared.dbLogger;
    }
    if (!shared.setupLogger) {
        shared.setupLogger = shared.dbLogger;
    }
    // The objects of one access hand the same links: one copy serves them all while any lives.
    using Key = std::tuple<const void*, const void*, const void*, std::string, const void*>;
    static std::mutex* mutex = new std::mutex();
    static auto* table = new std::map<Key, std::weak_ptr<const SharedLinks>>();
    // Built after the fallbacks, so links that differ only in an omitted logger can meet in one
    // entry. Loggers and time zone count by address; a living copy holds them, so their addresses
    // cannot be reused while its entry can still match.
    Key key{shared.setupLogger.get(), shared.dbLogger.get(), shared.eventsLogger.get(), shared.accessName,
            shared.timeZone.get()};
    std::lock_guard<std::mutex> lock(*mutex);
    std::weak_ptr<const SharedLinks>& slot = (*table)[key];
    // Null both for a slot that operator[] has just created and for one whose last user is gone;
    // in either case a new copy is made below.
    if (auto existing = slot.lock()) {
        return existing;
    }
    auto made = std::make_shared<const SharedLinks>(std::move(shared));
    slot = made;
    // Expired entries are swept only when the size is a multiple of 64, such as 64 or 128. The new
    // entry survives the sweep because made still holds it.
    if (table->size() % 64 == 0) {
        for (auto it = table->begin(); it != table->end();) {
            it = it->second.expired() ? table->erase(it) : std::next(it);
        }
    }
    return made;
}

// The holder, the buffer and both chains are kept as plain pointers, so they must stay alive for
// as long as the object uses them.
DbObject::DbObject(const ObjectSetup& setup, const ObjectLinks& links)
    : id_(setup.id),
      comment_(PrintableText(setup.comment)),
      addressText_(setup.address),
      texts_(&Intern(setup)),
      node_(setup.node ? *setup.node : XmlConfig::XMLNodeExt()),
      oldId_(setup.oldId),
      subTypeParam_(setup.subTypeParam),
      giOff_(setup.giOff),
      useFlags_(setup.useFlags),
      hasSubType_(setup.hasSubType),
      ifr_(setup.ifr),
      inverted_(setup.inverted),
      hasNode_(setup.node != nullptr),
      holder_(links.holder),
      buffer_(links.buffer),
      responseChain_(links.responseChain),
      chain_(links.chain),
      shared_(Share(links)),
      // An object's lines are about single values (received, buffered, sent): DEBUG.
      level_(log4cxx::Level::getDebug()) {}

DbObject::~DbObject() = default;

LoggerPtr DbObject::GetLogger() const { return shared_->dbLogger; }
LoggerPtr DbObject::GetEventsLogger() const { return shared_->eventsLogger; }
LoggerPtr DbObject::GetSetupLogger() const { return shared_->setupLogger; }
const std::string& DbObject::GetAccessName() const { return shared_->accessName; }
boost::local_time::time_zone_ptr DbObject::GetTimeZone() const { return shared_->timeZone; }

const XmlConfig::XMLNodeExt& DbObject::GetNode() const {
    // A setup without a node leaves node_ default-constructed, so hasNode_ is what tells the two
    // cases apart.
    if (!hasNode_) {
        throw std::logic_error("object " + id_ + " has no setup node");
    }
    return node_;
}

boost::shared_ptr<Value::EventInterface> DbObject::GetValue() const {
    if (holder_ == nullptr) {
        throw std::runtime_error("no value");
    }
    return Gateway::Database::LoadHolder(holder_);
}

void DbObject::Log(const std::string& label, const Value::EventInterface* event, const std::string& text) const {
    Log(level_, label, event, text);
}

void DbObject::Log(const log4cxx::LevelPtr& level, const std::string& label, const Value::EventInterface* event,
                   const std::string& text) const {
    const LoggerPtr& logger = shared_->dbLogger;
    // Asked before any text is built, so a line the logger would drop costs no formatting.
    if (!LoggerTakes(logger, level)) {
        return;
    }
    std::ostringstream os;
    // A full line reads: [id] 'comment' type address label text: event. Empty parts drop out
    // together with their leading space.
    os << "[" << id_ << "] '" << comment_ << "' " << GetType();
    if (!addressText_.empty()) {
        os << " " << addressText_;
    }
    if (!label.empty()) {
        os << " " << label;
    }
    if (!text.empty()) {
        os << " " << text;
    }
    os << ": ";
    if (event != nullptr) {
        event->PrintOn(os);
    } else {
        os << "no value";
    }
    logger->log(level, os.str(), LOG4CXX_LOCATION);
}

int DbObject::GetAddressPart(std::size_t index) const {
    if (index >= address_.Size()) {
        throw std::out_of_range("address part " + std::to_string(index) + " of " + id_);
    }
    return static_cast<int>(address_.At(index));
}

void DbObject::Dump(std::ostream& os) const {
    os << "id: " << id_ << " comment: " << comment_ << " address: " << addressText_ << " value: ";
    boost::shared_ptr<Value::EventInterface> value;
    // Unlike in GetValue, a missing holder is no error here: it prints "-", just as a holder
    // without a value does.
    if (holder_ != nullptr) {
        value = Gateway::Database::LoadHolder(holder_);
    }
    if (value) {
        value->PrintOn(os);
    } else {
        os << "-";
    }
}

std::ostream& operator<<(std::ostream& os, const DbObject& object) {
    object.Dump(os);
    return os;
}

bool DbObject::DoWebApi(const WebRequestPtr&) { return false; }

bool DbObject::BufferWebApi(const WebRequestPtr& request) {
    DataEventBufferInterface* buffer = GetBuffer();
    if (buffer == nullptr) {
        return false;
    }
    // Held during the whole call, so the buffer's DoWebApi must not lock this non-recursive mutex
    // again.
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    return buffer->DoWebApi(request);
}

bool DbObject::Respond(const Value::EventInterface&, bool, bool) { return false; }

void DbObject::Initialize() {
    address_ = Address(addressText_);
}

}  // namespace Gateway::Database
