// The input variables on test doubles with an SQLite database in a temp directory: building
// them, the read of their stored structures, the buffering of their objects' events into values,
// flags and history rows, "BufferingCtrl", and the history backend's index operations and copy.
#include "ServerFixture.h"

#include "../storage/StorageFixture.h"
#include "database/Events.h"
#include "database/HolderAccess.h"
#include "database/McValue.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/HistoryBackend.h"
#include "opcua/NodeIds.h"
#include "opcua/Properties.h"
#include "opcua/ServerContext.h"
#include "opcua/ValueStructures.h"
#include "opcua/Variables.h"
#include "protocol/Clock.h"
#include "storage/StatementQueue.h"
#include "support/LogCapture.h"
#include "uastack/Server.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstring>

using namespace Gateway::Protocol::OpcUa;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using lumox::test::LogCapture;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::kCabinet;
using lumox::test::opcua::kFeeder;
using lumox::test::opcua::ObjectXml;
using lumox::test::opcua::Ns1;
using lumox::test::opcua::ServerFixture;

namespace {

// An input that is in use and belongs to feeder 1, with its id as browse name. Further attribute
// elements go in through more, after the fixed ones. Its events travel through the buffer named
// after the id with "_buf" added.
std::string Input(const std::string& type, const std::string& id, uint32_t nodeId, const std::string& more = "") {
    return ObjectXml(type, id, nodeId, "<InUse>1</InUse><FeederIdx>1</FeederIdx><BrowseName>" + id + "</BrowseName>" + more);
}

// Holds one database and one server per test. A test builds the server with Make, puts events into
// an object's buffer with Push, lets the buffering run with Drain, and looks at the outcome
// through Read for the variable and Rows for the history table.
class VariablesTest : public ::testing::Test {
protected:
    void SetUp() override { db = storage.Open(); }
    // Runs after the test body, when a clock set there may refer to locals that no longer exist,
    // so the clock is put back first. The server goes next, while the statement queue and the
    // database it uses are still there, then the queue, and only afterwards the database as a
    // member.
    ~VariablesTest() override {
        protocol::SetClock({});
        f.server.reset();
        Gw::ResetStatementQueue();
    }

    OpcUaServer& Make(const std::string& objects) {
        // The cabinet and the feeder are always present. The cabinet has a node context too, which
        // is why context counts are one higher than the number of inputs that have one.
        OpcUaServer& server = f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>", kCabinet + kFeeder + objects));
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        return server;
    }
    // Throws for an id without a context. That includes TX inputs, which become variables but get
    // no node context.
    ServerDetail::nodeContext& Ctx(uint32_t id) { return *f.server->GetServerContext()->GetNodeContexts().at(id); }
    void Push(const std::string& buffer, const boost::shared_ptr<Gateway::Value::EventInterface>& event) {
        f.Buffer(buffer).Push(event);
    }
    // Passes of the buffering callback until every node was visited once after the start.
    void Drain() {
        auto* ctx = f.server->GetServerContext().get();
        // Allows for the pass after the start that only sets the position, and for the rounding of
        // the division: 45 nodes in batches of 20 need 1 + 3 passes, and the bound gives 45 / 20 +
        // 3 = 5. The max keeps a batch size of 0 from dividing by zero.
        for (size_t i = 0; i <= ctx->GetNodeContexts().size() / std::max<uint32_t>(1, ctx->bufferingBatch) + 2; ++i)
            BufferingThread(f.server->GetServer(), ctx);
    }
    // The variable's value: {flags, value} as doubles, through the stack's read.
    std::pair<UA_UInt32, double> Read(uint32_t id) {
        UA_Variant v{};
        EXPECT_EQ(UA_Server_readValue(f.server->GetServer(), Ns1(id), &v), UA_STATUSCODE_GOOD);
        // Values no test expects, so that an empty variant or a type other than the three
        // structures shows up as a failed comparison and not as a plausible zero.
        std::pair<UA_UInt32, double> out{0xFFFFFFFF, -1};
        const uint32_t type = v.type != nullptr ? v.type->typeId.identifier.numeric : 0;
        if (type == NodeIds::AnalogDataType) {
            const auto* a = static_cast<const AnalogValue*>(v.data);
            out = {a->flags, a->value};
        } else if (type == NodeIds::DigitalDataType) {
            const auto* d = static_cast<const DigitalValue*>(v.data);
            out = {d->flags, d->value};
        } else if (type == NodeIds::CounterDataType) {
            const auto* c = static_cast<const CounterValue*>(v.data);
            out = {c->flags, static_cast<double>(c->value)};
        }
        // Only now, as the pointers above lead into the variant's own data; the result holds
        // copies.
        UA_Variant_clear(&v);
        return out;
    }
    std::vector<std::string> Rows(const std::string& buffer) {
        // History rows are queued and written later, so the queue has to be emptied into the table
        // before the query can see them. Each row comes back as one text, such as "1|12.5|68".
        Gw::FlushStatementQueue();
        return lumox::test::Query(Gw::GetMainDb(), "SELECT EventId, Value, Bitmask FROM opc_ua_history WHERE BufferId='" +
                                                      buffer + "' ORDER BY EventId");
    }

