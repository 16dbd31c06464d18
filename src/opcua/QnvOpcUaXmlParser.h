#pragma once
// The reader of the OPC UA part of the setup: the protocol's in-use objects (their "OPCUA"
// element: "NodeID" and "Attributes"), merged with the values clients wrote earlier (the layout
// file), indexed by NodeID. The getters take NodeIDs and never throw: an id no object has
// answers with every default.
#include "opcua/UaText.h"
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace Gateway::Protocol::OpcUa {

// A new "Objects" element holding copies, in document order, of the "Object" children of
// `objects` whose "OPCUA"/"Attributes"/"InUse" is "1" or "true": each with its attributes and
// its "OPCUA" elements, what the parser reads (an object's other children stay in the setup).
XmlConfig::XMLNodeExt GetInUseObjects(const XmlConfig::XMLNodeExt& objects);

class QnvOpcUaXmlParser {
public:
    // `objects`: an "Objects" element the parser keeps (GetInUseObjects gives one), as an element
    // or as XML text; the layout file is "objects-<layoutName>.xml" in `directory`. An object
    // whose NodeID is missing or not an unsigned decimal number is left out with an ERROR.
    QnvOpcUaXmlParser(const XmlConfig::XMLNodeExt& objects, const std::string& layoutName,
                      const std::string& directory, log4cxx::LoggerPtr logger = {});
    QnvOpcUaXmlParser(const char* objectsXml, const std::string& layoutName, const std::string& directory,
                      log4cxx::LoggerPtr logger = {});

    // NodeIDs (not 0) of the objects whose "Type" is the text, in setup order.
    std::vector<uint32_t> GetLayoutIds(const std::string& type) const;
    std::vector<uint32_t> GetStructuralIds() const { return GetLayoutIds("ST"); }
    std::vector<uint32_t> GetDiIds() const { return GetLayoutIds("DI"); }
    std::vector<uint32_t> GetAiIds() const { return GetLayoutIds("AI"); }
    std::vector<uint32_t> GetCnIds() const { return GetLayoutIds("CN"); }
    std::vector<uint32_t> GetTxIds() const { return GetLayoutIds("TX"); }
    std::vector<uint32_t> GetDoIds() const { return GetLayoutIds("DO"); }
    std::vector<uint32_t> GetAoIds() const { return GetLayoutIds("AO"); }
    // DI, AI, CN, then TX ids; DO, then AO ids.
    std::vector<uint32_t> GetInputIds() const;
    std::vector<uint32_t> GetOutputIds() const;

    // The object's element (the later of two with one NodeID), or the empty element.
    XmlConfig::XMLNodeExt GetObjectNode(uint32_t id) const;
    // The first text of "OPCUA"/"Attributes"/<name> without surrounding quotes; "" when absent.
    std::string GetAttributeText(uint32_t id, const char* name) const;

    std::string GetType(uint32_t id) const { return GetAttributeText(id, "Type"); }
    std::string GetFeederCtx(uint32_t id) const { return GetAttributeText(id, "FeederCtx"); }
    std::string GetOnText(uint32_t id) const { return GetAttributeText(id, "OnText"); }
    std::string GetOffText(uint32_t id) const { return GetAttributeText(id, "OffText"); }
    std::string GetUnit(uint32_t id) const { return GetAttributeText(id, "Unit"); }
    std::string GetAlarmValidTime(uint32_t id) const { return GetAttributeText(id, "AlarmValidTime"); }
    // A string property by its property name: Type, FeederCtx, OffTxt, OnTxt, Unit,
    // AlarmValidTime; "" for any other name.
    std::string GetPropertyText(uint32_t id, const std::string& property) const;

    bool IsInUse(uint32_t id) const;
    bool IsPeriodic(uint32_t id) const;
    // Numbers read as a stream reads them (leading blanks skipped, reading stops at the first
    // character that is not part of the number); 0 when none is there or it does not fit.
    uint16_t GetFeederIdx(uint32_t id) const;
    int16_t GetPosition(uint32_t id) const;
    uint32_t GetAlarmLow(uint32_t id) const;
    uint32_t GetAlarmHigh(uint32_t id) const;
    uint32_t GetFeedbackId(uint32_t id) const;

    // Namespace 1 and the "BrowseName" text.
    QualifiedNameText GetBrowseName(uint32_t id) const;
    // "en-US" and the "DisplayName" text, else the object's "comment".
    LocalizedTextValue GetDisplayName(uint32_t id) const;

    // "OPCUA"/"Attributes"/<name> of the layout file's object "Cabinet": as a number (0 when
    // absent or not beginning with one) or as text.
    double GetCabinetDouble(const std::string& name) const;
    uint32_t GetCabinetUInt32(const std::string& name) const;
    std::string GetCabinetText(const std::string& name) const;

    // The layout file's "Object" whose "id" is the identifier (case ignored), or the empty element.
    XmlConfig::XMLNodeExt FindLayoutObject(const std::string& objectId) const;
    bool HasLayoutObject(const std::string& objectId) const { return !FindLayoutObject(objectId).isEmpty(); }
    // Store a client's write of the object's attribute in the layout file (the object and the
    // attribute element made when missing) and save the file at once, atomically; true.
    // Booleans as "1"/"0", doubles with six significant digits.
    bool WriteAttributeString(const std::string& objectId, const std::string& nodeId, const std::string& name,
                              const std::string& value);
    bool WriteAttributeBool(const std::string& objectId, const std::string& nodeId, const std::string& name, bool value);
    bool WriteAttributeDouble(const std::string& objectId, const std::string& nodeId, const std::string& name,
                              double value);
    bool WriteAttributeInt64(const std::string& objectId, const std::string& nodeId, const std::string& name,
                             int64_t value);

    // What the property write-back works on.
    const XmlConfig::XMLNodeExt& GetObjects() const { return objects_; }
    const XmlConfig::XMLNodeExt& GetLayoutDocument() const { return layoutDoc_; }
    const std::filesystem::path& GetLayoutPath() const { return layoutPath_; }
    const std::string& GetLayoutName() const { return layoutName_; }

private:
    void Build();
    // The NodeIDs of the objects of each type, in setup order, the types in the order given.
    std::vector<uint32_t> IdsOfTypes(std::initializer_list<const char*> types) const;
    XmlConfig::XMLNodeExt CabinetAttribute(const std::string& name) const;
    bool WriteAttributeText(const std::string& objectId, const std::string& nodeId, const std::string& name,
                            const std::string& text);

    XmlConfig::XMLNodeExt objects_;
    std::string layoutName_;
    std::filesystem::path layoutPath_;
    XmlConfig::XMLNodeExt layoutDoc_;
    struct Entry {
        XmlConfig::XMLNodeExt object;
        XmlConfig::XMLNodeExt attributes;   // its "OPCUA"/"Attributes", looked up once
    };
    std::unordered_map<uint32_t, Entry> byNodeId_;
    std::vector<uint32_t> documentOrder_;   // the NodeIDs (not 0) of the objects in setup order
    log4cxx::LoggerPtr logger_;
};

}  // namespace Gateway::Protocol::OpcUa
