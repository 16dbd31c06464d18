/*
 * Builds, loads and recreates small XML documents that outlive a restart. LoadLayoutDocument
 * passes its skeleton and log texts to LoadKeptDocument, which parses an existing file, sets a
 * damaged one aside, or writes a new one and reads it back. Each path returns a usable document;
 * when the file can't serve, that is the skeleton parsed from memory.
 */
#include "opcua/LayoutFile.h"

#include <ctime>
#include <system_error>

namespace Gateway::Protocol::OpcUa {

namespace {

// The apostrophe passes unchanged, which is enough because the skeleton puts the attribute between
// double quotes.
std::string XmlAttributeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The null tag asks for the whole document instead of a named element. The parser's error goes to
// results, which the caller must check before using the node.
XmlConfig::XMLNodeExt Parse(const std::filesystem::path& path, XMLResults& results) {
    return XmlConfig::XMLNodeExt(XMLNode::parseFile(path.c_str(), nullptr, &results));
}

// A free name "<file>.bad-<stamp>" (a counter is added when one is taken).
std::filesystem::path BadName(const std::filesystem::path& path) {
    const std::string base = path.string() + ".bad-" + UtcFileStamp();
    std::filesystem::path candidate = base;
    std::error_code ec;
    // Each counter is added to base, not to the last candidate, so names run "-1", "-2" and never
    // "-1-2". A failed existence check returns false and ends the loop.
    for (int i = 1; std::filesystem::exists(candidate, ec); ++i) candidate = base + "-" + std::to_string(i);
    return candidate;
}

}  // namespace

std::filesystem::path LayoutFilePath(const std::string& directory, const std::string& layoutName) {
    std::filesystem::path path = std::filesystem::path(directory) / ("objects-" + layoutName);
    // Appending as text keeps dots in the layout name: "a.b" gives "objects-a.b.xml", where
    // replacing the extension would drop ".b".
    path += ".xml";
    return path;
}

std::string LayoutSkeleton(const std::string& layoutName) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Protocol id=\"" + XmlAttributeText(layoutName) +
           "\">\n<Objects>\n</Objects>\n</Protocol>\n";
}

std::string UtcFileStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    return text;
}

XmlConfig::XMLNodeExt LoadKeptDocument(const std::filesystem::path& path, const std::string& skeleton,
                                       const KeptDocumentTexts& texts, const log4cxx::LoggerPtr& logger) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        XMLResults results;
        XmlConfig::XMLNodeExt document = Parse(path, results);
        if (results.error == eXMLErrorNone) return document;
        if (results.error == eXMLErrorFileNotFound) {
            // There but not readable: left as it is.
            LOG4CXX_ERROR(logger, texts.what << " " << path.string() << " cannot be read; " << texts.unused);
            return XmlConfig::XMLNodeExt(skeleton.c_str());
        }
        const std::filesystem::path bad = BadName(path);
        std::filesystem::rename(path, bad, ec);
        LOG4CXX_ERROR(logger, texts.what << " " << path.string() << " does not parse (" << results.message << "): "
                                         << (ec ? "it could not be kept aside (" + ec.message() + ")"
                                                : "kept as " + bad.string())
                                         << "; " << texts.unused);
        // The damaged file is still under its own name here, and writing the skeleton would
        // destroy the sole copy of its values.
        if (ec) return XmlConfig::XMLNodeExt(skeleton.c_str());
    }
    // The error code isn't looked at: a directory that could not be made shows up as a failed
    // write just below.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (writeFileAtomically(path.c_str(), skeleton) != eXMLErrorNone) {
        LOG4CXX_ERROR(logger, texts.what << " " << path.string() << " cannot be written; " << texts.unwritable);
        return XmlConfig::XMLNodeExt(skeleton.c_str());
    }
    XMLResults results;
    XmlConfig::XMLNodeExt document = Parse(path, results);
    return results.error == eXMLErrorNone ? document : XmlConfig::XMLNodeExt(skeleton.c_str());
}

XmlConfig::XMLNodeExt LoadLayoutDocument(const std::filesystem::path& path, const std::string& layoutName,
                                         const log4cxx::LoggerPtr& logger) {
    return LoadKeptDocument(path, LayoutSkeleton(layoutName),
                            {"Layout file", "the setup's values are used", "client writes are not kept"}, logger);
}

}  // namespace Gateway::Protocol::OpcUa
