#include "formula/FormulaAccess.h"

#include "database/DataEventBufferInterface.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTree.h"
#include "filter/FilterFactory.h"
#include "formula/CalculationOrder.h"
#include "formula/ExpressionRegistration.h"
#include "runtime/ObjectLocator.h"

#include <regex>
#include <stdexcept>

namespace Gateway::Formula {

namespace {

std::string Text(const char* text) { return text != nullptr ? text : ""; }

const std::regex& FormulaValuePattern() {
    static const std::regex pattern(R"(([A-Z][A-Z]_f\d+)(_value))");
    return pattern;
}

// The formula object registered under the id; IdNotFound when the id names none.
Database::DbObject* LocateFormulaObject(const std::string& id) {
    IdBase* entry = ObjectLocator::Get(id);
    if (auto* d = dynamic_cast<TemplateId<DigitalFormulaObject>*>(entry)) return d->Get();
    if (auto* a = dynamic_cast<TemplateId<AnalogFormulaObject>*>(entry)) return a->Get();
    if (auto* c = dynamic_cast<TemplateId<CounterFormulaObject>*>(entry)) return c->Get();
    throw IdNotFound(id);
}

}  // namespace

FormulaAccess::FormulaAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues)
    : Access(locator, mainValues, outputValues) {
    RegisterExpressionClasses();
}

FormulaAccess::~FormulaAccess() {
    // no expression may run while the objects, chains and buffers go
    for (auto* object : GetObjects()) {
        for (Filter::FilterInterface* filter : ExpressionsOf(*object)) {
            if (auto* expression = dynamic_cast<Filter::Expression::Base*>(filter)) {
                expression->StopTasks();
            }
        }
    }
    order_.clear();
    for (auto* object : counters_) delete object;
    for (auto* object : analog_) delete object;
    for (auto* object : digital_) delete object;
}

void FormulaAccess::RegisterObjects(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                                    const boost::local_time::time_zone_ptr& timeZone,
                                    const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    CreateObjects(node, setupLogger, setupLogger, timeZone, tasks, all);
}

void FormulaAccess::CreateObjects(const XmlConfig::XMLNodeExt& device, const LoggerPtr& objectLogger,
                                  const LoggerPtr&, const boost::local_time::time_zone_ptr& timeZone,
                                  const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    const XmlConfig::XMLNodeExt objects = device.GetChild("Objects");
    if (objects.isEmpty()) {
        return;
    }
    int index = 0;
    for (XmlConfig::XMLNodeExt object = objects.GetChild("Object", &index); !object.isEmpty();
         object = objects.GetChild("Object", &index)) {
        CreateObject(XmlConfig::XmlObject(object), objectLogger, timeZone, tasks, all);
    }
}

template <class O>
O* FormulaAccess::Make(const XmlConfig::XMLNodeExt& element, const LoggerPtr& objectLogger,
                       Database::ValueHolder* holder, Filter::FilterInterface* head,
                       Database::DataEventBufferInterface* buffer, const boost::local_time::time_zone_ptr& timeZone,
                       std::vector<Filter::FilterInterface*> expressions) {
    auto* object = new O(element, objectLogger, holder, head, buffer, GetLogger(), GetEventsLogger(), GetName(),
                         timeZone, std::move(expressions));
    ObjectLocator::Add(new TemplateId<O>(object->GetId(), object), object->GetId());
    return object;
}