    // Members are destroyed in reverse order: first the server fixture, then the database, and
    // last the directory that holds the database file. Moving a declaration changes that order.
    lumox::test::StorageDir storage;
    std::unique_ptr<Gw::DatabaseContext> db;
    ServerFixture f;
    uint16_t port = lumox::test::FreePortNumber();
};

// The quarter second makes a conversion that drops the fraction visible in the comparisons of
// ticks.
const ptime kT0 = time_from_string("2026-12-16 10:00:00.250");

TEST_F(VariablesTest, InputsBecomeVariablesWithPropertiesAndHistory) {
    LogCapture log("test.opcua");
    // AI_lost names feeder 7, which the setup does not have, so it is reported and left out while
    // the other four are built. That is the 4 of 5 in the log line checked below.
    Make(Input("DI", "DI_door", 10) + Input("AI", "AI_lux", 11, "<Periodic>1</Periodic>") + Input("CN", "CN_energy", 12) +
         Input("TX", "TX_label", 13, "<DisplayName>Street 5</DisplayName>") +
         ObjectXml("AI", "AI_lost", 14, "<InUse>1</InUse><FeederIdx>7</FeederIdx>"));
    ASSERT_TRUE(f.server->IsConfigured()) << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR No feeder with index: 7 for ns=1;i=14"), 1u);
    EXPECT_EQ(log.Count("DEBUG Variable DI_door NodeId ns=1;i=10 History setup OK"), 1u);
    // The variables' own lines are at DEBUG; one line counts them.
    EXPECT_EQ(log.Count("INFO Input variables: 4 of 5 created, 0 without a value yet"), 1u);
    EXPECT_EQ(log.Count("INFO Add Input objects OK"), 1u);
    EXPECT_EQ(f.server->GetServerContext()->GetNodeContexts().size(), 4u);   // cabinet and the three inputs
    EXPECT_TRUE(f.server->GetPeriodicContext()->Contains(11));
    EXPECT_EQ(f.server->GetHistoryContext().nodeBuffers.at(12), "CN_energy_buf");
    // Before any value: nothing was read, {INVALID | NOT_TOPICAL, 0}; the TX is its display name.
    EXPECT_EQ(Read(10), (std::pair<UA_UInt32, double>{12, 0}));
    // Read knows only the three value structures, so the plain string of a TX is fetched and
    // checked by hand.
    UA_Variant text{};
    ASSERT_EQ(UA_Server_readValue(f.server->GetServer(), Ns1(13), &text), UA_STATUSCODE_GOOD);
    ASSERT_EQ(text.type, UaType(TypeIndex::String));
    const auto* s = static_cast<const UA_String*>(text.data);
    // A UA_String has no terminating zero, so the length has to be passed along.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data), s->length), "Street 5");
    UA_Variant_clear(&text);
    EXPECT_EQ(Ctx(11).typeText, "AI");
}

TEST_F(VariablesTest, BufferedEventsSetValuesFlagsTimesAndHistoryRows) {
    Make(Input("DI", "DI_door", 10) + Input("AI", "AI_lux", 11) + Input("CN", "CN_energy", 12));
    using Gateway::Value::Bitmask;
    // Two events wait in the same buffer. Both become history rows, and the variable ends with the
    // value and time of the second one.
    Push("DI_door_buf", Gateway::Value::MakeDigitalInputEvent(2, 0, kT0));
    Push("DI_door_buf", Gateway::Value::MakeDigitalInputEvent(1, 0, kT0 + boost::posix_time::seconds(1)));
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(12.5, Bitmask::Invalid | Bitmask::Periodical, kT0));
    Push("CN_energy_buf", Gateway::Value::MakeCounterEvent(77, Bitmask::NotTopical | Bitmask::TimeInv, kT0));
    Drain();
    EXPECT_TRUE(f.Buffer("DI_door_buf").IsEmpty());
    EXPECT_EQ(Read(10), (std::pair<UA_UInt32, double>{0, 1}));
    // The bits of an event and the flags of a variable are separate sets: each event bit is
    // translated into its own status flag, and Periodical is carried over like the quality bits.
    EXPECT_EQ(Read(11), (std::pair<UA_UInt32, double>{StatusFlags::Invalid | StatusFlags::Periodic, 12.5}));
    EXPECT_EQ(Read(12), (std::pair<UA_UInt32, double>{StatusFlags::NotTopical | StatusFlags::TimeNotTopical, 77}));
    EXPECT_EQ(Ctx(10).GetSourceTime(), ServerDetail::OpcUaTicks(kT0 + boost::posix_time::seconds(1)));
    // The event had a time, kT0, but also the mark that it is invalid, so the context must not
    // offer it as source time.
    EXPECT_FALSE(Ctx(12).HasSourceTime());

    // A digital input going on and off: rows 2 and 1.
    EXPECT_EQ(Rows("DI_door_buf"), (std::vector<std::string>{"1|2.0|0", "2|1.0|0"}));
    // The row stores the status flags, not the event's bits: 68 is Invalid, 4, and Periodic, 64.
    EXPECT_EQ(Rows("AI_lux_buf"), (std::vector<std::string>{"1|12.5|68"}));
    // The event without a valid time is stamped when queued, in OPC UA ticks as every row.
    Gw::FlushStatementQueue();
    // By rowid the rows come in the order they were written: two of DI_door, one of AI_lux and
    // last the one of CN_energy, so stamps[3] is the event without a valid time.
    const auto stamps = lumox::test::Query(Gw::GetMainDb(), "SELECT TimestampMicrosec FROM opc_ua_history ORDER BY rowid");
    ASSERT_EQ(stamps.size(), 4u);
    EXPECT_EQ(stamps[0], std::to_string(ServerDetail::OpcUaTicks(kT0)));
    // The exact stamp is the time of queueing and cannot be foreseen, so only a lower bound is
    // checked. It relies on a system clock past the start of 2026.
    EXPECT_GT(std::stoll(stamps[3]), ServerDetail::OpcUaTicks(time_from_string("2026-01-01 00:00:00")));
}

TEST_F(VariablesTest, ServerTimestampIsTheTimeOfTheRead) {
    Make(Input("DI", "DI_door", 10) + Input("AI", "AI_lux", 11) + Input("CN", "CN_energy", 12));
    // The three events carry a fixed time, so a source timestamp and a server timestamp that got
    // mixed up cannot pass for each other.
    Push("DI_door_buf", Gateway::Value::MakeDigitalInputEvent(1, 0, kT0));
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(12.5, 0, kT0));
    Push("CN_energy_buf", Gateway::Value::MakeCounterEvent(77, 0, kT0));
    Drain();
    auto& nodes = Gateway::OpcUaStack::ServerOf(f.server->GetServer()).Nodes();
    for (const uint32_t id : {10u, 11u, 12u}) {
        SCOPED_TRACE(id);
        Gateway::OpcUaStack::ReadValueId read;
        read.nodeId = Gateway::OpcUaStack::NodeId(1, id);
        read.attributeId = static_cast<uint32_t>(Gateway::OpcUaStack::AttributeId::Value);
        // In whole milliseconds, as the server's timestamps are.
        const int64_t before = Gateway::OpcUaStack::DateTime::Now().ticks / 10000 * 10000;
        const auto value = nodes.Read(read, Gateway::OpcUaStack::TimestampsToReturn::Both);
        const int64_t after = Gateway::OpcUaStack::DateTime::Now().ticks;
        ASSERT_TRUE(value.hasValue);
        EXPECT_EQ(value.sourceTimestamp.ticks, ServerDetail::OpcUaTicks(kT0));
        ASSERT_TRUE(value.hasServerTimestamp);
        // Works only because the lower bound was cut to the millisecond too. A read at tick 123500
        // is stamped 120000; against an uncut bound of 123456 it would seem to lie before its own
        // start. The upper bound needs no cutting, as the stamp is only ever rounded down.
        EXPECT_GE(value.serverTimestamp.ticks, before);
        EXPECT_LE(value.serverTimestamp.ticks, after);
    }
}

