// The choice of the setup at start, in a temporary directory: XML, binary or built-in default,
// with the lines an operator reads in the log.
#include "Vx2TestSupport.h"
#include "port/Factory.h"
#include "port/FakePort.h"
#include "port/SerialPortFinder.h"
#include "port/TcpIpSetup.h"
#include "port/VirtualPort.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "setup/Gateway3Setup.h"
#include "setup/LoadSetup.h"
#include "setup/XmlSetupAdapter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace lumox::test::setup {
namespace {

// Four ports with different finders and corrections, so a mix-up between ports shows in
// HardwareConfigurationReachesTheSetup. Other tests edit a copy by searching for exact text: "Vx3"
// in the device attribute, and the whole Channels element as 38 characters. A change of spelling
// or spacing here has to be carried over to those searches.
const char kHardware[] = R"(<Hardware device="Vx3">
  <Ports defaultcount="4">
    <Port index="1" type="SerialPort" name="/dev/ttyS1" portfinder="FixedSerialPortFinder" timeSyncCorrectionMs="-20"/>
    <Port index="2" type="SerialPort" name="usb2" portfinder="DavoveSerialPortFinder" timeSyncCorrectionMs="0"/>
    <Port index="3" type="VirtualPort" timeSyncCorrectionMs="5"/>
    <Port index="4" type="UsbHostSerialPort" name="usb4" timeSyncCorrectionMs="7"/>
  </Ports>
  <Channels enableSystemChannel="true"/>
</Hardware>)";

// Smallest XML setup that still carries a QNV version. The last part of the version string is the
// number the loader compares, so "6.1.0.2162" is read as 2162. The empty Objects element means
// that no channels can be expected from it.
std::string XmlSetup(const char* version) {
    return std::string("<?xml version=\"1.0\"?>\n<Setup device=\"Gateway\"><Device id=\"Gateway\"><QNV><Version>") +
           version + "</Version></QNV><Objects/></Device></Setup>\n";
}

enum class Kind { Xml, Binary, Default };

// Tells the three outcomes apart by looking at the returned object, because LoadSetup itself does
// not report its choice. The order matters little, but the last line is a catch-all: anything that
// is neither a Gateway3Setup nor the built-in default counts as Xml.
Kind KindOf(SetupIface& setup) {
    if (dynamic_cast<Gateway3Setup*>(&setup)) return Kind::Binary;
    auto* xml = dynamic_cast<XmlConfig::XmlGatewayToSetupIface*>(&setup);
    // The built-in default has the same class as a loaded XML setup, so only its version, 2180,
    // gives it away. XML written by a test must therefore use another version, or it would be
    // reported as Default.
    if (xml && xml->GetQnvVersion() == 2180) return Kind::Default;
    return Kind::Xml;
}

// Words instead of enum values, so that a failed comparison prints "xml" or "binary" and not a
// bare number.
const char* Name(Kind k) { return k == Kind::Xml ? "xml" : k == Kind::Binary ? "binary" : "default"; }

// One start environment: a conf directory without any setup file, plus a valid hw.xml. A test adds
// the XML or the binary it needs, and passes the three path strings on as C strings, which stay
// valid as long as the Dir lives.
struct Dir {
    // Only the lines of the "LoadSetup" logger itself, not those of its children.
    static void KeepChildLinesApart() {
        // Switching additivity off keeps events of these children from reaching appenders on
        // "LoadSetup", while appenders attached to a child itself still get them. Loggers are
        // shared by the process and nothing switches it back, so the effect outlasts the test that
        // asks for it. The tests that do not ask for it count lines by their text, not by their
        // total.
        for (const char* name : {"LoadSetup.InitializeGWSetup", "LoadSetup.InitializeGWSetup2",
                                 "LoadSetup.getXMLConfPath", "LoadSetup.getBinaryConfPath",
                                 "LoadSetup.ReadHardwareConfiguration"})
            log4cxx::Logger::getLogger(name)->setAdditivity(false);
    }
    // Has to stay the first member: members are initialized in order of declaration, and the three
    // paths below are built from it.
    TempDir dir;
    std::string xml = (dir / "conf" / "setup-user.xml").string();
    std::string bin = (dir / "conf" / "gwSetup.bin").string();
    std::string hw = (dir / "hw.xml").string();
    Dir() {
        // The directory must exist before anything is put in it: copy_file does not create parent
        // directories, and LoadSetup is expected to write its XML file here.
        std::filesystem::create_directories(dir / "conf");
        dir.Write("hw.xml", kHardware);
    }
    // Builds the named scenario file in the temporary directory and copies it to the path
    // LoadSetup is given. Call it once per Dir, since copy_file throws when the target already
    // exists.
    void Binary(const std::string& scenario = "gateway") {
        std::filesystem::copy_file(MakeFile(scenario, dir), bin);
    }
};

