#pragma once
// Fixed tables that turn the texts of an XML setup into the setup model's codes.
// Texts compare exactly and case-sensitively; the first matching row wins.
#include "setup/SetupProtocol.h"

#include <cstdint>
#include <string>

namespace XmlConfig {
class XmlProtocol;
class XmlObject;
}  // namespace XmlConfig

// Protocol type code of a <Type> text and its master flag.
CSetupProtocol::EProtocol ProtocolTypeFromText(const std::string& type, bool isMaster);
// Sub-version: the "SubVersion" attribute for a Modbus master, the variant word for SPA-bus.
unsigned ProtocolSubVersionFromText(const std::string& type, bool isMaster, unsigned subVersionAttribute);
// Format code of an object by its type text and a format text.
int ObjectFormatToSubType(const std::string& objectType, const std::string& format);
// Whether a format text is one of the type's own (else ObjectFormatToSubType gives its fallback).
bool IsObjectFormatText(const std::string& objectType, const std::string& format);
// Data format code of a "dataType" text: 11, 12, 13 for "I-DB", "V-DB", "I-FB", else the first
// character's code; 0 for an empty text (callers then fall back to the format table).
uint8_t DataFormatFromDataTypeText(const std::string& dataType);
// Sub-type number on a slave link.
int SlaveSubTypeFromText(const std::string& objectType, const std::string& subType);

CSetupProtocol::EProtocol ProtocolTypeFromXml(const XmlConfig::XmlProtocol& protocol);
unsigned ProtocolSubVersionFromXml(const XmlConfig::XmlProtocol& protocol);
uint8_t DataFormatFromXml(const XmlConfig::XmlObject& object);
uint8_t DataFormatFromSubTypeText(const XmlConfig::XmlObject& object);
int SlaveSubTypeFromXml(const XmlConfig::XmlObject& object);
