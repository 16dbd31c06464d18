/*
 * Builds the formula objects from the configuration and puts them in an order for calculation.
 * CreateObject registers an object's parts, creates a filter for each of its Expression children
 * and stores everything in objects_, which most other methods simply delegate to. CollectObjectIds
 * then ranks the objects by the formula points they read. It must run after all objects are
 * registered, because a reference that cannot be located disables the expression.
 */
#include "formula/FormulaAccess.h"

#include "database/DataEventBufferInterface.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTree.h"
#include "filter/FilterFactory.h"
#include "formula/CalculationOrder.h"
#include "formula/ExpressionRegistration.h"
#include "runtime/ObjectLocator.h"
#include "runtime/TextPattern.h"

#include <stdexcept>

namespace Gateway::Formula {

namespace {

// A missing attribute or name arrives as null, from which a std::string must not be constructed;
// it becomes the empty text instead.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Group 1 is the id of the formula point without its suffix: "AI_f12_value" gives "AI_f12". The
// pattern is compiled once, on first use.
const libcpp::TextPattern& FormulaValuePattern() {
    static const libcpp::TextPattern pattern(R"(([A-Z][A-Z]_f\d+)(_value))");
    return pattern;
}

}  // namespace

FormulaAccess::FormulaAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues)
    : Access(locator, mainValues, outputValues) {
    // Done in the constructor so that the makers are in place before CreateObject asks for the
    // first expression.
    RegisterExpressionClasses();
}

FormulaAccess::~FormulaAccess() {
    // no expression may run while the objects, chains and buffers go
    for (auto* object : GetObjects()) {
        for (Filter::FilterInterface* filter : Objects::ExpressionsOf(*object)) {
            if (auto* expression = dynamic_cast<Filter::Expression::Base*>(filter)) {
                expression->StopTasks();
            }
        }
    }
    objects_.Clear();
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
    // GetChild advances index past the node it returns, so each call yields the next Object until
    // an empty node ends the loop.
    int index = 0;
    for (XmlConfig::XMLNodeExt object = objects.GetChild("Object", &index); !object.isEmpty();
         object = objects.GetChild("Object", &index)) {
        CreateObject(XmlConfig::XmlObject(object), objectLogger, timeZone, tasks, all);
    }
}

void FormulaAccess::CreateObject(const XmlConfig::XmlObject& object, const LoggerPtr& objectLogger,
                                 const boost::local_time::time_zone_ptr& timeZone,
                                 const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    const XmlConfig::XMLNodeExt& element = object.GetNode();
    const std::string id = Database::Trimmed(element.GetRequiredAttribute("id"));
    // Tested before anything is registered, so an object with a refused id leaves no parts behind.
    if (!objects_.IsNew(id, GetLogger(), "Formula object")) {
        return;
    }
    // Comes before the expressions because they need the head of the object's filter chain.
    const Objects::Parts parts = Objects::RegisterParts(*this, element, objectLogger, tasks);
    Filter::FilterInterface* head = parts.chain;

    std::vector<Filter::FilterInterface*> expressions;
    const int children = element.nChildNode();
    for (int position = 0; position < children; ++position) {
        XmlConfig::XMLNodeExt child = element.getChildNode(position);
        if (Text(child.getName()) != "Expression") {
            continue;
        }
        const std::string operation = Filter::Expression::Base::OperationOf(child);
        const std::string className = Filter::Expression::Base::ExpressionClassOf(operation);
        // The class is derived from the operation and written to the element before the filter is
        // made, so that the factory finds it there.
        child.SetAttribute("class", className);
        // The number is the position among all child nodes, not among the expressions: an
        // Expression that is the third child of "AI_f5" becomes "AI_f5_expr_3", even if it is the
        // only one.
        const std::string expressionId = id + "_expr_" + std::to_string(position + 1);
        Filter::FilterInterface* filter = nullptr;
        if (!className.empty()) {
            filter = CreateExpressionFilters(child, expressionId, element, GetLogger(), head, tasks);
        } else {
            filter = CreateFilters(child, expressionId, tasks);  // the factory refuses the empty class
        }
        expressions.push_back(filter);
    }

    objects_.Add(*this, element, objectLogger, parts, timeZone, std::move(expressions), all);
}

// Finds the largest old id among the formula points that an object's expressions read, or 0 when
// they read none. Reading points with old ids 3 and 7 gives 7. On the way it disables expressions
// whose reference cannot be located, so calling it has a lasting effect.
unsigned FormulaAccess::HighestReference(Database::DbObject& object) {
    unsigned highest = 0;
    for (Filter::FilterInterface* filter : Objects::ExpressionsOf(object)) {
        auto* expression = dynamic_cast<Filter::Expression::Base*>(filter);
        // A disabled expression adds nothing to the order, also when the ids are collected again.
        if (expression == nullptr || expression->IsDisabled()) {
            continue;
        }
        const XmlConfig::XMLNodeExt& element = expression->GetElement();
        // Stops the scan of this expression, not of the object. An empty value in an "a" therefore
        // also skips the remaining "a" elements and all "b" elements.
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
                std::vector<std::string> match;
                // Constants and ids of other kinds do not match and have no influence on the
                // order.
                if (!FormulaValuePattern().Matches(value, match)) {
                    continue;
                }
                try {
                    // Locate gets the id without "_value", because the object itself is wanted and
                    // not its value. What was found before a failed lookup still counts in
                    // highest.
                    highest = std::max(highest, Objects::Locate(match[1])->GetOldId());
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
    // Order() is handed over for sorting, with HighestReference supplying the rank of each object.
    Formula::OrderByReferences(objects_.Order(), [this](Database::DbObject& object) { return HighestReference(object); });
}

void FormulaAccess::FirstCalculation() {
    LOG4CXX_INFO(GetLogger(), "FirstCalculation");
    objects_.FirstCalculation(*GetObjectLocator());
}

bool FormulaAccess::IsInitialized() const { return objects_.IsInitialized(); }

std::vector<Database::DbObject*> FormulaAccess::GetObjects() const { return objects_.Objects(); }

boost::property_tree::ptree FormulaAccess::ObjectsToPtree() const { return objects_.ToPtree(); }

}  // namespace Gateway::Formula
