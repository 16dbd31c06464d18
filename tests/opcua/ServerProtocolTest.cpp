// The OPC UA server protocol on test doubles: the registration's steps and fixed nodes, the
// printout, the processing before and after the gateway is initialised, the HTTPS period, the
// stack's log lines on the protocol's logger, and the periodic republishing of values.
#include "ServerFixture.h"

#include "database/DatabaseErrors.h"
#include "database/Events.h"
#include "opcua/AccessPolicy.h"
#include "opcua/CallbackGuard.h"
#include "opcua/NodeIds.h"
#include "opcua/Contexts.h"
#include "opcua/ServerContext.h"
#include "opcua/TypeTables.h"
#include "opcua/ValueStructures.h"
#include "support/LogCapture.h"
#include "../uastack/RawClient.h"
#include "uastack/Server.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sstream>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::LogCapture;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::ObjectXml;
using lumox::test::opcua::Ns2;
using lumox::test::opcua::ServerFixture;

namespace {

// Gives a browse name as namespace index, colon and text, so node 50000 reads "2:KVTN". A failed
// read gives "(none)", which matches none of the expected names, so a node that was not added
// shows up as a plain mismatch under its id instead of ending the test.
std::string BrowseNameOf(UA_Server* server, const UA_NodeId& id) {
    UA_QualifiedName name{};
    if (UA_Server_readBrowseName(server, id, &name) != UA_STATUSCODE_GOOD) return "(none)";
    // The stack's strings carry a length and no closing zero, so both go into the copy. The copy
    // has to be made before the clear below frees the bytes.
    std::string text(reinterpret_cast<const char*>(name.name.data), name.name.length);
    UA_String_clear(&name.name);
    return std::to_string(name.namespaceIndex) + ":" + text;
}

// The lines of the log that end in " OK" or carry " ERROR: ", in order.
std::vector<std::string> StepLines(const LogCapture& log) {
    std::vector<std::string> steps;
    // The size check comes first because size() is unsigned: for a line of two characters, size()
    // - 3 would wrap to a huge position and compare would throw.
    for (const auto& line : log.Lines())
        if (line.size() > 3 && (line.compare(line.size() - 3, 3, " OK") == 0 || line.find(" ERROR: ") != std::string::npos))
            steps.push_back(line);
    return steps;
}

// Each test gets its own fixture, and with it fresh settings, factories and temporary directory.
// The fixture's destructor takes down the server before the channel and the channel before the
// gateway, because each is built on a pointer or reference to the next.
class ServerProtocolTest : public ::testing::Test {
protected:
    ServerFixture f;
    uint16_t port = lumox::test::FreePortNumber();
};

TEST_F(ServerProtocolTest, RegistrationBuildsTheFixedNodesInItsOrder) {
    // The capture has to exist before Make: the registration's steps are logged while the server
    // is built and registered.
    LogCapture log("test.opcua");
    OpcUaServer& server = f.Make(ChannelXml(port));
    ASSERT_TRUE(server.IsConfigured()) << testing::PrintToString(log.Lines());
    // The whole list is compared, so a step that is missing, extra, out of order or logged with "
    // ERROR: " fails here.
    EXPECT_EQ(StepLines(log), (std::vector<std::string>{
                                  "INFO Add Datatype Nodes OK", "INFO Add TypeDefinition Nodes OK",
                                  "INFO Add KVTN Folder OK", "INFO Add Cabinets and Feeders OK", "INFO Add Rules OK",
                                  "INFO Add Buffering control OK", "INFO Add Input objects OK",
                                  "INFO Add Output objects OK"}));
    EXPECT_EQ(log.CountExactly("open62541 and lumox-app OPC UA Server configured", "INFO"), 1u);

    UA_Server* ua = server.GetServer();
    struct Case {
        uint32_t id;
        const char* name;
    };
    const Case cases[] = {{50000, "2:KVTN"},
                          {50001, "2:Rules"},
                          {50002, "2:RulesDiagnostics"},
                          {50003, "2:BufferingObject"},
                          {50004, "2:BufferingCtrl"},
                          {90000, "2:ValtorAnalogDataType"},
                          {90001, "2:ValtorCounterDataType"},
                          {90002, "2:ValtorDigitalDataType"},
                          {100000, "2:ValtorJqtVariableType"},
                          {100001, "2:ValtorCabinetType"},
                          {100002, "2:ValtorFeederType"},
                          {100003, "2:ValtorRulesType"},
                          {100004, "2:ValtorAnalogVariableType"},
                          {100005, "2:ValtorCounterVariableType"},
                          {100006, "2:ValtorDigitalVariableType"}};
    for (const Case& c : cases) EXPECT_EQ(BrowseNameOf(ua, Ns2(c.id)), c.name) << c.id;

    // The rules object is an instance of its type: it has its own "RulesDiagnostics".
    UA_NodeId diagnostics = UA_NODEID_NUMERIC(0, 0);
    // An assertion, because the check below cannot stand alone: if no child were found, the id
    // would stay 0, which also differs from 50002.
    ASSERT_EQ(UA_Server_translateBrowsePathToNodeId(ua, Ns2(50001), UA_NODEID_NUMERIC(0, 47), true,
                                                    UA_QUALIFIEDNAME(2, "RulesDiagnostics"), &diagnostics),
              UA_STATUSCODE_GOOD);
    EXPECT_NE(diagnostics.identifier.numeric, 50002u);
    // The value structures' variable types default to a zero structure of their type.
    UA_Variant value{};
    // The read hands over a copy that the test owns, hence the clear at the end.
    ASSERT_EQ(UA_Server_readValue(ua, Ns2(100004), &value), UA_STATUSCODE_GOOD);
    // An empty variant has a null type, and reading its name would crash.
    ASSERT_NE(value.type, nullptr);
    EXPECT_STREQ(value.type->typeName, "AnalogValue");
    EXPECT_EQ(static_cast<AnalogValue*>(value.data)->value, 0.0);
    UA_Variant_clear(&value);
    // The application namespace is the first one added.
    EXPECT_EQ(UA_Server_addNamespace(ua, NodeIds::kNamespaceUri), 2);
}

TEST_F(ServerProtocolTest, TheStacksMessagesReachTheProtocolsLogger) {
    // The capture is opened at TRACE because the line looked for below is expected at that level.
    LogCapture log("test.opcua", log4cxx::Level::getTrace());
    OpcUaServer& server = f.Make(ChannelXml(port));
    // The stack's INFO "listening ..." of category network, as TRACE on the protocol's logger.
    const auto records = log.Of(server.GetLogger()->getName());
    // rfind with position 0 is a test for a prefix. The prefix ends at the colon, so the port
    // number that follows is not compared.
    const auto listening = std::find_if(records.begin(), records.end(), [](const lumox::test::LogLine& l) {
        return l.message.rfind("network listening on opc.tcp://127.0.0.1:", 0) == 0;
    });
    // Stops the test here when nothing was found, since the end iterator must not be dereferenced
    // below.
    ASSERT_NE(listening, records.end()) << testing::PrintToString(log.Lines());
    EXPECT_EQ(listening->level, "TRACE");
    // Without users a warning names the setting.
    EXPECT_EQ(log.Count("WARN No OPC UA users are set (protocol.opc-ua.users)"), 1u);
}

TEST_F(ServerProtocolTest, WithUsersNoWarningAndTheServerListensOnItsHost) {
    // Replaces the empty user list set by the fixture's constructor. It has to come before Make,
    // because the absence of the warning is checked for the building of the server.
    Gateway::System::Settings::Instance().Set("protocol.opc-ua.users",
                                              boost::any(std::string("operator:pbkdf2-sha256$1$AAAA$AAAA")));
    LogCapture log("test.opcua");
    OpcUaServer& server = f.Make(ChannelXml(port));
    ASSERT_TRUE(server.IsConfigured());
    EXPECT_EQ(log.Count("No OPC UA users"), 0u);
    // The certificate exists as soon as Make returns, in the directory the fixture gave as
    // protocol.opc-ua.pki.path.
    EXPECT_TRUE(std::filesystem::exists(f.dir / "pki" / "server-cert.der"));
    auto& config = *UA_Server_getConfig(server.GetServer());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.customHostname.data), config.customHostname.length),
              "127.0.0.1");
    EXPECT_EQ(config.port, port);
    EXPECT_EQ(config.maxSessions, 50u);
    // The stack counts this timeout in milliseconds, so 3600000 is one hour.
    EXPECT_EQ(config.maxSessionTimeout, 3600000.0);
    EXPECT_EQ(config.keepAliveCountLimits.min, 100u);
    EXPECT_EQ(config.keepAliveCountLimits.max, 10000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.buildInfo.productName.data),
                          config.buildInfo.productName.length),
              "lumox-app");
}

