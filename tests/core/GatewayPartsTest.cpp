// Smaller pieces of the gateway core: filter preparation and stand-alone registration, port
// node completion, channel class choice, description trees, initialisation and the secondary's
// tasks.
#include "CoreFixture.h"
#include "PtreeJson.h"

#include "core/RegisterGatewayObjects.h"
#include "formula/FormulaAccess.h"
#include "setup/SetupProtocol.h"

#include <boost/property_tree/json_parser.hpp>

using namespace lumox::test;

namespace {

// The classes of the element's chain, depth first.
std::string Chain(const XmlConfig::XMLNodeExt& element) {
    // The text builds up across the whole recursion, and a separator goes in front of each class
    // but the first, so one filter gives plain "Change" with no stray ">".
    std::string text;
    // A std::function with a declared type is used because the lambda calls itself by name, which
    // an auto variable cannot do inside its own initialiser.
    std::function<void(const XmlConfig::XMLNodeExt&)> walk = [&](const XmlConfig::XMLNodeExt& filter) {
        if (filter.isEmpty()) return;
        if (!text.empty()) text += ">";
        text += filter.GetAttribute("class");
        // The star marks a filter whose NoFlags attribute is exactly "true", so
        // "UpdateValue*>UpdateValue" says that the outer filter got the attribute and the nested
        // one did not.
        if (std::string(filter.GetAttribute("NoFlags")) == "true") text += "*";
        const int count = filter.nChildNode("Filter");
        // Siblings are walked in document order, each with its own children first. A nested pair
        // and two siblings therefore give the same text, "A>B", so the text alone does not prove
        // the nesting.
        for (int i = 0; i < count; ++i) walk(filter.getChildNode("Filter", i));
    };
    walk(element.GetChild("Filter"));
    return text;
}

// One row: the element is parsed, prepared with the formula flag, and its filters are then
// compared with the chain text.
struct PrepareCase {
    const char* name;
    const char* element;
    bool formula;
    const char* chain;
};

// The marker in the comment is found in either letter case and with other text around it. A Change
// filter then becomes DoNothing in place and keeps its nested filters, as in
// "Scale>DoNothing>Absolute". NoFlags lands on the outermost UpdateValue of a formula, and just
// when its text is "true": "0" leaves the chain unmarked, and so does an Object prepared with the
// flag false.
TEST(PrepareFilters, ChangeFiltersAndNoFlagsAsTheCommentAndElementSay) {
    const PrepareCase cases[] = {
        {"change first", R"(<Object comment="x REMOVE-Filter-change"><Filter class="Change"><Filter class="Scale"/></Filter></Object>)",
         false, "DoNothing>Scale"},
        {"change inside", R"(<Object comment="remove-filter-change"><Filter class="Scale"><Filter class="Change"><Filter class="Absolute"/></Filter></Filter></Object>)",
         false, "Scale>DoNothing>Absolute"},
        {"no marker", R"(<Object comment="keep"><Filter class="Change"/></Object>)", false, "Change"},
        {"formula no flags", R"(<Formula comment=""><NoFlags>true</NoFlags><Filter class="Scale"><Filter class="UpdateValue"><Filter class="UpdateValue"/></Filter></Filter></Formula>)",
         true, "Scale>UpdateValue*>UpdateValue"},
        {"formula flags", R"(<Formula comment=""><NoFlags>0</NoFlags><Filter class="UpdateValue"/></Formula>)", true,
         "UpdateValue"},
        {"object no flags", R"(<Object comment=""><NoFlags>true</NoFlags><Filter class="UpdateValue"/></Object>)", false,
         "UpdateValue"},
    };
    for (const auto& c : cases) {
        // PrepareFilters edits the element it is given, so each row parses its own copy.
        XmlConfig::XMLNodeExt element(c.element);
        Gateway::Core::PrepareFilters(element, c.formula);
        EXPECT_EQ(Chain(element), c.chain) << c.name;
    }
    // An empty comment attribute is accepted by the rows above, but a missing one throws, even
    // though this element would need no other preparation.
    XmlConfig::XMLNodeExt noComment("<Object><Filter class=\"Change\"/></Object>");
    EXPECT_THROW(Gateway::Core::PrepareFilters(noComment, false), XmlConfig::AttributeNotFound);
}

struct PortNodeCase {
    const char* name;
    const char* node;
    // The whole serialised node is compared, so the order of the added children counts as well:
    // mask, in buffer, out buffer, IoBuffer, all behind what the node already had.
    const char* expected;
};

// Mask and buffers are decided separately. A missing DataMask gets the default. The two buffers
// and the IoBuffer come as one group, and a single Buffer of any id, such as "b" in the last row,
// keeps the whole group out. The new ids end in the port's name: 3 gives portBufferIn3 and
// portBufferOut3.
TEST(CompletePortNode, AddsTheMaskAndBuffersAPortNodeLacks) {
    const PortNodeCase cases[] = {
        {"bare", "<Port><Name>3</Name></Port>",
         R"(<Port><Name>3</Name><DataMask>127</DataMask><Buffer id="portBufferIn3"/><Buffer id="portBufferOut3"/><IoBuffer in="portBufferIn3" out="portBufferOut3"/></Port>)"},
        {"mask given", "<Port><Name>3</Name><DataMask>63</DataMask></Port>",
         R"(<Port><Name>3</Name><DataMask>63</DataMask><Buffer id="portBufferIn3"/><Buffer id="portBufferOut3"/><IoBuffer in="portBufferIn3" out="portBufferOut3"/></Port>)"},
        {"buffer given", R"(<Port><Name>3</Name><Buffer id="b"/></Port>)",
         R"(<Port><Name>3</Name><Buffer id="b"/><DataMask>127</DataMask></Port>)"},
    };
    for (const auto& c : cases) {
        XmlConfig::XMLNodeExt node(c.node);
        // 127 is the default mask of the call; the second row shows that a mask of 63 in the node
        // wins over it.
        CGateway::CompletePortNode(node, 127);
        // With 0 the XML is written without line breaks or indentation, which is how the expected
        // texts are laid out.
        EXPECT_EQ(node.createXMLString(0), c.expected) << c.name;
    }
}

// Adds nothing to CoreFixture; it gives these tests a suite name of their own, which TEST_F takes
// from the fixture class.
class PartsTest : public CoreFixture {};

TEST_F(PartsTest, RegistrationMovesFormulasIntoTheFormulaChannel) {
    // The formula stands between two DI objects, so the test also sees that taking it out leaves
    // the others in their order.
    const char* device = R"(<Device id="GW">
  <Objects>
    <Object type="DI" id="DI_a" comment="a"><Address>1</Address></Object>
    <Formula type="AI" id="AI_F" comment="f"><MxValue id="AI_F_value"><Value>0</Value></MxValue></Formula>
    <Object type="DI" id="DI_b" comment="b"><Address>2</Address></Object>
  </Objects>
</Device>)";
    CGateway& gateway = Make(device);
    gateway.Configure();
    auto* objects = Gateway::ObjectLocator::GetAs<std::vector<XMLNode>>("gwdevobjects");
    // This has to be an ASSERT, because the next check reads index 1.
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_STREQ((*objects)[1].getAttribute("id"), "DI_b");
    // The formula is gone from the fixture's setup tree itself as well as from the object list, so
    // code that reads the tree after Configure no longer finds it there.
    EXPECT_EQ(device_.GetChild("Objects").nChildNode("Formula"), 0);
    EXPECT_EQ(gateway.Access()->GetName(), "All");
    EXPECT_EQ(gateway.Access()->GetObjects().size(), 2u);
    EXPECT_EQ(gateway.GetFormulaAccess()->GetName(), "Formula");
    // The pointer is null for this setup, so a caller has to test it before use.
    EXPECT_EQ(gateway.GetPythonAccess(), nullptr);
    // A setup without channels: the three fixed entries only.
    EXPECT_EQ(Json(gateway.GetChannelsTree()),
              R"({"0":{"id":"chan_0","comment":"Gateway","devices":{"0":{"id":"GW","comment":"Gateway"}}},)"
              R"("1":{"id":"chan_1","comment":"Formula","devices":{"0":{"id":"formula","comment":"Formula"}}},)"
              R"("2":{"id":"chan_2","comment":"1-Wire","devices":{"0":{"id":"1-wire","comment":"1-Wire"}}}})"
              "\n");
    EXPECT_NO_THROW(gateway.GetDeviceObjectsTree("formula"));
    // A device id listed in the channels tree need not have an object tree: "1-wire" appears there
    // as a fixed entry, yet asking for its objects throws.
    EXPECT_THROW(gateway.GetDeviceObjectsTree("1-wire"), std::runtime_error);
    // With no channels the gateway is initialised as soon as the formulas are.
    EXPECT_TRUE(gateway.CheckInitialization());
}

