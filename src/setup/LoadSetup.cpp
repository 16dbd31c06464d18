/*
 * Picks the unit's setup from three sources in a fixed order: XML, then binary, then the XML built
 * into the program. The public load functions turn their arguments into one Sources record, read
 * the hardware configuration and hand both to Load, which makes the choice. Whichever kind of
 * setup is made, ApplyHardware gives it the board's ports before its channels are built. A
 * std::exception from the XML or binary attempt is logged and the next source is tried, while one
 * from the default reaches the caller.
 */
#include "setup/LoadSetup.h"

#include "port/SerialPortFinder.h"
#include "runtime/Settings.h"
#include "setup/Gateway3Setup.h"
#include "setup/XmlSetupAdapter.h"

#include <log4cxx/logger.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

log4cxx::LoggerPtr LoadLogger(const char* name) { return log4cxx::Logger::getLogger(name); }

// Both channels carry a protocol of type None and no port element, so this setup gives the unit a
// network address but no configured communication. Load uses it without comparing its version with
// the minimum.
const char kDefaultSetup[] = R"(
<?xml version="1.0"?>
<Setup device="Gateway">
  <Device id="Gateway">
    <QNV>
      <Version>6.1.0.2180</Version>
      <SetupDevice>LX-GW-0000</SetupDevice>
      <Date>27.09.2021</Date>
      <Time>17:07:18</Time>
      <UserName>factory</UserName>
      <ComputerNetName>factory-pc</ComputerNetName>
      <History>
        <Save id="0" dt="2021-09-27T16:45:45" for="LX-GW-0000" in="tar.xz" med="File" qnv="6.1.0.2180" fw="" code="" user="factory" pcName="factory-pc"/>
      </History>
    </QNV>
    <Channel id="chan_0" comment="def_channel0">
      <InitializationTimeout unit="second">20</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
      <Device id="dev_0_0">
        <Protocol id="prot_0_0" comment="def_protocol0">
          <Address>1</Address>
          <CommunicationDelay unit="millisecond">0</CommunicationDelay>
          <PollingTimeout unit="millisecond">500</PollingTimeout>
          <TimeSync isEnabled="false"/>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <ReplaceTime>false</ReplaceTime>
          <Type SubVersion="0" isMaster="false">None</Type>
        </Protocol>
      </Device>
    </Channel>
    <Channel id="chan_1" comment="def_channel1">
      <InitializationTimeout unit="second">20</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
      <Device id="dev_1_0">
        <Protocol id="prot_1_0" comment="def_protocol1">
          <Address>1</Address>
          <CommunicationDelay unit="millisecond">0</CommunicationDelay>
          <PollingTimeout unit="millisecond">500</PollingTimeout>
          <TimeSync isEnabled="false"/>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <ReplaceTime>false</ReplaceTime>
          <Type SubVersion="0" isMaster="false">None</Type>
        </Protocol>
      </Device>
    </Channel>
    <Interfaces>
      <Interface name="eth0">
        <IpAddress>192.168.0.111</IpAddress>
        <Netmask>255.255.255.0</Netmask>
        <Gateway>192.168.0.1</Gateway>
      </Interface>
    </Interfaces>
  </Device>
</Setup>
)";

