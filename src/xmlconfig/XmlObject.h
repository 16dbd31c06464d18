#pragma once
// Typed view of one data point element of the setup: an <Object> (in a protocol's or the
// device's <Objects>) or a <Formula>. Every getter reads the element anew; nothing is cached.
#include "xmlconfig/XMLNodeExt.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace XmlConfig {

class XmlObject {
public:
    // Kind codes of GetTypeEnum.
    enum Kind { kDi = 0, kAi = 1, kCn = 2, kDo = 3, kAo = 4, kDoFn = 5, kDoP139 = 6, kOther = 999 };

    XmlObject() = default;  // over the empty node: a container slot, assigned before use
    XmlObject(const XMLNodeExt& node) : node_(node) {}            // NOLINT: shares the element
    XmlObject(const XMLNode& node) : node_(node) {}               // NOLINT: shares the element
    explicit XmlObject(const char* xmlText) : node_(xmlText) {}  // a text that does not parse: empty

    // A new "<Object></Object>" element; with example, filled in as an example digital input
    // with a value, a sub-type and an update / change / add-to-buffer filter chain.
    static XMLNodeExt MakeDefault(bool withExample = false);

    const XMLNodeExt& GetNode() const { return node_; }
    operator const XMLNodeExt&() const { return node_; }  // NOLINT

    void SetProtocolIndex(int index) { protocolIndex_ = index; }
    int GetProtocolIndex() const { return protocolIndex_; }
    void SetProtocolTypeIndex(int index) { protocolTypeIndex_ = index; }
    int GetProtocolTypeIndex() const { return protocolTypeIndex_; }

    // Identity; AttributeNotFound when the attribute is absent. Values as written.
    std::string GetType() const;
    int GetTypeEnum() const;
    std::string GetId() const;
    std::string GetComment() const;
    // "id" of the required <Buffer> child.
    std::string GetBufferId() const;
    // "oldId", lenient: 0 when absent or not a number. Never throws.
    uint32_t GetOldId() const;

    bool IsOutputObject() const;
    bool IsDoFn() const;
    bool IsDoP139() const;
    bool IsGiDoFn() const;
    bool IsResetDoFn() const;

    // Text of <SubType>; "missing" without one ("" for a <SubType> without text).
    std::string GetSubTypeText() const;
    // "any" for output objects and without <SubType> (or without its text); else its text.
    std::string GetSubType() const;
    bool IsFloat() const;
    bool IsNormalized() const;
    bool IsScaled() const;
    bool IsStep() const;
    bool IsSelect() const;
    std::string IsSelectString() const;
    std::string GetTimeParam() const;
    uint8_t GetPulseType() const;
    uint8_t GetDoFnParam() const;

    // Flags: false only when the child exists with the text "1" or "true" (IsIfr: the reverse).
    bool IsFlags() const;
    bool IsCsvLog() const;
    bool IsMainLog() const;
    bool IsGi() const;
    bool IsIfr() const;

    // Address fields: 0 / "" for a <Formula> and the local I/O placeholder; otherwise the
    // <Address> child is required (EmptyNodeException "Empty node for Address").
    uint32_t GetIndex() const;  // "index" counted from 1 in XML, from 0 here
    uint32_t GetOnEvent() const;
    uint32_t GetOffEvent() const;
    uint32_t GetMedEvent() const;
    uint32_t GetErrorEvent() const;
    uint32_t GetChannel() const;
    uint16_t GetFnCode() const;  // strict; ConversionError when absent or not a number
    uint16_t GetInfoNr() const;
    std::string GetDataType() const;
    // The data type as GetDataType gives it; "" instead of raising when there is none.
    std::string FindDataType() const;
    // The <Address> text as a strict number; when that fails, infoNr << 8 | fnCode.
    template <class T>
    T GetAddress() const;

    // Lenient address readers of the protocol readers and the setup adapter.
    uint32_t ParseAddressElement() const;
    std::string ParseAddressElementText() const;

    // Filter chain: the object's first <Filter>, then the first <Filter> of each filter.
    bool IsInversion() const;
    bool IsScaling() const;
    bool IsFallback() const;
    float GetInputScaleMin() const;
    float GetInputScaleMax() const;
    float GetOutputScaleMin() const;
    float GetOutputScaleMax() const;
    float GetInputDeadband() const;
    float GetInputDeadband2() const;
    float GetCriticalMin() const;
    float GetCriticalMax() const;
    // The first filter of each class the setup model reads, from one walk of the chain (the
    // getters above walk it once each); a class the chain lacks is the empty node.
    struct SetupFilters {
        XMLNodeExt normalization;
        XMLNodeExt scale;
        XMLNodeExt deadband;
    };
    SetupFilters FindSetupFilters() const;
    // The getters above over a filter already found (Normalization for the input scale,
    // Scale for the output scale, Deadband for the rest).
    static float ScaleMinOf(const XMLNodeExt& filter);
    static float ScaleMaxOf(const XMLNodeExt& filter);
    static float InputDeadbandOf(const XMLNodeExt& deadband);
    static float InputDeadband2Of(const XMLNodeExt& deadband);
    static float CriticalMinOf(const XMLNodeExt& deadband);
    static float CriticalMaxOf(const XMLNodeExt& deadband);
    // The first filter of the chain of that class; EmptyNodeException "Empty node for Filter"
    // when there is none.
    XMLNodeExt GetFilter(const std::string& filterClass) const;
    // Deletes the first filter of the chain whose formatted text equals that of filter, and
    // appends a deep copy of its own first <Filter> to the element that held it.
    void RemoveFilter(const XMLNodeExt& filter);

private:
    bool IsAddressExempt() const;
    XMLNodeExt FindFilter(const std::string& filterClass) const;  // empty when none

    XMLNodeExt node_;
    int protocolIndex_ = -1;
    int protocolTypeIndex_ = -1;
};

template <>
uint32_t XmlObject::GetAddress<uint32_t>() const;
template <>
std::string XmlObject::GetAddress<std::string>() const;

// Debug dump: one "label value" line per getter.
std::ostream& operator<<(std::ostream& os, const XmlObject& object);

}  // namespace XmlConfig
