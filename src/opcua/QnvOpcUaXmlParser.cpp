/*
 * Gives typed access to the OPC UA part of the setup, an XML tree of Object elements, with the
 * values of the layout file laid over it. Build runs once from the constructor: it loads the
 * layout, merges its values into the setup elements with the same NodeID and indexes those
 * elements by that number. The getters then look an id up in the index, take the text of one
 * attribute element and convert it; a missing id, element or number gives an empty text or 0.
 * Cabinet settings are read straight from the layout document, which the WriteAttribute methods
 * change while the server runs.
 */
#include "opcua/QnvOpcUaXmlParser.h"

#include "opcua/LayoutFile.h"
#include "xmlconfig/Convert.h"

#include <cctype>
#include <iostream>
#include <sstream>

namespace Gateway::Protocol::OpcUa {

namespace {

using XmlConfig::XMLNodeExt;

// A missing element gives an empty node, whose children are empty too, so the chain needs no
// checks in between.
XMLNodeExt Attributes(const XMLNodeExt& object) { return object.GetChild("OPCUA").GetChild("Attributes"); }

const char* NodeIdTextOf(const XMLNodeExt& object) { return object.GetChild("OPCUA").GetChild("NodeID").GetText(); }

// The NodeID of an object element: false when it is missing or not an unsigned decimal number.
bool ReadNodeId(const XMLNodeExt& object, uint32_t& id) {
    // A missing NodeID must arrive here as a readable empty string, since the text is used without
    // a null check.
    const char* text = NodeIdTextOf(object);
    while (*text == ' ' || *text == '\t') ++text;
    // The first character after blanks must be a digit, which turns away an empty text and signs
    // such as "-5" before the conversion. What the conversion itself refuses by an exception also
    // gives false.
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    try {
        id = XmlConfig::Convert<unsigned int>(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A number as a stream reads it; 0 when there is none or it does not fit. An absent element
// (most are) needs no stream, and the thread's one stream serves every number: a stream made
// per number costs more than the rest of an input's setup reading.
template <class T>
T ReadNumber(const std::string& text) {
    // Example for a 16-bit signed T: "12" gives 12, "-3" gives -3, and "40000" sets the fail flag
    // and so gives 0, not the largest value that the stream leaves behind.
    if (text.empty()) return T{};
    thread_local std::istringstream in;
    // The stream keeps its state flags from the number before, and reaching the end of a text sets
    // one. Without this reset the next extraction would fail at once.
    in.clear();
    in.str(text);
    T value{};
    in >> value;
    return in.fail() ? T{} : value;
}

// Each "Object" child of an element, in order.
template <class F>
void ForEachObject(const XMLNodeExt& objects, F f) {
    // GetChild moves the index past the element it returns. The callback must not delete objects
    // during the walk, or the following ones would shift and one be skipped.
    int i = 0;
    for (XMLNodeExt object = objects.GetChild("Object", &i); !object.isEmpty(); object = objects.GetChild("Object", &i))
        f(object);
}

// The attribute values of a layout object replace those the setup object declares.
void Merge(const XMLNodeExt& object, const XMLNodeExt& layoutObject) {
    // Works on the elements in place, so the setup tree itself holds the merged values afterwards.
    // Only attributes that the setup object declares are taken over: a layout value for Unit is
    // ignored when the setup object has no Unit element. An empty layout value does replace the
    // setup's text.
    const XMLNodeExt from = Attributes(layoutObject);
    const XMLNodeExt to = Attributes(object);
    const int n = from.nChildNode();
    for (int i = 0; i < n; ++i) {
        const XMLNode value = from.getChildNode(i);
        XMLNodeExt target = to.GetChild(value.getName());
        if (target.isEmpty()) continue;
        const char* text = value.getText();
        target.updateText(text ? text : "", 0);
    }
}

// Only for log messages, so that an object without an id can still be reported.
std::string ObjectName(const XMLNodeExt& object) {
    const char* id = object.GetAttribute("id");
    return *id ? std::string(id) : std::string("(without id)");
}

}  // namespace

namespace {

// An attribute value as XML writes it between double quotes.
void AppendEscaped(std::string& out, const char* value) {
    // The input is read character by character and the replacements go straight to the output, so
    // the ampersand of a replacement is not escaped again. Line breaks and tabs are written as
    // character references because an XML parser may otherwise turn them into spaces inside an
    // attribute.
    for (const char* p = value; *p != '\0'; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += "&#9;"; break;
            default: out += *p;
        }
    }
}

// The object as the parser reads it: its element with its attributes and its "OPCUA" elements
// (not its buffers, filters and values, which the gateway's own setup holds).
void AppendReadPart(std::string& out, const XMLNodeExt& object) {
    out += "<Object";
    for (int i = 0; i < object.nAttribute(); ++i) {
        out += ' ';
        out += object.getAttributeName(i);
        out += "=\"";
        AppendEscaped(out, object.getAttributeValue(i));
        out += '"';
    }
    out += '>';
    // All OPCUA children are copied, although the getters read only the first.
    int at = 0;
    for (XMLNodeExt opcua = object.GetChild("OPCUA", &at); !opcua.isEmpty(); opcua = object.GetChild("OPCUA", &at))
        out += opcua.createXMLString(0);
    out += "</Object>";
}

}  // namespace

// Returns a new document with reduced copies of the objects whose InUse is true, so later changes
// to it do not reach the tree passed in.
XMLNodeExt GetInUseObjects(const XMLNodeExt& objects) {
    // The copies are parsed as one document: a tree copied on its own takes a block of memory
    // of its own, several kilobytes for each of thousands of objects.
    std::string text = "<Objects>";
    // An exception ends the walk at the object that caused it; the objects gathered before it are
    // still returned, since the closing tag is added after the handlers.
    try {
        ForEachObject(objects, [&](const XMLNodeExt& object) {
            if (XmlConfig::IsTrue(Attributes(object).GetChild("InUse").GetText())) AppendReadPart(text, object);
        });
    } catch (const XmlConfig::ConversionError& e) {
        std::cerr << "ConversionError GetLayoutIds: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "exception GetLayoutIds: " << e.what() << std::endl;
    }
    text += "</Objects>";
    return XMLNodeExt(text.c_str());
}

// Build comes last, in the body, because it needs the path, the name and the logger already set. A
// null logger is replaced by a default one, so Build can log without a check.
QnvOpcUaXmlParser::QnvOpcUaXmlParser(const XMLNodeExt& objects, const std::string& layoutName,
                                     const std::string& directory, log4cxx::LoggerPtr logger)
    : objects_(objects), layoutName_(layoutName), layoutPath_(LayoutFilePath(directory, layoutName)),
      logger_(logger ? std::move(logger) : log4cxx::Logger::getLogger("Gateway.OpcUa.Setup")) {
    Build();
}

QnvOpcUaXmlParser::QnvOpcUaXmlParser(const char* objectsXml, const std::string& layoutName,
                                     const std::string& directory, log4cxx::LoggerPtr logger)
    : QnvOpcUaXmlParser(XMLNodeExt(objectsXml), layoutName, directory, std::move(logger)) {}

// The order matters: the layout is loaded and indexed first, so that one walk over the setup can
// merge and index each object in turn. Layout objects without a counterpart in the setup stay in
// the document but add no ids.
void QnvOpcUaXmlParser::Build() {
    layoutDoc_ = LoadLayoutDocument(layoutPath_, layoutName_, logger_);

    // The layout's objects by NodeID; the first of two with one NodeID is the one merged.
    std::unordered_map<uint32_t, XMLNodeExt> layoutObjects;
    // An object without a valid NodeID is reported and left out, while a NodeID of 0 is passed
    // over silently, here and in the setup walk below.
    ForEachObject(layoutDoc_.GetChild("Protocol").GetChild("Objects"), [&](const XMLNodeExt& object) {
        uint32_t id = 0;
        if (!ReadNodeId(object, id)) {
            LOG4CXX_ERROR(logger_, "Layout file " << layoutPath_.string() << ": object " << ObjectName(object)
                                                  << " has no valid NodeID (\"" << NodeIdTextOf(object)
                                                  << "\"): its values are not used");
        } else if (id != 0) {
            layoutObjects.emplace(id, object);
        }
    });

    // The child count is an upper bound on the ids to come, so the index need not grow while it is
    // filled.
    byNodeId_.reserve(static_cast<std::size_t>(objects_.nChildNode()));
    std::vector<XMLNode> malformed;
    ForEachObject(objects_, [&](const XMLNodeExt& object) {
        uint32_t id = 0;
        if (!ReadNodeId(object, id)) {
            LOG4CXX_ERROR(logger_, "OPC UA object " << ObjectName(object) << ": NodeID \"" << NodeIdTextOf(object)
                                                    << "\" is not an unsigned number: the object is left out");
            // Only noted here and deleted after the walk: removing the element at index 3 at once
            // would move the next one to index 3, and the walk would go past it.
            malformed.push_back(object);
            return;
        }
        if (id == 0) return;
        const auto layout = layoutObjects.find(id);
        if (layout != layoutObjects.end()) Merge(object, layout->second);
        // The attributes element is kept beside the object so that the getters need not walk the
        // path again for each value.
        byNodeId_[id] = Entry{object, Attributes(object)};
        documentOrder_.push_back(id);
    });
    // This removes the malformed elements from the setup tree itself, so code that walks the tree
    // does not meet them either.
    for (XMLNode& object : malformed) object.deleteNodeContent();
}

// The list of types must not be empty, as the first group is taken without a check. The order of
// the types decides before the setup order: with AI 5, DI 7 and AI 9 in the setup, the types DI,
// AI give 7, 5, 9.
std::vector<uint32_t> QnvOpcUaXmlParser::IdsOfTypes(std::initializer_list<const char*> types) const {
    // One pass over the objects, each type's ids in setup order, the types one after another.
    std::vector<std::vector<uint32_t>> byType(types.size());
    for (const uint32_t id : documentOrder_) {
        const std::string type = GetType(id);
        std::size_t i = 0;
        for (const char* wanted : types) {
            // Compares the text, with regard to case. An object counts for the first matching type
            // only, and one that matches none is dropped.
            if (type == wanted) {
                byType[i].push_back(id);
                break;
            }
            ++i;
        }
    }
    std::vector<uint32_t> ids = std::move(byType[0]);
    for (std::size_t i = 1; i < byType.size(); ++i) ids.insert(ids.end(), byType[i].begin(), byType[i].end());
    return ids;
}

std::vector<uint32_t> QnvOpcUaXmlParser::GetLayoutIds(const std::string& type) const {
    return IdsOfTypes({type.c_str()});
}

// The ids come grouped in the order of this list, not in setup order.
std::vector<uint32_t> QnvOpcUaXmlParser::GetInputIds() const { return IdsOfTypes({"DI", "AI", "CN", "TX"}); }

std::vector<uint32_t> QnvOpcUaXmlParser::GetOutputIds() const { return IdsOfTypes({"DO", "AO"}); }

// An unknown id gives an empty node and no error; GetDisplayName relies on this.
XMLNodeExt QnvOpcUaXmlParser::GetObjectNode(uint32_t id) const {
    const auto it = byNodeId_.find(id);
    return it == byNodeId_.end() ? XMLNodeExt() : it->second.object;
}

// The common way to the setup values: the other getters by id convert its result. An unknown id is
// read as an object without attributes, and an exception on the way is turned into an empty text,
// so a caller cannot tell missing from empty.
std::string QnvOpcUaXmlParser::GetAttributeText(uint32_t id, const char* name) const {
    try {
        const auto it = byNodeId_.find(id);
        const XMLNodeExt attributes = it == byNodeId_.end() ? Attributes(XMLNodeExt()) : it->second.attributes;
        return XmlConfig::StripQuotes(attributes.GetChild(name).GetText());
    } catch (const std::exception&) {
        return {};
    }
}

// Translates a property's name into the name of its setup element, the counterpart of
// AttributeName on the writing side; the two must agree or a written text is lost at the next
// start. A name outside the table gives an empty text.
std::string QnvOpcUaXmlParser::GetPropertyText(uint32_t id, const std::string& property) const {
    static const std::pair<const char*, const char*> kNames[] = {
        {"Type", "Type"}, {"FeederCtx", "FeederCtx"}, {"OffTxt", "OffText"},
        {"OnTxt", "OnText"}, {"Unit", "Unit"},       {"AlarmValidTime", "AlarmValidTime"}};
    for (const auto& [name, attribute] : kNames)
        if (property == name) return GetAttributeText(id, attribute);
    return {};
}

bool QnvOpcUaXmlParser::IsInUse(uint32_t id) const { return XmlConfig::IsTrue(GetAttributeText(id, "InUse").c_str()); }

bool QnvOpcUaXmlParser::IsPeriodic(uint32_t id) const {
    return XmlConfig::IsTrue(GetAttributeText(id, "Periodic").c_str());
}

// A number beyond the 16 bits, such as 70000, does not fit and gives 0, the same as a missing one.
uint16_t QnvOpcUaXmlParser::GetFeederIdx(uint32_t id) const { return ReadNumber<uint16_t>(GetAttributeText(id, "FeederIdx")); }

// Signed, so a position of -3 is kept as it is.
int16_t QnvOpcUaXmlParser::GetPosition(uint32_t id) const { return ReadNumber<int16_t>(GetAttributeText(id, "Position")); }

uint32_t QnvOpcUaXmlParser::GetAlarmLow(uint32_t id) const { return ReadNumber<uint32_t>(GetAttributeText(id, "AlarmLow")); }

uint32_t QnvOpcUaXmlParser::GetAlarmHigh(uint32_t id) const {
    return ReadNumber<uint32_t>(GetAttributeText(id, "AlarmHigh"));
}

// A result of 0 may mean a missing element as well as a stored 0.
uint32_t QnvOpcUaXmlParser::GetFeedbackId(uint32_t id) const {
    return ReadNumber<uint32_t>(GetAttributeText(id, "FeedbackId"));
}

// There is no fallback as for the display name: without the element the name part is empty.
QualifiedNameText QnvOpcUaXmlParser::GetBrowseName(uint32_t id) const {
    return QualifiedNameText{1, GetAttributeText(id, "BrowseName")};
}

LocalizedTextValue QnvOpcUaXmlParser::GetDisplayName(uint32_t id) const {
    std::string text = GetAttributeText(id, "DisplayName");
    // The object's comment attribute stands in when the display name is missing or empty.
    if (text.empty()) text = GetObjectNode(id).GetAttribute("comment");
    return LocalizedTextValue{"en-US", text};
}

// Searches the layout document on each call and not the index, so it also sees values written
// since the start. The first object whose id is exactly "Cabinet" is kept, though the walk runs on
// to the end. Without one the result is an empty element, which the callers below turn into 0 or
// an empty text.
XMLNodeExt QnvOpcUaXmlParser::CabinetAttribute(const std::string& name) const {
    XMLNodeExt cabinet;
    ForEachObject(layoutDoc_.GetChild("Protocol").GetChild("Objects"), [&](const XMLNodeExt& object) {
        if (cabinet.isEmpty() && std::string(object.GetAttribute("id")) == "Cabinet") cabinet = object;
    });
    return Attributes(cabinet).GetChild(name.c_str());
}

// A fraction is kept here: "48.2" gives 48.2.
double QnvOpcUaXmlParser::GetCabinetDouble(const std::string& name) const {
    return ReadNumber<double>(CabinetAttribute(name).GetText());
}

uint32_t QnvOpcUaXmlParser::GetCabinetUInt32(const std::string& name) const {
    return ReadNumber<uint32_t>(CabinetAttribute(name).GetText());
}

// Surrounding quotes are stripped as for the object attributes, so both kinds of text look alike
// to callers.
std::string QnvOpcUaXmlParser::GetCabinetText(const std::string& name) const {
    return XmlConfig::StripQuotes(CabinetAttribute(name).GetText());
}

}  // namespace Gateway::Protocol::OpcUa