TEST_F(ServerProtocolTest, PrintGivesTheServersLines) {
    OpcUaServer& server = f.Make(ChannelXml(port, "<HttpClient active=\"1\"/>"));
    auto& context = *server.GetServerContext();
    // Node 12 is added before node 3, yet the expected text lists 3 first: the printout goes by
    // id, not by the order of adding.
    context.AddNodeContext(12, std::make_unique<ServerDetail::nodeContext>("test.node12"));
    context.AddNodeContext(3, std::make_unique<ServerDetail::nodeContext>("test.node3"));
    // Node 12 alone becomes periodic, so "Is periodic" must follow its line and not that of node
    // 3. A null object will do, as no periodic pass runs in this test.
    server.GetPeriodicContext()->Add(12, nullptr);
    std::ostringstream out;
    server.Print(out);
    const std::string text = out.str();
    // Cuts off the generic printout, so that the exact comparison covers the server's own lines.
    // Were the marker absent, find would give npos and substr would throw, which fails the test
    // too.
    const std::string own = text.substr(text.find("Controller ID: "));
    // The channel has no objects, so the cabinet keeps the null node id, "i=0". The interval of
    // 1800000 ms is half an hour.
    EXPECT_EQ(own,
              "Controller ID: \n"
              "Is HTTPS Client enabled: 1\n"
              "Cabinet Node id: i=0\n"
              "Periodical update thread interval ms: 1800000\n"
              "All configured nodeIds:\n"
              "ns=1;i=3:\n"
              "ns=1;i=12:\n"
              "Is periodic\n");
    EXPECT_EQ(text.rfind("Protocol: ", 0), 0u);   // the generic printout first
}

