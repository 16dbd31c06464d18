#pragma once
// Accesses: the containers through which a protocol (or a formula unit) creates and finds its
// objects, filter chains and event buffers.
#include "database/AccessFactories.h"
#include "database/DbObject.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace XmlConfig {
class XMLNodeExt;
}
namespace Gw {
class TaskIo;
}
namespace Gateway {
class ObjectLocator;
}
namespace Gateway::Value {
class LatestValues;
}

namespace Gateway::Database {

class DatabaseBase;
class InputObjectBase;

// What the object database and the gateway core hold of every access.
class AccessBase {
public:
    AccessBase();
    virtual ~AccessBase();
    AccessBase(const AccessBase&) = delete;
    AccessBase& operator=(const AccessBase&) = delete;

    virtual void SetName(const std::string& name) { name_ = name; }
    const std::string& GetName() const { return name_; }
    void SetLogger(const LoggerPtr& logger) { logger_ = logger; }
    void SetEventsLogger(const LoggerPtr& logger) { eventsLogger_ = logger; }
    // The loggers handed to the objects the access creates.
    const LoggerPtr& GetLogger() const { return logger_; }
    const LoggerPtr& GetEventsLogger() const { return eventsLogger_; }

    // Every object of the access: DI, AI, CN, DO, AO, each in registration order.
    virtual std::vector<DbObject*> GetObjects() const { return {}; }
    // Creates the objects of the node's "Objects" element; appends all but TX/ST to `all`.
    virtual void RegisterObjects(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                                 const boost::local_time::time_zone_ptr& timeZone,
                                 const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<DbObject*>& all);
    // Calls the visitor with each chain head the access created, in id order.
    virtual void VisitFilterHeads(const std::function<void(const std::string&, Filter::FilterInterface*)>& visit) const {
        (void)visit;
    }
    // The chain heads the access created, by id.
    std::map<std::string, Filter::FilterInterface*> GetFilterHeads() const {
        std::map<std::string, Filter::FilterInterface*> heads;
        VisitFilterHeads([&](const std::string& id, Filter::FilterInterface* head) { heads.emplace(id, head); });
        return heads;
    }
    // The buffers the access created, in id order.
    virtual std::vector<DataEventBufferInterface*> GetOwnedBuffers() const { return {}; }
    // The objects as a property tree (one child per object, with its "type").
    virtual boost::property_tree::ptree ObjectsToPtree() const;
    virtual void PrintOn(std::ostream& os) const;

protected:
    // Hands a buffer the access made for an object of the type to the object database, if the
    // access is registered with one (the database learns the buffers of registered objects too).
    void WatchBuffer(DataEventBufferInterface* buffer, const std::string& objectType) const;

private:
    friend class DatabaseBase;
    std::string name_;
    LoggerPtr logger_;
    LoggerPtr eventsLogger_;
    DatabaseBase* database_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const AccessBase& access);

class Access : public AccessBase {
public:
    Access(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues);
    ~Access() override;

    ObjectLocator* GetObjectLocator() const { return locator_; }
    Value::LatestValues& GetMainLatestValues() const { return main_; }
    Value::LatestValues& GetOutputsLatestValues() const { return outputs_; }

    // The value holder of an object element, registered under the "id" of its <MxValue> child
    // (the object's id followed by "_value" without one), in the outputs store for "DO" and
    // "AO" objects and in the main store for all others. An <MxValue> with a "ref" shares the
    // holder of that id: the object mirrors that value. The flag clears Invalid and NotTopical
    // of a value restored from the database.
    virtual ValueHolder* RegisterValue(const XmlConfig::XMLNodeExt& object, const LoggerPtr& logger, bool flag);
    // The value holder registered under the id; null when there is none.
    ValueHolder* FindValueHolder(const std::string& id) const;
    // The chain of the element's first "Filter" child: none without one; a "ref" shares the chain
    // registered under that id (INFO and none when it is missing); otherwise a new chain.
    virtual Filter::FilterInterface* RegisterFilter(const XmlConfig::XMLNodeExt& object, const LoggerPtr& logger,
                                                    const std::shared_ptr<Gw::TaskIo>& tasks);
    // CreateFilters with the element's "id", or the object's id followed by "_filter".
    virtual Filter::FilterInterface* RegisterObjectFilter(const XmlConfig::XMLNodeExt& filterElement,
                                                          const std::string& objectId,
                                                          const std::shared_ptr<Gw::TaskIo>& tasks);
    // The response chain of an output: the first "Filter" of its "Response" child, registered as
    // "<object id>_resp_filter" unless it has an "id" or a "ref".
    virtual Filter::FilterInterface* RegisterResponseFilter(const XmlConfig::XMLNodeExt& object,
                                                            const LoggerPtr& logger,
                                                            const std::shared_ptr<Gw::TaskIo>& tasks);
    // The buffer of the element's first "Buffer" child: the one registered under its "id", or a
    // new one; none without a "Buffer" child. The further "Buffer" children are made and
    // registered the same way, for the chains that name them (an output controller's answers,
    // the arguments of a formula).
    virtual DataEventBufferInterface* RegisterBuffer(const XmlConfig::XMLNodeExt& object, bool ioaBufferInRam,
                                                     bool aiCnToMemory, bool flag = true);

