#pragma once
// Data set address -> configured object of an IEC 62056-21 protocol: built from the protocol's
// master object links (counter inputs first, then analog inputs, so an analog input wins over a
// counter input of the same address text), it turns each received data set into an analog or
// counter value of the gateway.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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
    // is not configured is ignored; a value text that is not a number is dropped, and the
    // readout notes why.
    virtual void SetValue(const std::string& address, const std::string& value, const std::string& unit);

    // What a readout brought of each configured data set.
    struct DataSetRead {
        std::string address;
        ObjectSetup object;
        bool taken = false;
        std::string why;  // when not taken: what the readout held instead
    };
    // A readout begins: no configured data set is read yet.
    void BeginReadout();
    // Every configured data set, read by the readout since BeginReadout or not.
    std::vector<DataSetRead> EndReadout() const;

    const log4cxx::LoggerPtr& GetLogger() const;
    std::size_t Size() const { return map_.size(); }

private:
    CProtocol* protocol_;
    std::map<std::string, ObjectSetup> map_;
    // The readout's data sets by address: "" when taken, else why not.
    std::map<std::string, std::string> readout_;
};

}  // namespace Gateway::Protocol::Iec62056