// A path in double quotes, a double quote or backslash inside escaped by a backslash.
std::string Quoted(const std::string& path) {
    // Keeps a path readable in a log line when it contains blanks or quotes: the four characters
    // a"\b come out as "a\"\\b" with the outer quotes included.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns the given path, the alternative beside it, or an empty string for "no file". The test is
// for existence alone, so a directory also counts as found. The text in what starts both log
// lines, and the logger name tells which of the two callers was searching.
std::string ResolveConfPath(const char* path, const char* alternativeName, const char* what, const char* loggerName) {
    const log4cxx::LoggerPtr logger = LoadLogger(loggerName);
    const std::string given = path ? path : "";
    const fs::path givenPath(given);
    if (fs::status(givenPath).type() != fs::file_type::not_found) return given;
    // The alternative lies in the directory of the given path: "/conf/my.xml" leads to
    // "/conf/setup.xml". A bare file name or an empty path has no parent, so the alternative name
    // is then looked up in the working directory.
    const fs::path parent = givenPath.parent_path();
    const std::string alternative = parent.empty() ? std::string(alternativeName) : (parent / alternativeName).string();
    LOG4CXX_INFO(logger, what << Quoted(given) << " try " << Quoted(alternative));
    // The given path already carries the alternative name and was not found above, so looking
    // again would examine the same file.
    if (givenPath.filename() == alternativeName) return "";
    if (fs::status(fs::path(alternative)).type() != fs::file_type::not_found) return alternative;
    // Either kind of setup may be absent; a unit with neither says so when it takes the default.
    LOG4CXX_INFO(logger, what << Quoted(alternative));
    return "";
}

// Steps shared by both kinds of setup: the hardware ports, the default port count and the
// system channel switch.
void ApplyHardware(SetupIface& setup, const SetupNode& hw, const SetupNode& ports, const log4cxx::LoggerPtr& logger) {
    // Works on the interface type so that XML and binary setups are filled by the same steps. The
    // setup must exist already, and its ports are keyed by the index attribute, not by the
    // position i in the file.
    const int n = ports.nChildNode("Port");
    LOG4CXX_INFO(logger, "Serial port count from HW config: " << n);
    for (int i = 0; i < n; ++i) {
        SetupNode node = ports.getChildNode("Port", i);
        LOG4CXX_DEBUG(logger, "Port node " << i << " from HW config: " << node.createXMLString(0));
        // Text without a readable number raises ConversionError here. As all three sources run
        // through this function with the same hardware node, such a value fails the XML and the
        // binary attempt and finally leaves Load from the default.
        const auto index = Helper::FromString<unsigned int>(node.GetAttribute("index"));
        const auto correction = Helper::FromString<int>(node.GetAttribute("timeSyncCorrectionMs"));
        const std::string type = node.GetAttribute("type");
        // A type other than the two handled here gets no finder and is not recorded as virtual,
        // but its time-sync correction is still stored below.
        if (type == "SerialPort") {
            const std::string name = node.GetAttribute("name");
            const std::string finder = node.GetAttribute("portfinder");
            // The setup takes ownership of the new finder. When two port elements share an index,
            // the first finder stays and the second is deleted by SetPortFinder.
            if (finder == "FixedSerialPortFinder")
                setup.SetPortFinder(index, new Gateway::Port::FixedSerialPortFinder(name));
            else
                setup.SetPortFinder(index, new DavoveSerialPortFinder(name));
        } else if (type == "VirtualPort") {
            // Recorded by index for the setup to look up later, since a virtual port has no serial
            // device for a finder to locate.
            setup.AddVirtualPort(index);
        }
        setup.SetTimeSyncCorrectionMs(index, correction);
    }
    // This attribute belongs to the enclosing ports element, not to one port, and is converted
    // under the same rule: unreadable text raises.
    const auto count = Helper::FromString<unsigned int>(ports.GetAttribute("defaultcount"));
    LOG4CXX_DEBUG(logger, "Default port count: " << count);
    setup.SetDefaultPortCount(count);
    setup.SetSystemChannelEnabled(StringToBool(SetupNode(hw.getChildNode("Channels")).GetAttribute("enableSystemChannel")));
}

// Where the setup comes from: files (LoadSetup) or texts (LoadSetupFromText).
struct Sources {
    // Selects which of the fields below count. With true, Load reads xmlText and binPath; with
    // false it reads xmlConf and binConf, and uses xmlPath and binPath for messages and for
    // writing the generated XML.
    bool fromText = false;
    log4cxx::LoggerPtr logger;
    std::string xmlPath;  // as given (files only)
    std::string xmlConf;  // the XML file to read; empty: none
    // Borrowed from the caller, so the text must stay valid until Load returns.
    const char* xmlText = nullptr;
    std::string binPath;  // as given
    // Stays empty when loading from texts, where binPath is opened as given without trying an
    // alternative name.
    std::string binConf;  // the binary file to read
};

// Writes the XML form generated from a binary setup and tells whether that worked. Load does not
// depend on the answer: a failure leaves an error line, and the binary setup is used all the same.
bool WriteXmlSetup(Gateway3Setup& setup, const std::string& path, const log4cxx::LoggerPtr& logger) {
    const XMLError error = setup.GetNode().writeToFile(path.c_str(), "UTF-8", 0);
    if (error == eXMLErrorNone) {
        // The setup tool's XML section may hold the web server's credentials.
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                        fs::perm_options::replace, ignored);
        return true;
    }
    LOG4CXX_ERROR(logger, "XML setup from the binary setup not written to " << Quoted(path) << ": "
                                                                            << XMLNode::getError(error));
    return false;
}

