#pragma once
// What an object reads from its setup element, gathered once when the setup is read.
#include <cstdint>
#include <memory>
#include <string>

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway::Database {

struct ObjectSetup {
    std::string id;             // "id"
    std::string type;           // "type" as written ("DI", "DO_FN", ...)
    std::string comment;        // "comment", non-printable characters replaced by '*'
    std::string address;        // text of the Address child
    unsigned oldId = 0;         // "oldId", 0 when absent
    bool giOff = false;         // "GIOff"
    bool useFlags = true;       // false when the NoFlags child is true
    bool hasSubType = false;    // a SubType child exists
    std::string subType;        // its text
    std::string subTypeTime;    // its "time" attribute ("" when absent)
    std::string subTypeExec;    // its "exec" attribute ("" when absent)
    std::string subTypePulse;   // its "pulse" attribute ("" when absent)
    uint32_t subTypeParam = 0;  // its "param" attribute
    bool ifr = false;           // the IFR child, read only with a SubType child
    bool inverted = false;      // the filter chain holds a filter of class "Inversion"
    bool sharesValue = false;   // the MxValue child names another object's value ("ref")
    // The setup element itself, shared; null for objects made without one.
    std::shared_ptr<const XmlConfig::XMLNodeExt> node;
};

// Replaces every non-printable character by '*'.
std::string PrintableText(const std::string& text);

}  // namespace Gateway::Database
