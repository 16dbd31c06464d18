/*
 * Reads a typed view of one object element out of the XML tree: its kind, ids, address, event
 * numbers, flags and filter settings. Getters look the value up in node_ again on each call, so a
 * change to the tree shows in the next call. Some lookups demand the element or attribute and
 * raise an exception without it, while others fall back to a default such as 0, "any" or "no".
 * Filters form a chain in which each one is nested in the one before, and the filter getters share
 * one walk down that chain. RemoveFilter changes the tree by cutting one link out and hanging the
 * rest back in.
 */
#include "xmlconfig/XmlObject.h"

#include "xmlconfig/StringToFloat.h"

#include <cstring>
#include <ostream>
#include <sstream>

namespace XmlConfig {

namespace {

using Gateway::Filter::Helper::StringToFloat;

// The leading number of the text as an unsigned 16-bit value; 0 when there is none.
uint16_t ToUnsigned16(const char* text) {
    if (text == nullptr) return 0;
    std::istringstream in(text);
    unsigned short value = 0;
    in >> value;
    // A number above 65535 also sets the fail state, so "70000" gives 0 and not the clamped 65535
    // that the stream stores. Trailing characters do no harm: "12abc" gives 12.
    return in.fail() ? 0 : value;
}

// Folds the letters A to Z only, independent of the locale. A null on either side compares
// unequal, even to another null.
bool EqualNoCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    // The loop ends at the first terminator, so at least one side is at its end here. The texts
    // are equal only if both are; "Form" and "Formula" differ at this point.
    return *a == *b;
}

// false when the child exists and its text is "1" or "true", true otherwise.
bool NotSetBy(const XMLNodeExt& node, const char* child) {
    XMLNodeExt c = node.GetChild(child);
    return !(!c.isEmpty() && IsTrue(c.getText()));
}

}  // namespace

// Without the example the result is a bare Object with no attributes, on which the getters for
// required values have nothing to read. The example is a single digital input whose filters are
// nested, not placed side by side, because the chain walk in FindFilter goes from a Filter into
// its own child Filter.
XMLNodeExt XmlObject::MakeDefault(bool withExample) {
    XMLNodeExt object("<Object></Object>");
    if (!withExample) return object;
    object.SetAttribute("type", "DI");
    object.SetAttribute("id", "DI_0_1");
    object.SetAttribute("oldId", "1");
    object.SetAttribute("comment", "DI1");
    object.AddChild("Address").SetText("1");
    XMLNodeExt value = object.AddChild("MxValue");
    value.SetAttribute("id", "DI_0_1_value");
    value.AddChild("Value").SetText("0");
    XMLNodeExt bitmask = value.AddChild("Bitmask");
    bitmask.AddChild("Bit").SetText("Invalid");
    bitmask.AddChild("Bit").SetText("NotTopical");
    object.AddChild("SubType").SetText("Single");
    XMLNodeExt update = object.AddChild("Filter");
    update.SetAttribute("class", "UpdateValue");
    // The reference repeats the id given to MxValue above; the two texts have to be changed
    // together.
    update.AddChild("Target").SetAttribute("ref", "DI_0_1_value");
    XMLNodeExt change = update.AddChild(XMLNodeExt("<Filter class=\"Change\"></Filter>"));
    XMLNodeExt toBuffer = change.AddChild(XMLNodeExt("<Filter class=\"AddToBuffer\"></Filter>"));
    toBuffer.AddChild("Target").SetAttribute("ref", "DI_1_0_1_buf");
    return object;
}

std::string XmlObject::GetType() const { return node_.GetRequiredAttribute("type"); }

// Matches the type text exactly, including case, so "di" ends as kOther. IsOutputObject, IsDoFn
// and IsDoP139 all rest on this mapping.
int XmlObject::GetTypeEnum() const {
    const std::string type = GetType();
    if (type == "DI") return kDi;
    if (type == "AI") return kAi;
    if (type == "CN") return kCn;
    if (type == "DO") return kDo;
    if (type == "AO") return kAo;
    if (type == "DO_FN") return kDoFn;
    if (type == "DO_P139") return kDoP139;
    return kOther;
}