// The decision table: which setup comes back and which lines of the "LoadSetup" logger appear,
// in order, with their levels.
TEST(LoadSetup, DecisionTable) {
    struct Case {
        const char* name;
        const char* xml;  // null: no XML file
        // The rows write true and false for the first two states, which convert to 1 and 0; only
        // the damaged file needs the number 2.
        int binary;       // 0 none, 1 good, 2 a file with a wrong checksum
        bool force;
        Kind expected;
        // Beginnings of lines, not whole lines, so an entry can stop just before a temporary path
        // or a parser message. Their number must still match exactly.
        std::vector<std::string> lines;
    };
    // The two sides of the limit: 2162 is the lowest version accepted, 2161 the highest one
    // refused. Both strings are named variables because the cases keep only pointers into them.
    const std::string v2162 = XmlSetup("6.1.0.2162");
    const std::string v2161 = XmlSetup("6.1.0.2161");
    const std::string broken = "<Setup><Device id=\"Gateway\">";
    // Two rules are easy to miss. An XML setup that is too old is not used as a last resort:
    // without a binary the result is the built-in default. And with force set the XML is not even
    // looked for, so a good 2162 file does not help when the binary is absent. The line "XML Setup
    // not found. Get from binary" belongs to the case where the XML file is missing and the binary
    // loads, not to one where an XML file was refused.
    const Case cases[] = {
        {"xml kept", v2162.c_str(), true, false, Kind::Xml, {"INFO XML Setup found", "INFO QNV version: 2162"}},
        {"old xml, binary", v2161.c_str(), true, false, Kind::Binary,
         {"INFO XML Setup found",
          "ERROR QNV version 2161 less that minimum required 2162 to use XML only Setup. Using Binary Setup",
          "INFO Binary Setup", "INFO Binary Setup OK: true", "INFO QNV version: 2150"}},
        {"old xml, no binary", v2161.c_str(), false, false, Kind::Default,
         {"INFO XML Setup found",
          "ERROR QNV version 2161 less that minimum required 2162 to use XML only Setup. Using Binary Setup",
          "WARN Supplied Binary setup path (", "INFO Binary Setup",
          "ERROR Binary Setup initialization fail: failed to open file: ",
          "WARN No setup found. Using default XML"}},
        {"broken xml, binary", broken.c_str(), true, false, Kind::Binary,
         {"INFO XML Setup found", "ERROR XML Setup parse fail: ", "INFO Binary Setup", "INFO Binary Setup OK: true",
          "INFO QNV version: 2150"}},
        {"no xml, binary", nullptr, true, false, Kind::Binary,
         {"WARN Supplied XML setup path (", "INFO XML not found. Found binary", "INFO Binary Setup",
          "INFO Binary Setup OK: true", "INFO XML Setup not found. Get from binary", "INFO QNV version: 2150"}},
        {"no xml, broken binary", nullptr, 2, false, Kind::Default,
         {"WARN Supplied XML setup path (", "INFO XML not found. Found binary", "INFO Binary Setup",
          "ERROR Binary Setup initialization fail: Bad configuration file checksum",
          "WARN No setup found. Using default XML"}},
        {"nothing", nullptr, false, false, Kind::Default,
         {"WARN Supplied XML setup path (", "WARN No setup found. Using default XML"}},
        {"force binary over xml", v2162.c_str(), true, true, Kind::Binary,
         {"INFO Binary Setup", "INFO Binary Setup OK: true", "INFO QNV version: 2150"}},
        {"force binary, no binary", v2162.c_str(), false, true, Kind::Default,
         {"WARN Supplied Binary setup path (", "INFO Binary Setup", "ERROR Binary Setup initialization fail: ",
          "WARN No setup found. Using default XML"}},
    };
    // Must come before the loop, otherwise lines of the child loggers would also be captured and
    // the exact line counts would not hold.
    Dir::KeepChildLinesApart();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case. The "no xml, binary" case makes LoadSetup write an XML
        // file, which the next case would otherwise find.
        Dir d;
        if (c.xml) d.dir.Write("conf/setup-user.xml", c.xml);
        if (c.binary == 1) d.Binary();
        // The explicit length of 4 is needed because the literal contains zero bytes; without it
        // the string would end after its first byte.
        if (c.binary == 2) d.dir.Write("conf/gwSetup.bin", std::string("\x02\x00\x00\x00", 4));
        LogCapture log("LoadSetup");
        auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), c.force);
        ASSERT_NE(setup, nullptr);
        EXPECT_STREQ(Name(KindOf(*setup)), Name(c.expected));
        const auto lines = log.Lines();
        // A fatal check, since the loop below indexes the expected lines with the same counter. A
        // mismatch ends the whole test, so later cases do not run; the captured lines are printed
        // to show what differed.
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        // With start position 0, rfind can match only at the beginning, so a result of 0 means
        // "starts with". Comparing by index also checks the order of the lines.
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i] << " / expected " << c.lines[i];
        // Holds for the refused files too: an old or broken XML setup is passed over for the
        // binary or the default, but stays on disk byte for byte.
        if (c.xml) { EXPECT_EQ(TempDir::Read(d.xml), c.xml) << "the XML setup file is never rewritten"; }
    }
}

