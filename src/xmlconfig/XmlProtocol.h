#pragma once
// Typed reader of one <Protocol> element: its kind, role, addresses, timers and time
// synchronisation, with the defaults of the settings a setup may leave out.
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <iosfwd>
#include <string>

namespace XmlConfig {

class XmlProtocol : public XMLNodeExt {
public:
    XmlProtocol() = default;
    XmlProtocol(const XMLNodeExt& node) : XMLNodeExt(node) {}  // NOLINT
    XmlProtocol(const XMLNode& node) : XMLNodeExt(node) {}     // NOLINT
    explicit XmlProtocol(const char* xmlText) : XMLNodeExt(xmlText) {}

    // Kinds, from the text of the required <Type> (EmptyNodeException "Empty node for Type").
    bool IsIec104() const;
    bool IsIec60870() const;
    bool IsIec62056() const;
    bool IsIec61850() const;
    bool IsGprsModem() const;
    bool IsSms() const;
    bool IsIcmp() const;
    bool IsEventGenerator() const;
    bool IsLumoxMaster() const;
    bool IsTerminal() const;
    bool IsDali() const;
    bool IsModbusMaster() const;
    bool IsModbusServer() const;
    bool IsDnp3Master() const;
    bool IsIec104Params() const;

    std::string GetId() const;
    std::string GetType() const;
    bool IsMaster() const;
    unsigned int GetSubVersion() const;
    std::string GetComment() const;
    unsigned int GetUniqueProtocolId() const;
    bool IsGeneralInterrogationForwarding() const;
    bool IsTimeSyncRecv() const;
    bool IsTimeSyncForwarding() const;
    boost::posix_time::time_duration GetTimeSyncInterval() const;
    unsigned int GetPollingTimeoutMsec() const;  // 500 when missing or unreadable
    unsigned int GetRemoveTimeSec() const;       // 5
    unsigned int GetRemoveCount() const;         // 20
    unsigned int GetCommDelayMsec() const;       // 0
    unsigned int GetT0() const;
    unsigned int GetT1() const;
    unsigned int GetT2() const;
    unsigned int GetT3() const;
    unsigned int GetW() const;
    unsigned int GetK() const;
    unsigned int GetLinkAddressLength() const;
    unsigned int GetAsduAddressLength() const;
    unsigned int GetObjectAddressLength() const;
    unsigned int GetLinkAddress() const;
    unsigned int GetAsduAddress() const;
    // The number in the <Status> reference "DI_<n>_..." plus 1.
    int GetStatusDeviceNr() const;

private:
    bool HasNoTimeSync() const;
    unsigned int AddressPart(const char* name) const;
    unsigned int AddressLength(const char* name) const;
    unsigned int Iec104Param(const char* name) const;
};

// Debug dump: one "label value" line per setting.
std::ostream& operator<<(std::ostream& os, const XmlProtocol& protocol);

}  // namespace XmlConfig