std::string XmlObject::GetId() const { return node_.GetRequiredAttribute("id"); }
std::string XmlObject::GetComment() const { return node_.GetRequiredAttribute("comment"); }
std::string XmlObject::GetBufferId() const { return node_.GetRequiredChild("Buffer").GetRequiredAttribute("id"); }
uint32_t XmlObject::GetOldId() const { return ToUnsigned(node_.getAttribute("oldId")); }

bool XmlObject::IsOutputObject() const {
    int kind = GetTypeEnum();
    // A range test on the enumerator values: whatever kind lies between kDo and kDoP139 counts as
    // an output. The order of the enumerators therefore matters, and a new input kind must not be
    // placed between those two.
    return kind >= kDo && kind <= kDoP139;
}
bool XmlObject::IsDoFn() const { return GetTypeEnum() == kDoFn; }
bool XmlObject::IsDoP139() const { return GetTypeEnum() == kDoP139; }
bool XmlObject::IsGiDoFn() const { return IsDoFn() && GetSubTypeText() == "GI"; }
bool XmlObject::IsResetDoFn() const { return IsDoFn() && GetSubTypeText() == "Reset"; }

// Tells an absent SubType apart by the word "missing", which matches none of the names that the
// Is... tests below compare with. GetSubType uses "any" for that case instead.
std::string XmlObject::GetSubTypeText() const {
    XMLNodeExt sub = node_.GetChild("SubType");
    if (sub.isEmpty()) return "missing";
    return sub.GetText();
}

std::string XmlObject::GetSubType() const {
    // Output objects answer "any" even when they carry a SubType, so callers that need the real
    // text of an output, such as IsGiDoFn, go through GetSubTypeText.
    if (IsOutputObject()) return "any";
    XMLNodeExt sub = node_.GetChild("SubType");
    const char* text = sub.getText();
    return text ? text : "any";
}

bool XmlObject::IsFloat() const { return GetSubTypeText() == "Float"; }
bool XmlObject::IsNormalized() const { return GetSubTypeText() == "Normalized"; }
bool XmlObject::IsScaled() const { return GetSubTypeText() == "Scaled"; }
bool XmlObject::IsStep() const { return GetSubTypeText() == "Step"; }

bool XmlObject::IsSelect() const {
    // No check for a missing SubType is needed: GetChild then yields the empty node, whose
    // attribute lookup returns null.
    const char* exec = node_.GetChild("SubType").getAttribute("exec");
    return exec != nullptr && ToString(exec) == "Select";
}

// Gives the exec text itself where IsSelect gives a yes or no. A missing SubType and an exec that
// cannot be read both end in the catch and become "any".
std::string XmlObject::IsSelectString() const {
    try {
        return node_.GetRequiredChild("SubType").GetAttributeAs<std::string>("exec");
    } catch (const std::exception&) {
        return "any";
    }
}

std::string XmlObject::GetTimeParam() const {
    try {
        // Two different gaps lead to "no": a missing SubType raises and is caught below, while a
        // missing time attribute comes back as null.
        const char* time = node_.GetRequiredChild("SubType").getAttribute("time");
        return time ? time : "no";
    } catch (const std::exception&) {
        return "no";
    }
}

// Maps the pulse text to a code by exact comparison. An absent or unknown text shares the code 0
// with "No additional definition", so callers cannot tell these apart; 255 marks an inherited
// setting.
uint8_t XmlObject::GetPulseType() const {
    const char* pulse = node_.GetChild("SubType").getAttribute("pulse");
    if (pulse == nullptr) return 0;
    const std::string p(pulse);
    if (p == "No additional definition") return 0;
    if (p == "Short-pulse duration") return 1;
    if (p == "Long-pulse duration") return 2;
    if (p == "Persistent output") return 3;
    if (p == "Inherited" || p == "Inherited-default") return 255;
    return 0;
}

uint8_t XmlObject::GetDoFnParam() const {
    // Keeps the low byte of the number: "300" (0x12C) becomes 44 (0x2C). Text without a number
    // gives 0.
    uint8_t param = static_cast<uint8_t>(ToUnsigned16(node_.GetChild("SubType").getAttribute("param")) & 0xFF);
    // GI commands are shifted by 20, so param "3" yields 23 for the subtype GI and 3 for the
    // others.
    if (IsGiDoFn()) param = static_cast<uint8_t>(param + 20);
    return param;
}

