/*
 * Turns XML object elements into value holders, filter chains and event buffers registered by id,
 * so that later elements can share them. A registration settles on an id, looks for something
 * already kept under it and only then has a new one made. The access owns the chains and buffers
 * it makes, while the locator gets plain pointers, so their names are withdrawn when the access
 * ends. Other methods walk the list from GetObjects to print, search or mark objects.
 */
#include "database/Access.h"
#include "database/HolderAccess.h"

#include "database/DataEventBufferInterface.h"
#include "database/Database.h"
#include "database/DatabaseErrors.h"
#include "database/FilterInterface.h"
#include "database/InputObject.h"
#include "database/LatestValuesInterface.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTree.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include <ostream>

namespace Gateway::Database {
namespace {

LoggerPtr AccessLogger() { return log4cxx::Logger::getLogger("Gateway.Database.Protocol.Access"); }

}  // namespace

AccessBase::AccessBase()
    : logger_(log4cxx::Logger::getLogger("Gateway.Database")), eventsLogger_(log4cxx::Logger::getLogger("events_csv")) {}

AccessBase::~AccessBase() {
    // The derived part is already destroyed here, so a virtual call on this pointer made from
    // RemoveAccess reaches the AccessBase version; GetObjects, for one, gives an empty list.
    if (database_ != nullptr) {
        database_->RemoveAccess(this);
    }
}

void AccessBase::WatchBuffer(DataEventBufferInterface* buffer, const std::string& objectType) const {
    if (database_ != nullptr && buffer != nullptr) {
        database_->WatchBuffer(buffer, objectType == "AI" || objectType == "CN");
    }
}

void AccessBase::RegisterObjects(const XmlConfig::XMLNodeExt&, const LoggerPtr&, const boost::local_time::time_zone_ptr&,
                                 const std::shared_ptr<Gw::TaskIo>&, std::vector<DbObject*>&) {
    LOG4CXX_WARN(AccessLogger(), "Access " << name_ << " keeps no objects of its own");
}

boost::property_tree::ptree AccessBase::ObjectsToPtree() const {
    boost::property_tree::ptree tree;
    for (DbObject* object : GetObjects()) {
        boost::property_tree::ptree child = DbObjectToPtree(*object);
        child.put("type", object->GetType());
        // The empty key makes the children an unnamed list, which Boost's JSON writer puts out as
        // an array. push_back appends, so children with the same key do not replace each other.
        tree.push_back(std::make_pair(std::string(), child));
    }
    return tree;
}

void AccessBase::PrintOn(std::ostream& os) const {
    os << "Access " << name_ << "\n";
    for (DbObject* object : GetObjects()) {
        os << "  ";
        object->Dump(os);
        os << "\n";
    }
}

std::ostream& operator<<(std::ostream& os, const AccessBase& access) {
    access.PrintOn(os);
    return os;
}

Access::Access(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues)
    : locator_(locator != nullptr ? locator : &ObjectLocator::Instance()), main_(mainValues), outputs_(outputValues) {}

Access::~Access() {
    // The names leave the locator while the pointers are still valid; with the maps cleared first,
    // look-ups could reach entries for destroyed chains and buffers. Shared buffers are not
    // touched, as they are not owned here.
    for (const auto& entry : filters_) {
        ObjectLocator::RemoveIfNames(entry.first, entry.second.get());
    }
    for (const auto& entry : buffers_) {
        ObjectLocator::RemoveIfNames(entry.first, entry.second.get());
    }
    // Filters go before buffers. Left to the implicit member destruction, the order would be the
    // reverse, because buffers_ is declared after filters_.
    filters_.clear();
    buffers_.clear();
}

ValueHolder* Access::RegisterValue(const XmlConfig::XMLNodeExt& object, const LoggerPtr& logger, bool flag) {
    const std::string objectId = object.GetRequiredAttribute("id");
    const Object::ObjectTypes type = Object::TypeFromString(Trimmed(object.GetAttribute("type")));
    Value::LatestValues& store = (type == Object::DO || type == Object::AO) ? outputs_ : main_;
    const LoggerPtr& log = logger ? logger : GetLogger();
    const XmlConfig::XMLNodeExt value = object.GetChild("MxValue");

    // A mirror shares the holder of the value it names.
    const std::string ref = Trimmed(value.GetAttribute("ref"));
    if (!ref.empty()) {
        if (ValueHolder* shared = FindValueHolder(ref)) {
            return shared;
        }
        // The object that owns the value comes later and gives the holder its first value then.
        LOG4CXX_DEBUG(log, objectId << ": value " << ref << " is made ahead of its object");
        return Value::AddValue(XmlConfig::XMLNodeExt(), ref, type, flag, store, *locator_, log);
    }

    std::string id = Trimmed(value.GetAttribute("id"));
    if (id.empty()) {
        // For example, object "DI7" whose MxValue has no id gets "DI7_value", and a mirror names
        // it by exactly that ref.
        id = objectId + "_value";
    }
    ValueHolder* early = FindValueHolder(id);
    if (early == nullptr) {
        return Value::AddValue(value, id, type, flag, store, *locator_, log);
    }
    // Made by a mirror registered first: while it holds only a setup value, it takes this
    // object's first value.
    const boost::shared_ptr<Value::EventInterface> held = Gateway::Database::LoadHolder(early);
    // An empty holder counts as not yet filled. A held value without the Setup bit stays, so that
    // an initial value does not overwrite one that has come in since.
    if (!held || held->GetBits().Test(Value::Bitmask::Setup)) {
        Gateway::Database::StoreHolder(early, Value::MakeInitialValue(value, id, type, flag, *locator_, log));
    }
    return early;
}

// An unknown id and an id registered for another kind of thing both give null: for the latter the
// dynamic_cast fails. RegisterValue relies on the null to decide that it must make the holder.
ValueHolder* Access::FindValueHolder(const std::string& id) const {
    if (!locator_->Contains(id)) {
        return nullptr;
    }
    auto* entry = dynamic_cast<TemplateId<ValueHolder>*>(locator_->Get(id));
    return entry != nullptr ? entry->Get() : nullptr;
}

Filter::FilterInterface* Access::RegisterFilter(const XmlConfig::XMLNodeExt& object, const LoggerPtr& logger,
                                                const std::shared_ptr<Gw::TaskIo>& tasks) {
    return RegisterChain(object.GetChild("Filter"), object, "_filter", logger, tasks);
}

Filter::FilterInterface* Access::RegisterObjectFilter(const XmlConfig::XMLNodeExt& filterElement,
                                                      const std::string& objectId,
                                                      const std::shared_ptr<Gw::TaskIo>& tasks) {
    std::string id = Trimmed(filterElement.GetAttribute("id"));
    // Unlike RegisterChain, this neither follows a "ref" nor stops at an empty element, so the
    // factory gets whatever element the caller passes unless the id is already known.
    if (id.empty()) {
        id = objectId + "_filter";
    }
    return CreateFilters(filterElement, id, tasks);
}

Filter::FilterInterface* Access::RegisterResponseFilter(const XmlConfig::XMLNodeExt& object, const LoggerPtr& logger,
                                                        const std::shared_ptr<Gw::TaskIo>& tasks) {
    // The suffix keeps the response chain of an output apart from its "_filter" chain: "AO3" gives
    // "AO3_resp_filter". With one id for both, KnownChain would hand the second registration the
    // first chain.
    return RegisterChain(object.GetChild("Response").GetChild("Filter"), object, "_resp_filter", logger, tasks);
}

Filter::FilterInterface* Access::RegisterChain(const XmlConfig::XMLNodeExt& filter, const XmlConfig::XMLNodeExt& object,
                                               const char* idSuffix, const LoggerPtr& logger,
                                               const std::shared_ptr<Gw::TaskIo>& tasks) {
    if (filter.isEmpty()) {
        return nullptr;
    }
    const std::string ref = Trimmed(filter.GetAttribute("ref"));
    if (!ref.empty()) {
        // No placeholder is made for a missing chain, unlike a missing value in RegisterValue, so
        // the chain must be registered before the element that refers to it. Otherwise the object
        // gets no filter and registration goes on.
        try {
            return FindFilter(ref);
        } catch (const IdNotFound& e) {
            const LoggerPtr& target = logger ? logger : GetLogger();
            LOG4CXX_INFO(target, PrintableText(object.GetAttribute("comment")) << ": " << e.what());
            return nullptr;
        }
    }
    std::string id = Trimmed(filter.GetAttribute("id"));
    if (id.empty()) {
        id = std::string(object.GetRequiredAttribute("id")) + idSuffix;
    }
    return CreateFilters(filter, id, tasks);
}

DataEventBufferInterface* Access::RegisterBuffer(const XmlConfig::XMLNodeExt& object, bool ioaBufferInRam,
                                                 bool aiCnToMemory, bool) {
    const std::string type = Trimmed(object.GetAttribute("type"));
    DataEventBufferInterface* first = nullptr;
    // GetChild moves index on to the next "Buffer" at each call, so both calls must share it, and
    // an empty element ends the loop. With buffers "B1" and "B2" both are made, and the one for
    // "B1" is returned.
    int index = 0;
    for (XmlConfig::XMLNodeExt buffer = object.GetChild("Buffer", &index); !buffer.isEmpty();
         buffer = object.GetChild("Buffer", &index)) {
        const std::string id = Trimmed(buffer.GetRequiredAttribute("id"));
        DataEventBufferInterface* made = CreateBuffer(id, buffer, type, ioaBufferInRam, aiCnToMemory);
        if (first == nullptr) {
            first = made;
        }
    }
    return first;
}

Filter::FilterInterface* Access::CreateFilters(const XmlConfig::XMLNodeExt& filterElement, const std::string& id,
                                               const std::shared_ptr<Gw::TaskIo>& tasks) {
    // A known id ends the work here: the new element is not read, and the chain keeps the setup of
    // its first definition.
    if (Filter::FilterInterface* known = KnownChain(id)) {
        return known;
    }
    FilterChainFactory factory = GetFilterChainFactory();
    if (!factory) {
        throw DatabaseError("no filter factory installed for chain " + id);
    }
    std::unique_ptr<Filter::FilterInterface> head = factory(filterElement, id, outputs_, tasks);
    if (!head) {
        throw DatabaseError("filter factory gave no chain for " + id);
    }
    return KeepChain(id, std::move(head));
}

// Looks only among the chains this access made, not in the locator; CreateBuffer, by contrast,
// also reuses a buffer it finds there.
Filter::FilterInterface* Access::KnownChain(const std::string& id) const {
    auto known = filters_.find(id);
    if (known == filters_.end()) {
        return nullptr;
    }
    // objects hold the head already made under this id; a second chain would leave them dangling
    LOG4CXX_WARN(GetLogger(), "Filter chain " << id << " is defined twice; the first one is kept");
    return known->second.get();
}

Filter::FilterInterface* Access::KeepChain(const std::string& id, std::unique_ptr<Filter::FilterInterface> head) {
    // Taken before the move, which leaves head null. The locator entry carries this raw pointer,
    // while filters_ owns the chain.
    Filter::FilterInterface* raw = head.get();
    ObjectLocator::Add(new TemplateId<Filter::FilterInterface>(id, raw), id);
    // Callers must have asked KnownChain first: assigning over an existing id would destroy a head
    // that objects still point to.
    filters_[id] = std::move(head);
    return raw;
}

Filter::FilterInterface* Access::CreateExpressionFilters(const XmlConfig::XMLNodeExt& element, const std::string& id,
                                                         const XmlConfig::XMLNodeExt& objectElement,
                                                         const LoggerPtr& logger,
                                                         Filter::FilterInterface* objectFilter,
                                                         const std::shared_ptr<Gw::TaskIo>& tasks) {
    if (Filter::FilterInterface* known = KnownChain(id)) {
        return known;
    }
    ExpressionFactory factory = GetExpressionFactory();
    if (!factory) {
        throw DatabaseError("no expression factory installed for chain " + id);
    }
    ExpressionContext context;
    context.objectId = objectElement.GetAttribute("id");
    context.address = Trimmed(objectElement.GetChild("Address").GetText());
    context.comment = PrintableText(objectElement.GetAttribute("comment"));
    context.logger = logger ? logger : GetLogger();
    context.objectFilter = objectFilter;
    context.tasks = tasks;
    std::unique_ptr<Filter::FilterInterface> head = factory(element, id, objectElement, context, outputs_);
    if (!head) {
        throw DatabaseError("expression factory gave no chain for " + id);
    }
    return KeepChain(id, std::move(head));
}

DataEventBufferInterface* Access::CreateBuffer(const std::string& id, const XmlConfig::XMLNodeExt& bufferElement,
                                               const std::string& objectType, bool ioaBufferInRam,
                                               bool aiCnToMemory) {
    // One search of the own buffers: its place also takes a new one.
    auto own = buffers_.lower_bound(id);
    // Own buffers come first, then the locator, then the factory. A buffer found in either of the
    // first two keeps its original setup: the element and both switches are ignored.
    if (own != buffers_.end() && own->first == id) {
        return own->second.get();
    }
    if (ObjectLocator::Contains(id)) {
        auto* entry = dynamic_cast<TemplateId<DataEventBufferInterface>*>(ObjectLocator::Get(id));
        if (entry != nullptr && entry->Get() != nullptr) {
            // Noted without ownership: the destructor leaves it alone, GetOwnedBuffers omits it,
            // and it is not handed to WatchBuffer here.
            sharedBuffers_[id] = entry->Get();
            return entry->Get();
        }
        LOG4CXX_DEBUG(GetLogger(), "Buffer id " << id << " also names something else; the buffer takes the name");
    }
    BufferFactory factory = GetBufferFactory();
    if (!factory) {
        throw DatabaseError("no buffer factory installed for buffer " + id);
    }
    std::unique_ptr<DataEventBufferInterface> buffer =
        factory(id, bufferElement, objectType, ioaBufferInRam, aiCnToMemory);
    if (!buffer) {
        throw DatabaseError("buffer factory gave no buffer for " + id);
    }
    DataEventBufferInterface* raw = buffer.get();
    ObjectLocator::Add(new TemplateId<DataEventBufferInterface>(id, raw), id);
    buffers_.emplace_hint(own, id, std::move(buffer));
    WatchBuffer(raw, objectType);
    return raw;
}

Filter::FilterInterface* Access::FindFilter(const std::string& name) const {
    auto* entry = dynamic_cast<TemplateId<Filter::FilterInterface>*>(ObjectLocator::Get(name));
    // An id that names something other than a filter counts as missing too, which RegisterChain
    // turns into an object without a filter.
    if (entry == nullptr) {
        throw IdNotFound(name);
    }
    return entry->Get();
}

DbObject* Access::FindObject(const std::string& id) const {
    // GetObjects returns its vector by value, so each search builds a list and walks it from the
    // front. With duplicate ids the first in list order wins.
    for (DbObject* object : GetObjects()) {
        if (object->GetId() == id) {
            return object;
        }
    }
    throw ObjectNotFound();
}

std::vector<InputObjectBase*> Access::GetInputObjects() const {
    std::vector<InputObjectBase*> inputs;
    for (DbObject* object : GetObjects()) {
        // The cast picks inputs by class, not by type text. The three bulk operations below all
        // start from this virtual method, so an override changes what they reach.
        if (auto* input = dynamic_cast<InputObjectBase*>(object)) {
            inputs.push_back(input);
        }
    }
    return inputs;
}

void Access::SetInputsNotTopical(bool flag) {
    for (InputObjectBase* input : GetInputObjects()) {
        input->SetNotTopical(flag);
    }
}

void Access::AddInvalidToBuffers(const std::function<bool(const DbObject&)>& which) {
    for (InputObjectBase* input : GetInputObjects()) {
        // An empty function means every input; it has to be tested first, because calling an empty
        // std::function throws std::bad_function_call.
        if (!which || which(*input)) input->AddInvalidToBuffers();
    }
}

void Access::SetInputsInvalid(bool flag) {
    for (InputObjectBase* input : GetInputObjects()) {
        input->SetInvalid(flag);
    }
}

void Access::VisitFilterHeads(
    const std::function<void(const std::string&, Filter::FilterInterface*)>& visit) const {
    // Chains shared by "ref" appear only under the id they were made with, and not at all when
    // another access made them.
    for (const auto& entry : filters_) {
        visit(entry.first, entry.second.get());
    }
}

std::vector<DataEventBufferInterface*> Access::GetOwnedBuffers() const {
    std::vector<DataEventBufferInterface*> owned;
    for (const auto& entry : buffers_) {
        if (entry.second) {
            owned.push_back(entry.second.get());
        }
    }
    return owned;
}

}  // namespace Gateway::Database