// Both ways to a channel are tried: from the XML element and from a setup channel. Each time the
// recorded kind is compared, not the channel itself.
TEST_F(PartsTest, ChannelClassFollowsTheFirstProtocolAndThePortCount) {
    CGateway& gateway = Make("<Device id=\"GW\"/>");
    std::vector<std::string> kinds;
    // The maker notes the kind it was asked for and then still builds a plain channel, so the
    // gateway code gets a real object back.
    gateway.SetChannelMaker([&kinds](Gateway::Core::ChannelKind kind, GatewayIface* g, CSetupChannel* s,
                                     const XmlConfig::XMLNodeExt& node) -> ChannelIface* {
        kinds.push_back(Gateway::Core::ChannelKindName(kind));
        return Gateway::Core::MakePlainChannel(kind, g, s, node);
    });
    // The channel is handed to the caller and does not join the gateway's list, so the helper
    // deletes it at once.
    auto xmlChannel = [&](const char* xml) { delete gateway.ChooseXmlChannelClass(&gateway, XmlConfig::XMLNodeExt(xml)); };
    xmlChannel("<Channel><Device><Protocol><Type>DALI</Type></Protocol></Device></Channel>");
    xmlChannel("<Channel><Port/><Port/><Device><Protocol><Type>ModBus</Type></Protocol></Device></Channel>");
    xmlChannel("<Channel><Port/><Device><Protocol><Type>ModBus</Type></Protocol></Device></Channel>");
    // The type text is matched with its letter case: "Modbus" with a small b is not "ModBus", so
    // two ports give Channel2 here, where the second call got Channel3.
    xmlChannel("<Channel><Port/><Port/><Device><Protocol><Type>Modbus</Type></Protocol></Device></Channel>");
    EXPECT_EQ(kinds, std::vector<std::string>({"DaliChannel", "Channel3", "Channel2", "Channel2"}));

    kinds.clear();
    // The node has two ports for all the setup types below, so the protocol type alone makes the
    // difference between the results.
    const XmlConfig::XMLNodeExt twoPorts("<Channel><Port/><Port/></Channel>");
    auto setupChannel = [&](int type) {
        CSetupChannel channel(5, 20, 20, false, 7, false);
        // A negative type leaves the setup channel without any protocol, which has to give the
        // base CChannel.
        if (type >= 0) {
            channel.AddProtocol(new CSetupProtocol(static_cast<CSetupProtocol::EProtocol>(type), 1, true, 0));
        }
        // The created channel is deleted while the setup channel it was made from is still alive;
        // that one goes at the end of the lambda.
        delete gateway.CreateChannel(&channel, twoPorts);
    };
    // Results pair with types by position: no protocol, 9 and 1000 fall back to CChannel, 5 with
    // two ports gives Channel3, 37 gives DaliChannel and 15 gives Channel2.
    for (int type : {-1, 9, 1000, 5, 37, 15}) setupChannel(type);
    EXPECT_EQ(kinds, std::vector<std::string>({"CChannel", "CChannel", "CChannel", "Channel3", "DaliChannel", "Channel2"}));
}

