#pragma once
// The latest value of every registered data point, kept in a database file of its own.
// Implemented by the storage library.
#include "database/DatabaseRow.h"
#include "database/EventInterface.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace Gateway::Value {

class LatestValues {
public:
    using ValueSharedPtrType = boost::shared_ptr<EventInterface>;

    virtual ~LatestValues() = default;

    // Registers the value under the id (also in the object locator) and returns its holder,
    // which the store owns.
    virtual ValueSharedPtrType* InitialValue(const std::string& id, ValueSharedPtrType value) = 0;
    // The holder registered under the id; Gateway::IdNotFound when there is none.
    virtual ValueSharedPtrType* Find(const std::string& id) = 0;
    // Whether any registered value differs from the row last written.
    virtual bool IsChanged() = 0;
    // Writes rows; partial (a bounded chunk) unless full.
    virtual void Serialize(bool full) = 0;
    virtual void DoSnapshot(const std::string& cause) = 0;
    virtual std::vector<DatabaseRow> DoSnapshot() = 0;
    virtual nlohmann::json ToJson() = 0;
    // A partner's values: each replaces the local one only when it is newer (a later time tag, or
    // a time tag where the local value has none; without a time tag only a value without one).
    virtual void FromJson(const nlohmann::json& message) = 0;
    // Adds NotTopical to every value with a time tag, in place and without events: the unit
    // serves them as not topical until its own polling brings them again.
    virtual void MarkNotTopical() {}
};

}  // namespace Gateway::Value