TEST_F(ServerProtocolTest, TheStackIsIteratedOnlyOnceTheGatewayIsInitialised) {
    OpcUaServer& server = f.Make(ChannelXml(port));
    ASSERT_TRUE(server.IsConfigured());
    // Process is called directly here, because the fixture's Run would first set
    // "isGatewayInitialized", which its constructor left false.
    for (int i = 0; i < 3; ++i) {
        const auto before = protocol::UtcNow();
        EXPECT_EQ(server.Process(), CProtocol::Success);
        ASSERT_TRUE(server.HasRequestedDelay());
        // The requested delay is a point in time, not a span. The clock was read before the call,
        // so the duration of the call counts towards the difference, which the upper bound leaves
        // room for.
        const auto delay = server.TakeRequestedDelay() - before;
        EXPECT_GE(delay.total_milliseconds(), 100);
        EXPECT_LT(delay.total_milliseconds(), 1100);
    }
    // An id of 0 means that no timer has been added to the stack yet; the three calls above must
    // not have added one.
    EXPECT_EQ(server.GetPeriodicContext()->GetCallbackId(), 0u);
    EXPECT_FALSE(server.GetServerContext()->bufferingActive);

    // This one call, the first with the flag set, has to add the periodic timer and start the
    // buffering, as the ids and the flag checked below show.
    f.Run(1);
    ASSERT_TRUE(server.HasRequestedDelay());
    // There is no lower bound, since the time asked for may already have passed when the clock is
    // read here.
    EXPECT_LE((server.TakeRequestedDelay() - protocol::UtcNow()).total_milliseconds(), 1000);
    EXPECT_NE(server.GetPeriodicContext()->GetCallbackId(), 0u);
    EXPECT_TRUE(server.GetServerContext()->bufferingActive);
    EXPECT_NE(*server.GetServerContext()->bufferingCallbackId, 0u);
}

