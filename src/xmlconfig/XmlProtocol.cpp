/*
 * Reads the settings of one <Protocol> element anew at each call. The text of <Type> steers most
 * answers: the kind tests compare it, and the time synchronisation and address getters branch on
 * those tests. Settings fetched with GetRequiredChild raise when the child is missing, while
 * others are read through GetChild or get a default from OrDefault. Two free functions settle
 * which side an object belongs to when a protocol type can hold objects of both.
 */
#include "xmlconfig/XmlProtocol.h"

#include "runtime/TextPattern.h"
#include "xmlconfig/ObjectSide.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <ostream>

namespace XmlConfig {

namespace {

bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Takes the read as a callable so that a missing child or a failed conversion raises inside the
// try block. A value that converts is returned as it is, 0 included; the fallback stands in only
// for an exception.
template <class F>
unsigned int OrDefault(F read, unsigned int fallback) {
    try {
        return read();
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

bool HasObjectsOfBothSides(const std::string& protocolType) {
    // Surrounding white space is ignored, but the rest must match exactly: in " IEC101B" first is
    // 1 and last is 7, so 7 characters are compared. A blank text returns before last is needed.
    const std::size_t first = protocolType.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const std::size_t last = protocolType.find_last_not_of(" \t\r\n");
    return protocolType.compare(first, last - first + 1, "IEC101B") == 0;
}

bool IsMasterSideObject(bool protocolMaster, const std::string& protocolType, const XMLNodeExt& object) {
    // The object's own "isMaster" counts only for a type with objects of both sides; for other
    // types the protocol's role decides, whatever the object says. An empty node or an absent
    // attribute also falls back to that role.
    if (!HasObjectsOfBothSides(protocolType)) return protocolMaster;
    const char* own = object.isEmpty() ? nullptr : object.getAttribute("isMaster");
    return own != nullptr ? IsTrue(own) : protocolMaster;
}

bool XmlProtocol::IsIec104() const { return GetType() == "IEC104"; }
bool XmlProtocol::IsIec60870() const {
    const std::string t = GetType();
    return t == "IEC101UB" || t == "IEC101B" || t == "IEC103" || t == "IEC104";
}
bool XmlProtocol::IsIec62056() const { return Contains(GetType(), "62056"); }
bool XmlProtocol::IsIec61850() const { return Contains(GetType(), "61850"); }
bool XmlProtocol::IsGprsModem() const { return Contains(GetType(), "GPRS Modem"); }
bool XmlProtocol::IsSms() const { return GetType() == "SMS"; }
bool XmlProtocol::IsIcmp() const { return GetType() == "ICMP"; }
bool XmlProtocol::IsEventGenerator() const { return GetType() == "EventGenerator"; }
bool XmlProtocol::IsLumoxMaster() const { return GetType() == "Lumox v"; }
bool XmlProtocol::IsTerminal() const { return GetType() == "Terminal"; }
bool XmlProtocol::IsDali() const { return GetType() == "DALI"; }
// The role is read only once the type text matches. For a ModBus type exactly one of this test and
// the next is true.
bool XmlProtocol::IsModbusMaster() const { return Contains(GetType(), "ModBus") && IsMaster(); }
bool XmlProtocol::IsModbusServer() const { return Contains(GetType(), "ModBus") && !IsMaster(); }
bool XmlProtocol::IsDnp3Master() const { return Contains(GetType(), "DNP3") && IsMaster(); }
// Goes by the presence of the child, not by the type text.
bool XmlProtocol::IsIec104Params() const { return !GetChild("Iec104Params").isEmpty(); }

// Kinds for which <TimeSync> is not consulted. IsTimeSyncRecv must ask this first, since it
// requires that child and would raise for a protocol of these kinds that has none.
bool XmlProtocol::HasNoTimeSync() const {
    return IsIec62056() || IsSms() || IsIcmp() || IsEventGenerator() || IsIec61850() || IsGprsModem() || IsDali() ||
           IsTerminal();
}

std::string XmlProtocol::GetId() const { return GetAttributeAs<std::string>("id"); }
std::string XmlProtocol::GetType() const { return GetRequiredChild("Type").GetText(); }
bool XmlProtocol::IsMaster() const { return IsTrue(GetRequiredChild("Type").getAttribute("isMaster")); }
unsigned int XmlProtocol::GetSubVersion() const {
    return ToUnsigned(GetRequiredChild("Type").getAttribute("SubVersion"));
}
std::string XmlProtocol::GetComment() const { return ToString(GetAttribute("comment")); }
unsigned int XmlProtocol::GetUniqueProtocolId() const { return GetAttributeAs<unsigned int>("unique"); }

bool XmlProtocol::IsGeneralInterrogationForwarding() const {
    // Leaves before the child is required, so only a master has to carry
    // <GeneralInterrogationForwarding>.
    if (!IsMaster()) return false;
    return Convert<bool>(GetRequiredChild("GeneralInterrogationForwarding").getText());
}

bool XmlProtocol::IsTimeSyncRecv() const {
    if (HasNoTimeSync()) return false;
    return GetRequiredChild("TimeSync").GetAttributeAs<bool>("isEnabled");
}

bool XmlProtocol::IsTimeSyncForwarding() const {
    // The kind and the role are settled before <TimeSync> is touched. IsTimeSyncRecv stands
    // outside the try block, so a missing <TimeSync> still raises, whereas a missing or unreadable
    // <Forwarding> merely means false.
    if (HasNoTimeSync() || !IsMaster() || !IsTimeSyncRecv()) return false;
    try {
        return Convert<bool>(GetRequiredChild("TimeSync").GetRequiredChild("Forwarding").getText());
    } catch (const std::exception&) {
        return false;
    }
}

// Has three outcomes: 10 hours where synchronisation does not apply or is disabled, zero where it
// is enabled but <Interval> is absent or empty, and otherwise the parsed text. Callers must
// therefore tell zero apart from the fallback.
boost::posix_time::time_duration XmlProtocol::GetTimeSyncInterval() const {
    const boost::posix_time::time_duration fallback = boost::posix_time::hours(10);
    // DALI and Terminal are not listed, but a master of these kinds gets the same fallback below,
    // because IsTimeSyncRecv returns false for them.
    if (IsIec62056() || IsSms() || IsIcmp() || IsEventGenerator() || IsIec61850() || IsGprsModem() || !IsMaster()) {
        return fallback;
    }
    if (!IsTimeSyncRecv()) return fallback;
    const char* text = GetChild("TimeSync").GetChild("Interval").getText();
    // The null test has to come first, as the text is absent when the element is missing or has no
    // content.
    if (text == nullptr || ToString(text).empty()) return boost::posix_time::time_duration(0, 0, 0);
    return ToDuration(text);
}

unsigned int XmlProtocol::GetPollingTimeoutMsec() const {
    return OrDefault([this] { return Convert<unsigned int>(GetRequiredChild("PollingTimeout").getText()); }, 500);
}
unsigned int XmlProtocol::GetRemoveTimeSec() const {
    return OrDefault([this] { return Convert<unsigned int>(GetRequiredChild("TimeoutRemoveTime").getText()); }, 5);
}
unsigned int XmlProtocol::GetRemoveCount() const {
    return OrDefault([this] { return Convert<unsigned int>(GetRequiredChild("TimeoutRemoveCount").getText()); }, 20);
}
unsigned int XmlProtocol::GetCommDelayMsec() const {
    return OrDefault([this] { return Convert<unsigned int>(GetRequiredChild("CommunicationDelay").getText()); }, 0);
}

unsigned int XmlProtocol::Iec104Param(const char* name) const {
    // Neither child is required, so asking for a timer does not raise merely because the protocol
    // has no <Iec104Params>. The dump below relies on this when it prints these values for every
    // kind.
    return ToUnsigned(GetChild("Iec104Params").GetChild(name).getText());
}
unsigned int XmlProtocol::GetT0() const { return Iec104Param("t0"); }
unsigned int XmlProtocol::GetT1() const { return Iec104Param("t1"); }
unsigned int XmlProtocol::GetT2() const { return Iec104Param("t2"); }
unsigned int XmlProtocol::GetT3() const { return Iec104Param("t3"); }
unsigned int XmlProtocol::GetW() const { return Iec104Param("w"); }
unsigned int XmlProtocol::GetK() const { return Iec104Param("k"); }

unsigned int XmlProtocol::AddressLength(const char* name) const {
    // For the IEC 60870 kinds the length must be present and convert, or the call raises; the
    // other kinds are read without requiring the children.
    if (IsIec60870()) return Convert<unsigned int>(GetRequiredChild("Address").GetRequiredChild(name).GetText());
    return ToUnsigned(GetChild("Address").GetChild(name).getText());
}
unsigned int XmlProtocol::GetLinkAddressLength() const { return AddressLength("LinkAddressLength"); }
unsigned int XmlProtocol::GetAsduAddressLength() const { return AddressLength("AsduAddressLength"); }
unsigned int XmlProtocol::GetObjectAddressLength() const { return AddressLength("ObjectAddressLength"); }

unsigned int XmlProtocol::AddressPart(const char* name) const {
    if (IsIec60870()) return Convert<unsigned int>(GetRequiredChild("Address").GetRequiredChild(name).GetText());
    const std::string type = GetType();
    // These kinds keep a single number directly in <Address>, so name plays no part: with
    // <Address>17</Address> both GetLinkAddress and GetAsduAddress return 17. The remaining kinds
    // are read leniently from the named child.
    bool ownAddress = Contains(type, "ModBus") || type == "Lumox v" || Contains(type, "62056");
    if (!ownAddress) return ToUnsigned(GetChild("Address").GetChild(name).getText());
    return Convert<unsigned int>(GetRequiredChild("Address").GetText());
}
unsigned int XmlProtocol::GetLinkAddress() const { return AddressPart("LinkAddress"); }
unsigned int XmlProtocol::GetAsduAddress() const { return AddressPart("AsduAddress"); }

int XmlProtocol::GetStatusDeviceNr() const {
    // Static, so the pattern is built once, at the first call.
    static const libcpp::TextPattern pattern("^DI_([0-9]*)_.*$");
    const std::string ref = GetRequiredChild("Status").GetAttributeAs<std::string>("ref");
    std::vector<std::string> match;
    if (!pattern.Matches(ref, match)) throw std::runtime_error("Device nr regex fail");
    // The first group holds the digits between the underscores: "DI_3_x" gives "3" and the result
    // is 4.
    return std::stoi(match[1]) + 1;
}

// Apart from the unique id, getters are called unguarded, so a missing required child or attribute
// ends the dump with an exception after the earlier lines have been written.
std::ostream& operator<<(std::ostream& os, const XmlProtocol& p) {
    os << "GetId: " << p.GetId() << "\n";
    os << "GetLinkAddress: " << p.GetLinkAddress() << "\n";
    os << "GetLinkAddressLength: " << p.GetLinkAddressLength() << "\n";
    os << "GetAsduAddress: " << p.GetAsduAddress() << "\n";
    os << "GetAsduAddressLength: " << p.GetAsduAddressLength() << "\n";
    os << "GetObjectAddressLength: " << p.GetObjectAddressLength() << "\n";
    os << "IsGeneralInterrogationForwarding: " << p.IsGeneralInterrogationForwarding() << "\n";
    os << "IsTimeSyncRecv: " << p.IsTimeSyncRecv() << "\n";
    os << "IsTimeSyncForwarding: " << p.IsTimeSyncForwarding() << "\n";
    // Printed as whole seconds; the 10 hour fallback appears as 36000.
    os << "GetTimeSyncInterval: " << p.GetTimeSyncInterval().total_seconds() << "\n";
    os << "GetPollingTimeoutMsec: " << p.GetPollingTimeoutMsec() << "\n";
    os << "GetRemoveTimeSec: " << p.GetRemoveTimeSec() << "\n";
    os << "GetRemoveCount: " << p.GetRemoveCount() << "\n";
    os << "GetCommDelayMsec: " << p.GetCommDelayMsec() << "\n";
    os << "IsMaster: " << p.IsMaster() << "\n";
    os << "GetType: " << p.GetType() << "\n";
    os << "GetSubVersion: " << p.GetSubVersion() << "\n";
    os << "GetUniqueProtocolId: ";
    try {
        // Read into a variable before anything is printed, so a failure leaves just the label on
        // the line and "missing" completes it.
        unsigned int unique = p.GetUniqueProtocolId();
        os << unique << "\n";
    } catch (...) {
        os << "missing\n";
    }
    os << "GetComment: " << p.GetComment() << "\n";
    os << "IsIec60870: " << p.IsIec60870() << "\n";
    os << "IsIec62056: " << p.IsIec62056() << "\n";
    os << "IsSms: " << p.IsSms() << "\n";
    os << "IsIcmp: " << p.IsIcmp() << "\n";
    os << "IsEventGenerator: " << p.IsEventGenerator() << "\n";
    os << "IsIec61850: " << p.IsIec61850() << "\n";
    os << "IsGprsModem: " << p.IsGprsModem() << "\n";
    os << "IsModbusMaster: " << p.IsModbusMaster() << "\n";
    os << "IsModbusServer: " << p.IsModbusServer() << "\n";
    os << "IsDnp3Master: " << p.IsDnp3Master() << "\n";
    os << "IsLumoxMaster: " << p.IsLumoxMaster() << "\n";
    os << "IsTerminal: " << p.IsTerminal() << "\n";
    os << "IsDali: " << p.IsDali() << "\n";
    os << "IsIec104Params: " << p.IsIec104Params() << "\n";
    os << "t0: " << p.GetT0() << "\n";
    os << "t1: " << p.GetT1() << "\n";
    os << "t2: " << p.GetT2() << "\n";
    os << "t3: " << p.GetT3() << "\n";
    os << "w: " << p.GetW() << "\n";
    os << "k: " << p.GetK() << "\n";
    return os;
}

}  // namespace XmlConfig