TEST_F(PartsTest, ChannelInitialisationGatesTheGateway) {
    const char* device = R"(<Device id="GW">
  <Channel id="chan_0" comment="Plc">
    <Port class="VirtualPort"><Name>v0</Name></Port>
    <Device id="dev_0_0"><Protocol id="x"><Type isMaster="1">DALI</Type></Protocol></Device>
  </Channel>
</Device>)";
    CGateway& gateway = Make(device);
    gateway.Configure();
    ASSERT_EQ(gateway.GetChannels().size(), 1u);
    auto* channel = dynamic_cast<Gateway::Core::PlainChannel*>(gateway.GetChannels()[0]);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetKindName(), "DaliChannel");
    EXPECT_EQ(channel->GetPortCount(), 0u);  // a DALI channel gets no ports
    // The flag is set by hand so that the check must fail; a failed check must also send nothing,
    // which the zero count below shows.
    channel->initialized = false;
    EXPECT_FALSE(gateway.CheckInitialization());
    EXPECT_EQ(channel->initializationsSent.load(), 0);
    channel->initialized = true;
    // CheckInitialization is more than a query: the call that succeeds also sends the
    // initialisation to the channel, taking its count from 0 to 1.
    EXPECT_TRUE(gateway.CheckInitialization());
    EXPECT_EQ(channel->initializationsSent.load(), 1);
}