// The four No.../Off switches work by absence: an object without the child has the feature on, and
// a child that reads as true turns it off.
bool XmlObject::IsFlags() const { return NotSetBy(node_, "NoFlags"); }
bool XmlObject::IsCsvLog() const { return NotSetBy(node_, "NoCsvLog"); }
bool XmlObject::IsMainLog() const { return NotSetBy(node_, "NoMainLog"); }
bool XmlObject::IsGi() const { return NotSetBy(node_, "GIOff"); }
// The reverse of the switches above: IFR must be present and true, so an object without it gives
// false.
bool XmlObject::IsIfr() const { return !NotSetBy(node_, "IFR"); }

// Names the objects that need no Address element: a Formula element, in any letter case, and the
// one with this fixed id. The address getters ask this first and return 0 or an empty text, since
// the required lookup of Address would otherwise raise for them.
bool XmlObject::IsAddressExempt() const {
    if (EqualNoCase(node_.getName(), "Formula")) return true;
    return ToString(node_.GetAttribute("id")) == "DI_JQTIO";
}

uint32_t XmlObject::GetIndex() const {
    if (IsAddressExempt()) return 0;
    uint32_t n = ToUnsigned(node_.GetRequiredChild("Address").getAttribute("index"));
    // The attribute counts from 1 and the result from 0, so "5" gives 4. A 0 stays 0 instead of
    // wrapping to the largest unsigned value, which means that "0" and "1" give the same index.
    return n > 0 ? n - 1 : 0;
}

uint32_t XmlObject::GetOnEvent() const {
    return IsAddressExempt() ? 0 : ToUnsigned(node_.GetRequiredChild("Address").getAttribute("onEvent"));
}
uint32_t XmlObject::GetOffEvent() const {
    return IsAddressExempt() ? 0 : ToUnsigned(node_.GetRequiredChild("Address").getAttribute("offEvent"));
}
uint32_t XmlObject::GetMedEvent() const {
    return IsAddressExempt() ? 0 : ToUnsigned(node_.GetRequiredChild("Address").getAttribute("medEvent"));
}
uint32_t XmlObject::GetErrorEvent() const {
    return IsAddressExempt() ? 0 : ToUnsigned(node_.GetRequiredChild("Address").getAttribute("errorEvent"));
}
uint32_t XmlObject::GetChannel() const {
    return IsAddressExempt() ? 0 : ToUnsigned(node_.GetRequiredChild("Address").getAttribute("channelNumber"));
}

// Unlike the event getters, this and GetInfoNr use the strict attribute read, which raises when
// the value cannot be had. The fallback in ParseAddressElement depends on that exception.
uint16_t XmlObject::GetFnCode() const {
    if (IsAddressExempt()) return 0;
    return node_.GetRequiredChild("Address").GetAttributeAs<unsigned short>("fnCode");
}

uint16_t XmlObject::GetInfoNr() const {
    if (IsAddressExempt()) return 0;
    return node_.GetRequiredChild("Address").GetAttributeAs<unsigned short>("infoNr");
}

std::string XmlObject::GetDataType() const {
    if (IsAddressExempt()) return std::string();
    return node_.GetRequiredChild("Address").GetAttributeAs<std::string>("dataType");
}

// The lenient twin of GetDataType: a missing Address or dataType gives an empty text instead of an
// exception.
std::string XmlObject::FindDataType() const {
    if (IsAddressExempt()) return std::string();
    const char* text = node_.GetChild("Address").getAttribute("dataType");
    return text == nullptr ? std::string() : ToString(text);
}

template <>
uint32_t XmlObject::GetAddress<uint32_t>() const {
    // Exempt objects leave here, before the text is tried, so an Address they may carry is
    // ignored.
    if (IsAddressExempt()) return 0;
    try {
        return Convert<unsigned int>(node_.GetRequiredChild("Address").GetRequiredText());
    } catch (const std::exception&) {
        // IEC 60870-5-103 addressing: information number (high byte) and function type.
        uint32_t infoNr = GetInfoNr();
        // The function type has to stay below 256 to keep out of the bits of the information
        // number. With infoNr 16 and fnCode 160 the address is 16 * 256 + 160 = 4256. An exception
        // from either getter goes on to the caller.
        uint32_t fnCode = GetFnCode();
        return Convert<unsigned int>(std::to_string((infoNr << 8) | fnCode).c_str());
    }
}

