#pragma once
// Reading an object's setup element and its value constant.
#include "database/DbObject.h"
#include "database/LatestValuesInterface.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway {
class ObjectLocator;
}

namespace Gateway::Database {

// The object's settings from its "Object" element: "id" (required: XmlConfig::AttributeNotFound
// when absent), "type", "comment", "oldId", "GIOff", the Address text, NoFlags, SubType with
// its "time", "exec", "pulse" and "param" attributes, IFR (only with a SubType), and whether
// its filter chain holds a filter of class "Inversion".
ObjectSetup ReadObjectSetup(const XmlConfig::XMLNodeExt& element);
// The text without leading and trailing white space; "" for null.
std::string Trimmed(const char* text);

}  // namespace Gateway::Database

namespace Gateway::Value {

// The time of a "TimeTag" text: "YYYY-MM-DD hh:mm:ss[.ffffff]" UTC or milliseconds since 1970,
// from 1400-01-01 to 9999-12-31 23:59:59.999, or another form the date-time library reads
// ("2024-Jan-01 10:00:00") that starts with such a year; std::invalid_argument for any other text.
boost::posix_time::ptime ReadTimeTag(const std::string& text);

// Sets value, flags and time from an element with the children "Value" (a number),
// "Bitmask" with "Bit" children naming flags, and "TimeTag" (ReadTimeTag). Missing children
// leave their part unchanged; a value text that is not a number, an unknown flag or a time tag
// ReadTimeTag refuses raises std::invalid_argument.
void ReadEventFromXml(EventInterface& event, const XmlConfig::XMLNodeExt& element);

// The first value of the holder registered under the id: from the stored row "<id>_dbbak" when
// the locator has one (with Cache set, and Invalid and NotTopical cleared when clearQuality is
// set; an input's then NotTopical until its source writes it again), otherwise an event of the type read from the element ("Value", "Bitmask", "TimeTag",
// the <MxValue> form) with Setup set.
LatestValues::ValueSharedPtrType MakeInitialValue(const XmlConfig::XMLNodeExt& valueElement, const std::string& id,
                                                  Object::ObjectTypes type, bool clearQuality, ObjectLocator& locator,
                                                  const LoggerPtr& logger);
// Registers that first value with the store's InitialValue and returns the holder.
LatestValues::ValueSharedPtrType* AddValue(const XmlConfig::XMLNodeExt& valueElement, const std::string& id,
                                           Object::ObjectTypes type, bool clearQuality, LatestValues& store,
                                           ObjectLocator& locator, const LoggerPtr& logger);

}  // namespace Gateway::Value