// Each channel of the setup is built once, whatever its id looks like and whichever passes its
// type fits.
TEST_F(PartsTest, EveryChannelIsBuiltOnceWhateverItsId) {
    struct Case {
        const char* id;
        // The text is pasted directly behind "<Type", so it carries its own leading space; an
        // empty one leaves the attribute out altogether.
        const char* isMaster;
    } cases[] = {{"chan_0", " isMaster=\"1\""}, {"dali_bus", " isMaster=\"1\""}, {"dali_bus", ""},
                 {"chan_3", ""}, {"lights", " isMaster=\"0\""}};
    for (const Case& c : cases) {
        // The checks below have no message of their own, so the trace tells which row failed.
        SCOPED_TRACE(std::string(c.id) + c.isMaster);
        const std::string device = std::string(R"(<Device id="GW"><Channel id=")") + c.id +
                                   R"(" comment="Lights"><Port><BusNr>0</BusNr></Port><Device id="dev_0_0"><Protocol id="x"><Type)" + c.isMaster +
                                   R"(>DALI</Type></Protocol></Device></Channel></Device>)";
        CGateway& gateway = Make(device.c_str());
        gateway.Configure();
        // One channel rules out both faults at once: a channel that no pass picked up, and one
        // that two passes built.
        ASSERT_EQ(gateway.GetChannels().size(), 1u);
        auto* channel = dynamic_cast<Gateway::Core::PlainChannel*>(gateway.GetChannels()[0]);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->GetKindName(), "DaliChannel");
        // A protocol added a second time to a channel built once would show here and not in the
        // channel count.
        EXPECT_EQ(channel->GetProtocolCount(), 1u);
    }
}

TEST_F(PartsTest, ASecondaryReportsItselfInitialisedAndRunsNoCheckTask) {
    // The port text cannot be converted, so std::stoul throws; the log line below carries its
    // message, and Configure still returns.
    const char* device = R"(<Device id="GW"><PriSec mode="sec" wsport="not-a-number"/></Device>)";
    // The capture is created before the gateway so that it is in place for what Configure logs.
    LogCapture prisec("PRISEC");
    CGateway& gateway = Make(device);
    gateway.Configure();
    EXPECT_TRUE(gateway.IsPriSecSecondary());
    EXPECT_EQ(prisec.Count(" SEC: Db not imported"), 1u);
    EXPECT_EQ(prisec.Count("SEC setup error: stoul"), 1u);
    gateway.ConfigureTasks();
    EXPECT_TRUE(Gateway::System::ValueStore::GetBool("isGatewayInitialized"));
    // The state is also kept as a pair of marker files, of which just one may exist at a time.
    const auto errors = dir_.Path() / "var" / "errors";
    EXPECT_TRUE(std::filesystem::exists(errors / "gateway_initialized"));
    EXPECT_FALSE(std::filesystem::exists(errors / "gateway_not_initialized"));
    const auto stats = tasks_->PrintStatistics();
    EXPECT_EQ(stats.count("Check gateway initialization"), 0u);
    EXPECT_EQ(stats.count("Metrics emission"), 0u);
    // The name is the key under which the gateway registers the task, so its spelling must match
    // exactly. Finding it also shows that the statistics are filled, which gives the two zero
    // counts above their meaning.
    EXPECT_EQ(stats.count("Prcess retranslation"), 1u);
}

TEST_F(PartsTest, APrimaryWithoutAddressLogsItsSetupErrorAndStillEndsConfiguration) {
    LogCapture prisec("PRISEC");
    LogCapture snapshots("Snapshots.Db");
    // The port is given but wsip is not, so the setup of the link fails on the address.
    CGateway& gateway = Make(R"(<Device id="GW"><PriSec mode="pri" wsport="9000"/></Device>)");
    gateway.Configure();
    EXPECT_TRUE(gateway.IsPriSecPrimary());
    EXPECT_EQ(prisec.Count("PRI setup error: wsip: type conversion failed"), 1u);
    // The text stops before the measured time, which differs from run to run.
    EXPECT_EQ(snapshots.Count("'Configure Gateway Done' time from start: "), 1u);
}

TEST_F(PartsTest, GpsStatusFileDrivesTheTimeValidity) {
    CGateway& gateway = Make("<Device id=\"GW\"/>");
    gateway.StartGpsStatusTask();
    gateway.Configure();  // a GPS task exists: the clock does not count as unsynchronised
    EXPECT_FALSE(gateway.IsTimeInvalid());
    // The file is empty: its presence alone makes the time invalid. The check before it saw a
    // valid time, so the change comes from this file.
    dir_.Write("var/errors/gps_invalid", "");
    // The status task notices the file in its own time, so the test polls for up to seven seconds
    // instead of checking once.
    EXPECT_TRUE(WaitFor([&] { return gateway.IsTimeInvalid(); }, std::chrono::seconds(7)));
}

