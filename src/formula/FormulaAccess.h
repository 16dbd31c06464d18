#pragma once
// The formula access: the database access that owns the formula points, whose values are
// computed by expression filters over other points. For each "Object" element it creates a
// FormulaObject<T> with one expression per "Expression" child. After start-up it orders the
// objects so that each is calculated after the formula points it reads (CollectObjectIds), runs
// every first calculation and enables the expressions (FirstCalculation), and tells the gateway
// core whether all of them have delivered their first result (IsInitialized).
//
// A formula that names an object that does not exist is disabled (one ERROR line with the id)
// and left out of IsInitialized, so the other formulas run and the gateway still becomes
// initialised.
#include "database/Access.h"
#include "database/InputObject.h"
#include "formula/CalculatedObjects.h"
#include "formula/ExpressionBase.h"
#include "runtime/TimeZonePtr.h"
#include "xmlconfig/XmlObject.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::Formula {

// An input object of the object database whose value its expressions compute.
template <class T>
class FormulaObject : public T {
public:
    FormulaObject(const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger, Database::ValueHolder* holder,
                  Filter::FilterInterface* chain, Database::DataEventBufferInterface* buffer,
                  const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger, const std::string& accessName,
                  const boost::local_time::time_zone_ptr& timeZone, std::vector<Filter::FilterInterface*> expressions)
        : T(element, logger, holder, chain, buffer, dbLogger, eventsLogger, accessName, timeZone),
          expressions_(std::move(expressions)) {}

    // Formula points have no address.
    void Initialize() override {}

    // The first calculation of every expression, each enabled right after its own; one that
    // fails is disabled.
    void FirstCalculation(ObjectLocator& locator) {
        LOG4CXX_DEBUG(this->GetLogger(), "[" << this->GetId() << "] FirstCalculation");
        for (Filter::FilterInterface* filter : expressions_) {
            auto* expression = dynamic_cast<Filter::Expression::Base*>(filter);
            if (expression == nullptr || expression->IsDisabled()) {
                continue;
            }
            try {
                expression->FirstCalculation(locator);
            } catch (const std::exception& e) {
                // a formula that cannot deliver a result (a result type that is no value type)
                // must not hold the other formulas and the gateway back
                expression->Disable(std::string("first calculation failed, ") + e.what());
                continue;
            }
            expression->Enable();
        }
    }

    // True when every expression in service has delivered its first result.
    bool IsInitialized() const {
        for (Filter::FilterInterface* filter : expressions_) {
            auto* expression = dynamic_cast<Filter::Expression::Base*>(filter);
            if (expression == nullptr || expression->IsDisabled()) {
                continue;
            }
            if (!expression->IsInitialized()) {
                LOG4CXX_DEBUG(this->GetLogger(), "[" << this->GetId() << "] Not initialized "
                                                     << Filter::Describe(*expression));
                return false;
            }
        }
        return true;
    }

    // The expressions, not owned (the access's filter map owns them).
    const std::vector<Filter::FilterInterface*>& GetExpressions() const { return expressions_; }

private:
    std::vector<Filter::FilterInterface*> expressions_;
};

using DigitalFormulaObject = FormulaObject<Database::InputObject<Value::DigitalInputEvent>>;
using AnalogFormulaObject = FormulaObject<Database::InputObject<Value::AnalogEvent>>;
using CounterFormulaObject = FormulaObject<Database::InputObject<Value::CounterEvent>>;

class FormulaAccess : public Database::Access {
public:
    FormulaAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues);
    ~FormulaAccess() override;

    // Creates the objects of the device element's first "Objects" child, in document order;
    // stops at the first exception, which it passes on. The second logger is not used.
    void CreateObjects(const XmlConfig::XMLNodeExt& device, const LoggerPtr& objectLogger, const LoggerPtr& unused,
                       const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                       std::vector<Database::DbObject*>& all);
    // One object with its expressions; std::runtime_error "unknown object type" for a type
    // other than "DI", "AI" and "CN"; Filter::UnknownFilterException for an operation outside
    // the operation table. An id already used by a formula object is refused (ERROR, nothing
    // created).
    void CreateObject(const XmlConfig::XmlObject& element, const LoggerPtr& objectLogger,
                      const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                      std::vector<Database::DbObject*>& all);

    // Orders the objects so that each comes after the formula points its "a" and "b" arguments
    // read (by "oldId").
    void CollectObjectIds();
    // The first calculation of every object, in calculation order.
    void FirstCalculation();
    // True when every formula in service has delivered its first result (also with none).
    bool IsInitialized() const;

    boost::property_tree::ptree ObjectsToPtree() const override;
    std::vector<Database::DbObject*> GetObjects() const override;
    // The generic entry of the accesses: CreateObjects with the node.
    void RegisterObjects(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                         const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                         std::vector<Database::DbObject*>& all) override;

    const std::vector<Database::DbObject*>& GetCalculationOrder() const { return objects_.Order(); }

private:
    using Objects = CalculatedObjects<DigitalFormulaObject, AnalogFormulaObject, CounterFormulaObject>;

    // The highest oldId of the formula points the object's expressions read.
    unsigned HighestReference(Database::DbObject& object);

    Objects objects_;
};

}  // namespace Gateway::Formula