// Alone on its channel the server waits in the stack for its sockets and asks for its next call
// at once (the thread that runs it serves each request as it comes); beside another protocol of
// the channel it takes what is there and asks for its next call at the stack's next timer. Either
// way a client's requests are answered by the calls alone.
TEST_F(ServerProtocolTest, AloneTheServerWaitsForItsSocketsBesideOthersAtItsTimers) {
    // Does no work of its own: its presence on the channel is what changes how the server waits.
    class Neighbour : public Channel2Protocol {
    public:
        Neighbour(ChannelIface* channel, const XmlConfig::XMLNodeExt& node) : Channel2Protocol(channel, nullptr, node) {}
        ProcessReturnValue Process() override { return Nothing; }
    };
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "beside another protocol");
        // Each round takes a new port, because the server of the round before stays alive until
        // Make replaces it.
        const uint16_t serverPort = lumox::test::FreePortNumber();
        OpcUaServer& server = f.Make(ChannelXml(serverPort));
        ASSERT_TRUE(server.IsConfigured());
        // A protocol joins its channel as it is made.
        const XmlConfig::XMLNodeExt neighbourNode(
            R"(<Device><Protocol><Type isMaster="1">ModBus</Type></Protocol></Device>)");
        // Declared inside the loop, so that it is gone before the next Make, or the fixture's
        // destructor, destroys the channel it belongs to.
        std::unique_ptr<Neighbour> neighbour;
        if (!alone) neighbour = std::make_unique<Neighbour>(f.channel.get(), neighbourNode);
        ASSERT_EQ(f.channel->GetProtocolCount(), alone ? 1u : 2u);
        // Sets the initialised flag and gets the work of the first call done before anything is
        // measured.
        f.Run(1);
        // Takes away the request left by that first call, so that the check in the loop below sees
        // what the loop's own calls ask for.
        server.TakeRequestedDelay();

        std::atomic<bool> done{false};
        // A plain bool is enough: the client's thread writes it, and the test reads it after the
        // join.
        bool answered = false;
        // The client needs a thread of its own. Its calls block until they are answered, and the
        // server answers only while this test's thread calls Process.
        std::thread client([&] {
            lumox::test::uastack::RawClient c(serverPort);
            const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(serverPort);
            if (c.Connect(url)) {
                for (int i = 0; i < 5; ++i) {
                    Gateway::OpcUaStack::GetEndpointsRequest r;
                    r.endpointUrl = url;
                    const auto resp = c.Call(r);
                    answered = resp && resp->encodingId == Gateway::OpcUaStack::GetEndpointsResponse::kBinaryEncodingId;
                    // Leaving at the first failure keeps the false value, so a true result at the
                    // end means that all five requests were answered.
                    if (!answered) break;
                }
            }
            // Reached after a failed connection too, so the loop below also ends when the client
            // got nowhere.
            done = true;
        });
        // Starts at zero, so a requested time that has already passed, a negative wait, does not
        // change it.
        boost::posix_time::time_duration longest;
        int idleCalls = 0;
        // Until the client's last answer and for 20 ms at least: over that span the stack's next
        // timer is more than a millisecond away at some call.
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(60);
        while ((!done || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) &&
               std::chrono::steady_clock::now() < end) {
            // Counts the calls made after the client has finished. They fall within the first 20
            // ms, so 50 of them would mean less than about 0.4 ms per call: a server that spins
            // instead of waiting.
            if (done) ++idleCalls;
            server.Process();
            ASSERT_TRUE(server.HasRequestedDelay());
            longest = std::max(longest, server.TakeRequestedDelay() - protocol::UtcNow());
        }
        client.join();
        EXPECT_TRUE(answered);
        if (alone) {
            // Alone, the server does its waiting inside Process, so the next call may be at most 1
            // ms away when Process returns.
            EXPECT_LE(longest.total_microseconds(), 1000);   // at once, or a moment after a long wait
            EXPECT_LT(idleCalls, 50);                         // each waited, none spun
        } else {
            // One call with a wait above 1 ms is enough, because the longest of all waits is kept.
            EXPECT_GT(longest.total_microseconds(), 1000);   // the stack's next timer
        }
    }
}

TEST_F(ServerProtocolTest, AServerThatDidNotStartAnswersFailureOncePerHour) {
    // The port is taken: the stack cannot start.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Binding and listening on the same loopback address and port makes the server's own attempt
    // to listen fail.
    ASSERT_EQ(listen(blocker, 1), 0);
    LogCapture log("test.opcua");
    OpcUaServer& server = f.Make(ChannelXml(port));
    // Closed once the start has failed. The port is free again from here on, yet Process below
    // must still answer Failure.
    close(blocker);
    EXPECT_FALSE(server.IsConfigured());
    // The number is the same status in decimal: 2147811328 is 0x80050000, the code of
    // BadCommunicationError.
    EXPECT_EQ(log.Count("ERROR errors in configuration. lumox-app configuration status: BadCommunicationError integer: 2147811328"), 1u);
    // With zero passes this sets the initialised flag and makes no call, so the Process below is
    // the first one and its result can be checked.
    f.Run(0);
    const auto before = protocol::UtcNow();
    EXPECT_EQ(server.Process(), CProtocol::Failure);
    EXPECT_EQ(log.CountExactly("open62541 conf failed", "ERROR"), 1u);
    ASSERT_TRUE(server.HasRequestedDelay());
    // An hour is 3600 seconds; the bound is one lower because total_seconds drops the fraction.
    EXPECT_GE((server.TakeRequestedDelay() - before).total_seconds(), 3599);
}

