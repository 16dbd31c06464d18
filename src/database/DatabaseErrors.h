#pragma once
// Errors of the object database.
#include <stdexcept>
#include <string>

namespace Gateway::Database {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A lookup of an object by id or index found nothing ("Object not found").
class ObjectNotFound : public DatabaseError {
public:
    explicit ObjectNotFound(const std::string& text = "Object not found") : DatabaseError(text) {}
};

}  // namespace Gateway::Database