void FormulaAccess::CreateObject(const XmlConfig::XmlObject& object, const LoggerPtr& objectLogger,
                                 const boost::local_time::time_zone_ptr& timeZone,
                                 const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    const XmlConfig::XMLNodeExt& element = object.GetNode();
    const std::string id = Database::Trimmed(element.GetRequiredAttribute("id"));
    if (ids_.count(id) != 0) {
        // its expression ids would be those of the first one: the filter map keeps the first
        LOG4CXX_ERROR(GetLogger(), "Formula object " << id << " is defined twice; the second one is ignored");
        return;
    }
    const Object::ObjectTypes type = Object::TypeFromString(Database::Trimmed(element.GetAttribute("type")));
    Database::ValueHolder* holder = RegisterValue(element, objectLogger, true);
    Filter::FilterInterface* head = RegisterFilter(element, objectLogger, tasks);
    int bufferIndex = 0;
    for (XmlConfig::XMLNodeExt buffer = element.GetChild("Buffer", &bufferIndex); !buffer.isEmpty();
         buffer = element.GetChild("Buffer", &bufferIndex)) {
        XmlConfig::XMLNodeExt(buffer).SetAttribute("nullCounter", "1");
    }
    Database::DataEventBufferInterface* buffer = RegisterBuffer(element, true, false, true);

    std::vector<Filter::FilterInterface*> expressions;
    const int children = element.nChildNode();
    for (int position = 0; position < children; ++position) {
        XmlConfig::XMLNodeExt child = element.getChildNode(position);
        if (Text(child.getName()) != "Expression") {
            continue;
        }
        const std::string operation = Filter::Expression::Base::OperationOf(child);
        const std::string className = Filter::Expression::Base::ExpressionClassOf(operation);
        child.SetAttribute("class", className);
        const std::string expressionId = id + "_expr_" + std::to_string(position + 1);
        Filter::FilterInterface* filter = nullptr;
        if (!className.empty()) {
            filter = CreateExpressionFilters(child, expressionId, element, GetLogger(), head, tasks);
        } else {
            filter = CreateFilters(child, expressionId, tasks);  // the factory refuses the empty class
        }
        expressions.push_back(filter);
    }

    Database::DbObject* made = nullptr;
    switch (type) {
    case Object::DI: {
        auto* o = Make<DigitalFormulaObject>(element, objectLogger, holder, head, buffer, timeZone, expressions);
        digital_.push_back(o);
        made = o;
        break;
    }
    case Object::AI: {
        auto* o = Make<AnalogFormulaObject>(element, objectLogger, holder, head, buffer, timeZone, expressions);
        analog_.push_back(o);
        made = o;
        break;
    }
    case Object::CN: {
        auto* o = Make<CounterFormulaObject>(element, objectLogger, holder, head, buffer, timeZone, expressions);
        counters_.push_back(o);
        made = o;
        break;
    }
    default:
        throw std::runtime_error("unknown object type");
    }
    ids_.insert(id);
    order_.push_back(made);
    all.push_back(made);
}

const std::vector<Filter::FilterInterface*>& FormulaAccess::ExpressionsOf(const Database::DbObject& object) {
    if (auto* d = dynamic_cast<const DigitalFormulaObject*>(&object)) return d->GetExpressions();
    if (auto* a = dynamic_cast<const AnalogFormulaObject*>(&object)) return a->GetExpressions();
    if (auto* c = dynamic_cast<const CounterFormulaObject*>(&object)) return c->GetExpressions();
    static const std::vector<Filter::FilterInterface*> none;
    return none;
}

unsigned FormulaAccess::HighestReference(Database::DbObject& object) {
    unsigned highest = 0;
    for (Filter::FilterInterface* filter : ExpressionsOf(object)) {
        auto* expression = dynamic_cast<Filter::Expression::Base*>(filter);
        if (expression == nullptr || expression->IsDisabled()) {
            continue;
        }
        const XmlConfig::XMLNodeExt& element = expression->GetElement();
        bool ended = false;
        for (const char* name : {"a", "b"}) {
            int index = 0;
            for (XmlConfig::XMLNodeExt argument = element.GetChild(name, &index); !argument.isEmpty() && !ended;
                 argument = element.GetChild(name, &index)) {
                const std::string value = Text(argument.GetAttribute("value"));
                if (value.empty()) {
                    ended = true;
                    break;
                }
                std::smatch match;
                if (!std::regex_match(value, match, FormulaValuePattern())) {
                    continue;
                }
                try {
                    highest = std::max(highest, LocateFormulaObject(match[1].str())->GetOldId());
                } catch (const IdNotFound& e) {
                    // names a formula point that does not exist: this formula cannot run
                    expression->Disable("reads a missing formula point " + value + ", " + e.what());
                    ended = true;
                }
            }
            if (ended) {
                break;
            }
        }
    }
    return highest;
}

void FormulaAccess::CollectObjectIds() {
    Formula::OrderByReferences(order_, [this](Database::DbObject& object) { return HighestReference(object); });
}

void FormulaAccess::FirstCalculationOf(Database::DbObject& object) {
    ObjectLocator& locator = *GetObjectLocator();
    if (auto* d = dynamic_cast<DigitalFormulaObject*>(&object)) return d->FirstCalculation(locator);
    if (auto* a = dynamic_cast<AnalogFormulaObject*>(&object)) return a->FirstCalculation(locator);
    if (auto* c = dynamic_cast<CounterFormulaObject*>(&object)) return c->FirstCalculation(locator);
}

void FormulaAccess::FirstCalculation() {
    LOG4CXX_INFO(GetLogger(), "FirstCalculation");
    for (Database::DbObject* object : order_) {
        FirstCalculationOf(*object);
    }
}

bool FormulaAccess::IsInitialized() const { return Formula::AllInitialized(digital_, analog_, counters_); }

std::vector<Database::DbObject*> FormulaAccess::GetObjects() const {
    return Formula::JoinedObjects(digital_, analog_, counters_);
}

boost::property_tree::ptree FormulaAccess::ObjectsToPtree() const {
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

}  // namespace Gateway::Formula
