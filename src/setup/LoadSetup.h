#pragma once
// Choosing the unit's setup at start: the XML setup file, else the binary setup file, else the
// small XML setup built into the program; together with the hardware configuration file (the
// board's ports and the system channel switch), which every setup is given.
//
// The result always lives until the program ends: protocols keep pointers into its model, so
// it must outlive the gateway core it is handed to.
#include "setup/SetupIface.h"
#include "xmlconfig/SetupNode.h"
#include "xmlconfig/XMLNodeExt.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Gateway::System {
class Settings;
}
namespace XmlConfig {
class XmlGatewayToSetupIface;
}
class Gateway3Setup;

// Chooses, builds and returns the setup; never returns an empty pointer.
// - xmlPath: the XML setup file ("setup.xml" in the same directory is tried when it is missing);
// - binPath: the binary setup file ("gwSetup.bin.new" in the same directory likewise);
// - hwConfPath: the hardware configuration file;
// - forceBinary: the XML setup is neither read nor written.
// When no XML setup file exists but a binary setup loads, its XML form is written to xmlPath.
// Raises std::runtime_error "hw config file error" for a hardware configuration that cannot be
// parsed, std::filesystem::filesystem_error when a path cannot be examined, and whatever makes
// the built-in default fail (a hardware configuration without a required attribute raises the
// global AttributeNotFound).
std::unique_ptr<SetupIface> LoadSetup(const char* xmlPath, const char* binPath, const char* hwConfPath,
                                      bool forceBinary);

// LoadSetup with the settings "conf.xml.path", "conf.bin.path", "hw-conf" (paths) and
// "force-binary" (a switch; false when absent). A path setting that is absent or empty is
// passed as an empty path, which names no file.
std::unique_ptr<SetupIface> LoadSetup(const Gateway::System::Settings& settings);

// The same decisions with the XML setup and the hardware configuration given as texts
// (xmlText may be null or empty: no XML setup). binPath must not be null; it is used as given
// and no XML file is written.
std::unique_ptr<SetupIface> LoadSetupFromText(const char* xmlText, const char* binPath, const char* hwConfText,
                                              bool forceBinary);

// The <Hardware> element of the hardware configuration file. Raises std::runtime_error
// "hw config file error" (after an ERROR line with the parser's text) when the file is missing,
// malformed or has another root.
SetupNode ReadHardwareConfiguration(const char* path);
// The same from a text; raises "hw config XML error".
SetupNode ReadHardwareConfigurationFromText(const char* text);

// A binary setup (PcSetup for the hardware device "PC", else DavoveVx3Setup) given the hardware
// configuration's ports, port finders, time-sync corrections, default port count and system
// channel switch. The caller owns the result.
Gateway3Setup* InitializeGWSetup(const SetupNode& hw, const SetupNode& ports);
// An XML setup over the <Device> child of the <Setup> element, given the same. The caller owns it.
XmlConfig::XmlGatewayToSetupIface* InitializeGWSetup(const SetupNode& hw, const SetupNode& ports,
                                                     const XmlConfig::XMLNodeExt& setup);

// The XML setup file to use: the path when it exists, else "setup.xml" beside it when that
// exists, else "" (see the log lines in the implementation).
std::string getXMLConfPath(const char* path);
// The binary setup file to use: the path, else "gwSetup.bin.new" beside it, else "".
std::string getBinaryConfPath(const char* path);

// The built-in default XML setup (two channels without ports, one interface).
const char* DefaultSetupXml();

// The setup-tool version below which an XML setup is not used on its own.
constexpr unsigned kMinimumXmlOnlyQnvVersion = 2162;

namespace Helper {

class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& what) : std::runtime_error(what) {}
};

// One value read from the text as a stream reads it (leading blanks skipped, the rest after the
// value ignored; a std::string is the first word). Nothing readable raises ConversionError
// "type conversion failed"; a null text raises std::logic_error.
template <class T>
T FromString(const char* text) {
    if (text == nullptr) throw std::logic_error("FromString: null text");
    std::istringstream in(text);
    T value{};
    if (!(in >> value)) throw ConversionError("type conversion failed");
    return value;
}

}  // namespace Helper