// What a client's Read gets is what the stack's own read gives, for each kind of input and of its
// properties: a stored structure, one whose flags are bad, an input never given a value (not
// served as good), the Flags and Value properties, a stored property, other attributes.
TEST_F(VariablesTest, AResponseCarriesWhatAReadGives) {
    // One input of each kind, plus a second AI that receives nothing but a start value.
    Make(Input("DI", "DI_door", 10) + Input("AI", "AI_lux", 11) + Input("CN", "CN_energy", 12) +
         Input("AI", "AI_never", 13) + Input("TX", "TX_name", 14));
    using Gateway::Value::Bitmask;
    Push("DI_door_buf", Gateway::Value::MakeDigitalInputEvent(2, 0, kT0));
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(12.5, Bitmask::Invalid | Bitmask::NotTopical, kT0));
    Push("CN_energy_buf", Gateway::Value::MakeCounterEvent(77, Bitmask::TimeInv, kT0));
    // The start value every buffer gets.
    Push("AI_never_buf", Gateway::Value::MakeAnalogEvent(0, Bitmask::Invalid, kT0));
    Drain();
    namespace Stack = Gateway::OpcUaStack;
    UA_Server* server = f.server->GetServer();
    auto& nodes = Stack::ServerOf(server).Nodes();
    // The nodes to compare: each input's variable, followed by those of the four named properties
    // that it has.
    std::vector<Stack::NodeId> ids;
    for (const uint32_t id : {10u, 11u, 12u, 13u, 14u}) {
        ids.emplace_back(1, id);
        for (const char* property : {"Flags", "Value", "Type", "AlarmLow"}) {
            UA_NodeId found{};
            // A property the input does not have is simply skipped here; the count after the loop
            // makes sure that not too many were.
            if (UA_Server_translateBrowsePathToNodeId(server, Ns1(id), UA_NODEID_NUMERIC(0, 46), true,
                                                      UA_QUALIFIEDNAME(1, const_cast<char*>(property)),
                                                      &found) == UA_STATUSCODE_GOOD)
                ids.emplace_back(found.namespaceIndex, found.identifier.numeric);
            UA_NodeId_clear(&found);
        }
    }
    // Five variables and, for four inputs' worth, all four properties: at least 21 nodes. Without
    // this bound a failing lookup would quietly shrink the test to the variables alone.
    ASSERT_GE(ids.size(), 5u + 4 * 4);
    // The server timestamp is the time of each read, so the two may lie a little apart.
    auto sameButServerTime = [](Stack::DataValue a, Stack::DataValue b) {
        EXPECT_EQ(a.hasServerTimestamp, b.hasServerTimestamp);
        if (a.hasServerTimestamp) {
            // 100000000 ticks of 100 ns are 10 seconds, wide enough for a slow machine.
            EXPECT_LT(std::llabs(a.serverTimestamp.ticks - b.serverTimestamp.ticks), 100000000LL);
        }
        a.serverTimestamp = b.serverTimestamp;
        return Stack::EncodeToBytes(a) == Stack::EncodeToBytes(b);
    };
    // Repeated so that an answer that depends on an earlier read, or changes what is stored, shows
    // up in a later round.
    for (int round = 0; round < 3; ++round) {
        for (const auto& id : ids) {
            for (const uint32_t attribute : {13u, 3u, 14u}) {
                for (const auto ts : {Stack::TimestampsToReturn::Source, Stack::TimestampsToReturn::Both,
                                      Stack::TimestampsToReturn::Neither}) {
                    SCOPED_TRACE(id.ToString() + " attribute " + std::to_string(attribute) + " timestamps " +
                                 std::to_string(static_cast<int>(ts)));
                    Stack::ReadValueId rv;
                    rv.nodeId = id;
                    rv.attributeId = attribute;
                    std::vector<uint8_t> bytes;
                    Stack::Encoder out(bytes);
                    // Writes the answer straight into the response bytes, while Read below builds
                    // a DataValue. The two ways have to be kept in step whenever one of them
                    // changes.
                    nodes.ReadEncoded(rv, ts, out);
                    const Stack::DataValue read = nodes.Read(rv, ts);
                    EXPECT_TRUE(sameButServerTime(Stack::DecodeAll<Stack::DataValue>(bytes), read));
                    if (attribute == 13 && id.namespaceIndex == 1 && id.numeric == 11) {
                        // The structure with its bad flags, as it was stored.
                        ASSERT_TRUE(read.hasValue);
                        const auto& e = std::get<Stack::ExtensionObject>(read.value.values.at(0));
                        const AnalogValue a{StatusFlags::Invalid | StatusFlags::NotTopical, 12.5};
                        // The encoded structure is 4 bytes of flags directly followed by 8 bytes
                        // of value. The fields are copied one by one because the C++ struct may
                        // have padding between them; copying memory like this matches the
                        // little-endian encoding on a little-endian machine.
                        std::vector<uint8_t> want(4 + 8);
                        std::memcpy(want.data(), &a.flags, 4);
                        std::memcpy(want.data() + 4, &a.value, 8);
                        EXPECT_EQ(e.bytes, want);
                    }
                    if (attribute == 13 && id.namespaceIndex == 1 && id.numeric == 13) {
                        // Never given a value but the start value: served as invalid.
                        ASSERT_TRUE(read.hasValue);
                        const auto& e = std::get<Stack::ExtensionObject>(read.value.values.at(0));
                        UA_UInt32 flags = 0;
                        // The flags are the first 4 bytes of the structure, so a shorter body must
                        // stop the test before they are copied.
                        ASSERT_GE(e.bytes.size(), 4u);
                        std::memcpy(&flags, e.bytes.data(), 4);
                        EXPECT_NE(flags & StatusFlags::Invalid, 0u) << flags;
                    }
                }
            }
        }
    }
    // The contexts still hold what was stored after all the reads.
    EXPECT_EQ(Read(10), (std::pair<UA_UInt32, double>{0, 2}));
    EXPECT_EQ(Read(11), (std::pair<UA_UInt32, double>{StatusFlags::Invalid | StatusFlags::NotTopical, 12.5}));
    EXPECT_EQ(Read(12), (std::pair<UA_UInt32, double>{StatusFlags::TimeNotTopical, 77}));
}