// Builds the model of every channel of an XML setup now: one that cannot be built raises here,
// where the binary setup can still take over.
void BuildChannels(SetupIface& setup) {
    for (unsigned i = 0; i < setup.GetChannelCount(); ++i) setup.GetChannel(i);
}

// Tries the sources in turn and returns the first setup that can be built. The XML part leaves in
// one of three ways: it returns, it falls through with next at Binary, or it has set next to
// Default because there is nothing to try. A failed binary attempt also ends at the default.
std::unique_ptr<SetupIface> Load(const Sources& in, const SetupNode& hw, bool forceBinary) {
    const log4cxx::LoggerPtr& logger = in.logger;
    const SetupNode ports = hw.getChildNode("Ports");
    std::unique_ptr<SetupIface> result;
    // Starting at Binary makes the binary setup the answer to a parse error, an exception and a
    // version that is too low, without each of them having to set it. It also covers forceBinary,
    // where the whole XML block is skipped.
    enum class Next { Binary, Default } next = Next::Binary;

    if (!forceBinary) {
        try {
            bool haveXml = true;
            if (in.fromText) {
                // The null test must come first, because the second test reads the character the
                // pointer leads to.
                if (in.xmlText == nullptr || *in.xmlText == '\0') {
                    haveXml = false;
                    // With neither XML text nor a binary path there is nothing left to open, so
                    // the binary attempt and its error line are skipped.
                    if (in.binPath.empty())
                        next = Next::Default;
                    else
                        LOG4CXX_INFO(logger, "XML not provided. Found binary");
                }
            } else {
                // Also true when no file was found: a given path then differs from the empty
                // resolved one, and the warning shows an empty new path.
                if (in.xmlConf != in.xmlPath)
                    LOG4CXX_WARN(logger,
                                 "Supplied XML setup path (" << in.xmlPath << ") changed to (" << in.xmlConf << ")");
                if (in.xmlConf.empty()) {
                    haveXml = false;
                    if (in.binConf.empty())
                        next = Next::Default;
                    else
                        LOG4CXX_INFO(logger, "XML not found. Found binary");
                }
            }
            if (haveXml) {
                XMLResults results;
                XMLNode setup;
                if (in.fromText) {
                    LOG4CXX_INFO(logger, "XML Setup provided as text");
                    setup = XMLNode::parseString(in.xmlText, "Setup", &results);
                } else {
                    LOG4CXX_INFO(logger, "XML Setup found");
                    setup = XMLNode::parseFile(in.xmlConf.c_str(), "Setup", &results);
                }
                // The parser reports malformed text through results and not by an exception.
                // Nothing has been built at this point, and next is still Binary.
                if (results.error != eXMLErrorNone) {
                    LOG4CXX_ERROR(logger, "XML Setup parse fail: " << results.message);
                } else {
                    // The concrete pointer is kept beside result because ReleaseObjectModel is
                    // called on the XML type, not through SetupIface. Ownership goes to result
                    // before the channels are built, so an exception there frees the setup.
                    auto* xmlSetup = InitializeGWSetup(hw, ports, XmlConfig::XMLNodeExt(setup));
                    result.reset(xmlSetup);
                    BuildChannels(*result);
                    // Built channels read nothing more of the walk's per-object model.
                    xmlSetup->ReleaseObjectModel();
                    const unsigned version = result->GetQnvVersion();
                    // The comparison includes the limit: with a minimum of 2162, version 2162 is
                    // accepted and 2161 is not. It comes after the channels are built, so a setup
                    // returned here has passed both tests.
                    if (version >= kMinimumXmlOnlyQnvVersion) {
                        LOG4CXX_INFO(logger, "QNV version: " << version);
                        return result;
                    }
                    // An XML setup that is there but left aside: an operator must see why.
                    LOG4CXX_ERROR(logger, "QNV version " << version
                                                         << (in.fromText ? " less than" : " less that")
                                                         << " minimum required " << kMinimumXmlOnlyQnvVersion
                                                         << " to use XML only Setup. Using Binary Setup");
                }
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "XML Setup initialization fail: " << e.what());
        }
    }

    if (next == Next::Binary) {
        try {
            const std::string& binConf = in.fromText ? in.binPath : in.binConf;
            if (!in.fromText && in.binConf != in.binPath)
                LOG4CXX_WARN(logger,
                             "Supplied Binary setup path (" << in.binPath << ") changed to (" << in.binConf << ")");
            LOG4CXX_INFO(logger, "Binary Setup");
            // Frees an XML setup that was built but turned down, or that failed while building its
            // channels, before the binary model is made.
            result.reset();
            std::unique_ptr<Gateway3Setup> binary(InitializeGWSetup(hw, ports));
            // A false result is logged and the steps go on; it takes an exception to move from
            // here to the default setup.
            const bool ok = binary->ReadSetupFromBinaryFile(binConf.c_str());
            LOG4CXX_INFO(logger, "Binary Setup OK: " << (ok ? "true" : "false"));
            binary->fillGatewaySetupStructures();
            // Called for its side effect, so the returned text is dropped: it generates the XML
            // node that GetSetupNode, the written file and the version lookup below rely on. It
            // must follow fillGatewaySetupStructures, because the node is made once from the
            // channels of that moment and is not renewed.
            binary->GetSetupText();
            // An XML file that exists but was turned down above keeps xmlConf non-empty, so it is
            // not overwritten and remains for the operator to examine.
            if (!in.fromText && in.xmlConf.empty()) {
                LOG4CXX_INFO(logger, "XML Setup not found. Get from binary");
                WriteXmlSetup(*binary, in.xmlPath, logger);
            }
            LOG4CXX_INFO(logger, "QNV version: " << binary->GetQnvVersion());
            return binary;
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "Binary Setup initialization fail: " << e.what());
        }
    }

    // Reached when there was no source to try and when the binary attempt threw.
    LOG4CXX_WARN(logger, "No setup found. Using default XML");
    result.reset();
    XMLNode setup = XMLNode::parseString(kDefaultSetup, "Setup");
    // Stands outside the try blocks, so a hardware configuration that ApplyHardware cannot use
    // raises to the caller here instead of leaving the unit without a setup unnoticed.
    result.reset(InitializeGWSetup(hw, ports, XmlConfig::XMLNodeExt(setup)));
    BuildChannels(*result);
    return result;
}