// A loaded XML setup builds every channel and then drops the per-object model of its walk; the
// channels, their links and the object counts stay what a setup that keeps the model answers.
TEST(LoadSetup, AnXmlSetupKeepsItsBuiltChannelsWithoutThePerObjectModel) {
    Dir d;
    const std::string text = TempDir::Read(SourcePath("examples/basic/setup.xml").string());
    d.dir.Write("conf/setup-user.xml", text);
    auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
    // The directory holds no binary, so if the example were refused the result would be Default
    // and the test would stop here.
    ASSERT_EQ(KindOf(*setup), Kind::Xml);
    auto* loaded = dynamic_cast<XmlConfig::XmlGatewayToSetupIface*>(setup.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(loaded->GetGateway().HoldsObjectModel());
    EXPECT_TRUE(loaded->GetGateway().oldIdToTypeMap_.empty());
    EXPECT_TRUE(loaded->GetGateway().oldIdToMasterObjectMap_.empty());

    XMLResults results;
    XmlConfig::XMLNodeExt parsed = XMLNode::parseString(text.c_str(), "Setup", &results);
    ASSERT_EQ(results.error, eXMLErrorNone) << results.message;
    // The reference: the same text parsed a second time and wrapped directly, without LoadSetup,
    // so that its object model is still in place for the comparison.
    XmlConfig::XmlGatewayToSetupIface kept(parsed.GetChild("Device"));
    // At least two channels are needed: after channel 0 is built below, another one must still be
    // waiting for the release to be refused.
    ASSERT_GT(kept.GetChannelCount(), 1u);
    kept.GetChannel(0);
    // The model can be dropped only when no channel depends on it any more. Here the call returns
    // false and leaves the model in place, which the next line confirms.
    EXPECT_FALSE(kept.ReleaseObjectModel()) << "a channel is still to be built";
    ASSERT_TRUE(kept.GetGateway().HoldsObjectModel());
    // Fatal, because the loops below take their bounds from the reference and use them to index
    // the loaded setup.
    ASSERT_EQ(setup->GetChannelCount(), kept.GetChannelCount());
    EXPECT_EQ(setup->GetSetupText(), kept.GetSetupText());
    for (unsigned c = 0; c < kept.GetChannelCount(); ++c) {
        ASSERT_EQ(setup->GetObjectContainerCount(c), kept.GetObjectContainerCount(c)) << c;
        for (unsigned i = 0; i < kept.GetObjectContainerCount(c); ++i)
            EXPECT_EQ(setup->GetObjectCount(c, i), kept.GetObjectCount(c, i)) << c << " " << i;
    }
    // The printout has to say that the model is gone, so that a reader does not take the missing
    // objects for an empty setup.
    std::ostringstream printed;
    setup->Print(printed);
    EXPECT_NE(printed.str().find("released once the channels were built"), std::string::npos);
}

TEST(LoadSetup, BinaryWritesTheMissingXmlSetupWhichLoadsNextTime) {
    Dir d;
    d.Binary();
    {
        // The inner scope destroys the setup before the file is read back, so what is checked is
        // what a later start would find.
        auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
        ASSERT_EQ(KindOf(*setup), Kind::Binary);
    }
    XMLResults results;
    XMLNode written = XMLNode::parseFile(d.xml.c_str(), "Setup", &results);
    ASSERT_EQ(results.error, eXMLErrorNone) << results.message;
    EXPECT_STREQ(written.getChildNode("Device").getAttribute("id"), "Gateway");
    EXPECT_EQ(written.getChildNode("Device").nChildNode("Channel"), 4);
    // Only the permissions of others are tested. Mode 0640 masked with 0007 gives 0 and passes;
    // 0644 gives 4 and fails. Owner and group bits are left open.
    EXPECT_EQ(std::filesystem::status(d.xml).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);

    // Next start: the written file parses; it is not a complete XML setup of its own (no <QNV>,
    // no status objects), so the binary setup is used again, with an ERROR line that says why.
    LogCapture log("LoadSetup");
    auto again = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
    EXPECT_EQ(KindOf(*again), Kind::Binary);
    EXPECT_EQ(log.Count("XML Setup parse fail"), 0u);
    // Either refusal is accepted, but exactly one of them: the sum must be 1. Version 0 is what
    // the message shows when the file carries no version.
    EXPECT_EQ(log.Count("ERROR XML Setup initialization fail: ") + log.Count("ERROR QNV version 0 less that"), 1u)
        << ::testing::PrintToString(log.Lines());
    // The XML file now exists, so the binary is used because the XML was refused, not because it
    // was missing, and the log must not claim otherwise.
    EXPECT_EQ(log.Count("INFO XML Setup not found. Get from binary"), 0u);
}

TEST(LoadSetup, UnwritableXmlSetupFileIsAnError) {
    Dir d;
    d.Binary();
    // The parent directory is deliberately never created, so opening the file for writing fails.
    // The failure costs one ERROR line only; the binary setup is still returned.
    const std::string xml = (d.dir / "missing-dir" / "setup-user.xml").string();
    LogCapture log("LoadSetup");
    auto setup = LoadSetup(xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
    EXPECT_EQ(KindOf(*setup), Kind::Binary);
    EXPECT_EQ(log.Count("ERROR XML setup from the binary setup not written to \"" + xml + "\""), 1u);
}

TEST(LoadSetup, PathResolution) {
    Dir d;
    // Each resolver logs to its own child logger, so the two captures keep their lines apart.
    LogCapture xmlLog("LoadSetup.getXMLConfPath");
    LogCapture binLog("LoadSetup.getBinaryConfPath");
    // Missing file next to an existing setup.xml.
    d.dir.Write("conf/setup.xml", XmlSetup("6.1.0.2170"));
    const std::string alternative = (d.dir / "conf" / "setup.xml").string();
    EXPECT_EQ(getXMLConfPath(d.xml.c_str()), alternative);
    EXPECT_EQ(xmlLog.Count("INFO No XML setup file: \"" + d.xml + "\" try \"" + alternative + "\""), 1u);
    // A missing setup.xml: one info line, no error.
    std::filesystem::remove(alternative);
    // The supplied path is now the alternative itself, so there is nothing left to try and the
    // result is an empty string.
    EXPECT_EQ(getXMLConfPath(alternative.c_str()), "");
    EXPECT_EQ(xmlLog.Count("ERROR"), 0u);
    // Neither: an info line names the alternative (the other kind of setup may serve).
    EXPECT_EQ(getBinaryConfPath(d.bin.c_str()), "");
    // For the binary, the alternative is the supplied file name with ".new" appended, not another
    // name in the same directory as for the XML.
    const std::string binAlternative = (d.dir / "conf" / "gwSetup.bin.new").string();
    EXPECT_EQ(binLog.Count("INFO No Binary setup file: \"" + binAlternative + "\""), 1u);
    EXPECT_EQ(binLog.Count("ERROR"), 0u);
    // An existing path is taken as it is.
    EXPECT_EQ(getBinaryConfPath(d.hw.c_str()), d.hw);
    // Quotes and backslashes inside a path are escaped.
    const std::string odd = (d.dir / "a\"b\\c.xml").string();
    // The returned path does not matter here, only the log line: a"b\c.xml must appear in it as
    // a\"b\\c.xml.
    getXMLConfPath(odd.c_str());
    EXPECT_EQ(xmlLog.Count("a\\\"b\\\\c.xml"), 1u);
}

TEST(LoadSetup, SetupXmlAlternativeIsLoaded) {
    Dir d;
    d.dir.Write("conf/setup.xml", XmlSetup("6.1.0.2170"));
    LogCapture log("LoadSetup");
    auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
    EXPECT_EQ(KindOf(*setup), Kind::Xml);
    // The version 2170 proves that the content came from the neighbouring setup.xml and not from
    // the built-in default.
    EXPECT_EQ(setup->GetQnvVersion(), 2170u);
    EXPECT_EQ(log.Count("WARN Supplied XML setup path (" + d.xml + ") changed to (" +
                        (d.dir / "conf" / "setup.xml").string() + ")"),
              1u);
}

TEST(LoadSetup, HardwareConfigurationReachesTheSetup) {
    Dir d;
    d.Binary();
    LogCapture init("LoadSetup.InitializeGWSetup");
    auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), true);
    ASSERT_EQ(KindOf(*setup), Kind::Binary);
    EXPECT_EQ(init.Count("INFO new DavoveVx3Setup"), 1u);
    EXPECT_EQ(init.Count("INFO Serial port count from HW config: 4"), 1u);
    EXPECT_EQ(init.Count("DEBUG Default port count: 4"), 1u);
    // Node numbers in the log start at 0, while the index attribute, and the port numbers passed
    // to the getters below, start at 1. Node 0 is therefore port 1.
    EXPECT_EQ(init.Count("DEBUG Port node 0 from HW config: <Port index=\"1\""), 1u);
    EXPECT_NE(dynamic_cast<Gateway::Port::FixedSerialPortFinder*>(setup->GetPortFinder(1)), nullptr);
    EXPECT_NE(dynamic_cast<DavoveSerialPortFinder*>(setup->GetPortFinder(2)), nullptr);
    EXPECT_EQ(setup->GetPortFinder(4), nullptr);  // a USB host port gets its correction only
    EXPECT_EQ(setup->GetTimeSyncCorrectionMs(1), -20);
    EXPECT_EQ(setup->GetTimeSyncCorrectionMs(4), 7);
    EXPECT_EQ(setup->GetVirtualPorts(), std::vector<unsigned>{3});
    EXPECT_EQ(setup->GetStoredDefaultPortCount(), 4u);
    EXPECT_TRUE(setup->IsSystemChannelEnabled());
}

