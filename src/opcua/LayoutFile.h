#pragma once
// The layout file of an OPC UA protocol, "objects-<layout name>.xml" in the directory of the
// setting "protocol.opc-ua.path": the values clients wrote over OPC UA, kept across restarts.
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/logger.h>

#include <filesystem>
#include <string>

namespace Gateway::Protocol::OpcUa {

std::filesystem::path LayoutFilePath(const std::string& directory, const std::string& layoutName);

// The five lines of a new layout file (declaration, "<Protocol id=...>", "<Objects>",
// "</Objects>", "</Protocol>", each ended by a line feed).
std::string LayoutSkeleton(const std::string& layoutName);

// The layout document (its document node). A missing file is created with the skeleton. A file
// that does not parse is kept as "<file>.bad-<UTC stamp>" (logged at ERROR) and a new skeleton is
// written in its place; its values are not used. Every file is written through a temporary
// file renamed over it. When the file cannot be written, the skeleton serves from memory.
XmlConfig::XMLNodeExt LoadLayoutDocument(const std::filesystem::path& path, const std::string& layoutName,
                                         const log4cxx::LoggerPtr& logger);

// What the log says of a kept document: its kind ("Layout file"), what serves when it is not
// used, what is lost when it cannot be written.
struct KeptDocumentTexts {
    std::string what;
    std::string unused;
    std::string unwritable;
};
// A document kept by the server across restarts, loaded as LoadLayoutDocument says, with
// `skeleton` as the content of a new file.
XmlConfig::XMLNodeExt LoadKeptDocument(const std::filesystem::path& path, const std::string& skeleton,
                                       const KeptDocumentTexts& texts, const log4cxx::LoggerPtr& logger);

// The current UTC time as "%Y%m%dT%H%M%S".
std::string UtcFileStamp();

}  // namespace Gateway::Protocol::OpcUa