    // Builds a chain, registers its head in the locator under the id and keeps it.
    Filter::FilterInterface* CreateFilters(const XmlConfig::XMLNodeExt& filterElement, const std::string& id,
                                           const std::shared_ptr<Gw::TaskIo>& tasks);
    Filter::FilterInterface* CreateExpressionFilters(const XmlConfig::XMLNodeExt& element, const std::string& id,
                                                     const XmlConfig::XMLNodeExt& objectElement,
                                                     const LoggerPtr& logger, Filter::FilterInterface* objectFilter,
                                                     const std::shared_ptr<Gw::TaskIo>& tasks);
    // Creates a buffer and registers it under its id; an id already registered is reused.
    DataEventBufferInterface* CreateBuffer(const std::string& id, const XmlConfig::XMLNodeExt& bufferElement,
                                           const std::string& objectType, bool ioaBufferInRam, bool aiCnToMemory);

    // A chain head registered under the name; Gateway::IdNotFound when there is none.
    Filter::FilterInterface* FindFilter(const std::string& name) const;
    // An object of the access by id; ObjectNotFound when there is none.
    DbObject* FindObject(const std::string& id) const;

    // The buffers created here (owned) and those reused from other accesses, by id.
    const std::map<std::string, std::unique_ptr<DataEventBufferInterface>>& GetBufferMap() const { return buffers_; }
    const std::map<std::string, DataEventBufferInterface*>& GetSharedBufferMap() const { return sharedBuffers_; }

    // Re-issues every input's current value with NotTopical (Invalid) added.
    void SetInputsNotTopical(bool flag);
    void SetInputsInvalid(bool flag);
    void SetNotTopical(bool flag) { SetInputsNotTopical(flag); }
    void SetInvalid(bool flag) { SetInputsInvalid(flag); }
    // Every DI, AI and CN object (of those `which` takes, when given) puts an invalid value into
    // its buffers (InputObjectBase).
    void AddInvalidToBuffers(const std::function<bool(const DbObject&)>& which = {});

    void VisitFilterHeads(
        const std::function<void(const std::string&, Filter::FilterInterface*)>& visit) const override;
    std::vector<DataEventBufferInterface*> GetOwnedBuffers() const override;

protected:
    virtual std::vector<InputObjectBase*> GetInputObjects() const;

private:
    // The chain of a "Filter" element of the object: none for an empty element; the chain
    // registered under its "ref" (INFO and none when there is none); otherwise a new chain
    // under its "id", or the object's id followed by the suffix.
    Filter::FilterInterface* RegisterChain(const XmlConfig::XMLNodeExt& filter, const XmlConfig::XMLNodeExt& object,
                                           const char* idSuffix, const LoggerPtr& logger,
                                           const std::shared_ptr<Gw::TaskIo>& tasks);
    // The head already kept under the id (WARN: defined twice); null when there is none.
    Filter::FilterInterface* KnownChain(const std::string& id) const;
    // Keeps the head and registers it in the locator under the id.
    Filter::FilterInterface* KeepChain(const std::string& id, std::unique_ptr<Filter::FilterInterface> head);

    ObjectLocator* locator_;
    Value::LatestValues& main_;
    Value::LatestValues& outputs_;
    std::map<std::string, std::unique_ptr<Filter::FilterInterface>> filters_;
    std::map<std::string, std::unique_ptr<DataEventBufferInterface>> buffers_;
    std::map<std::string, DataEventBufferInterface*> sharedBuffers_;
};

}  // namespace Gateway::Database