template <>
std::string XmlObject::GetAddress<std::string>() const {
    if (IsAddressExempt()) return std::string();
    try {
        return Convert<std::string>(node_.GetRequiredChild("Address").GetRequiredText());
    } catch (const std::exception&) {
        uint32_t infoNr = GetInfoNr();
        uint32_t fnCode = GetFnCode();
        // Yields the same combined number in decimal digits, for example "4256", so the text and
        // the numeric form of an address agree.
        return Convert<std::string>(std::to_string((infoNr << 8) | fnCode).c_str());
    }
}

// Differs from GetAddress in treating a text of 0 as no address: it then tries infoNr and fnCode,
// and the required text comes last. An exempt object is not turned away at the start; a nonzero
// address text still counts, and without one both parts are 0 and so is the result.
uint32_t XmlObject::ParseAddressElement() const {
    uint32_t number = ToUnsigned(node_.GetChild("Address").getText());
    if (number != 0) return number;
    try {
        uint32_t infoNr = GetInfoNr();
        return (infoNr << 8) | GetFnCode();
    } catch (const std::exception&) {
        return ToUnsigned(node_.GetRequiredChild("Address").GetRequiredText());
    }
}

std::string XmlObject::ParseAddressElementText() const {
    const char* text = node_.GetChild("Address").getText();
    // The number serves only as a test; what is returned is the text and not the number printed
    // again. An exempt object without a usable text ends with "0" here, where GetAddress gives an
    // empty text.
    if (ToUnsigned(text) != 0) return ToString(text);
    try {
        uint32_t infoNr = GetInfoNr();
        return std::to_string((infoNr << 8) | GetFnCode());
    } catch (const std::exception&) {
        return ToString(node_.GetRequiredChild("Address").GetRequiredText());
    }
}

namespace {

// Whether a filter's "class" text names that class. Read for every object at start: the text is
// compared as it stands and only normalised (blanks) when it is not the class as written.
bool NamesClass(const char* text, const std::string& filterClass) {
    return filterClass == text || (std::strpbrk(text, " \t\n\v\f\r") != nullptr && ToString(text) == filterClass);
}

}  // namespace

// Follows the first Filter child of each level downwards and returns the outermost match, or the
// empty node at the end of the chain. A second Filter beside the first on the same level is not
// visited. The result is a handle into the live tree, not a copy.
XMLNodeExt XmlObject::FindFilter(const std::string& filterClass) const {
    for (XMLNodeExt f = node_.GetChild("Filter"); !f.isEmpty(); f = f.GetChild("Filter")) {
        if (NamesClass(f.GetAttribute("class"), filterClass)) return f;
    }
    return XMLNodeExt();
}

bool XmlObject::IsInversion() const { return !FindFilter("Inversion").isEmpty(); }
bool XmlObject::IsScaling() const { return !FindFilter("Scale").isEmpty(); }
bool XmlObject::IsFallback() const { return !FindFilter("Fallback").isEmpty(); }

// Collects three filters in one pass, for callers that would otherwise walk the chain once per
// value. The handles found can be passed to the static ...Of functions below; a filter that is not
// in the chain stays the empty node.
XmlObject::SetupFilters XmlObject::FindSetupFilters() const {
    static const std::string kNormalization("Normalization"), kScale("Scale"), kDeadband("Deadband");
    SetupFilters found;
    for (XMLNodeExt f = node_.GetChild("Filter"); !f.isEmpty(); f = f.GetChild("Filter")) {
        const char* text = f.GetAttribute("class");
        XMLNodeExt* slot = nullptr;
        if (NamesClass(text, kNormalization)) {
            slot = &found.normalization;
        } else if (NamesClass(text, kScale)) {
            slot = &found.scale;
        } else if (NamesClass(text, kDeadband)) {
            slot = &found.deadband;
        }
        // Keeps the outermost filter of a class when the chain holds several, which is the one
        // FindFilter would return.
        if (slot != nullptr && slot->isEmpty()) *slot = f;
    }
    return found;
}