// A missing setting gives an empty string. One that cannot be read as a path is tried as plain
// text, and if that throws too it counts as missing, so a std::exception from reading the value
// does not stop the start.
std::string PathSetting(const Gateway::System::Settings& settings, const char* key) {
    if (!settings.Has(key)) return "";
    try {
        return settings.GetPath(key).string();
    } catch (const std::exception&) {
        try {
            return settings.GetString(key);
        } catch (const std::exception&) {
            return "";
        }
    }
}

}  // namespace

// The text has static storage: it stays valid for the whole run and must not be freed.
const char* DefaultSetupXml() { return kDefaultSetup; }

std::string getXMLConfPath(const char* path) {
    return ResolveConfPath(path, "setup.xml", "No XML setup file: ", "LoadSetup.getXMLConfPath");
}

std::string getBinaryConfPath(const char* path) {
    return ResolveConfPath(path, "gwSetup.bin.new", "No Binary setup file: ", "LoadSetup.getBinaryConfPath");
}

SetupNode ReadHardwareConfiguration(const char* path) {
    XMLResults results;
    XMLNode hw = XMLNode::parseFile(path ? path : "", "Hardware", &results);
    // The second test catches a parse that reports no error but yields no element. Both cases end
    // in an exception, as no setup can be prepared without the board's ports.
    if (results.error != eXMLErrorNone || hw.isEmpty()) {
        LOG4CXX_ERROR(LoadLogger("LoadSetup.ReadHardwareConfiguration"),
                      "Failed to parse hardware config file: " << results.message);
        throw std::runtime_error("hw config file error");
    }
    return hw;
}

