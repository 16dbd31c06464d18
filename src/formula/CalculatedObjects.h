#pragma once
// The computed objects of an access (the formula points, the Python points): their making from
// the setup element, the lists by kind, the calculation order and the lookups, alike for both.
#include "database/Access.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTree.h"
#include "formula/CalculationOrder.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/local_time/local_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::Formula {

// DI, AI and CN are the access's object classes, each constructed from (element, object
// logger, value holder, chain, buffer, database logger, events logger, access name, time zone,
// expressions) and giving its expressions (GetExpressions) and first result (IsInitialized).
template <class DI, class AI, class CN>
class CalculatedObjects {
public:
    // What every computed object is made of, besides its expressions.
    struct Parts {
        Database::ValueHolder* holder = nullptr;
        Filter::FilterInterface* chain = nullptr;
        Database::DataEventBufferInterface* buffer = nullptr;
    };

    CalculatedObjects() = default;
    CalculatedObjects(const CalculatedObjects&) = delete;
    CalculatedObjects& operator=(const CalculatedObjects&) = delete;
    ~CalculatedObjects() { Clear(); }

    // False, with an ERROR line, when an object with the id was made before: the expression
    // ids of a second one would be those of the first.
    bool IsNew(const std::string& id, const LoggerPtr& logger, const char* kind) const {
        if (ids_.count(id) == 0) {
            return true;
        }
        LOG4CXX_ERROR(logger, kind << " " << id << " is defined twice; the second one is ignored");
        return false;
    }

    // The value holder, the filter chain and the buffers of the element; every "Buffer" child
    // counts its events from 1 and is kept in memory.
    static Parts RegisterParts(Database::Access& access, const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
                               const std::shared_ptr<Gw::TaskIo>& tasks) {
        Parts parts;
        parts.holder = access.RegisterValue(element, logger, true);
        parts.chain = access.RegisterFilter(element, logger, tasks);
        int index = 0;
        for (XmlConfig::XMLNodeExt buffer = element.GetChild("Buffer", &index); !buffer.isEmpty();
             buffer = element.GetChild("Buffer", &index)) {
            XmlConfig::XMLNodeExt(buffer).SetAttribute("nullCounter", "1");
        }
        parts.buffer = access.RegisterBuffer(element, true, false, true);
        return parts;
    }

    // Makes the object of the element's type ("DI", "AI", "CN"; std::runtime_error "unknown
    // object type" for any other), registers it in the locator under its id, keeps it in its
    // list and at the end of the calculation order, and appends it to `all`.
    Database::DbObject* Add(Database::Access& access, const XmlConfig::XMLNodeExt& element, const LoggerPtr& objectLogger,
                            const Parts& parts, const boost::local_time::time_zone_ptr& timeZone,
                            std::vector<Filter::FilterInterface*> expressions, std::vector<Database::DbObject*>& all) {
        const std::string id = Database::Trimmed(element.GetRequiredAttribute("id"));
        Database::DbObject* made = nullptr;
        switch (Object::TypeFromString(Database::Trimmed(element.GetAttribute("type")))) {
        case Object::DI: made = Make(digital_, access, element, objectLogger, parts, timeZone, std::move(expressions)); break;
        case Object::AI: made = Make(analog_, access, element, objectLogger, parts, timeZone, std::move(expressions)); break;
        case Object::CN: made = Make(counters_, access, element, objectLogger, parts, timeZone, std::move(expressions)); break;
        default: throw std::runtime_error("unknown object type");
        }
        ids_.insert(id);
        order_.push_back(made);
        all.push_back(made);
        return made;
    }

    // The object registered under the id; IdNotFound when the id names none of these kinds.
    static Database::DbObject* Locate(const std::string& id) {
        IdBase* entry = ObjectLocator::Get(id);
        if (auto* d = dynamic_cast<TemplateId<DI>*>(entry)) return d->Get();
        if (auto* a = dynamic_cast<TemplateId<AI>*>(entry)) return a->Get();
        if (auto* c = dynamic_cast<TemplateId<CN>*>(entry)) return c->Get();
        throw IdNotFound(id);
    }

    // The expressions of one of these objects; none for any other object.
    static const std::vector<Filter::FilterInterface*>& ExpressionsOf(const Database::DbObject& object) {
        if (auto* d = dynamic_cast<const DI*>(&object)) return d->GetExpressions();
        if (auto* a = dynamic_cast<const AI*>(&object)) return a->GetExpressions();
        if (auto* c = dynamic_cast<const CN*>(&object)) return c->GetExpressions();
        static const std::vector<Filter::FilterInterface*> none;
        return none;
    }

    // The first calculation of every object, in calculation order.
    void FirstCalculation(ObjectLocator& locator) {
        for (Database::DbObject* object : order_) {
            if (auto* d = dynamic_cast<DI*>(object)) d->FirstCalculation(locator);
            if (auto* a = dynamic_cast<AI*>(object)) a->FirstCalculation(locator);
            if (auto* c = dynamic_cast<CN*>(object)) c->FirstCalculation(locator);
        }
    }

    std::vector<Database::DbObject*> Objects() const { return JoinedObjects(digital_, analog_, counters_); }
    bool IsInitialized() const { return AllInitialized(digital_, analog_, counters_); }
    std::vector<Database::DbObject*>& Order() { return order_; }
    const std::vector<Database::DbObject*>& Order() const { return order_; }

    // One child per object, numbered from 0, with its "type".
    boost::property_tree::ptree ToPtree() const {
        boost::property_tree::ptree tree;
        unsigned n = 0;
        auto add = [&](const Database::DbObject& object, const char* type) {
            boost::property_tree::ptree child = Database::DbObjectToPtree(object);
            child.put("type", type);
            tree.add_child(boost::property_tree::ptree::path_type(std::to_string(n++), '\0'), child);
        };
        for (auto* object : digital_) add(*object, "DI");
        for (auto* object : analog_) add(*object, "AI");
        for (auto* object : counters_) add(*object, "CN");
        return tree;
    }

    // Deletes the objects, taking their names out of the locator.
    void Clear() {
        order_.clear();
        ids_.clear();
        Drop(counters_);
        Drop(analog_);
        Drop(digital_);
    }

private:
    template <class O>
    static O* Make(std::vector<O*>& list, Database::Access& access, const XmlConfig::XMLNodeExt& element,
                   const LoggerPtr& objectLogger, const Parts& parts, const boost::local_time::time_zone_ptr& timeZone,
                   std::vector<Filter::FilterInterface*> expressions) {
        auto* object = new O(element, objectLogger, parts.holder, parts.chain, parts.buffer, access.GetLogger(),
                             access.GetEventsLogger(), access.GetName(), timeZone, std::move(expressions));
        ObjectLocator::Add(new TemplateId<O>(object->GetId(), object), object->GetId());
        list.push_back(object);
        return object;
    }
    template <class O>
    static void Drop(std::vector<O*>& list) {
        for (O* object : list) {
            ObjectLocator::RemoveIfNames(object->GetId(), object);
            delete object;
        }
        list.clear();
    }

    std::vector<DI*> digital_;
    std::vector<AI*> analog_;
    std::vector<CN*> counters_;
    std::vector<Database::DbObject*> order_;
    std::set<std::string> ids_;
};

}  // namespace Gateway::Formula