float XmlObject::ScaleMinOf(const XMLNodeExt& filter) { return StringToFloat(filter.GetChild("Min").getText()); }
float XmlObject::ScaleMaxOf(const XMLNodeExt& filter) { return StringToFloat(filter.GetChild("Max").getText()); }

// The type decides where the limit is stored: for "Absolute" it is the text of Threshold,
// otherwise its db1 attribute. Threshold with the text 0.5 and type "Absolute" thus gives 0.5 here
// and 0 from InputDeadband2Of.
float XmlObject::InputDeadbandOf(const XMLNodeExt& f) {
    XMLNodeExt threshold = f.GetChild("Threshold");
    if (ToString(f.GetChild("Type").GetText()) == "Absolute") return StringToFloat(threshold.getText());
    return StringToFloat(threshold.getAttribute("db1"));
}

float XmlObject::InputDeadband2Of(const XMLNodeExt& f) {
    if (ToString(f.GetChild("Type").GetText()) == "Absolute") return 0.0f;
    return StringToFloat(f.GetChild("Threshold").getAttribute("db2"));
}

float XmlObject::CriticalMinOf(const XMLNodeExt& f) {
    return StringToFloat(f.GetChild("Critical").getAttribute("min"));
}
float XmlObject::CriticalMaxOf(const XMLNodeExt& f) {
    return StringToFloat(f.GetChild("Critical").getAttribute("max"));
}

// Input limits come from the Normalization filter, output limits from Scale, and the critical
// limits from Deadband. Each of these getters walks the chain anew.
float XmlObject::GetInputScaleMin() const { return ScaleMinOf(FindFilter("Normalization")); }
float XmlObject::GetInputScaleMax() const { return ScaleMaxOf(FindFilter("Normalization")); }
float XmlObject::GetOutputScaleMin() const { return ScaleMinOf(FindFilter("Scale")); }
float XmlObject::GetOutputScaleMax() const { return ScaleMaxOf(FindFilter("Scale")); }
float XmlObject::GetInputDeadband() const { return InputDeadbandOf(FindFilter("Deadband")); }
float XmlObject::GetInputDeadband2() const { return InputDeadband2Of(FindFilter("Deadband")); }
float XmlObject::GetCriticalMin() const { return CriticalMinOf(FindFilter("Deadband")); }
float XmlObject::GetCriticalMax() const { return CriticalMaxOf(FindFilter("Deadband")); }

// For callers that cannot go on without the filter: absence raises here, where FindFilter returns
// the empty node.
XMLNodeExt XmlObject::GetFilter(const std::string& filterClass) const {
    XMLNodeExt found = FindFilter(filterClass);
    if (found.isEmpty()) throw EmptyNodeException("Filter");
    return found;
}

// Takes the filter out and closes the gap: removing Deadband from Scale > Deadband > UpdateValue
// leaves Scale > UpdateValue. The other children of the removed filter go with it. An object
// without filters raises, and a filter that is not found leaves the tree as it is.
void XmlObject::RemoveFilter(const XMLNodeExt& filter) {
    XMLNodeExt holder = node_;
    XMLNodeExt f = node_.GetRequiredChild("Filter");
    // Filters are compared by their XML text, so the argument may come from another tree. The text
    // includes all nested filters, so an outer link is longer than any link inside it and at most
    // one link of the chain can match.
    const std::string wanted = filter.createXMLString(1);
    // holder trails one step behind f and is the parent of f whenever the body runs; the rest of
    // the chain is attached to it.
    for (; !f.isEmpty(); holder = f, f = f.GetChild("Filter")) {
        if (f.createXMLString(1) != wanted) continue;
        XMLNodeExt next = f.GetChild("Filter");
        // The rest of the chain hangs inside f, so it is copied before f is taken out. Handles
        // that a caller holds onto those inner filters still point at the old nodes and no longer
        // at this object's tree.
        XMLNode copy = next.isEmpty() ? XMLNode() : next.deepCopy();
        f.deleteNodeContent();
        if (!copy.isEmpty()) holder.AddChild(copy);
        return;
    }
}