// Before its buffer brings a first event, an input takes its source timestamp from the value its
// object holds: a read of the node alone and a Read of many inputs (which asks the memory for the
// held values ahead) give the same.
TEST_F(VariablesTest, AnInputBeforeItsFirstEventTakesTheTimeOfTheHeldValue) {
    // Nothing is pushed or drained in this test, so the contexts stay without a value and each
    // source time has to come from the held value.
    Make(Input("AI", "AI_a", 20) + Input("AI", "AI_b", 21) + Input("DI", "DI_c", 22) + Input("CN", "CN_d", 23));
    using Gateway::Value::Bitmask;
    namespace Stack = Gateway::OpcUaStack;
    const ptime none(boost::posix_time::not_a_date_time);
    struct Case {
        const char* what;
        bool held;
        uint32_t bits;
        ptime time;
        bool sourceTime;
    };
    // The time is used whenever it exists and is not marked invalid. An invalid value does not
    // make its time invalid, as the last case shows.
    const std::vector<Case> cases = {
        {"nothing held", false, 0, none, false},
        {"a value with its time", true, 0, kT0, true},
        {"a value with a time marked invalid", true, Bitmask::TimeInv, kT0, false},
        {"a value without a time", true, Bitmask::Invalid, none, false},
        {"an invalid value with its time", true, Bitmask::Invalid, kT0 + boost::posix_time::seconds(1), true},
    };
    auto& nodes = Stack::ServerOf(f.server->GetServer()).Nodes();
    const std::vector<uint32_t> inputs = {20, 21, 22, 23};
    std::vector<Stack::ReadValueId> request;
    for (const uint32_t id : inputs) {
        Stack::ReadValueId rv;
        rv.nodeId = Stack::NodeId(1, id);
        rv.attributeId = static_cast<uint32_t>(Stack::AttributeId::Value);
        request.push_back(rv);
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t c = 0; c < cases.size(); ++c) {
            // Each input holds a case of its own, shifted by one per input.
            for (size_t i = 0; i < inputs.size(); ++i) {
                // With 4 inputs and 5 cases, c = 0 gives them cases 0 to 3 and c = 4 gives them 4,
                // 0, 1 and 2. Each input goes through all the cases, and one request always mixes
                // different ones, so a value taken from a neighbour would be noticed.
                const Case& k = cases[(c + i) % cases.size()];
                auto* holder = Ctx(inputs[i]).GetObject()->GetValueHolder();
                ASSERT_NE(holder, nullptr);
                // An analog event is stored even for the DI and CN inputs, because only its time
                // matters here. A null event empties the holder for the "nothing held" case.
                Gateway::Database::StoreHolder(
                    holder, k.held ? Gateway::Value::MakeAnalogEvent(1.5, k.bits, k.time) : Gateway::Value::EventPtr());
            }
            // Done after the holders are filled and anew for each arrangement, so that the nodes
            // found belong to the values being compared.
            const Stack::FoundNodes found = nodes.Prefetch(request);
            for (size_t i = 0; i < inputs.size(); ++i) {
                const Case& k = cases[(c + i) % cases.size()];
                SCOPED_TRACE(std::string(k.what) + ", node " + std::to_string(inputs[i]) + ", round " +
                             std::to_string(round));
                // Reading must not give the context a value of its own. If it did, later rounds
                // would test that value and no longer the held one.
                ASSERT_FALSE(Ctx(inputs[i]).HasValue());
                std::vector<uint8_t> bytes;
                Stack::Encoder out(bytes);
                // Passes on the node that Prefetch found for position i, the way a request with
                // many nodes is answered, while Read further down looks the node up by itself.
                nodes.ReadEncoded(request[i], found.At(i, request[i].nodeId), Stack::TimestampsToReturn::Both, out);
                const auto many = Stack::DecodeAll<Stack::DataValue>(bytes);
                const auto alone = nodes.Read(request[i], Stack::TimestampsToReturn::Both);
                for (const Stack::DataValue* v : {&many, &alone}) {
                    ASSERT_TRUE(v->hasValue);
                    // Uncertain is allowed, and so is no status at all, which stands for Good;
                    // only a bad status would keep the value from the client.
                    EXPECT_FALSE(v->hasStatus && v->status.IsBad());
                    EXPECT_TRUE(v->hasServerTimestamp);
                    EXPECT_EQ(v->hasSourceTimestamp, k.sourceTime);
                    if (k.sourceTime) {
                        EXPECT_EQ(v->sourceTimestamp.ticks, ServerDetail::OpcUaTicks(k.time));
                    }
                }
            }
        }
    }
}

