#pragma once
// A database object: one configured data point of a protocol, with its value holder, filter
// chain and event buffer.
#include "database/Address.h"
#include "database/EventInterface.h"
#include "database/ObjectSetup.h"
#include "database/WebRequest.h"
#include "runtime/Logging.h"
#include "runtime/TimeZonePtr.h"
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/level.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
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
    bool HasNode() const { return hasNode_; }
    // The current value, loaded atomically from the value holder; empty while there is none;
    // std::runtime_error "no value" for an object without a value holder.
    virtual boost::shared_ptr<Value::EventInterface> GetValue() const;
    virtual DataEventBufferInterface* GetBuffer() const { return buffer_; }
    virtual std::string GetComment() const { return comment_; }
    virtual const std::string& GetId() const { return id_; }
    virtual bool UseFlags() const { return useFlags_; }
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
    unsigned GetOldId() const { return oldId_; }
    // "DI", "AI", "CI", "DO", "AO".
    virtual std::string GetType() const = 0;
    virtual Object::ObjectTypes GetObjectType() const = 0;
    // The format name of the setup (the SubType text).
    virtual std::string GetFormat() const { return texts_->subType; }
    virtual bool IsGiOff() const { return giOff_; }
    const std::string& GetTypeText() const { return texts_->type; }
    const std::string& GetSubTypeText() const { return texts_->subType; }
    bool HasSubType() const { return hasSubType_; }
    // The SubType's "time", "exec" and "pulse" attributes ("" when absent) and its "param".
    const std::string& GetSubTypeTime() const { return texts_->subTypeTime; }
    const std::string& GetSubTypeExec() const { return texts_->subTypeExec; }
    const std::string& GetSubTypePulse() const { return texts_->subTypePulse; }
    uint32_t GetSubTypeParam() const { return subTypeParam_; }
    // The IFR child (read only with a SubType child); a filter of class "Inversion" in the chain.
    bool HasIfr() const { return ifr_; }
    bool HasInversion() const { return inverted_; }

    // The address text, "" when none; its numbers.
    const std::string& GetAddress() const { return addressText_; }
    const Address& GetAddressNumbers() const { return address_; }
    // The address number at that position; std::out_of_range when there is none.
    int GetAddressPart(std::size_t index) const;

    Filter::FilterInterface* GetFilter() const { return chain_; }
    bool HasValueHolder() const { return holder_ != nullptr; }
    ValueHolder* GetValueHolder() const { return holder_; }
    LoggerPtr GetLogger() const;
    LoggerPtr GetEventsLogger() const;
    LoggerPtr GetSetupLogger() const;
    const std::string& GetAccessName() const;
    boost::local_time::time_zone_ptr GetTimeZone() const;
    void SetLogLevel(const log4cxx::LevelPtr& level) { level_ = level; }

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
    // Whether a line at the object's own level would be written, as the base Log decides:
    // asked inline before the per-value lines.
    bool LogsAtItsLevel() const { return LoggerTakes(shared_->dbLogger, level_); }
    // Hands a request about the object's buffer to the buffer under its lock.
    bool BufferWebApi(const WebRequestPtr& request);
    Filter::FilterInterface* GetResponseChain() const { return responseChain_; }

private:
    // The setup's texts that repeat from object to object, held once for all objects.
    struct SetupTexts {
        std::string type, subType, subTypeTime, subTypeExec, subTypePulse;
        bool operator<(const SetupTexts& other) const;
    };
    static const SetupTexts& Intern(const ObjectSetup& setup);
    // What the objects of one access share: loggers, access name, time zone.
    struct SharedLinks {
        LoggerPtr setupLogger;
        LoggerPtr dbLogger;
        LoggerPtr eventsLogger;
        std::string accessName;
        boost::local_time::time_zone_ptr timeZone;
    };
    static std::shared_ptr<const SharedLinks> Share(const ObjectLinks& links);

    std::string id_;
    std::string comment_;  // non-printable characters replaced by '*'
    std::string addressText_;
    const SetupTexts* texts_;
    // A handle of its own: thousands of objects, each would else keep a shared block for it.
    XmlConfig::XMLNodeExt node_;
    unsigned oldId_;
    uint32_t subTypeParam_;
    bool giOff_, useFlags_, hasSubType_, ifr_, inverted_, hasNode_;
    uint32_t index_ = 0;
    Address address_;
    ValueHolder* holder_;
    DataEventBufferInterface* buffer_;
    Filter::FilterInterface* responseChain_;
    // What every value reads, together and last: a derived object's own per-value members
    // follow them.
    Filter::FilterInterface* chain_;
    std::shared_ptr<const SharedLinks> shared_;
    log4cxx::LevelPtr level_;
};

std::ostream& operator<<(std::ostream& os, const DbObject& object);

}  // namespace Gateway::Database