// Writes one labelled line per value, for diagnosis. Only the data type and the address have
// handlers; an exception from another getter leaves the operator with the lines before it already
// written.
std::ostream& operator<<(std::ostream& os, const XmlObject& o) {
    os << "Protocol index: " << o.GetProtocolIndex() << "\n";
    os << "Protocol type index: " << o.GetProtocolTypeIndex() << "\n";
    os << "Index: " << o.GetIndex() << "\n";
    os << "Type: " << o.GetType() << "\n";
    os << "Type Enum: " << o.GetTypeEnum() << "\n";
    os << "Id: " << o.GetId() << "\n";
    os << "Comment: " << o.GetComment() << "\n";
    os << "GetAddress uint32_t: " << o.ParseAddressElement() << "\n";
    os << "GetAddress string: " << o.ParseAddressElementText() << "\n";
    os << "GetOnEvent :" << o.GetOnEvent() << "\n";
    os << "GetOffEvent :" << o.GetOffEvent() << "\n";
    os << "GetMedEvent :" << o.GetMedEvent() << "\n";
    os << "GetErrorEvent :" << o.GetErrorEvent() << "\n";
    os << "GetChannel :" << o.GetChannel() << "\n";
    os << "GetDataType :";
    try {
        // Fetched into a local first, so that a failure writes no part of the value.
        std::string dataType = o.GetDataType();
        os << dataType << "\n";
    } catch (...) {
        // an object without data type: the label stays alone
    }
    try {
        // An address that is not a number is shown as text, and one with a missing element as its
        // two parts. An exception raised inside one of these handlers is not caught by the other
        // and reaches the caller.
        uint32_t address = o.GetAddress<uint32_t>();
        os << "GetAddress uint32_t: " << address << "\n";
    } catch (const ConversionError&) {
        os << "GetAddress string: " << o.GetAddress<std::string>() << "\n";
    } catch (const EmptyNodeException&) {
        os << "GetFnCode :" << o.GetFnCode() << "\n";
        os << "GetInfoNr :" << o.GetInfoNr() << "\n";
    }
    os << "GetSubType :" << o.GetSubType() << "\n";
    os << "IsCsvLog :" << o.IsCsvLog() << "\n";
    os << "IsMainLog :" << o.IsMainLog() << "\n";
    os << "IsGi :" << o.IsGi() << "\n";
    os << "IsInversion :" << o.IsInversion() << "\n";
    os << "IsScaling :" << o.IsScaling() << "\n";
    os << "GetInputScaleMin :" << o.GetInputScaleMin() << "\n";
    os << "GetInputScaleMax :" << o.GetInputScaleMax() << "\n";
    os << "GetOutputScaleMin :" << o.GetOutputScaleMin() << "\n";
    os << "GetOutputScaleMax :" << o.GetOutputScaleMax() << "\n";
    os << "GetInputDeadband :" << o.GetInputDeadband() << "\n";
    os << "GetInputDeadband2 :" << o.GetInputDeadband2() << "\n";
    os << "GetCriticalMin :" << o.GetCriticalMin() << "\n";
    os << "GetCriticalMax :" << o.GetCriticalMax() << "\n";
    os << "IsFallback :" << o.IsFallback() << "\n";
    os << "IsFlags :" << o.IsFlags() << "\n";
    os << "IsOutputObject :" << o.IsOutputObject() << "\n";
    os << "IsDoFn :" << o.IsDoFn() << "\n";
    os << "IsGiDoFn :" << o.IsGiDoFn() << "\n";
    os << "IsResetDoFn :" << o.IsResetDoFn() << "\n";
    // An uint8_t would be written to the stream as a character, so it is widened to print as a
    // number; the same holds for the pulse type below.
    os << "GetDoFnParam :" << static_cast<unsigned>(o.GetDoFnParam()) << "\n";
    os << "IsDoP139 :" << o.IsDoP139() << "\n";
    os << "IsSelect :" << o.IsSelect() << "\n";
    os << "IsSelectString :" << o.IsSelectString() << "\n";
    os << "GetTimeParam :" << o.GetTimeParam() << "\n";
    os << "GetPulseType :" << static_cast<unsigned>(o.GetPulseType()) << "\n";
    os << "IsIfr :" << o.IsIfr() << "\n";
    os << "OldId :" << o.GetOldId() << "\n";
    return os;
}

}  // namespace XmlConfig