// The generated setup is what the gateway core builds ports from: its <Port> elements go to the
// port factory with the hardware configuration's ports and the generated interfaces.
TEST(LoadSetup, GeneratedPortsBuildThroughThePortFactory) {
    Dir d;
    d.Binary();
    // Replaces the usual hardware file, and lists only ports 2 and 4 although the default count
    // stays 4.
    d.dir.Write("hw.xml", R"(<Hardware device="Vx3"><Ports defaultcount="4">
        <Port index="2" type="VirtualPort" timeSyncCorrectionMs="0"/>
        <Port index="4" type="VirtualPort" timeSyncCorrectionMs="0"/>
      </Ports><Channels enableSystemChannel="false"/></Hardware>)");
    auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), true);
    auto* binary = dynamic_cast<Gateway3Setup*>(setup.get());
    ASSERT_NE(binary, nullptr);
    SetupNode device = binary->GetNode().getChildNode("Device");
    Gateway::Port::Network::InterfaceList interfaces(device.getChildNode("Interfaces"));
    // Brings both sources together: port types come from the hardware file, interfaces from the
    // generated setup. The interface list is declared first and so outlives the factory.
    Gateway::Port::Factory factory(nullptr, ReadHardwareConfiguration(d.hw.c_str()).getChildNode("Ports"), interfaces);
    // Picks the i-th Port element, counted from 0, of the channel with the given id. The check
    // inside is EXPECT because the fatal ASSERT macros do not compile in a function that returns a
    // value.
    auto port = [&](const char* channel, int i) {
        SetupNode element = device.getChildNodeWithAttribute("Channel", "id", channel).getChildNode("Port", i);
        EXPECT_FALSE(element.isEmpty()) << channel << " " << i;
        return factory.CreatePort(element, false);
    };
    // The redundancy pair: ports 2 and 4, both virtual on this hardware.
    EXPECT_NE(dynamic_cast<Gateway::Port::VirtualPort*>(port("chan_1", 0).get()), nullptr);
    EXPECT_NE(dynamic_cast<Gateway::Port::VirtualPort*>(port("chan_1", 1).get()), nullptr);
    // TCP/IP ports find their interfaces, eth0:2 included, among the generated ones.
    EXPECT_NE(dynamic_cast<Gateway::Port::FakePort*>(port("chan_2", 0).get()), nullptr);
    EXPECT_NE(dynamic_cast<Gateway::Port::FakePort*>(port("chan_4", 0).get()), nullptr);
    EXPECT_EQ(interfaces.Find("eth0:2").GetSetup().GetIpAddress().ToString(), "10.0.0.5");
}

