// An "Object" element of the setup as the object database reads it at start: its settings
// (ReadObjectSetup: "oldId", SubType's "param", ...) and its first value from the <MxValue>
// element ("Value", "Bitmask", "TimeTag"), made as the registration makes it, then printed as
// the log prints it, written as a row and sent as the redundancy link sends it. A refused
// element is one exception (the start logs it and ends).
#include "FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "database/DatabaseRow.h"
#include "database/Events.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTypes.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/XMLNodeExt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("fuzz.objectsetup");
    if (size > 16384) return 0;
    const std::string xml = lumox::fuzz::Text(data, size);
    const XmlConfig::XMLNodeExt element(xml.c_str());
    if (element.isEmpty()) return 0;
    std::ostringstream os;
    try {
        const Gateway::Database::ObjectSetup setup = Gateway::Database::ReadObjectSetup(element);
        os << setup.id << setup.type << setup.oldId << setup.subTypeParam << setup.address;
        Gateway::Object::ObjectTypes type = Gateway::Object::TypeFromString(setup.type);
        if (type == Gateway::Object::Unknown || type == Gateway::Object::TX_ST) type = Gateway::Object::AI;
        const auto value = Gateway::Value::MakeInitialValue(element.GetChild("MxValue"), setup.id + "_value", type,
                                                            false, Gateway::ObjectLocator::Instance(), logger);
        os << *value << value->ValueText();
        const DatabaseRow row = value->ToDatabaseRow();
        os << row.value << row.bits << row.timestamp;
        os << libcpp::JsonText(value->ToJson());
    } catch (const std::exception&) {
        // Refused: the start logs the reason.
    }
    return 0;
}