TEST_F(ServerProtocolTest, HttpsPeriodIsAtLeastThirtySeconds) {
    struct Case {
        const char* element;
        uint32_t periodMs;
        bool logged;
    };
    // The element is in seconds and the result in milliseconds: 45 gives 45000. 29 is raised to
    // 30000 with a log line, exactly 30 passes without one, and a missing element is treated like
    // a value that is too low.
    const Case cases[] = {{"<Period>29</Period>", 30000, true},
                          {"<Period>30</Period>", 30000, false},
                          {"<Period>45</Period>", 45000, false},
                          {"", 30000, true}};
    for (const Case& c : cases) {
        // A new capture for each case, so that the counts below start from zero.
        LogCapture log("test.opcua");
        OpcUaServer& server =
            f.Make(ChannelXml(lumox::test::FreePortNumber(), std::string("<HttpClient active=\"true\">") + c.element +
                                                                 "</HttpClient>"));
        // Until the gateway is initialised the period is 20 ms, whatever the element says; the
        // configured value takes effect with the first call after that.
        EXPECT_EQ(server.GetHttpsPeriodMs(), 20u);
        EXPECT_EQ(log.Count("INFO HTTPS Client status: true"), 1u);
        f.Run(1);
        EXPECT_EQ(server.GetHttpsPeriodMs(), c.periodMs) << c.element;
        EXPECT_EQ(log.Count("HTTPS polling interval value too low : "), c.logged ? 1u : 0u) << c.element;
        EXPECT_EQ(log.Count("INFO Init HTTPS Client"), 1u);
        // A second call on the same server must not repeat the set-up, so the count stays at 1.
        f.Run(1);
        EXPECT_EQ(log.Count("INFO Init HTTPS Client"), 1u);   // once
    }
}

TEST_F(ServerProtocolTest, PeriodicPassRepublishesAnalogAndCounterValues) {
    // The fixture's buffer factory keeps each buffer under the id from the object's XML, which
    // ObjectXml forms as the object's id plus "_buf". That is how "AI_1_buf" is found below.
    OpcUaServer& server = f.Make(ChannelXml(port, "",
                                            ObjectXml("AI", "AI_1", 11) + ObjectXml("CN", "CN_1", 12) +
                                                ObjectXml("DI", "DI_1", 13) + ObjectXml("AI", "AI_2", 14)));
    auto* access = server.GetProtocolAccess();
    ASSERT_NE(access, nullptr);
    Gateway::Database::DbObject* ai = access->FindInputObjectById("AI_1");
    Gateway::Database::DbObject* cn = access->FindInputObjectById("CN_1");
    Gateway::Database::DbObject* di = access->FindInputObjectById("DI_1");
    Gateway::Database::DbObject* empty = access->FindInputObjectById("AI_2");
    *ai->GetValueHolder() = Gateway::Value::MakeAnalogEvent(21.5, Gateway::Value::Bitmask::Invalid, {});
    *cn->GetValueHolder() = Gateway::Value::MakeCounterEvent(-7, 0, {});
    *di->GetValueHolder() = Gateway::Value::MakeDigitalInputEvent(2, 0, {});
    empty->GetValueHolder()->reset();   // no value yet
    auto& periodic = *server.GetPeriodicContext();
    periodic.Add(11, ai);
    periodic.Add(12, cn);
    // The digital input is added like the others and holds a value, so its empty queue below shows
    // that the pass itself leaves this kind out.
    periodic.Add(13, di);
    periodic.Add(14, empty);
    const auto now = boost::posix_time::time_from_string("2026-03-01 10:00:00");
    // Called directly with a fixed time, so the test needs no timer of the stack and can compare
    // the event's time exactly.
    periodic.EmitPeriodicValues(now);

    // Asserted, because the front of an empty queue must not be read in the next step.
    ASSERT_EQ(f.Buffer("AI_1_buf").GetQueueSize(), 1u);
    const auto analog = f.Buffer("AI_1_buf").Front()->GetEvent();
    EXPECT_EQ(analog->GetValue().GetDouble(), 21.5);
    // The periodical bit is added to the bits the value already had: the Invalid set above must
    // survive, or a client would take a bad value for a good one.
    EXPECT_EQ(analog->GetBits().Word(), Gateway::Value::Bitmask::Invalid | Gateway::Value::Bitmask::Periodical);
    EXPECT_EQ(analog->GetTime(), now);
    ASSERT_EQ(f.Buffer("CN_1_buf").GetQueueSize(), 1u);
    EXPECT_EQ(f.Buffer("CN_1_buf").Front()->GetEvent()->GetValue().GetInt(), -7);
    EXPECT_EQ(f.Buffer("DI_1_buf").GetQueueSize(), 0u);
    EXPECT_EQ(f.Buffer("AI_2_buf").GetQueueSize(), 0u);   // no value yet
}

