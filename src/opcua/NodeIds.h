#pragma once
// The numeric identifiers of the server's own nodes. They live in the application namespace
// (index 2, the first one the server adds); nodes made from setup objects live in namespace 1
// under the number of their "NodeID".
#include <cstdint>

namespace Gateway::Protocol::OpcUa::NodeIds {

// The application namespace: its URI and the index it gets as the first namespace added.
inline constexpr const char* kNamespaceUri = "urn:lumox:lumox-app:opcua";
inline constexpr uint16_t kNamespace = 2;
// Namespace of the nodes made from setup objects.
inline constexpr uint16_t kObjectNamespace = 1;

// Objects and methods.
inline constexpr uint32_t KvtnFolder = 50000;
inline constexpr uint32_t Rules = 50001;
inline constexpr uint32_t RulesDiagnostics = 50002;
inline constexpr uint32_t BufferingObject = 50003;
inline constexpr uint32_t BufferingCtrl = 50004;
inline constexpr uint32_t RemoveAll = 60004;
inline constexpr uint32_t RuleRemove = 60005;
inline constexpr uint32_t LuxControl = 60006;
inline constexpr uint32_t TimeControl = 60007;
inline constexpr uint32_t Reset = 70000;

// Data types of the value structures and their binary encodings.
inline constexpr uint32_t AnalogDataType = 90000;
inline constexpr uint32_t CounterDataType = 90001;
inline constexpr uint32_t DigitalDataType = 90002;
inline constexpr uint32_t AnalogEncoding = 1;
inline constexpr uint32_t CounterEncoding = 2;
inline constexpr uint32_t DigitalEncoding = 3;

// Object and variable types.
inline constexpr uint32_t JqtVariableType = 100000;
inline constexpr uint32_t CabinetType = 100001;
inline constexpr uint32_t FeederType = 100002;
inline constexpr uint32_t RulesType = 100003;
inline constexpr uint32_t AnalogVariableType = 100004;
inline constexpr uint32_t CounterVariableType = 100005;
inline constexpr uint32_t DigitalVariableType = 100006;

}  // namespace Gateway::Protocol::OpcUa::NodeIds

namespace Gateway::Protocol::OpcUa::Ns0 {
// The standard nodes the model refers to.
inline constexpr uint32_t Structure = 22;
inline constexpr uint32_t Organizes = 35;
inline constexpr uint32_t HasModellingRule = 37;
inline constexpr uint32_t HasSubtype = 45;
inline constexpr uint32_t HasProperty = 46;
inline constexpr uint32_t HasComponent = 47;
inline constexpr uint32_t BaseObjectType = 58;
inline constexpr uint32_t FolderType = 61;
inline constexpr uint32_t BaseDataVariableType = 63;
inline constexpr uint32_t PropertyType = 68;
inline constexpr uint32_t ModellingRuleMandatory = 78;
inline constexpr uint32_t ObjectsFolder = 85;
inline constexpr uint32_t BaseObjectTypesFolder = 88;
}  // namespace Gateway::Protocol::OpcUa::Ns0