TEST_F(PartsTest, MasterStatusTreeListsMastersWhoseStatusObjectIsFound) {
    // The plc's reference is met by a DI with addresses 1 and 9, and the first one is reported.
    // The relay's reference sits on an AI with address 4 and on a DI with address "x"; neither
    // counts, so the relay is missing from the tree without an error.
    const char* device = R"(<Device id="GW">
  <Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask><Gateway>0.0.0.0</Gateway></Interface></Interfaces>
  <Objects>
    <Object type="DI" id="DI_1_comm" comment="a"><Address>1</Address><MxValue ref="DI_1_comm_value"/><Address>9</Address></Object>
    <Object type="AI" id="AI_x" comment="b"><Address>4</Address><MxValue ref="DI_2_comm_value"/></Object>
    <Object type="DI" id="DI_2_bad" comment="c"><Address>x</Address><MxValue ref="DI_2_comm_value"/></Object>
  </Objects>
  <Channel id="chan_0" comment="Plc">
    <Port class="TcpIpClient"><IpAddress>127.0.0.1</IpAddress><PortNumber>1502</PortNumber><Interface>lo</Interface></Port>
    <Device id="dev_0_2"><Protocol id="plc" comment="Plc master"><Type isMaster="1" SubVersion="0">ModBus TCP</Type>
      <Address>1</Address><GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
      <TimeSync isEnabled="false"/><Status ref="DI_1_comm"/></Protocol></Device>
  </Channel>
  <Channel id="chan_1" comment="Relay">
    <Port class="SerialPort"><Name>7</Name><BaudRate>9600</BaudRate></Port>
    <Device id="dev_1_3"><Protocol id="relay" comment="Relay master"><Type isMaster="1" SubVersion="0">ModBus RTU</Type>
      <Address>2</Address><GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
      <TimeSync isEnabled="false"/><Status ref="DI_2_comm"/></Protocol></Device>
  </Channel>
  <Channel id="chan_2" comment="Scada">
    <Port class="VirtualPort"><Name>v</Name></Port>
    <Device id="dev_2_0"><Protocol id="scada" comment="Scada slave"><Type SubVersion="0">ModBus TCP</Type>
      <Address>1</Address><GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
      <TimeSync isEnabled="false"/></Protocol></Device>
  </Channel>
</Device>)";
    CGateway& gateway = Make(device);
    gateway.Configure();
    ASSERT_EQ(gateway.GetChannels().size(), 3u);
    // The TCP and the RTU master count as clients; the Scada protocol has no isMaster and stays
    // out.
    EXPECT_EQ(gateway.GetModbusClients().size(), 2u);
    // The first DI carrying the reference gives the address; the relay's only DI is unreadable.
    EXPECT_EQ(Json(gateway.GetMasterStatusTree()),
              R"({"0":{"channel_id":"chan_0","channel_comment":"Plc","device_id":"dev_0_2","protocol_id":"plc",)"
              R"("protocol_comment":"Plc master","proto_type":"ModBus TCP","status_di_address":"1",)"
              R"("port_class":"TcpIpClient","ip_address":"127.0.0.1","port_number":"1502","interface":"lo"}})"
              "\n");
    // Slaves are numbered from "0" in a tree of their own, and an entry has no status address. The
    // virtual port adds its class and no address fields.
    EXPECT_EQ(Json(gateway.GetSlaveProtocolsTree()),
              R"({"0":{"channel_id":"chan_2","channel_comment":"Scada","device_id":"dev_2_0","protocol_id":"scada",)"
              R"("protocol_comment":"Scada slave","proto_type":"ModBus TCP","port_class":"VirtualPort"}})"
              "\n");
    // Only the TCP client port is closed; no exception for the others.
    EXPECT_NO_THROW(gateway.DisconnectTcpClientPorts());
    EXPECT_NO_THROW(gateway.DisableModbusClients());
    EXPECT_NO_THROW(gateway.EnableModbusClients());
    // A client off before a group is switched off is not in what the switch returns, so
    // switching that list on again leaves it off.
    CProtocol* plc = gateway.GetModbusClients()[0];
    CProtocol* relay = gateway.GetModbusClients()[1];
    relay->SetDisableProtocolStatus();
    const std::vector<CProtocol*> off = gateway.DisableModbusClients();
    EXPECT_EQ(off, std::vector<CProtocol*>{plc});
    // A second switch-off returns an empty list, so a caller must keep the first list; overwriting
    // it would lose which clients to switch on again.
    EXPECT_TRUE(gateway.DisableModbusClients().empty()) << "all off already";
    gateway.EnableClients(off);
    // The test asks that the plc has left Disabled, not which state it took instead.
    EXPECT_NE(plc->GetStatus().GetState(), ProtocolStatus::Disabled);
    EXPECT_EQ(relay->GetStatus().GetState(), ProtocolStatus::Disabled);
}

}  // namespace
