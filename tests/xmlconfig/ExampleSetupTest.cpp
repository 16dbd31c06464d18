// The example setup under examples/basic reads into the model; its printed form is compared
// with a golden text. Set LUMOX_UPDATE_GOLDEN=1 to rewrite the golden file after a reviewed
// change. Every example's filter chains end with a filter that keeps the event.
#include "xmlconfig/XmlGateway.h"

#include "support/Golden.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using XmlConfig::XmlGateway;
using XmlConfig::XmlObject;
using XmlConfig::XMLNodeExt;

namespace {

// Puts the counts and the id maps ahead of the model's own printout. The text goes into the golden
// comparison, so a changed word, blank or order here makes the golden file differ even when the
// model is the same.
void PrintSummary(std::ostream& os, const XmlGateway& g) {
    os << "Version: " << g.GetQnvVersion() << " (" << g.GetQnvVersionStatus() << ")\n";
    os << "Channels: " << g.GetChannelCount() << "\n";
    for (unsigned c = 0; c < g.GetChannelCount(); ++c) {
        const XmlConfig::XmlChannel& ch = g.GetChannel(c);
        // One line per channel. The counts tell how many ports, protocols and objects there are,
        // but the details come from port 0, protocol 0 and object set 0, so a second protocol
        // shows up as a higher count and not by its type.
        os << "  " << g.GetChannelId(c) << " '" << g.GetChannelComment(c) << "': protocols " << g.GetProtocolCount(c)
           << ", ports " << g.GetPortCount(c) << " (" << ch.GetPortClass(0) << "), containers "
           << g.GetObjectContainerCount(c) << ", objects " << g.GetObjectCount(c, 0) << ", first protocol "
           << ch.GetProtocol(0).GetType() << (ch.GetProtocol(0).IsMaster() ? " master" : " slave") << "\n";
    }
    os << "Global objects: " << g.GetGlobalObjectCount() << ", formulas: " << g.GetFormulaObjectCount() << "\n";
    os << "Kinds: DI " << g.GetDiObjectCount() << ", AI " << g.GetAiObjectCount() << ", CN " << g.GetCiObjectCount()
       << ", DO " << g.GetDoObjectCount() << ", AO " << g.GetAoObjectCount() << "\n";
    os << "Master side:";
    // Entries read as old id, equals sign, new id. They come in the iteration order of the map, so
    // the golden text depends on that order too.
    for (const auto& e : g.oldIdToMasterObjectMap_) os << " " << e.first << "=" << e.second.GetAttribute("id");
    os << "\nSlave side:";
    for (const auto& e : g.oldIdToSlaveObjectMap_) os << " " << e.first << "=" << e.second.GetAttribute("id");
    os << "\nType indexes:";
    // The channels follow each other on one line without a mark between them; the id in front of
    // each type index tells where an entry belongs.
    for (unsigned c = 0; c < g.GetChannelCount(); ++c) {
        const XmlConfig::XmlObjects& set = g.GetChannel(c).GetObjects(0);
        for (unsigned i = 0; i < set.GetObjectCount(); ++i) {
            const XMLNodeExt& node = set.GetObject(i).GetNode();
            os << " " << node.GetAttribute("id") << "=" << node.GetAttribute("typeIndex");
        }
    }
    os << "\n\nGlobal objects and formulas:\n";
    // Wrapping the node in an XmlObject gives access to its stream operator, which calls the
    // getters one by one. An Object without an Address can end the printing with an exception, as
    // the dump test in ObjectReaderTest.cpp shows.
    for (const XMLNodeExt& node : g.GetGlobalObjects()) os << XmlObject(node) << "\n";
    for (const XMLNodeExt& node : g.GetFormulaObjects()) os << XmlObject(node) << "\n";
}

}  // namespace

TEST(ExampleSetup, BasicReadsIntoTheModel) {
    const auto setupPath = lumox::test::SourcePath("examples/basic/setup.xml");
    XMLResults results;
    XMLNodeExt setup = XMLNode::parseFile(setupPath.c_str(), "Setup", &results);
    // Parse errors are reported through the results and not by an exception, so the test has to
    // stop here before a gateway is built on a node that was not read.
    ASSERT_EQ(eXMLErrorNone, results.error) << results.message;
    // The gateway is given the Device element, one level below the Setup element that parseFile
    // was asked for.
    XmlGateway gateway(setup.GetChild("Device"));

    std::ostringstream printed;
    PrintSummary(printed, gateway);
    printed << "\n";
    gateway.Print(printed);

    lumox::test::CompareWithGoldenFile(printed.str(), lumox::test::SourcePath("tests/xmlconfig/golden/basic-setup.txt"));

    // Every channel kept, with each transport and both roles present.
    ASSERT_EQ(6u, gateway.GetChannelCount());
    // The assert on six channels guards the indexes 0 to 5 used from here on. These checks ask the
    // model directly, so they still hold the transports and roles in place when the golden file is
    // rewritten.
    EXPECT_EQ("SerialPort", gateway.GetChannel(0).GetPortClass(0));
    EXPECT_EQ("TcpIpClient", gateway.GetChannel(1).GetPortClass(0));
    EXPECT_EQ("TcpIpServer", gateway.GetChannel(4).GetPortClass(0));
    EXPECT_TRUE(gateway.GetChannel(1).GetProtocol(0).IsModbusMaster());
    EXPECT_TRUE(gateway.GetChannel(5).GetProtocol(0).IsModbusServer());
    EXPECT_FALSE(gateway.GetChannel(4).GetProtocol(0).IsMaster());
    // The slave protocols took their channel's comment.
    EXPECT_EQ("Control centre", gateway.GetChannel(4).GetProtocol(0).GetComment());
}

