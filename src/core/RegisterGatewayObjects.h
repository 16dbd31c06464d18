#pragma once
// Turns the setup's own objects, formulas and Python functions into database accesses and
// objects, before any channel is created.
#include "runtime/TimeZonePtr.h"
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/logger.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Gw {
class TaskIo;
}
namespace Gateway {
class ObjectLocator;
}
namespace Gateway::Database {
class AccessBase;
class Database;
class DbObject;
}  // namespace Gateway::Database
namespace Gateway::Formula {
class FormulaAccess;
}
namespace Gateway::Python {
class PythonAccess;
}  // namespace Gateway::Python

namespace Gateway::Core {

using SensorHook = std::function<void(const XmlConfig::XMLNodeExt& node, const std::string& kind)>;

void RegisterGatewayObjectsStandalone(XmlConfig::XMLNodeExt& device, std::vector<XMLNode>& gatewayObjects,
                                      Gateway::ObjectLocator& locator, Gateway::Database::Database* database,
                                      Gateway::Database::AccessBase*& gatewayAccess, Gateway::Formula::FormulaAccess*& formulaAccess,
                                      Gateway::Python::PythonAccess*& pythonAccess, const log4cxx::LoggerPtr& logger,
                                      const boost::local_time::time_zone_ptr& timeZone,
                                      const std::shared_ptr<Gw::TaskIo>& taskIo,
                                      XmlConfig::XMLNodeExt& formulaChannel,
                                      std::vector<Gateway::Database::DbObject*>& dbObjects, SensorHook sensorHook);

// Merges the web formula editor's sidecar file into the formula channel's Objects.
void loadWebFormulaSidecar(const std::filesystem::path& path, XmlConfig::XMLNodeExt& device,
                           XmlConfig::XMLNodeExt& formulaObjects, const log4cxx::LoggerPtr& logger);

// Filter preparation, exposed for tests: a comment containing "remove-filter-change" (any case)
// turns "Change" filters of the element's chain into "DoNothing"; for a formula with a true
// NoFlags, the first "UpdateValue" filter gets NoFlags="true".
void PrepareFilters(XmlConfig::XMLNodeExt& element, bool isFormula);

}  // namespace Gateway::Core