TEST(LoadSetup, PcDeviceGivesPcSetup) {
    Dir d;
    d.Binary();
    std::string hw = kHardware;
    // Three characters are replaced by two, and only at the first match, which is the device
    // attribute; the ports stay as they were.
    hw.replace(hw.find("Vx3"), 3, "PC");
    d.dir.Write("hw.xml", hw);
    auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), true);
    EXPECT_NE(dynamic_cast<PcSetup*>(setup.get()), nullptr);
}

TEST(LoadSetup, DefaultSetupHasNoChannel) {
    Dir d;
    auto setup = LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
    EXPECT_EQ(KindOf(*setup), Kind::Default);
    EXPECT_EQ(setup->GetChannelCount(), 0u);
    EXPECT_STREQ(setup->GetSetupNode().getName(), "Device");
    const std::string text = DefaultSetupXml();
    EXPECT_EQ(text.rfind("\n<?xml version=\"1.0\"?>\n<Setup device=\"Gateway\">\n  <Device id=\"Gateway\">", 0), 0u);
    // "</Setup>" and the newline make 9 characters, so the text must end with exactly one line
    // break after the closing tag.
    EXPECT_EQ(text.substr(text.size() - 9), "</Setup>\n");
}

TEST(LoadSetup, HardwareConfigurationErrors) {
    Dir d;
    LogCapture hwLog("LoadSetup.ReadHardwareConfiguration");
    d.dir.Write("hw.xml", "<Board/>");
    // A bad hardware file is not covered by the built-in default: LoadSetup throws instead of
    // returning a setup. The try block is there to check the message as well as the type.
    try {
        LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "hw config file error");
    }
    EXPECT_EQ(hwLog.Count("ERROR Failed to parse hardware config file: "), 1u);

    // Without <Channels enableSystemChannel> every stage fails, the default one too.
    std::string hw = kHardware;
    // 38 is the length of the searched element, so it is cut out completely and the rest remains
    // well-formed XML.
    hw.replace(hw.find("<Channels enableSystemChannel=\"true\"/>"), 38, "");
    d.dir.Write("hw.xml", hw);
    // A good XML setup and a good binary are both supplied, so the exception can be due only to
    // the missing hardware attribute.
    d.dir.Write("conf/setup-user.xml", XmlSetup("6.1.0.2170"));
    d.Binary();
    EXPECT_THROW(LoadSetup(d.xml.c_str(), d.bin.c_str(), d.hw.c_str(), false), AttributeNotFound);

    EXPECT_THROW(ReadHardwareConfigurationFromText("<Hardware"), std::runtime_error);
}