TEST_F(ServerProtocolTest, ObjectsAreFoundByIdOrNamedMissing) {
    OpcUaServer& server = f.Make(ChannelXml(port, "", ObjectXml("AI", "AI_1", 11)));
    std::vector<Gateway::Database::DbObject*> objects{server.GetProtocolAccess()->FindInputObjectById("AI_1")};
    EXPECT_EQ(OpcUaServer::FindObjectById("AI_1", objects), objects[0]);
    // Written out instead of using EXPECT_THROW because the message is checked as well. The
    // failure after the call catches a lookup that returns normally; an exception of another type
    // leaves the test and fails it.
    try {
        OpcUaServer::FindObjectById("AI_9", objects);
        ADD_FAILURE();
    } catch (const Gateway::Database::ObjectNotFound& e) {
        EXPECT_STREQ(e.what(), "Object not found");
    }
    EXPECT_EQ(OpcUaServer::GetIfaceIp("lo"), "127.0.0.1");
    // An unknown interface gives this text in place of an address and does not throw, so a caller
    // has to tell the two apart by the content.
    EXPECT_EQ(OpcUaServer::GetIfaceIp("no-such-interface"), "Unable to get IP Address");
}

TEST(ValueStructures, LayoutOfTheThreeStructures) {
    const ValueStructures structures;
    struct Case {
        const UA_DataType& type;
        const char* name;
        uint32_t typeId;
        uint32_t encodingId;
        uint16_t size;
        const UA_DataType* value;
        uint8_t padding;
    };
    // The sizes follow from the alignment. Analog: 4 bytes of flags, 4 of padding, 8 of Double, 16
    // in all. Counter: 4 and 4, with no gap. Digital: 4 and 1, rounded up to 8 at the end; the
    // padding member records just the gap before a member, so it stays 0 there.
    const Case cases[] = {{structures.Analog(), "AnalogValue", 90000, 1, 16, &UA_TYPES[10], 4},
                          {structures.Counter(), "CounterValue", 90001, 2, 8, &UA_TYPES[6], 0},
                          {structures.Digital(), "DigitalValue", 90002, 3, 8, &UA_TYPES[2], 0}};
    uint16_t index = 0;
    for (const Case& c : cases) {
        EXPECT_STREQ(c.type.typeName, c.name);
        EXPECT_EQ(c.type.typeId.namespaceIndex, 2);
        EXPECT_EQ(c.type.typeId.identifier.numeric, c.typeId);
        EXPECT_EQ(c.type.binaryEncodingId.identifier.numeric, c.encodingId);
        EXPECT_EQ(c.type.memSize, c.size);
        // The type index has to equal the place in the array: 0 for analog, 1 for counter, 2 for
        // digital.
        EXPECT_EQ(c.type.typeIndex, index++);
        // Being free of pointers, the structure can be copied as plain bytes. It is not
        // overlayable, so it is encoded member by member: an analog value takes 16 bytes in memory
        // but 12 when encoded.
        EXPECT_TRUE(c.type.pointerFree);
        EXPECT_FALSE(c.type.overlayable);
        // Guards the indexing of the members below.
        ASSERT_EQ(c.type.membersSize, 2);
        EXPECT_STREQ(c.type.members[0].memberName, "flags");
        EXPECT_EQ(c.type.members[0].memberType, &UA_TYPES[6]);
        EXPECT_STREQ(c.type.members[1].memberName, "value");
        EXPECT_EQ(c.type.members[1].memberType, c.value);
        EXPECT_EQ(c.type.members[1].padding, c.padding);
    }
    EXPECT_EQ(structures.Array()->typesSize, 3u);
}

