#pragma once
// Database objects as property trees (web interface, formula lists).
#include <boost/property_tree/ptree_fwd.hpp>

namespace Gateway::Database {

class DbObject;

// "comment", "id", "li" (the object's index), "address", "ovf" (its buffer's overflow count),
// "seq" (its buffer's last event id) and "value" with "v" (the value text, "-" without one),
// "f" (the flag names, only when not empty; "Uninitialized" without a value) and "t" (ms since
// 1970, only with a time).
boost::property_tree::ptree DbObjectToPtree(const DbObject& object);

}  // namespace Gateway::Database