TEST(LoadSetup, FromText) {
    Dir d;
    d.Binary();
    // The text variant logs to a logger of its own, "LoadSetupFT", and words its version error
    // differently from the file variant, so expected lines cannot be copied from one to the other.
    LogCapture log("LoadSetupFT");
    const std::string old = XmlSetup("6.1.0.2100");
    auto setup = LoadSetupFromText(old.c_str(), d.bin.c_str(), kHardware, false);
    EXPECT_EQ(KindOf(*setup), Kind::Binary);
    EXPECT_EQ(log.Count("INFO XML Setup provided as text"), 1u);
    EXPECT_EQ(log.Count("ERROR QNV version 2100 less than minimum required 2162"), 1u);
    EXPECT_FALSE(std::filesystem::exists(d.xml));

    auto none = LoadSetupFromText(nullptr, "", kHardware, false);
    EXPECT_EQ(KindOf(*none), Kind::Default);
    auto binary = LoadSetupFromText("", d.bin.c_str(), kHardware, false);
    EXPECT_EQ(KindOf(*binary), Kind::Binary);
    // Counted over all three calls: the first had XML text and the second had no binary to find,
    // so only the third writes this line.
    EXPECT_EQ(log.Count("INFO XML not provided. Found binary"), 1u);
}

TEST(LoadSetup, FromSettings) {
    Dir d;
    d.Binary();
    d.dir.Write("conf/setup-user.xml", XmlSetup("6.1.0.2170"));
    // The settings object is shared by the whole process, so the keys set here would be visible to
    // later tests until they are erased.
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("conf.xml.path", std::filesystem::path(d.xml));
    settings.Set("conf.bin.path", std::filesystem::path(d.bin));
    settings.Set("hw-conf", std::filesystem::path(d.hw));
    settings.Set("force-binary", boost::any(true));
    auto forced = LoadSetup(settings);
    EXPECT_EQ(KindOf(*forced), Kind::Binary);
    // Only the flag changes between the two loads. Both files are present both times, so the
    // different result is due to the flag alone.
    settings.Set("force-binary", boost::any(false));
    auto xml = LoadSetup(settings);
    EXPECT_EQ(KindOf(*xml), Kind::Xml);
    // The checks above are all non-fatal, so a failed one still reaches this cleanup. An ASSERT in
    // their place would return early and leave the keys behind.
    for (const char* key : {"conf.xml.path", "conf.bin.path", "hw-conf", "force-binary"}) settings.Erase(key);
}

