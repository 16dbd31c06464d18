#pragma once
// Data set address -> configured object of an IEC 62056-21 protocol: built from the protocol's
// master object links (counter inputs first, then analog inputs, so an analog input wins over a
// counter input of the same address text), it turns each received data set into an analog or
// counter value of the gateway.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <log4cxx/logger.h>

class CProtocol;
class CSetupObjectBase;

namespace Gateway::Protocol::Iec62056 {

class DatabaseAccess {
public:
    struct ObjectSetup {
        CSetupObjectBase* setupObject = nullptr;  // owned by the setup model
        uint32_t index = 0;                       // position of the object's link record
    };

    // Fills the map from the protocol's master object links (none: an empty map).
    explicit DatabaseAccess(CProtocol* protocol);
    virtual ~DatabaseAccess() = default;

    void AddIndexMap(const std::string& id, const ObjectSetup& object);
    // Gateway::Database::ObjectNotFound for an address that is not configured.
    ObjectSetup FindObject(const std::string& id) const;
    // One data set: an analog input gets the number clamped to its raw range (Overflow when
    // clamped), a counter input the unsigned number at the start of the text. An address that
    // is not configured is ignored; a value text that is not a number is dropped with a log line.
    virtual void SetValue(const std::string& address, const std::string& value, const std::string& unit);

    const log4cxx::LoggerPtr& GetLogger() const;
    std::size_t Size() const { return map_.size(); }

private:
    CProtocol* protocol_;
    std::map<std::string, ObjectSetup> map_;
};

}  // namespace Gateway::Protocol::Iec62056
