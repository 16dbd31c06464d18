#pragma once
// The gateway's objects of one kind by id, for the server's start, which looks each published
// object up once instead of searching the list for it.
#include "database/DatabaseErrors.h"
#include "database/DbObject.h"

#include <string>
#include <unordered_map>

namespace Gateway::Protocol::OpcUa {

using ObjectIndex = std::unordered_map<std::string, Gateway::Database::DbObject*>;

// The first object of each id in the list.
template <typename List>
ObjectIndex IndexById(const List& list) {
    ObjectIndex index;
    index.reserve(list.size());
    for (Gateway::Database::DbObject* object : list)
        if (object != nullptr) index.emplace(object->GetId(), object);
    return index;
}

// The object of the id; ObjectNotFound when the index has none.
inline Gateway::Database::DbObject* FindById(const ObjectIndex& index, const std::string& id) {
    const auto found = index.find(id);
    if (found == index.end()) throw Gateway::Database::ObjectNotFound("Object not found");
    return found->second;
}

}  // namespace Gateway::Protocol::OpcUa