TEST(LoadSetup, FromStringReadsOneValue) {
    // Leading blanks are skipped and reading stops at the first character that does not fit, so "
    // 12abc" gives 12 without an error. For a string the value ends at the next blank. An error is
    // raised only when nothing can be read, and null is reported by a different exception type.
    EXPECT_EQ(Helper::FromString<unsigned int>(" 12abc"), 12u);
    EXPECT_EQ(Helper::FromString<int>("-5"), -5);
    EXPECT_EQ(Helper::FromString<std::string>("  two words"), "two");
    EXPECT_THROW(Helper::FromString<int>("x"), Helper::ConversionError);
    EXPECT_THROW(Helper::FromString<int>(nullptr), std::logic_error);
}

}  // namespace
}  // namespace lumox::test::setup

namespace lumox::test::setup {
namespace {

// A master device whose object range runs past the object list: the binary setup is refused
// with one ERROR line (and, under the sanitizers of the fuzz replay, leaves nothing behind),
// and the built-in setup takes its place.
TEST(LoadSetup, BinaryDeviceRangePastTheObjectsIsRefused) {
    Dir d;
    d.Binary("overrun");
    LogCapture log("LoadSetupFT");
    // Forced and without XML text, so the damaged binary is the only candidate and its refusal
    // leads straight to the default.
    auto setup = LoadSetupFromText(nullptr, d.bin.c_str(), kHardware, true);
    EXPECT_EQ(KindOf(*setup), Kind::Default);
    // The part after "fail: " is the reason from the object lookup, which shows that the range
    // check stopped the load and not, for example, the checksum.
    EXPECT_EQ(log.Count("ERROR Binary Setup initialization fail: CSetupObjects::getObjectByInsertionIndex()"), 1u);
}

}  // namespace
}  // namespace lumox::test::setup
