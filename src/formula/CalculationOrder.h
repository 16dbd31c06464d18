#pragma once
// What the formula access and the Python access do alike with their computed objects: the
// order of calculation and the questions asked of all objects at once.
#include "database/DbObject.h"

#include <cstddef>
#include <functional>
#include <set>
#include <vector>

namespace Gateway::Formula {

// Moves each object behind the objects its expressions read: an object whose old id is below
// the highest old id it reads goes to the end, once, and the walk starts over.
inline void OrderByReferences(std::vector<Database::DbObject*>& order,
                              const std::function<unsigned(Database::DbObject&)>& highestReference) {
    std::set<unsigned> moved;
    std::size_t position = 0;
    while (position < order.size()) {
        Database::DbObject* object = order[position];
        const unsigned reference = highestReference(*object);
        const unsigned own = object->GetOldId();
        if (moved.count(own) != 0 || own >= reference) {
            ++position;
            continue;
        }
        moved.insert(own);
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(position));
        order.push_back(object);
        position = 0;
    }
}

// True when every object of every list has had its first value.
template <class... Lists>
bool AllInitialized(const Lists&... lists) {
    bool all = true;
    auto check = [&all](const auto& list) {
        for (const auto* object : list) {
            all = all && object->IsInitialized();
        }
    };
    (check(lists), ...);
    return all;
}

// The objects of the lists, one list after the other.
template <class... Lists>
std::vector<Database::DbObject*> JoinedObjects(const Lists&... lists) {
    std::vector<Database::DbObject*> objects;
    (objects.insert(objects.end(), lists.begin(), lists.end()), ...);
    return objects;
}

}  // namespace Gateway::Formula
