#include "database/ObjectTree.h"

#include "database/DataEventBufferInterface.h"
#include "database/DbObject.h"

#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace Gateway::Database {

boost::property_tree::ptree DbObjectToPtree(const DbObject& object) {
    boost::property_tree::ptree tree;
    tree.put("comment", object.GetComment());
    tree.put("id", object.GetId());
    tree.put("li", object.GetIndex());
    tree.put("address", object.GetAddress());
    DataEventBufferInterface* buffer = object.GetBuffer();
    tree.put("ovf", buffer != nullptr ? buffer->GetOverflowCount() : 0u);
    tree.put("seq", buffer != nullptr ? buffer->GetLastEventId() : 0u);
    boost::shared_ptr<Value::EventInterface> value;
    // The holder is checked before GetValue is called; without one the pointer stays null and the
    // last branch fills the subtree.
    if (object.HasValueHolder()) {
        value = object.GetValue();
    }
    boost::property_tree::ptree valueTree;
    if (value) {
        valueTree.put("v", value->GetValue().ToString());
        std::ostringstream flags;
        value->GetBits().PrintOn(flags);
        // "f" and "t" are left out when there are no flags or no time, so a reader must treat both
        // as optional.
        if (!flags.str().empty()) {
            valueTree.put("f", flags.str());
        }
        if (value->HasTime()) {
            valueTree.put("t", Value::ToEpochMilliseconds(value->GetTime()));
        }
    } else {
        valueTree.put("v", "-");
        valueTree.put("f", "Uninitialized");
    }
    tree.add_child("value", valueTree);
    return tree;
}

}  // namespace Gateway::Database