// An input that follows its object's held value (no event buffered) shows value, flags, status
// and source time of one value together: a start value of the setup was never read (INVALID and
// NOT_TOPICAL, UncertainInitialValue, no source time), one kept from the last run is
// UncertainLastUsableValue, a read one Good; the source time is that of the last change, a value
// polled again unchanged keeps it, and a start value never takes the place of a read one.
TEST_F(VariablesTest, AHeldValueShowsTheTimeOfItsLastChangeAndNeverReadIsNotGood) {
    // A pair of inputs of their own for each round.
    std::string inputs;
    // Round r uses ids 20 + 2r for the AI and 21 + 2r for the CN: 20 and 21, then 22 and 23, then
    // 24 and 25. The steps begin with an input that was never read, and an input that went through
    // them once cannot return to that state.
    for (uint32_t r = 0; r < 3; ++r)
        inputs += Input("AI", "AI_a" + std::to_string(r), 20 + 2 * r) + Input("CN", "CN_b" + std::to_string(r), 21 + 2 * r);
    Make(inputs);
    using Gateway::Value::Bitmask;
    namespace Stack = Gateway::OpcUaStack;
    // Stands in for a source time that is missing, so that a step which expects one fails the
    // comparison of ticks too.
    constexpr int64_t kNone = 0xFFFFFFFF;
    struct Step {
        const char* what;
        double value;
        uint32_t bits;
        // The time the stored event carries, which differs from the source time shown whenever the
        // step changes nothing.
        int at;             // seconds after kT0
        double shown;       // value shown after it
        UA_UInt32 flags;
        uint32_t status;
        int source;         // seconds after kT0 of the source time shown, -1: none
    };
    // The steps build on one another, so their order matters. Value 5 arrives at 2 s and again at
    // 3 s and 4 s, and the time shown stays at 2 s. At 6 s only the flag changes, which counts as
    // a change. The start value at 7 s is ignored altogether: value, flag and time remain those of
    // 6 s.
    const Step steps[] = {
        {"the setup's start value", 0, Bitmask::Setup, 0, 0, StatusFlags::Invalid | StatusFlags::NotTopical,
         UA_STATUSCODE_UNCERTAININITIALVALUE, -1},
        {"a value kept from the last run", 3, Bitmask::Cache, 1, 3, 0, UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE, 1},
        {"the first value read", 5, 0, 2, 5, 0, UA_STATUSCODE_GOOD, 2},
        {"the same value polled again", 5, 0, 3, 5, 0, UA_STATUSCODE_GOOD, 2},
        {"and again", 5, 0, 4, 5, 0, UA_STATUSCODE_GOOD, 2},
        {"a change", 6, 0, 5, 6, 0, UA_STATUSCODE_GOOD, 5},
        {"the same value, now invalid", 6, Bitmask::Invalid, 6, 6, StatusFlags::Invalid, UA_STATUSCODE_GOOD, 6},
        {"a start value after a read one", 0, Bitmask::Setup, 7, 6, StatusFlags::Invalid, UA_STATUSCODE_GOOD, 6},
        {"valid again", 6, 0, 8, 6, 0, UA_STATUSCODE_GOOD, 8},
    };
    auto& nodes = Stack::ServerOf(f.server->GetServer()).Nodes();
    for (uint32_t round = 0; round < 3; ++round) {
        // Each round lies a minute later than the one before, so a time left over from another
        // round cannot match.
        const ptime base = kT0 + boost::posix_time::minutes(round);
        for (const uint32_t id : {20 + 2 * round, 21 + 2 * round}) {
            for (const Step& k : steps) {
                SCOPED_TRACE(std::string(k.what) + ", node " + std::to_string(id) + ", round " + std::to_string(round));
                auto* holder = Ctx(id).GetObject()->GetValueHolder();
                ASSERT_NE(holder, nullptr);
                const ptime at = base + boost::posix_time::seconds(k.at);
                Gateway::Value::EventPtr held;
                // Even ids are the analog inputs and odd ids the counters, as they were laid out
                // above; the event has to be of the kind the input shows.
                if (id % 2 == 0) held = Gateway::Value::MakeAnalogEvent(k.value, k.bits, at);
                else held = Gateway::Value::MakeCounterEvent(static_cast<uint32_t>(k.value), k.bits, at);
                Gateway::Database::StoreHolder(holder, held);
                // No event was pushed; the passes are run so that the variable takes up the value
                // just stored in the holder.
                Drain();
                EXPECT_EQ(Read(id), (std::pair<UA_UInt32, double>{k.flags, k.shown}));
                Stack::ReadValueId rv;
                rv.nodeId = Stack::NodeId(1, id);
                rv.attributeId = static_cast<uint32_t>(Stack::AttributeId::Value);
                const Stack::DataValue v = nodes.Read(rv, Stack::TimestampsToReturn::Both);
                // A DataValue without a status means Good, so the two forms are treated alike.
                EXPECT_EQ(v.hasStatus ? v.status.code : UA_STATUSCODE_GOOD, k.status);
                EXPECT_EQ(v.hasSourceTimestamp, k.source >= 0);
                const int64_t source = v.hasSourceTimestamp ? v.sourceTimestamp.ticks : kNone;
                if (k.source >= 0) {
                    EXPECT_EQ(source, ServerDetail::OpcUaTicks(base + boost::posix_time::seconds(k.source)));
                }
            }
        }
    }
}

TEST_F(VariablesTest, ObjectWithoutFlagsKeepsOnlyAlarmAndPeriodicBits) {
    std::string ai = Input("AI", "AI_lux", 11, "<AlarmLow>10</AlarmLow>");
    // NoFlags is an element of the object itself, next to OPCUA, and not one of the OPC UA
    // attributes, so it cannot be passed through Input.
    ai.insert(ai.find("<OPCUA>"), "<NoFlags>1</NoFlags>");
    Make(ai);
    using Gateway::Value::Bitmask;
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(5, Bitmask::Invalid | Bitmask::NotTopical | Bitmask::Periodical, kT0));
    Drain();
    // Invalid and NotTopical are dropped, Periodic stays, and AlarmLow is added because 5 is below
    // the limit of 10.
    EXPECT_EQ(Read(11), (std::pair<UA_UInt32, double>{StatusFlags::AlarmLow | StatusFlags::Periodic, 5}));
    // The row gets the reduced flags as well: AlarmLow, 1, plus Periodic, 64.
    EXPECT_EQ(Rows("AI_lux_buf"), (std::vector<std::string>{"1|5.0|65"}));
}

TEST_F(VariablesTest, AlarmFlagsFromTheLimits) {
    struct Case {
        const char* type;
        double value;
        double low, high;
        UA_UInt32 before, after;
    };
    using namespace StatusFlags;
    // A value equal to a limit already raises the alarm. A high limit of 0 is no limit: 99 against
    // 0 and 0 sets nothing, clears both alarm bits and leaves the unrelated bit 4 alone. For the
    // type TX the limits are not applied at all, although 1 is below 5, and old alarm bits are
    // cleared.
    const Case cases[] = {
        {"AI", 10, 10, 0, 0, AlarmLow},              {"AI", 10.5, 10, 0, AlarmLow, 0},
        {"AI", 99, 0, 0, AlarmLow | AlarmHigh | 4, 4}, {"DI", 1, 0, 1, 0, AlarmHigh},
        {"CN", 100, 5, 100, 0, AlarmHigh},            {"TX", 1, 5, 100, AlarmLow | AlarmHigh, 0},
    };
    for (const Case& c : cases) {
        UA_UInt32 flags = c.before;
        const Gateway::Value::AnalogValueImpl analog(c.value);
        const Gateway::Value::DigitalValueImpl digital(static_cast<uint32_t>(c.value));
        const Gateway::Value::CounterValueImpl counter(static_cast<int32_t>(c.value));
        // The three classes are unrelated as far as the conditional operator is concerned, so each
        // branch is cast to the common base. The reference then leads to one of the locals above.
        const Gateway::Value::McValue& value = std::string(c.type) == "DI"
                                                   ? static_cast<const Gateway::Value::McValue&>(digital)
                                                   : std::string(c.type) == "CN"
                                                         ? static_cast<const Gateway::Value::McValue&>(counter)
                                                         : static_cast<const Gateway::Value::McValue&>(analog);
        // The flags go in with their old state and are changed in place, so the alarm bits have to
        // be both set and cleared here.
        ServerDetail::UpdateAlarmFlags(c.type, value, flags, c.low, c.high);
        EXPECT_EQ(flags, c.after) << c.type << " " << c.value;
    }
}