// Compares twice: first the XML text of the original and the copy, then what the model makes of
// each. The first finds a loss in writing or parsing, the second a difference in the values read.
TEST(ExampleSetup, WrittenSetupReadsBackTheSame) {
    const auto setupPath = lumox::test::SourcePath("examples/basic/setup.xml");
    XMLNode original = XMLNode::parseFile(setupPath.c_str(), "Setup");
    ASSERT_FALSE(original.isEmpty());
    lumox::test::TempDir dir;
    const auto copyPath = dir / "setup.xml";
    // Written from the parent of Setup, so that whatever stands beside the Setup element at the
    // top of the document goes into the copy as well.
    ASSERT_EQ(eXMLErrorNone, original.getParentNode().writeToFile(copyPath.c_str()));
    XMLNode copy = XMLNode::parseFile(copyPath.c_str(), "Setup");
    ASSERT_FALSE(copy.isEmpty());
    // 0 asks for the text without line breaks and indentation, so the layout of the two files
    // plays no part in the comparison.
    EXPECT_EQ(original.createXMLString(0), copy.createXMLString(0));

    std::ostringstream first;
    std::ostringstream second;
    XmlGateway(XMLNodeExt(original).GetChild("Device")).Print(first);
    XmlGateway(XMLNodeExt(copy).GetChild("Device")).Print(second);
    EXPECT_EQ(first.str(), second.str());
}

namespace {

// Filters that always hand the event on: a chain must not end with one, or every event makes
// the chain fail with "next filter not available" after it did its work.
bool PassesOn(const std::string& filterClass) {
    // Matched exactly, case included. A class that is not listed counts as one that keeps the
    // event, so a new filter that hands events on has to be added here, or chains ending with it
    // go unnoticed.
    static const std::set<std::string> kPassOn = {"UpdateValue", "DoNothing", "Square", "SquareRoot", "Sine",
                                                  "Cosine", "Tangent", "Cotangent", "Secant", "Cosecant"};
    return kPassOn.count(filterClass) != 0;
}

// The ends of the chain that starts with this filter: an ordinary filter keeps its last nested
// filter, a proxy every one.
void ChainEnds(const XMLNode& filter, std::vector<std::string>& ends) {
    // getAttribute gives a null pointer for an absent attribute, and a std::string must not be
    // built from that; a filter without a class gets the empty name instead.
    const std::string filterClass = filter.getAttribute("class") != nullptr ? filter.getAttribute("class") : "";
    const int count = filter.nChildNode("Filter");
    if (count == 0) {
        ends.push_back(filterClass);
    } else if (filterClass == "Proxy") {
        // Each nested filter of a proxy starts a chain of its own. A Proxy holding Change with
        // AddToBuffer inside, and next to it UpdateValue, yields two ends: AddToBuffer and
        // UpdateValue.
        for (int i = 0; i < count; ++i) ChainEnds(filter.getChildNode("Filter", i), ends);
    } else {
        // With B and C nested side by side in an ordinary filter, the search goes on in C; B adds
        // no end.
        ChainEnds(filter.getChildNode("Filter", count - 1), ends);
    }
}

// Walks the whole tree below the node and adds one line per chain end that hands the event on. The
// caller's list is added to and not cleared, so it can gather several examples.
void CollectOpenChains(const XMLNode& node, const std::string& example, std::vector<std::string>& open) {
    const std::string name = node.getName() != nullptr ? node.getName() : "";
    if ((name == "Object" || name == "Formula") && node.nChildNode("Filter") != 0) {
        std::vector<std::string> ends;
        // Takes the first Filter child. A sibling after it is outside the chain for the object
        // reader too, as the FilterChain test shows.
        ChainEnds(node.getChildNode("Filter"), ends);
        for (const std::string& end : ends) {
            if (PassesOn(end)) open.push_back(example + ": " + node.getAttribute("id") + " ends with " + end);
        }
    }
    for (int i = 0; i < node.nChildNode(); ++i) CollectOpenChains(node.getChildNode(i), example, open);
}

}  // namespace

TEST(ExampleSetup, EveryFilterChainOfTheExamplesEndsWithAFilterThatKeepsTheEvent) {
    std::vector<std::string> open;
    int setups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(lumox::test::SourcePath("examples"))) {
        const auto setupPath = entry.path() / "setup.xml";
        // Plain files and directories without a setup file are passed over, so the examples
        // directory may hold other things.
        if (!std::filesystem::exists(setupPath)) continue;
        XMLResults results;
        XMLNode setup = XMLNode::parseFile(setupPath.c_str(), "Setup", &results);
        ASSERT_EQ(eXMLErrorNone, results.error) << setupPath << ": " << results.message;
        CollectOpenChains(setup, entry.path().filename().string(), open);
        ++setups;
    }
    // Without a lower bound the test would pass on an empty list if the loop found no setups at
    // all.
    EXPECT_GE(setups, 10);
    std::ostringstream list;
    // The findings of all setups are gathered before the check, so one failing run names every
    // open chain with its example, object and last filter.
    for (const std::string& line : open) list << line << "\n";
    EXPECT_TRUE(open.empty()) << list.str();
}
