#pragma once
// A database object: one configured data point of a protocol, with its value holder, filter
// chain and event buffer.
#include "database/Address.h"
#include "database/EventInterface.h"
#include "database/ObjectSetup.h"
#include "database/WebRequest.h"
#include "runtime/Logging.h"
#include "runtime/TimeZonePtr.h"

#include <log4cxx/level.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Gateway::Filter {
class FilterInterface;
}

namespace Gateway::Database {

class DataEventBufferInterface;

using ValueHolder = boost::shared_ptr<Value::EventInterface>;

// What an access hands each object it creates.
struct ObjectLinks {
    LoggerPtr setupLogger;
    ValueHolder* holder = nullptr;                      // owned by a latest-values store
    Filter::FilterInterface* chain = nullptr;           // owned by the access
    DataEventBufferInterface* buffer = nullptr;         // owned by the access that created it
    Filter::FilterInterface* responseChain = nullptr;   // outputs only
    LoggerPtr dbLogger;
    LoggerPtr eventsLogger;
    std::string accessName;
    boost::local_time::time_zone_ptr timeZone;
};

class DbObject {
public:
    DbObject(const ObjectSetup& setup, const ObjectLinks& links);
    virtual ~DbObject();
    DbObject(const DbObject&) = delete;
    DbObject& operator=(const DbObject&) = delete;

    // The setup element; std::logic_error for an object made without one.
    virtual const XmlConfig::XMLNodeExt& GetNode() const;
    bool HasNode() const { return static_cast<bool>(setup_.node); }
    // The current value, loaded atomically from the value holder; empty while there is none;
    // std::runtime_error "no value" for an object without a value holder.
    virtual boost::shared_ptr<Value::EventInterface> GetValue() const;
    virtual DataEventBufferInterface* GetBuffer() const { return links_.buffer; }
    virtual std::string GetComment() const { return setup_.comment; }
    virtual const std::string& GetId() const { return setup_.id; }
    virtual bool UseFlags() const { return setup_.useFlags; }
    // One line about an event on the object's logger, at the object's level.
    virtual void Log(const std::string& label, const Value::EventInterface* event, const std::string& text) const;
    virtual void Log(const log4cxx::LevelPtr& level, const std::string& label, const Value::EventInterface* event,
                     const std::string& text) const;
    void Log(const Value::EventInterface* event, const std::string& lead, const std::string& trail) const {
        Log(lead, event, trail);
    }
    void Log(const Value::EventInterface* event) const { Log(std::string(), event, std::string()); }

    // The index by which the protocol addresses the object, unique within its kind.
    virtual uint32_t GetIndex() const { return index_; }
    void SetIndex(uint32_t index) { index_ = index; }
    unsigned GetOldId() const { return setup_.oldId; }
    // "DI", "AI", "CI", "DO", "AO".
    virtual std::string GetType() const = 0;
    virtual Object::ObjectTypes GetObjectType() const = 0;
    // The format name of the setup (the SubType text).
    virtual std::string GetFormat() const { return setup_.subType; }
    virtual bool IsGiOff() const { return setup_.giOff; }
    const std::string& GetTypeText() const { return setup_.type; }
    const std::string& GetSubTypeText() const { return setup_.subType; }
    bool HasSubType() const { return setup_.hasSubType; }

    // The address text, "" when none; its numbers.
    const std::string& GetAddress() const { return setup_.address; }
    const Address& GetAddressNumbers() const { return address_; }
    // The address number at that position; std::out_of_range when there is none.
    int GetAddressPart(std::size_t index) const;

    Filter::FilterInterface* GetFilter() const { return links_.chain; }
    bool HasValueHolder() const { return links_.holder != nullptr; }
    ValueHolder* GetValueHolder() const { return links_.holder; }
    LoggerPtr GetLogger() const { return links_.dbLogger; }
    LoggerPtr GetEventsLogger() const { return links_.eventsLogger; }
    LoggerPtr GetSetupLogger() const { return links_.setupLogger; }
    const std::string& GetAccessName() const { return links_.accessName; }
    boost::local_time::time_zone_ptr GetTimeZone() const { return links_.timeZone; }
    void SetLogLevel(const log4cxx::LevelPtr& level) { level_ = level; }
    const ObjectSetup& GetSetup() const { return setup_; }

    // The object's description (id, comment, address, value).
    virtual void Dump(std::ostream& os) const;
    // The object's answer to a web request; the base answers nothing.
    virtual bool DoWebApi(const WebRequestPtr& request);
    bool HandleWebRequest(const WebRequestPtr& request) { return DoWebApi(request); }
    // Confirmation or termination of a command back to its origin; false for objects that
    // take no commands.
    virtual bool Respond(const Value::EventInterface& command, bool success, bool termination);

    // Builds the address text; objects that have no address override it with nothing.
    virtual void Initialize();

protected:
    // Hands a request about the object's buffer to the buffer under its lock.
    bool BufferWebApi(const WebRequestPtr& request);
    const ObjectLinks& Links() const { return links_; }

private:
    ObjectSetup setup_;
    ObjectLinks links_;
    Address address_;
    uint32_t index_ = 0;
    log4cxx::LevelPtr level_;
};

std::ostream& operator<<(std::ostream& os, const DbObject& object);

}  // namespace Gateway::Database