TEST_F(VariablesTest, AlarmValidTimeOfDayOnAnInjectedClock) {
    Make(Input("AI", "AI_lux", 11, "<AlarmLow>10</AlarmLow><AlarmValidTime>12:00:00</AlarmValidTime>") +
         Input("AI", "AI_any", 15, "<AlarmLow>10</AlarmLow>"));
    // The clock captures this variable by reference, so assigning to it moves the time for the
    // server as well.
    ptime now = time_from_string("2026-12-16 11:59:50");
    protocol::SetClock([&] { return now; });
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    Push("AI_any_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    Drain();
    EXPECT_EQ(Read(11).first, 0u);                       // outside the window: not evaluated
    EXPECT_EQ(Read(15).first, StatusFlags::AlarmLow);    // no valid time: every event
    // Two seconds before the valid time is close enough, while ten seconds before it was not.
    now = time_from_string("2026-12-16 11:59:58");
    // The value is the same 5 as before. The alarm comes from the new event being evaluated at a
    // better moment, not from a change of the value.
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    Drain();
    EXPECT_EQ(Read(11).first, StatusFlags::AlarmLow);
    EXPECT_TRUE(Ctx(11).GetAlarmCheckDone());
}

TEST_F(VariablesTest, ManualInputHasNoLimitsAndFeederStateFollowsItsMembers) {
    // All three inputs belong to feeder 1. The FeederCtx gives two of them a special part: DI_MAN,
    // and DI_FxS, whose value says whether the feeder is on.
    Make(Input("DI", "DI_man", 20, "<FeederCtx>DI_MAN</FeederCtx><AlarmLow>0</AlarmLow><AlarmHigh>1</AlarmHigh>") +
         Input("DI", "DI_state", 21, "<FeederCtx>DI_FxS</FeederCtx>") + Input("AI", "AI_member", 22));
    // The high limit of the DI_MAN input is kept in the server's context instead of serving as an
    // alarm limit of the input.
    EXPECT_EQ(f.server->GetServerContext()->GetManualHigh(), 1.0);
    const ptime start = time_from_string("2026-12-16 08:00:00");
    protocol::SetClock([&] { return start; });
    // Set beforehand so that the clearing can be seen: the value 2 is above the limit of 1, and an
    // evaluation would have kept the bit.
    Ctx(20).GetFlagsRef() = StatusFlags::AlarmHigh;
    Push("DI_man_buf", Gateway::Value::MakeDigitalInputEvent(2, 0, start));
    Push("DI_state_buf", Gateway::Value::MakeDigitalInputEvent(1, 0, start));
    Drain();
    EXPECT_EQ(Read(20).first, 0u);   // the limits of DI_MAN are not evaluated: the alarm bits clear
    // The state input brought a 1, which means off; the 2 further down means on.
    EXPECT_FALSE(Ctx(22).GetFeederOn());
    Push("DI_state_buf", Gateway::Value::MakeDigitalInputEvent(2, 0, start));
    Drain();
    // AI_member received no event of its own. Its context is updated by the state input's event,
    // together with the time of the switch.
    EXPECT_TRUE(Ctx(22).GetFeederOn());
    EXPECT_EQ(Ctx(22).GetLastTime(), start);
}

TEST_F(VariablesTest, AlarmWindowsThatFollowTheFeeder) {
    Make(Input("DI", "DI_state", 21, "<FeederCtx>DI_FxS</FeederCtx>") +
         Input("AI", "AI_on", 22, "<AlarmLow>10</AlarmLow><AlarmValidTime>on</AlarmValidTime>") +
         Input("AI", "AI_after", 23, "<AlarmLow>10</AlarmLow><AlarmValidTime>60</AlarmValidTime>"));
    ptime now = time_from_string("2026-12-16 08:00:00");
    protocol::SetClock([&] { return now; });
    // Starts the feeder in the off state, so that the 2 sent later is a real switch whose time
    // counts.
    Push("DI_state_buf", Gateway::Value::MakeDigitalInputEvent(1, 0, now));
    Drain();
    Push("AI_on_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    // The state event was drained in an earlier run than this one, so the result does not depend
    // on which of the two nodes a pass visits first.
    Drain();
    EXPECT_EQ(Read(22).first, 0u);   // "on" while the feeder is off: not evaluated
    Push("DI_state_buf", Gateway::Value::MakeDigitalInputEvent(2, 0, now));   // the feeder switches on
    Drain();
    now += boost::posix_time::seconds(30);
    // For AI_on it is enough that the feeder is on, whereas AI_after compares the time since the
    // switch with its 60 seconds. The same moment therefore gives an alarm for one and none for
    // the other.
    Push("AI_on_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    Push("AI_after_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    Drain();
    EXPECT_EQ(Read(22).first, StatusFlags::AlarmLow);
    EXPECT_EQ(Read(23).first, 0u);   // 30 s after the switch: not yet
    now += boost::posix_time::seconds(31);
    // A new event is needed: limits are evaluated when an event is taken from the buffer, and
    // moving the clock alone changes no flags.
    Push("AI_after_buf", Gateway::Value::MakeAnalogEvent(5, 0, now));
    Drain();
    EXPECT_EQ(Read(23).first, StatusFlags::AlarmLow);   // 61 s: within 3 s of 60
}

TEST_F(VariablesTest, BatchesOfNodesPerPass) {
    std::string inputs;
    for (uint32_t i = 0; i < 44; ++i) inputs += Input("AI", "AI_" + std::to_string(i), 100 + i);
    Make(inputs);   // 44 inputs and the cabinet: 45 nodes
    auto* ctx = f.server->GetServerContext().get();
    // Set before the first pass, and smaller than the number of nodes, so that a full round takes
    // several passes and the last batch is a partial one.
    ctx->bufferingBatch = 20;
    for (uint32_t i = 0; i < 44; ++i) Push("AI_" + std::to_string(i) + "_buf", Gateway::Value::MakeAnalogEvent(i, 0, kT0));
    // Counts the events still waiting in all the buffers. Each input has exactly one, so the count
    // is also the number of inputs not visited yet.
    auto pending = [&] {
        size_t n = 0;
        for (uint32_t i = 0; i < 44; ++i) n += f.Buffer("AI_" + std::to_string(i) + "_buf").GetQueueSize();
        return n;
    };
    BufferingThread(f.server->GetServer(), ctx);   // the first pass starts at the beginning
    // The first pass only places the position at the start and takes no event from a buffer.
    EXPECT_EQ(pending(), 44u);
    BufferingThread(f.server->GetServer(), ctx);   // the cabinet and 19 inputs
    // The cabinet uses up one of the 20 places without having an event: 44 - 19 = 25. The next
    // pass visits 20 inputs and leaves 5.
    EXPECT_EQ(pending(), 25u);
    BufferingThread(f.server->GetServer(), ctx);
    EXPECT_EQ(pending(), 5u);
    BufferingThread(f.server->GetServer(), ctx);
    EXPECT_EQ(pending(), 0u);
    // After the partial batch the position is back at the beginning, ready for the next round, and
    // never rests at the end of the map.
    EXPECT_EQ(ctx->bufferingPosition, ctx->GetNodeContexts().begin());
}

TEST_F(VariablesTest, AnEventWhoseRowCannotBeQueuedStaysBuffered) {
    Make(Input("AI", "AI_lux", 11));
    // Opened after Make, as the logger's name is asked from the finished server.
    LogCapture log(f.server->GetServerContext()->GetLogger()->getName());
    // With the table renamed, a row for it cannot be queued. Renaming keeps the schema, so the
    // table can be put back unchanged later on.
    lumox::test::Exec(Gw::GetMainDb(), "ALTER TABLE opc_ua_history RENAME TO away");
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(1, 0, kT0));
    Push("AI_lux_buf", Gateway::Value::MakeAnalogEvent(2, 0, kT0));
    Drain();
    Drain();
    // Both events are still there: an event leaves its buffer only once its row is queued, and the
    // second is not taken ahead of the first.
    EXPECT_EQ(f.Buffer("AI_lux_buf").GetQueueSize(), 2u);
    // Several passes have failed by now, but the message comes only once, so a lasting fault does
    // not flood the log.
    EXPECT_EQ(log.Count("History row of buffer AI_lux_buf not queued"), 1u) << testing::PrintToString(log.Lines());
    lumox::test::Exec(Gw::GetMainDb(), "ALTER TABLE away RENAME TO opc_ua_history");
    Drain();
    EXPECT_TRUE(f.Buffer("AI_lux_buf").IsEmpty());
    // The order is kept and the event ids start at 1, so the failed attempts have not used up any
    // numbers.
    EXPECT_EQ(Rows("AI_lux_buf"), (std::vector<std::string>{"1|1.0|0", "2|2.0|0"}));
}

TEST_F(VariablesTest, BufferingControlStopsAndStarts) {
    Make("");
    UA_Server* ua = f.server->GetServer();
    f.server->Process();   // registers the buffering
    ASSERT_TRUE(f.server->GetServerContext()->bufferingActive);
    // Calls the method with one command byte and returns its Boolean result. In this test 1 stops
    // the buffering and 2 starts it.
    auto call = [&](UA_Byte command) {
        UA_Variant input{};
        // Makes a copy owned by the variant, which is why the input has to be cleared after the
        // call.
        UA_Variant_setScalarCopy(&input, &command, UaType(TypeIndex::Byte));
        size_t n = 0;
        UA_Variant* output = nullptr;
        EXPECT_EQ(UA_Server_call(ua, UA_NODEID_NUMERIC(2, NodeIds::BufferingObject),
                                 UA_NODEID_NUMERIC(2, NodeIds::BufferingCtrl), 1, &input, &n, &output),
                  UA_STATUSCODE_GOOD);
        UA_Variant_clear(&input);
        // The count is checked first, so a call that returns no output yields false and does not
        // touch a null array.
        const bool result = n == 1 && *static_cast<const UA_Boolean*>(output[0].data);
        // Each variant owns its contents and the array is a block of its own, so the elements are
        // cleared before the array is freed.
        for (size_t i = 0; i < n; ++i) UA_Variant_clear(&output[i]);
        free(output);
        return result;
    };
    // Opened after Process has registered the buffering, so the start message counted below can
    // only come from the method call.
    LogCapture log(f.server->GetServerContext()->GetLogger()->getName());
    EXPECT_FALSE(call(1));
    EXPECT_FALSE(f.server->GetServerContext()->bufferingActive);
    EXPECT_FALSE(call(1));
    EXPECT_EQ(log.Count("WARN buffering already OFF"), 1u);
    // A command other than 1 and 2 returns true and changes nothing: the buffering stays off. The
    // result alone therefore does not tell whether it is running.
    EXPECT_TRUE(call(7));
    EXPECT_FALSE(f.server->GetServerContext()->bufferingActive);
    EXPECT_TRUE(call(2));
    EXPECT_TRUE(f.server->GetServerContext()->bufferingActive);
    EXPECT_EQ(log.Count("INFO Init buffering thread OK"), 1u);
    // Starting twice is harmless: the call still returns true and only adds a warning.
    EXPECT_TRUE(call(2));
    EXPECT_EQ(log.Count("WARN buffering already ON"), 1u);
}

class HistoryBackendTest : public VariablesTest {
protected:
    // Row i has the value i and lies i seconds after kT0, so value, time and index can be worked
    // out from each other: the third row has value 2 at 2 s. The flush at the end makes the rows
    // visible to the backend's queries.
    void Rows25() {
        for (int i = 0; i < 25; ++i)
            Gw::AddEntryToHistory("AI_lux_buf", 0, i, 0, ServerDetail::OpcUaTicks(kT0 + boost::posix_time::seconds(i)), 1,
                                  "opc_ua_history");
        Gw::FlushStatementQueue();
    }
    // Filled in by each test after Make, because it is built on the history context of the running
    // server. It must not be used once that server is gone.
    UA_HistoryDataBackend backend;
    UA_NodeId node = Ns1(11);
    UA_NodeId session{};
};

TEST_F(HistoryBackendTest, IndexesMatchesAndPagedCopies) {
    Make(Input("AI", "AI_lux", 11) + Input("DI", "DI_door", 10));
    backend = UA_HistoryDataBackend_lumoxSqlite(&f.server->GetHistoryContext());
    UA_Server* ua = f.server->GetServer();
    void* ctx = backend.context;
    // No rows yet.
    EXPECT_EQ(backend.firstIndex(ua, ctx, &session, nullptr, &node), 0u);
    EXPECT_EQ(backend.lastIndex(ua, ctx, &session, nullptr, &node), 0u);
    EXPECT_EQ(backend.getResultSize(ua, ctx, &session, nullptr, &node, 0, 0), 0u);
    Rows25();
    EXPECT_EQ(backend.firstIndex(ua, ctx, &session, nullptr, &node), 1u);
    EXPECT_EQ(backend.lastIndex(ua, ctx, &session, nullptr, &node), 25u);
    EXPECT_EQ(backend.getResultSize(ua, ctx, &session, nullptr, &node, 1, 25), 25u);
    // The index that stands for no match. It is asked from the backend, so the expectations below
    // do not depend on its value.
    const size_t none = backend.getEnd(ua, ctx, &session, nullptr, &node);
    const UA_DateTime after = ServerDetail::OpcUaTicks(kT0 + boost::posix_time::seconds(100));
    const UA_DateTime before = ServerDetail::OpcUaTicks(kT0 - boost::posix_time::seconds(100));
    // The third row, as the first lies at 0 s. Equal-or-after and equal-or-before both find row 3
    // itself, after gives 4 and before gives 2.
    const UA_DateTime third = ServerDetail::OpcUaTicks(kT0 + boost::posix_time::seconds(2));
    struct Case {
        UA_DateTime time;
        MatchStrategy strategy;
        size_t expected;
    };
    for (const Case& c : {Case{third, MATCH_EQUAL_OR_AFTER, 3}, Case{third, MATCH_AFTER, 4}, Case{third, MATCH_BEFORE, 2},
                          Case{third, MATCH_EQUAL_OR_BEFORE, 3}, Case{third, MATCH_EQUAL, 0},
                          // Outside the rows: nothing, not the nearest row.
                          Case{after, MATCH_EQUAL_OR_AFTER, none}, Case{after, MATCH_AFTER, none},
                          Case{before, MATCH_BEFORE, none}, Case{before, MATCH_EQUAL_OR_BEFORE, none}})
        EXPECT_EQ(backend.getDateTimeMatch(ua, ctx, &session, nullptr, &node, c.time, c.strategy), c.expected)
            << c.strategy;

    // 25 rows, 10 per call: continuation points 10 and 20.
    UA_ByteString in{0, nullptr};
    std::vector<uint32_t> points;
    std::vector<double> seen;
    // Three calls deliver 10, 10 and 5 rows. The range 1 to 25 is the same in each call; only the
    // continuation point moves the start.
    for (int call = 0; call < 3; ++call) {
        UA_DataValue values[10]{};
        UA_ByteString out{0, nullptr};
        size_t provided = 0;
        EXPECT_EQ(backend.copyDataValues(ua, ctx, &session, nullptr, &node, 1, 25, false, 10, UA_NumericRange{0, nullptr},
                                         false, &in, &out, &provided, values),
                  UA_STATUSCODE_GOOD);
        for (size_t i = 0; i < provided; ++i) {
            EXPECT_EQ(values[i].value.type, UaStructureOf(ValueKind::AI));
            // The cast is valid because the type was compared just before. The value is copied
            // out, since the structure is freed with the DataValue two lines on.
            seen.push_back(static_cast<const AnalogValue*>(values[i].value.data)->value);
            UA_DataValue_clear(&values[i]);
        }
        // The point just used is released, and then the new one takes its place, so at any time
        // exactly one continuation point is owned by the loop.
        UA_String_clear(&in);
        // A continuation point is 4 bytes holding the number of rows already delivered. The last
        // call returns an empty one, so only 10 and 20 are collected.
        if (out.length == 4) {
            uint32_t point = 0;
            std::memcpy(&point, out.data, 4);
            points.push_back(point);
        }
        in = out;
    }
    UA_String_clear(&in);
    EXPECT_EQ(points, (std::vector<uint32_t>{10, 20}));
    // Has to stop the test when rows are missing, because seen[24] is read next. That entry is
    // 24.0, the value of the last row.
    ASSERT_EQ(seen.size(), 25u);
    EXPECT_EQ(seen[24], 24.0);

    // A continuation point comes from the client and may be of any length. One shorter and one
    // longer than 4 bytes must both be refused with a bad status, not read as a number.
    for (size_t length : {3u, 8u}) {
        std::vector<UA_Byte> bytes(length, 1);
        // Points into the vector, which owns the bytes, so this one is never cleared.
        UA_ByteString bad{length, bytes.data()};
        UA_ByteString out{0, nullptr};
        size_t provided = 0;
        UA_DataValue values[1]{};
        EXPECT_EQ(backend.copyDataValues(ua, ctx, &session, nullptr, &node, 1, 25, false, 1, UA_NumericRange{0, nullptr},
                                         false, &bad, &out, &provided, values),
                  0x804A0000u);
    }
    UA_NodeId unknown = UA_NODEID_NUMERIC(3, 999);
    // A node that has no history buffer is answered like one without rows, not with an error.
    EXPECT_EQ(backend.lastIndex(ua, ctx, &session, nullptr, &unknown), 0u);
    // The namespace takes no part in the lookup.
    UA_NodeId otherNamespace = UA_NODEID_NUMERIC(4, 11);
    EXPECT_EQ(backend.lastIndex(ua, ctx, &session, nullptr, &otherNamespace), 25u);
}

TEST_F(HistoryBackendTest, DigitalRowsComeAsDigitalStructures) {
    Make(Input("DI", "DI_door", 10));
    backend = UA_HistoryDataBackend_lumoxSqlite(&f.server->GetHistoryContext());
    // Written straight into the table's queue, past the buffering: value 2 with flags 4.
    Gw::AddEntryToHistory("DI_door_buf", 0, 2, 4, ServerDetail::OpcUaTicks(kT0), 1, "opc_ua_history");
    Gw::FlushStatementQueue();
    UA_NodeId door = Ns1(10);
    UA_DataValue values[2]{};
    UA_ByteString in{0, nullptr}, out{0, nullptr};
    size_t provided = 0;
    // There is room for two values but the range holds a single row, so the call provides one and
    // leaves the continuation point empty.
    ASSERT_EQ(backend.copyDataValues(f.server->GetServer(), backend.context, &session, nullptr, &door, 1, 1, false, 2,
                                     UA_NumericRange{0, nullptr}, false, &in, &out, &provided, values),
              UA_STATUSCODE_GOOD);
    ASSERT_EQ(provided, 1u);
    // The table stores all values alike; the structure is chosen by the kind of the node. This
    // check is also what makes the cast below valid.
    ASSERT_EQ(values[0].value.type, UaStructureOf(ValueKind::DI));
    const auto* d = static_cast<const DigitalValue*>(values[0].value.data);
    EXPECT_EQ(d->flags, 4u);
    EXPECT_EQ(d->value, 2);
    EXPECT_EQ(values[0].sourceTimestamp, ServerDetail::OpcUaTicks(kT0));
    EXPECT_EQ(out.length, 0u);
    UA_DataValue_clear(&values[0]);
}

}  // namespace