TEST(TypeTables, TheModelsIndexesMapToTheStacksTypes) {
    const char* names[] = {"Boolean", "SByte", "Byte",   "Int16", "UInt16", "Int32",
                           "UInt32",  "Int64", "UInt64", "Float", "Double", "String"};
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(UaTypeOfIndex(i)->typeName, names[i]) << i;
    // An index beyond either end gives null and not some default type, so a caller has to check
    // before using the result.
    EXPECT_EQ(UaTypeOfIndex(12), nullptr);
    EXPECT_EQ(UaTypeOfIndex(-1), nullptr);
    EXPECT_STREQ(UaTypeOfKind(ValueKind::DI)->typeName, "Byte");
    EXPECT_STREQ(UaTypeOfKind(ValueKind::AI)->typeName, "Double");
    EXPECT_STREQ(UaTypeOfKind(ValueKind::CN)->typeName, "UInt32");
    EXPECT_STREQ(UaTypeOfKind(ValueKind::TX)->typeName, "String");
    // The property tables in name order, with the common four.
    std::vector<std::string> feeder;
    for (const auto& entry : FeederPropertyTypes()) feeder.push_back(entry.first);
    EXPECT_EQ(feeder, (std::vector<std::string>{"FeederCtx", "FeederIdx", "Pos", "Type"}));
    // For the larger tables just the size and single entries are checked, so adding a property
    // means raising the number here.
    EXPECT_EQ(VariablePropertyTypes().size(), 14u);
    EXPECT_EQ(VariablePropertyTypes().at("Pos"), TypeIndex::Int16);
    EXPECT_EQ(CabinetPropertyTypes().size(), 9u);
    EXPECT_EQ(OutputPropertyTypes().at("FeedbackId"), TypeIndex::UInt32);
}

TEST(AccessPolicy, OnlyLoggedInUsersChangeAnything) {
    const UA_NodeId node = UA_NODEID_NUMERIC(2, 50004);
    // An empty user name and a null one both count as not logged in. These first calls also pass
    // no logger, which the function has to accept.
    EXPECT_EQ(AllowLoggedInUsers(nullptr, "", UA_ACCESSKIND_CALL, &node, nullptr), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(AllowLoggedInUsers(nullptr, nullptr, UA_ACCESSKIND_WRITE, &node, nullptr), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(AllowLoggedInUsers(nullptr, "operator", UA_ACCESSKIND_CALL, &node, nullptr), UA_STATUSCODE_GOOD);
    LogCapture log("test.access");
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("test.access");
    // The same refusal with a logger, to check that the line names the kind of access and the
    // node; the result was checked above.
    AllowLoggedInUsers(logger.get(), "", UA_ACCESSKIND_CALL, &node, nullptr);
    EXPECT_EQ(log.Count("DEBUG Anonymous call of ns=2;i=50004 refused"), 1u);
}

TEST(CallbackGuard, NothingThrownReachesTheStack) {
    LogCapture log("test.guard");
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("test.guard");
    // The fallback is converted to UA_StatusCode so that it has the same type as the lambda's
    // result.
    EXPECT_EQ(Guarded(logger, "Callback", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR),
                      []() -> UA_StatusCode { throw std::runtime_error("boom"); }),
              UA_STATUSCODE_BADINTERNALERROR);
    // An int is not a std::exception, so this takes the path for unknown exceptions, which has no
    // message to log. The return type is spelled out because a lambda that does nothing but throw
    // would otherwise return void.
    EXPECT_EQ(Guarded(logger, "Callback", 0, []() -> int { throw 5; }), 0);
    EXPECT_EQ(Guarded(logger, "Callback", 0, [] { return 3; }), 3);
    GuardedVoid(logger, "Timer", [] { throw std::logic_error("bad"); });
    // Comparing the whole log also shows that the call that returned 3 logged nothing.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ERROR Callback failed: boom",
                                                      "ERROR Callback failed: unknown exception",
                                                      "ERROR Timer failed: bad"}));
}

}  // namespace