SetupNode ReadHardwareConfigurationFromText(const char* text) {
    XMLResults results;
    XMLNode hw = XMLNode::parseString(text ? text : "", "Hardware", &results);
    if (results.error != eXMLErrorNone || hw.isEmpty()) {
        LOG4CXX_ERROR(LoadLogger("LoadSetup.ReadHardwareConfigurationFromText"),
                      "Failed to parse hardware config XML: " << results.message);
        throw std::runtime_error("hw config XML error");
    }
    return hw;
}

Gateway3Setup* InitializeGWSetup(const SetupNode& hw, const SetupNode& ports) {
    const log4cxx::LoggerPtr logger = LoadLogger("LoadSetup.InitializeGWSetup");
    const std::string device = hw.GetAttribute("device");
    std::unique_ptr<Gateway3Setup> setup;
    // The comparison is exact, so "pc" or any other text selects the board's own setup.
    if (device == "PC") {
        LOG4CXX_INFO(logger, "new PcSetup");
        setup = std::make_unique<PcSetup>();
    } else {
        LOG4CXX_INFO(logger, "new DavoveVx3Setup");
        setup = std::make_unique<DavoveVx3Setup>();
    }
    // The setup stays in the smart pointer until the ports are applied, so an exception in this
    // step frees it; release hands it over only once it is complete.
    ApplyHardware(*setup, hw, ports, logger);
    return setup.release();
}

XmlConfig::XmlGatewayToSetupIface* InitializeGWSetup(const SetupNode& hw, const SetupNode& ports,
                                                     const XmlConfig::XMLNodeExt& setup) {
    const log4cxx::LoggerPtr logger = LoadLogger("LoadSetup.InitializeGWSetup2");
    // Takes the Device child, so the caller passes the Setup element itself and not its child.
    auto result = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(setup.GetChild("Device"));
    ApplyHardware(*result, hw, ports, logger);
    return result.release();
}

std::unique_ptr<SetupIface> LoadSetup(const char* xmlPath, const char* binPath, const char* hwConfPath,
                                      bool forceBinary) {
    Sources in;
    in.logger = LoadLogger("LoadSetup");
    in.xmlPath = xmlPath ? xmlPath : "";
    in.binPath = binPath ? binPath : "";
    // Both paths are resolved before the hardware file is read, so a path that cannot be examined
    // raises first, and this happens with forceBinary as well.
    in.xmlConf = getXMLConfPath(in.xmlPath.c_str());
    in.binConf = getBinaryConfPath(in.binPath.c_str());
    // There is no fallback for the hardware configuration: its failure ends the load before any
    // setup source is opened.
    const SetupNode hw = ReadHardwareConfiguration(hwConfPath);
    return Load(in, hw, forceBinary);
}

std::unique_ptr<SetupIface> LoadSetup(const Gateway::System::Settings& settings) {
    const std::string xmlPath = PathSetting(settings, "conf.xml.path");
    const std::string binPath = PathSetting(settings, "conf.bin.path");
    const std::string hwConfPath = PathSetting(settings, "hw-conf");
    bool forceBinary = false;
    // A value that cannot be read as a switch counts as false, which keeps the normal order with
    // XML first.
    if (settings.Has("force-binary")) {
        try {
            forceBinary = settings.GetBool("force-binary");
        } catch (const std::exception&) {
            forceBinary = false;
        }
    }
    return LoadSetup(xmlPath.c_str(), binPath.c_str(), hwConfPath.c_str(), forceBinary);
}

std::unique_ptr<SetupIface> LoadSetupFromText(const char* xmlText, const char* binPath, const char* hwConfText,
                                              bool forceBinary) {
    // Checked up front because assigning a null pointer to the string below is not allowed. An
    // empty path is accepted and means there is no binary setup.
    if (binPath == nullptr) throw std::logic_error("LoadSetupFromText: null binary setup path");
    Sources in;
    in.fromText = true;
    in.logger = LoadLogger("LoadSetupFT");
    in.xmlText = xmlText;
    in.binPath = binPath;
    const SetupNode hw = ReadHardwareConfigurationFromText(hwConfText);
    return Load(in, hw, forceBinary);
}
