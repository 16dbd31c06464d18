#pragma once
// The Python access: the database access that owns the Python points, whose values user-written
// Python functions compute in the Python calculation server (lumoxpythonserver). It starts the
// server as a child process and connects to it, creates a PythonObject<T> per "PyFunction"
// element with a PyAny expression per "Expression" child, orders the objects so that each is
// calculated after the Python points its "a" arguments read (CollectObjectIds) and runs their
// first calculation (FirstCalculation). From then on the expressions recalculate by themselves.
//
// The server is found by an absolute path ("python.server.path"), its socket lives in a
// directory only the program's user can enter ("python.run.path"), every exchange has a time
// limit ("python.server.timeout-ms"), and a server that died or stopped answering is replaced
// (with every function associated again) at the next calculation. The expressions recalculate
// on workers of the access's own, so that a slow or stuck function holds up only the Python
// points. A call that holds a server of the others sends their calls to a further one after a
// short wait, never for its whole time limit, and a function that timed out once runs on a server
// of its own from then on (PythonServerProcess), so that while it waits its back-off and when it
// is tried the others run on time.
//
// An expression that reads a Python point the setup does not have is disabled (one ERROR line
// with the id); the other points run.
#include "database/Access.h"
#include "database/InputObject.h"
#include "formula/FormulaAccess.h"
#include "formula/PythonExpression.h"
#include "formula/PythonServerProcess.h"
#include "runtime/TimeZonePtr.h"

#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Gateway::Python {

// An input object of the object database whose value its Python expressions compute. It works
// as a formula object does, under a type of its own.
template <class T>
class PythonObject : public Formula::FormulaObject<T> {
public:
    using Formula::FormulaObject<T>::FormulaObject;
};

using DigitalPythonObject = PythonObject<Database::InputObject<Value::DigitalInputEvent>>;
using AnalogPythonObject = PythonObject<Database::InputObject<Value::AnalogEvent>>;
using CounterPythonObject = PythonObject<Database::InputObject<Value::CounterEvent>>;

// The server settings: "python.server.path", "python.run.path", "python.server.start-timeout-ms"
// and "python.server.timeout-ms" (their defaults when a key is not there), with the module path.
PythonCalc::PythonServerOptions ServerOptionsFromSettings(const std::filesystem::path& modulePath);

class PythonAccess : public Database::Access {
public:
    // Starts the server with the module path and connects to it. Never throws for a server
    // problem: it is logged and the expressions try again with a new server later.
    PythonAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues,
                 std::filesystem::path modulePath);
    // With the functions already at hand (another server, or a test's stand-in).
    PythonAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues,
                 std::shared_ptr<PythonCalc::PythonFunctions> functions);
    ~PythonAccess() override;

    // Creates the objects of every "PyFunction" child of the node, in document order; stops at
    // the first exception, which it passes on. The second logger is not used.
    void CreateObjects(const XmlConfig::XMLNodeExt& functions, const LoggerPtr& objectLogger, const LoggerPtr& unused,
                       const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                       std::vector<Database::DbObject*>& all);
    // One object with its expressions; std::runtime_error "unknown object type" for a type other
    // than "DI", "AI" and "CN"; XmlConfig::AttributeNotFound without "id". An id already used by
    // a Python point is refused (ERROR, nothing created).
    void CreateObject(const XmlConfig::XMLNodeExt& element, const LoggerPtr& objectLogger,
                      const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                      std::vector<Database::DbObject*>& all);

    // Orders the objects so that each comes after the Python points its "a" arguments read (by
    // "oldId").
    void CollectObjectIds();
    // The first calculation of every object, in calculation order.
    void FirstCalculation();
    // True when every expression in service has delivered its first result.
    bool IsInitialized() const;

    boost::property_tree::ptree ObjectsToPtree() const override;
    std::vector<Database::DbObject*> GetObjects() const override;
    // The generic entry of the accesses: CreateObjects with the node.
    void RegisterObjects(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                         const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                         std::vector<Database::DbObject*>& all) override;
    // The chains of the objects and the expressions, merged in id order.
    void VisitFilterHeads(
        const std::function<void(const std::string&, Filter::FilterInterface*)>& visit) const override;

    const std::vector<Database::DbObject*>& GetCalculationOrder() const { return objects_.Order(); }
    // The server process when the access started one (else empty).
    const std::shared_ptr<PythonCalc::PythonServerProcess>& GetServer() const { return server_; }

private:
    using Objects = Formula::CalculatedObjects<DigitalPythonObject, AnalogPythonObject, CounterPythonObject>;

    unsigned HighestReference(Database::DbObject& object);

    std::shared_ptr<PythonCalc::PythonServerProcess> server_;
    std::shared_ptr<PythonCalc::PythonFunctions> functions_;
    // The workers on which the expressions recalculate: a Python call blocks one until the
    // server answers, and must not hold the workers the other objects share. The calls of
    // functions on servers of their own hold a few; the other points always have two.
    std::shared_ptr<Gw::TaskIo> calls_;
    std::map<std::string, std::unique_ptr<Filter::Expression::PyAny>> expressions_;
    Objects objects_;
};

}  // namespace Gateway::Python
