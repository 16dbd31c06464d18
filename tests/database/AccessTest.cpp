/*
 * Follows a device's XML on its way to live objects, with the real registration code and doubles
 * for filter chains, buffers and value stores. Registration reads the objects, asks two installed
 * factories for chains and buffers and enters the results by id in the shared ObjectLocator; the
 * fixture notes what the factories made, so a test can push events, set targets and look at what
 * arrived. Locator and factories outlive a test and are therefore reset around it. The Database
 * tests add stored rows, the transaction and the writing of buffers within a budget; others read
 * setups, values and time tags straight from XML.
 */
#include "database/ControlResponse.h"
#include "database/HolderAccess.h"
#include "database/Database.h"
#include "database/DatabaseErrors.h"
#include "database/ObjectSetupXml.h"
#include "database/ProtocolAccess.h"

#include "support/BufferDouble.h"
#include "FilterDouble.h"
#include "support/LogCapture.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace Gateway::Database;
using namespace Gateway::Value;
using Gateway::ObjectLocator;
using lumox::test::BufferDouble;
using lumox::test::LatestValuesDouble;
using lumox::test::LogCapture;
using lumox::test::RecordingFilter;
using XmlConfig::XMLNodeExt;

namespace {

// The common device, a slave. buf_a is named by di1 and cn1, and ao1 borrows the chain of ai1 by
// ref, to show sharing. do1 has a nested Inversion and a response chain but no buffer, and tx1 is
// a text point. The expected counts in several tests depend on these six objects.
const char* kDevice = R"(
<Device id="dev1">
  <Protocol><Type isMaster="0">IEC 104</Type></Protocol>
  <Objects>
    <Object id="di1" type="DI" comment="breaker">
      <Address>1/100</Address>
      <Filter class="Scale"><Filter class="AddToBuffer"/></Filter>
      <Buffer id="buf_a"/>
    </Object>
    <Object id="ai1" type="AI" comment="voltage">
      <MxValue id="ai1_value"><Value>230.5</Value></MxValue>
      <Filter id="ai_chain" class="Deadband"/>
      <Buffer id="buf_b"/>
    </Object>
    <Object id="cn1" type="CN" comment="energy"><Buffer id="buf_a"/></Object>
    <Object id="do1" type="DO_FN" comment="switch">
      <SubType exec="Select" param="2">GI</SubType>
      <Filter class="OutputController"><Filter class="Inversion"/></Filter>
      <Response><Filter class="ControlResponse"/></Response>
    </Object>
    <Object id="ao1" type="AO" comment="setpoint"><Filter ref="ai_chain"/></Object>
    <Object id="tx1" type="TX" comment="text"><Buffer id="buf_t"/></Object>
  </Objects>
</Device>)";

using TestAccess = GatewayAccess;

// The maps hold plain pointers to doubles whose ownership goes to the registration code, so they
// are good just as long as the access that registered them lives.
class AccessTest : public ::testing::Test {
protected:
    // Clears the locator before the test as well as after it, so names left by other code in the
    // process cannot collide with the ids used here.
    void SetUp() override {
        ObjectLocator::Clear();
        MetricsRegistry::Instance().Reset();
        // Called once for a whole chain with its outermost element. Nested filters do not come
        // here on their own, so classes holds "Scale" for di1 and not "AddToBuffer".
        SetFilterChainFactory([this](const XMLNodeExt& element, const std::string& id, LatestValues& outputs,
                                     const std::shared_ptr<Gw::TaskIo>&) {
            auto filter = std::make_unique<RecordingFilter>();
            // The pointer is noted before the move below empties the unique_ptr.
            made[id] = filter.get();
            classes[id] = element.GetAttribute("class");
            outputsGiven = &outputs;
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(filter));
        });
        // The type is that of the object being registered when the buffer is made. A later object
        // that names the same id gets the existing buffer and does not come here.
        SetBufferFactory([this](const std::string& id, const XMLNodeExt& element, const std::string& type, bool, bool) {
            auto buffer = std::make_unique<BufferDouble>(id, 10);
            buffers[id] = buffer.get();
            bufferTypes[id] = type;
            // The common device's XML has no nullCounter attribute, so a value found here was put
            // on the element by the registration before it called the factory.
            nullCounters[id] = element.GetAttribute("nullCounter");
            return std::unique_ptr<DataEventBufferInterface>(std::move(buffer));
        });
    }
    // Both factories captured this and would otherwise be called by a later test with a dead
    // fixture. The accesses are locals of the test bodies and are already gone at this point.
    void TearDown() override {
        SetFilterChainFactory({});
        SetBufferFactory({});
        ObjectLocator::Clear();
    }

    // Runs the registration as a protocol would and hands back the access, which the caller must
    // keep: chains, buffers and their names go with it. New objects are appended to all. An
    // exception from RegisterAccess passes through, and the half-built access is freed on the way.
    std::unique_ptr<TestAccess> Register(const char* xml, std::vector<DbObject*>& all) {
        // Parsed into the fixture, not into a local, because the objects hand out their XML node
        // long after this call.
        device = XMLNodeExt(xml);
        auto access = std::make_unique<TestAccess>(&ObjectLocator::Instance(), mainValues, outputValues);
        // Named before the registration, since the objects are expected to report "proto" as their
        // access.
        access->SetName("proto");
        access->RegisterAccess(device, log.Logger(), log.Logger(), nullptr, all, nullptr);
        return access;
    }

    // The logger's name contains the test's name, so one test's lines are not counted in another.
    LogCapture log{"test.access." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    LatestValuesDouble mainValues;
    LatestValuesDouble outputValues;
    XMLNodeExt device;
    std::map<std::string, RecordingFilter*> made;
    std::map<std::string, std::string> classes;
    std::map<std::string, BufferDouble*> buffers;
    std::map<std::string, std::string> bufferTypes;
    std::map<std::string, std::string> nullCounters;
    // The store handed to the chain factory, kept to check that chains are given the outputs store
    // and not the main one.
    LatestValues* outputsGiven = nullptr;
};

// The objects are sorted into lists by kind, each list with its own index from 0. The text point
// comes last in the XML but is the second entry of the digital inputs, without value holder and
// chain.
TEST_F(AccessTest, RegisterAccessCreatesEveryKindInItsList) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    ASSERT_EQ(access->GetDigitalInputs().size(), 2u);  // di1 and the text point
    ASSERT_EQ(access->GetAnalogInputs().size(), 1u);
    ASSERT_EQ(access->GetCounters().size(), 1u);
    ASSERT_EQ(access->GetDigitalOutputs().size(), 1u);
    ASSERT_EQ(access->GetAnalogOutputs().size(), 1u);
    EXPECT_EQ(all.size(), 5u);  // every object but the text point
    EXPECT_EQ(access->GetDigitalInputs()[1]->GetIndex(), 1u);
    EXPECT_EQ(access->GetDigitalInputs()[1]->GetId(), "tx1");
    EXPECT_FALSE(access->GetDigitalInputs()[1]->HasValueHolder());
    EXPECT_EQ(access->GetDigitalInputs()[1]->GetFilter(), nullptr);
    EXPECT_EQ(access->GetDigitalInputs()[1]->GetBuffer(), buffers["buf_t"]);
    EXPECT_EQ(access->GetAnalogInputs()[0]->GetIndex(), 0u);
    EXPECT_EQ(access->GetObjects().size(), 6u);
    // Both cursors stand at the end of their lists after registration, not at the first object.
    EXPECT_EQ(access->mDiCursor, access->GetDigitalInputs().end());
    EXPECT_EQ(access->mAoCursor, access->GetAnalogOutputs().end());

    DbObject* di = access->GetDigitalInputs()[0];
    EXPECT_EQ(di->GetAddress(), "1/100");
    EXPECT_EQ(di->GetAccessName(), "proto");
    EXPECT_TRUE(di->HasNode());
    EXPECT_STREQ(di->GetNode().GetAttribute("comment"), "breaker");

    auto* output = access->GetDigitalOutputs()[0];
    EXPECT_TRUE(output->IsFunction());
    // The SubType has param 2 and the object reports 22, so the number in the XML is not handed on
    // as it stands.
    EXPECT_EQ(output->GetFunctionParam(), 22u);
    EXPECT_TRUE(output->IsSelect());
    // The Inversion sits inside the OutputController, so the search for it has to go down into
    // nested filters.
    EXPECT_TRUE(output->IsInverted());
    // The response chain gets the object's id with "_resp_filter", which keeps it apart from the
    // command chain "do1_filter".
    EXPECT_EQ(output->GetResponseFilter(), made["do1_resp_filter"]);
}

TEST_F(AccessTest, ChainsBuffersAndValuesAreRegisteredAndFoundByIdentifier) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    // filter chains: the element's id or the object's id + "_filter"
    EXPECT_EQ(classes["di1_filter"], "Scale");
    EXPECT_EQ(classes["ai_chain"], "Deadband");
    EXPECT_EQ(access->FindFilter("di1_filter"), made["di1_filter"]);
    // ao1 comes after ai1 in the XML, so the chain already exists when the ref is looked up.
    EXPECT_EQ(access->GetAnalogOutputs()[0]->GetFilter(), made["ai_chain"]);  // shared by ref
    EXPECT_EQ(outputsGiven, &outputValues);
    // buffers: made once per id, reused by the next object naming it
    EXPECT_EQ(buffers.size(), 3u);
    EXPECT_EQ(access->GetCounters()[0]->GetBuffer(), access->GetDigitalInputs()[0]->GetBuffer());
    // cn1 uses this buffer too, but the type stays that of di1, the first object to name it.
    EXPECT_EQ(bufferTypes["buf_a"], "DI");
    EXPECT_EQ(nullCounters["buf_a"], "1");
    EXPECT_EQ(ObjectLocator::GetAs<DataEventBufferInterface>("buf_b"), buffers["buf_b"]);
    // value holders: outputs in the outputs store, all others in the main store
    EXPECT_EQ(mainValues.Size(), 3u);
    EXPECT_EQ(outputValues.Size(), 2u);
    auto* holder = ObjectLocator::GetAs<ValueHolder>("ai1_value");
    EXPECT_EQ(holder, access->GetAnalogInputs()[0]->GetValueHolder());
    ASSERT_TRUE(access->GetAnalogInputs()[0]->GetValue());
    EXPECT_DOUBLE_EQ(access->GetAnalogInputs()[0]->GetValue()->GetDouble(), 230.5);
    // A constant from the XML is marked with the Setup bit and nothing else, so it can be told
    // from a value that was read or loaded.
    EXPECT_EQ(access->GetAnalogInputs()[0]->GetValue()->GetBits().Word(), Bitmask::Setup);
    // found through the access
    EXPECT_EQ(access->FindInputObjectById("cn1"), access->GetCounters()[0]);
    EXPECT_EQ(access->FindOutputObjectById("ao1"), access->GetAnalogOutputs()[0]);
    EXPECT_EQ(access->FindObject("do1"), access->GetDigitalOutputs()[0]);
    EXPECT_EQ(TestAccess::FindByIndex(access->GetDigitalInputs(), 1)->GetId(), "tx1");
}

// A slave object names the value of the master object it serves with <MxValue ref>: both hold
// the one value, whichever of the two protocols registers first.
TEST_F(AccessTest, MirrorsShareTheValueTheyNameWhicheverComesFirst) {
    // The second object has no value element on purpose: the slave refers to it as "DI_0_2_value",
    // a name the registration has to make up itself.
    const char* master = R"(<Device><Protocol><Type isMaster="1">ModBus TCP</Type></Protocol><Objects>
        <Object id="AI_0_1" type="AI" comment="level"><MxValue id="AI_0_1_value"><Value>7.5</Value></MxValue></Object>
        <Object id="DI_0_2" type="DI" comment="no value element"/></Objects></Device>)";
    const char* slave = R"(<Device><Protocol><Type>ModBus TCP</Type></Protocol><Objects>
        <Object id="AI_1_1" type="AI" comment="level"><MxValue ref="AI_0_1_value"/></Object>
        <Object id="DI_1_2" type="DI" comment="state"><MxValue ref="DI_0_2_value"/></Object></Objects></Device>)";
    // Registering the slave first means its refs name values that nobody owns yet. The holder made
    // for it then has to be the one the master takes over later, with the master's constant 7.5
    // put into it.
    for (bool masterFirst : {true, false}) {
        SCOPED_TRACE(masterFirst ? "master first" : "slave first");
        // Both passes use the same ids, so names from the first pass would hide a fault in the
        // second.
        ObjectLocator::Clear();
        std::vector<DbObject*> all;
        std::unique_ptr<TestAccess> first = Register(masterFirst ? master : slave, all);
        std::unique_ptr<TestAccess> second = Register(masterFirst ? slave : master, all);
        // From here on m is the master and s the slave, whatever the order of registration was.
        TestAccess& m = masterFirst ? *first : *second;
        TestAccess& s = masterFirst ? *second : *first;
        ValueHolder* level = ObjectLocator::GetAs<ValueHolder>("AI_0_1_value");
        EXPECT_EQ(m.GetAnalogInputs()[0]->GetValueHolder(), level);
        EXPECT_EQ(s.GetAnalogInputs()[0]->GetValueHolder(), level);
        ASSERT_TRUE(s.GetAnalogInputs()[0]->GetValue());
        EXPECT_DOUBLE_EQ(s.GetAnalogInputs()[0]->GetValue()->GetDouble(), 7.5);  // the owner's setup value
        // an object without <MxValue> is known by its id followed by "_value"
        EXPECT_EQ(s.GetDigitalInputs()[0]->GetValueHolder(), ObjectLocator::GetAs<ValueHolder>("DI_0_2_value"));
        EXPECT_EQ(m.GetDigitalInputs()[0]->GetValueHolder(), s.GetDigitalInputs()[0]->GetValueHolder());
        // a value the master's chain writes is the one the slave serves
        Gateway::Database::StoreHolder(level, boost::shared_ptr<EventInterface>(MakeAnalogEvent(3.25, 0, {})));
        // The slave's object received no event. It shows 3.25 because it reads the shared holder,
        // not a copy.
        EXPECT_DOUBLE_EQ(s.GetAnalogInputs()[0]->GetValue()->GetDouble(), 3.25);
        // An object that refers to another's value gets no holder under its own name.
        EXPECT_FALSE(ObjectLocator::Contains("AI_1_1_value"));
    }
}

TEST_F(AccessTest, EveryBufferOfAnObjectIsMadeAndTheFirstIsItsOwn) {
    std::vector<DbObject*> all;
    auto access = Register(R"(<Device><Objects><Object id="DO_1_2" type="DO" comment="pump">
        <Buffer id="DO_1_2_buf"/><Buffer id="DO_1_2_ctrl_response"/></Object></Objects></Device>)", all);
    ASSERT_EQ(buffers.size(), 2u);
    // The first in the order of the XML becomes the object's own buffer. Changing the order of the
    // two elements would change where the object looks for its events.
    EXPECT_EQ(access->GetDigitalOutputs()[0]->GetBuffer(), buffers["DO_1_2_buf"]);
    // the second one is there for the chains that name it
    EXPECT_EQ(ObjectLocator::GetAs<DataEventBufferInterface>("DO_1_2_ctrl_response"), buffers["DO_1_2_ctrl_response"]);
    EXPECT_EQ(bufferTypes["DO_1_2_ctrl_response"], "DO");
}

// The lookups throw instead of returning null, so a caller need not test the result but has to be
// ready for the exception.
TEST_F(AccessTest, UnknownIdentifiersGiveTheirErrors) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    try {
        access->FindInputObjectById("nope");
        // Fails the test when the lookup returns normally. EXPECT_THROW could not check the text
        // of the message.
        FAIL();
    } catch (const ObjectNotFound& e) {
        EXPECT_STREQ(e.what(), "Object not found");
    }
    // di1 exists, but as an input: the search for outputs must not find it.
    EXPECT_THROW(access->FindOutputObjectById("di1"), ObjectNotFound);
    // The list has one counter, so index 7 has to be refused and not read past the end.
    EXPECT_THROW(TestAccess::FindByIndex(access->GetCounters(), 7), ObjectNotFound);
    try {
        access->FindFilter("nope_filter");
        FAIL();
    } catch (const Gateway::IdNotFound& e) {
        EXPECT_STREQ(e.what(), "IdNotFound 'nope_filter'");
    }
    EXPECT_THROW(access->FindFilter("buf_a"), Gateway::IdNotFound);  // a buffer is not a chain
}

// Tells apart what stops a registration and what does not. An unknown type or a missing id
// attribute throws, while a ref to a missing chain is logged and leaves the object without a
// filter.
TEST_F(AccessTest, AnUnknownTypeOrAMissingReferenceIsReported) {
    std::vector<DbObject*> all;
    try {
        Register(R"(<Device><Objects><Object id="x" type="XX" comment=""/></Objects></Device>)", all);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown object type");
    }
    auto access = Register(R"(<Device><Objects>
        <Object id="a" type="AI" comment="lost"><Filter ref="missing"/></Object></Objects></Device>)", all);
    EXPECT_EQ(access->GetAnalogInputs()[0]->GetFilter(), nullptr);
    // The line starts with the object's comment, not with its id "a".
    EXPECT_EQ(log.Count("lost: IdNotFound 'missing'"), 1u);
    EXPECT_THROW(Register(R"(<Device><Objects><Object type="AI" comment="no id"/></Objects></Device>)", all),
                 XmlConfig::AttributeNotFound);
}

// The counterpart to the "1" expected for the IEC 104 device: with the protocol type OPC UA the
// attribute is not added to the buffer's element.
TEST_F(AccessTest, OpcUaBuffersKeepTheirCounter) {
    std::vector<DbObject*> all;
    auto access = Register(R"(<Device><Protocol><Type>OPC UA</Type></Protocol><Objects>
        <Object id="a" type="AI" comment=""><Buffer id="b1"/></Object></Objects></Device>)", all);
    EXPECT_EQ(nullCounters["b1"], "");
}

// A value of the last run is the start value of its object, kept apart by Cache; an input's is
// not topical until its source writes it again (a master's quality bits of then are cleared, a
// slave's kept), an output's is the state its last confirmed command left.
TEST_F(AccessTest, StoredRowsBecomeCachedInitialValues) {
    // master is the text for the isMaster attribute, stored the quality bits in the database row,
    // loaded the bits the object must have after registration.
    struct Case {
        const char* name;
        const char* master;
        const char* type;
        uint32_t stored;
        uint32_t loaded;
    };
    const Case cases[] = {
        {"master input, invalid then", "1", "AI", Bitmask::Invalid | Bitmask::NotTopical,
         Bitmask::Cache | Bitmask::NotTopical},
        {"master input, good then", "1", "AI", 0, Bitmask::Cache | Bitmask::NotTopical},
        {"master digital input", "1", "DI", 0, Bitmask::Cache | Bitmask::NotTopical},
        {"master counter", "1", "CN", Bitmask::Overflow, Bitmask::Cache | Bitmask::NotTopical | Bitmask::Overflow},
        {"slave input, invalid then", "0", "AI", Bitmask::Invalid,
         Bitmask::Cache | Bitmask::Invalid | Bitmask::NotTopical},
        {"slave input, good then", "0", "AI", 0, Bitmask::Cache | Bitmask::NotTopical},
        {"analog output", "1", "AO", 0, Bitmask::Cache},
        {"digital output", "0", "DO", 0, Bitmask::Cache},
    };
    // Both the locator and the value stores stay as they are between the cases, so each case has
    // to bring its own id.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database database(&ObjectLocator::Instance(), mainValues, outputValues);
        // Type, side and stored bits together make the id unique: the good master input is
        // "stored_AI10", the good slave input "stored_AI00".
        const std::string id = std::string("stored_") + c.type + c.master + std::to_string(c.stored);
        // The row must be known before the object is registered, because the registration looks
        // for it when it makes the value. Database and access are given the same locator and
        // stores. The row's id is the value's name, not the object's.
        database.RegisterStoredRows({DatabaseRow{id + "_value", 0, 17.25, c.stored, 1000000, false}});
        std::vector<DbObject*> all;
        // The XML also gives the constant 1, which would carry the Setup bit. The expected bits
        // have Cache and no Setup, so the stored row has to win over the constant.
        const std::string text = std::string(R"(<Device><Protocol><Type isMaster=")") + c.master +
                                 R"(">Modbus</Type></Protocol><Objects><Object id=")" + id + R"(" type=")" + c.type +
                                 R"(" comment=""><MxValue id=")" + id + R"(_value"><Value>1</Value></MxValue></Object>
            </Objects></Device>)";
        device = XMLNodeExt(text.c_str());
        TestAccess access(&ObjectLocator::Instance(), mainValues, outputValues);
        access.RegisterAccess(device, log.Logger(), log.Logger(), nullptr, all, nullptr);
        ASSERT_EQ(all.size(), 1u);
        auto value = all[0]->GetValue();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->GetBits().Word(), c.loaded) << Gateway::Value::FlagsToString(value->GetBits().Word());
        // The time is the row's own, one second after the epoch, and not the time of loading.
        EXPECT_EQ(ToEpochMicroseconds(value->GetTime()), 1000000);
        EXPECT_EQ(log.Count(id + "_value: Loaded MxValue from DB dump - "), 1u);
    }
}

TEST_F(AccessTest, AnEventThroughTheBufferSignalReachesNotifyOnce) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    auto* object = access->GetAnalogInputs()[0];
    // Plays the part of a filter that adds to a buffer: what enters the chain is pushed into
    // buf_b. The double has no route of its own, so without this line the buffer would stay empty.
    made["ai_chain"]->onCall = [this](const boost::shared_ptr<EventInterface>& event) { buffers["buf_b"]->Push(event); };
    // The value goes through the chain into the buffer, and the buffer's signal comes back to the
    // object, which logs it. Exactly one line of either kind shows that the object is connected
    // once.
    object->NewValue(12.5, 0u, boost::posix_time::ptime());
    EXPECT_EQ(buffers["buf_b"]->GetQueueSize(), 1u);
    EXPECT_EQ(log.Count("[ai1] 'voltage' AI event buffered"), 1u);
    EXPECT_EQ(log.Count("[ai1] 'voltage' AI event received"), 1u);
    // buf_a is shared by di1 and cn1: each of them hears each event
    buffers["buf_a"]->Push(MakeDigitalInputEvent(2, 0, {}));
    // The address stands in the line just for an object that has one: di1 shows 1/100, cn1 goes
    // straight on. A counter of type CN is written as CI.
    EXPECT_EQ(log.Count("[di1] 'breaker' DI 1/100 event buffered"), 1u);
    EXPECT_EQ(log.Count("[cn1] 'energy' CI event buffered"), 1u);
}

TEST_F(AccessTest, ResponsesReachTheObjectThatSentTheCommand) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    auto* output = access->GetDigitalOutputs()[0];
    // the command goes down the output chain into a buffer, as a master protocol would read it
    BufferDouble commands("cmd");
    // Captures the local buffer by reference. It is safe to call only while this test body runs,
    // which holds because nothing uses the chain afterwards.
    made["do1_filter"]->onCall = [&commands](const boost::shared_ptr<EventInterface>& event) { commands.Push(event); };
    output->Control(2, 0x840u, boost::posix_time::ptime(), "control", "received");
    ASSERT_EQ(commands.GetQueueSize(), 1u);
    auto entry = commands.Front();
    // Answers twice, once through the free function for the typed event and once through the
    // entry. Both must find the way back from the entry alone, since commands knows nothing of the
    // output object.
    EXPECT_TRUE(RespondToControl<DigitalControlEvent>(*entry, true, false));
    entry->RespondToControl(true, true);
    RecordingFilter* way_back = made["do1_resp_filter"];
    ASSERT_EQ(way_back->events.size(), 2u);
    // The response keeps the command's bits and adds its own: 0x840 with 0x8200 is 0x8A40. The
    // second answer, with true as its last argument, has 0x100 more and gives 0x8B40.
    EXPECT_EQ(way_back->events[0]->GetBits().Word(), 0x840u | 0x8200u);
    EXPECT_EQ(way_back->events[1]->GetBits().Word(), 0x840u | 0x8300u);
    EXPECT_TRUE(entry->IsAcknowledged());
    // and the object's own response operation uses the same way
    EXPECT_TRUE(output->Respond(*entry->GetEvent(), false, false));
    EXPECT_EQ(way_back->events.size(), 3u);
}

TEST_F(AccessTest, InputsAreMarkedNotTopicalAndInvalid) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    access->SetInputsNotTopical(true);  // only ai1 has a value
    ASSERT_EQ(made["ai_chain"]->events.size(), 1u);
    // The event is made from the present value: its Setup bit stays and NotTopical is added.
    EXPECT_EQ(made["ai_chain"]->events[0]->GetBits().Word(), Bitmask::Setup | Bitmask::NotTopical);
    access->SetInvalid(false);
    // Again exactly one event, so di1 and cn1, which have no value, are passed over here too. The
    // start-up call AddInvalidToBuffers treats such inputs differently.
    ASSERT_EQ(made["ai_chain"]->events.size(), 2u);
    EXPECT_TRUE(made["ai_chain"]->events[1]->GetBits().Test(Bitmask::Invalid));
}

// At channel start every input of a master puts an invalid value into its own buffer and into
// the buffers its chain routes to, whether or not it has a value, uses flags or has a chain. A
// buffer that several of them feed keeps one: the later one takes the place of the one before,
// as a value would.
TEST_F(AccessTest, EveryInputPutsAnInvalidValueIntoItsBuffers) {
    std::vector<DbObject*> all;
    // The objects cover the combinations: di_bare and di_alone have a buffer but no value, flags
    // or chain; ai_chain has a value and a chain but no buffer; cn_served has a buffer that its
    // chain names as well. The text point and the output must be left out.
    auto access = Register(R"(<Device><Protocol><Type isMaster="1">ModBus TCP</Type></Protocol><Objects>
        <Object id="di_bare" type="DI" comment=""><NoFlags>true</NoFlags><Buffer id="b_own"/></Object>
        <Object id="ai_chain" type="AI" comment=""><MxValue id="ai_chain_value"><Value>7.5</Value></MxValue>
          <Filter class="UpdateValue"/></Object>
        <Object id="cn_served" type="CN" comment=""><Buffer id="b_slave"/><Filter class="AddToBuffer"/></Object>
        <Object id="di_alone" type="DI" comment=""><NoFlags>true</NoFlags><Buffer id="b_alone"/></Object>
        <Object id="tx1" type="TX" comment=""><Buffer id="b_text"/></Object>
        <Object id="do1" type="DO" comment=""><Buffer id="b_command"/></Object></Objects></Device>)", all);
    // Set after the registration, because the buffers do not exist before it. Following the inputs
    // in order, b_own gets the entry of di_bare and then that of ai_chain, while b_slave gets that
    // of ai_chain and then that of cn_served.
    made["ai_chain_filter"]->targets = {buffers["b_slave"], buffers["b_own"]};
    made["cn_served_filter"]->targets = {buffers["b_slave"]};  // its own buffer once only

    access->AddInvalidToBuffers();
    ASSERT_EQ(buffers["b_alone"]->GetQueueSize(), 1u);
    ASSERT_EQ(buffers["b_own"]->GetQueueSize(), 1u);
    ASSERT_EQ(buffers["b_slave"]->GetQueueSize(), 1u);
    // A text point is in the list of digital inputs, yet its buffer must stay empty.
    EXPECT_EQ(buffers["b_text"]->GetQueueSize(), 0u);
    EXPECT_EQ(buffers["b_command"]->GetQueueSize(), 0u);
    const auto bare = buffers["b_alone"]->Front()->GetEvent();  // di_alone: no value, the kind's default
    EXPECT_EQ(bare->GetObjectType(), Gateway::Object::DI);
    EXPECT_TRUE(bare->GetBits().Test(Bitmask::Invalid));
    // The object never had a value, so the time must have been given to the event when it was made
    // for the buffer.
    EXPECT_TRUE(bare->HasTime());
    const auto fromChain = buffers["b_own"]->Front()->GetEvent();  // ai_chain, after di_bare: its current value
    EXPECT_EQ(fromChain->GetObjectType(), Gateway::Object::AI);
    EXPECT_DOUBLE_EQ(fromChain->GetDouble(), 7.5);
    EXPECT_TRUE(fromChain->GetBits().Test(Bitmask::Invalid));
    const auto last = buffers["b_slave"]->Front()->GetEvent();  // cn_served, after ai_chain
    EXPECT_EQ(last->GetObjectType(), Gateway::Object::CN);
    EXPECT_TRUE(last->GetBits().Test(Bitmask::Invalid));
    // The entry is known as a placeholder by its sequence number, and the replacing entry has to
    // be marked like the one it replaced.
    for (const char* id : {"b_alone", "b_own", "b_slave"}) {
        EXPECT_TRUE(buffers[id]->IsStartPlaceholder(buffers[id]->Front()->GetSeq())) << id;
    }
    // nothing passed through the chains
    EXPECT_TRUE(made["ai_chain_filter"]->events.empty());
}

// A station with objects of both sides takes only its master side's inputs: a served input's
// buffer hears the start value from the input that feeds it, once.
TEST_F(AccessTest, OnlyTheInputsTakenPutAnInvalidValueIntoTheirBuffers) {
    std::vector<DbObject*> all;
    // The device is a master, and di_served states isMaster 0 for itself. It serves the value of
    // di_read by ref.
    auto access = Register(R"(<Device><Protocol><Type isMaster="1">IEC101B</Type></Protocol><Objects>
        <Object id="di_read" type="DI" comment=""><MxValue id="di_read_value"><Value>1</Value></MxValue>
          <Filter class="AddToBuffer"/></Object>
        <Object id="di_served" type="DI" comment="" isMaster="0"><MxValue ref="di_read_value"/>
          <Buffer id="b_served"/></Object></Objects></Device>)", all);
    made["di_read_filter"]->targets = {buffers["b_served"]};

    // The predicate picks the inputs that take part. di_served is left out, so the one entry in
    // its buffer came from di_read, whose chain leads there.
    access->AddInvalidToBuffers([](const DbObject& object) { return object.GetId() != "di_served"; });
    ASSERT_EQ(buffers["b_served"]->GetQueueSize(), 1u);
    EXPECT_TRUE(buffers["b_served"]->Front()->GetEvent()->GetBits().Test(Bitmask::Invalid));
    // Without the choice, each of them puts its own, in the place of the one before.
    access->AddInvalidToBuffers();
    // The entry of the first call is still there, so replacing works across calls too and the
    // queue does not grow.
    EXPECT_EQ(buffers["b_served"]->GetQueueSize(), 1u);
    EXPECT_TRUE(buffers["b_served"]->IsStartPlaceholder(buffers["b_served"]->Front()->GetSeq()));
}

// The tree follows the lists by kind and not the XML, where tx1 stands last.
TEST_F(AccessTest, ObjectsAsTreeAndText) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    const boost::property_tree::ptree tree = access->ObjectsToPtree();
    ASSERT_EQ(tree.size(), 6u);
    auto it = tree.begin();
    std::advance(it, 2);  // di1, tx1, then ai1
    EXPECT_EQ(it->second.get<std::string>("id"), "ai1");
    EXPECT_EQ(it->second.get<std::string>("type"), "AI");
    EXPECT_EQ(it->second.get<std::string>("value.v"), "230.5");
    // The blank at the end belongs to the expected text.
    EXPECT_EQ(it->second.get<std::string>("value.f"), "Setup ");
    const auto& text_point = std::next(tree.begin())->second;  // no value holder
    EXPECT_EQ(text_point.get<std::string>("value.v"), "-");
    EXPECT_EQ(text_point.get<std::string>("value.f"), "Uninitialized");
    // di1 has a value holder but no constant, and shows "0". The text point has no holder at all
    // and shows "-".
    EXPECT_EQ(tree.begin()->second.get<std::string>("value.v"), "0");
    std::ostringstream text;
    access->PrintOn(text);
    for (const char* heading : {"DI container:", "AI container:", "CI container:", "DO container:", "AO container:"}) {
        EXPECT_NE(text.str().find(heading), std::string::npos) << heading;
    }
}

// Chains and buffers belong to the access, and their names leave the locator with it. The pointers
// in made and buffers must not be used after the reset.
TEST_F(AccessTest, DestroyingAnAccessFreesItsNames) {
    std::vector<DbObject*> all;
    auto access = Register(kDevice, all);
    EXPECT_TRUE(ObjectLocator::Contains("buf_a"));
    EXPECT_TRUE(ObjectLocator::Contains("di1_filter"));
    access.reset();
    EXPECT_FALSE(ObjectLocator::Contains("buf_a"));
    EXPECT_FALSE(ObjectLocator::Contains("di1_filter"));
}

TEST_F(AccessTest, RegistrationWithoutAFactoryFailsClearly) {
    // Takes away the chain factory alone. The error names di1_filter, since di1 is the first
    // object and has a chain of its own.
    SetFilterChainFactory({});
    std::vector<DbObject*> all;
    try {
        Register(kDevice, all);
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "no filter factory installed for chain di1_filter");
    }
}

TEST_F(AccessTest, ReadObjectSetupReadsTheVocabulary) {
    // Sets the attributes and children the reader knows, with values that differ from the
    // defaults, so that a field left unread is noticed.
    const XMLNodeExt element(R"(<Object id=" o1" type="DO" comment="a&#9;b" oldId="42" GIOff="1">
        <Address>3/4</Address><NoFlags>true</NoFlags>
        <SubType time="yes" exec="Select" pulse="Persistent output" param="5">Double</SubType><IFR>1</IFR>
        <Filter class="Scale"><Filter class="Inversion"/></Filter></Object>)");
    const ObjectSetup setup = ReadObjectSetup(element);
    // The id keeps its leading blank. Trimming it would change the name under which other elements
    // refer to the object.
    EXPECT_EQ(setup.id, " o1");
    EXPECT_EQ(setup.type, "DO");
    EXPECT_EQ(setup.oldId, 42u);
    EXPECT_TRUE(setup.giOff);
    // The XML says NoFlags and the field says useFlags, so the meaning is turned round: true
    // becomes false.
    EXPECT_FALSE(setup.useFlags);
    EXPECT_EQ(setup.address, "3/4");
    EXPECT_TRUE(setup.hasSubType);
    EXPECT_EQ(setup.subType, "Double");
    EXPECT_EQ(setup.subTypeTime, "yes");
    EXPECT_EQ(setup.subTypeExec, "Select");
    EXPECT_EQ(setup.subTypePulse, "Persistent output");
    EXPECT_EQ(setup.subTypeParam, 5u);
    EXPECT_TRUE(setup.ifr);
    // Found inside the Scale filter, at the second level.
    EXPECT_TRUE(setup.inverted);
    // An element with little more than an id shows the defaults. The IFR here has the same text as
    // above.
    const ObjectSetup bare = ReadObjectSetup(XMLNodeExt(R"(<Object id="b"><IFR>1</IFR></Object>)"));
    EXPECT_FALSE(bare.ifr);  // read only with a SubType
    EXPECT_TRUE(bare.useFlags);
    EXPECT_EQ(bare.oldId, 0u);
}

TEST_F(AccessTest, ValueConstantsFromXml) {
    const XMLNodeExt element(R"(<MxValue><Value>2</Value><Bitmask><Bit>Invalid</Bit><Bit>GI</Bit></Bitmask>
        <TimeTag>2024-02-03 04:05:06.5</TimeTag></MxValue>)");
    // Starts with 1 so that the 2 from the XML is seen to replace it.
    DigitalInputEvent di(1);
    ReadEventFromXml(di, element);
    EXPECT_EQ(di.GetUnsigned(), 2u);
    // The bits are given by name, one element for each, and are combined into one word.
    EXPECT_EQ(di.GetBits().Word(), Bitmask::Invalid | Bitmask::GI);
    EXPECT_EQ(di.GetTime(), boost::posix_time::time_from_string("2024-02-03 04:05:06.5"));
    AnalogEvent ai;
    // A comma is accepted as the decimal point. A time tag of digits alone counts milliseconds
    // since 1970, so 1000 is one second after the epoch.
    ReadEventFromXml(ai, XMLNodeExt("<MxValue><Value>1,5</Value><TimeTag>1000</TimeTag></MxValue>"));
    EXPECT_DOUBLE_EQ(ai.GetDouble(), 1.5);
    EXPECT_EQ(ToEpochMilliseconds(ai.GetTime()), 1000);
    EXPECT_THROW(ReadEventFromXml(ai, XMLNodeExt("<MxValue><Value>abc</Value></MxValue>")), std::invalid_argument);
    // An unknown bit name is an error and not ignored, so a typing mistake in a setup does not go
    // unnoticed.
    EXPECT_THROW(ReadEventFromXml(ai, XMLNodeExt("<MxValue><Bitmask><Bit>Nope</Bit></Bitmask></MxValue>")),
                 std::invalid_argument);
}

// A time tag is a time from the year 1400 to 9999 in one of its two forms; any other text is
// refused before it is converted (9.3e15 milliseconds and more overflowed, any text went to the
// date parser).
TEST_F(AccessTest, TimeTagsOutsideTheYears1400To9999AreRefused) {
    // Pairs an accepted text with the time it stands for. 253402300799999 is the last millisecond
    // of the year 9999. Digits after the sixth decimal are cut off, not rounded: .123456789 gives
    // .123456. Hour 24 and second 60 carry over into the next day or minute.
    const std::pair<const char*, const char*> taken[] = {
        {"0", "1970-01-01 00:00:00"},
        {"253402300799999", "9999-12-31 23:59:59.999"},
        {"2024-02-03 04:05:06", "2024-02-03 04:05:06"},
        {"2024-2-3 4:5:6.123456789", "2024-02-03 04:05:06.123456"},
        {"1400-01-01 00:00:00", "1400-01-01 00:00:00"},
        {" 2024-02-29 23:59:59.5 ", "2024-02-29 23:59:59.5"},
        // Forms the date-time library always read stay readable.
        {"2024-Jan-01 00:00:00", "2024-01-01 00:00:00"},
        {"2024-01-01 24:00:00", "2024-01-02 00:00:00"},
        {"2024-01-01 00:00:60", "2024-01-01 00:01:00"},
        {"2024-01-01 00:00:00.", "2024-01-01 00:00:00"},
        {"2024-jan-1 0:0:0.25", "2024-01-01 00:00:00.25"},
        {"2024-Dec-31 24:00:00", "2025-01-01 00:00:00"},
        {"9999-12-31 23:58:60", "9999-12-31 23:59:00"},
    };
    for (const auto& c : taken) {
        // The text is trimmed here because ReadTimeTag does not do it: a blank at the end is among
        // the refused texts below.
        EXPECT_EQ(Gateway::Value::ReadTimeTag(Trimmed(c.first)), boost::posix_time::time_from_string(c.second)) << c.first;
    }
    // These go in untrimmed. 253402300800000 is one millisecond past the last accepted one, and
    // 9999-12-31 24:00:00 would carry over into the year 10000. The literals with \x80 and \xff
    // are split in two because a hex escape takes in all hex digits that follow it.
    const char* refused[] = {"9300000000000000", "253402300800000", "99999999999999999999999", "1399-12-31 23:59:59",
                             "2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-01-01", "-5",
                             "2024-01-01T00:00:00", "2024-01-01 00:00:00x", "+2024-01-01 00:00:00", "1e3",
                             "32031-01-01 00:00:00", "1399-Dec-31 00:00:00", "2024-01-01 99999999999:00:00",
                             // Each field is checked before the date-time library converts it.
                             "2024-01-01 00:00:!59999", "2024-01-!99999 00:00:00", "2024-!99999-01 00:00:00",
                             "2024-01-01 !99999:00:00", "2024-01-01 00:!99999:00", "2024-01-01 00:00:00.!99999",
                             "2024-01-01 00:00:\x80" "59999", "2024-01-01 00:\xff" "99999:00", "2024-Jan-01 00:00:!59999",
                             "2024-Foo-01 00:00:00", "2024-Feb-30 00:00:00", "2024-01-01 25:00:00",
                             "2024-01-01 00:60:00", "2024-01-01 00:00:61", "2024-Jan-01 00:00:00.1234567890",
                             "9999-12-31 24:00:00", "9999-Dec-31 23:59:61", "2024-01-00 00:00:00",
                             "2024-00-01 00:00:00", "2024-1-1 0:0", "2024-Jan-01 00:00:00 "};
    for (const char* text : refused) {
        EXPECT_THROW(Gateway::Value::ReadTimeTag(text), std::invalid_argument) << text;
    }
    AnalogEvent ai;
    EXPECT_THROW(ReadEventFromXml(ai, XMLNodeExt("<MxValue><TimeTag>9300000000000000</TimeTag></MxValue>")),
                 std::invalid_argument);
    // The refused tag leaves no time behind: the event has none, as before the call.
    EXPECT_FALSE(ai.HasTime());
}

TEST_F(AccessTest, ProvideAccessCreatesFindsAndRegisters) {
    Database database(&ObjectLocator::Instance(), mainValues, outputValues);
    const XMLNodeExt node(kDevice);
    // The result is a plain pointer that the caller has to delete. The database just keeps it in
    // its list, so the unique_ptr on the next line is the owner.
    AccessBase* created = database.ProvideAccess(node, log.Logger(), nullptr, nullptr, true, nullptr);
    std::unique_ptr<AccessBase> owner(created);
    ASSERT_NE(dynamic_cast<Access*>(created), nullptr);
    EXPECT_EQ(created->GetObjects().size(), 6u);
    // One fewer than the access has, because the text point is not among the registered objects.
    EXPECT_EQ(database.GetRegisteredObjects().size(), 5u);
    EXPECT_EQ(log.Count("dev1: Register"), 1u);
    EXPECT_EQ(created->GetEventsLogger()->getName(), "events_csv");
    // the same node gives the same access
    EXPECT_EQ(database.ProvideAccess(node, log.Logger(), nullptr, nullptr, nullptr), created);
    // a finished access is registered and returned as it is
    TestAccess finished(&ObjectLocator::Instance(), mainValues, outputValues);
    const XMLNodeExt other("<Device/>");
    // finished lives on the stack, so it is handed over without giving up ownership, and nothing
    // is read from the empty device into it.
    EXPECT_EQ(database.ProvideAccess(other, log.Logger(), nullptr, nullptr, &finished), &finished);
    // The second ProvideAccess call for the first node added no entry: the two are created and
    // finished.
    EXPECT_EQ(database.GetAccesses().size(), 2u);
    EXPECT_FALSE(database.GetFormulaDiagnostics());
    // a destroyed access leaves the database
    owner.reset();
    // What is left is finished, which has no objects, so the list of registered objects is empty.
    EXPECT_EQ(database.GetAccesses().size(), 1u);
    EXPECT_TRUE(database.GetRegisteredObjects().empty());
}

// Makes sure the whole registration of a device is one transaction, and that the object for
// formula diagnostics is found by its SubType.
TEST_F(AccessTest, RegistrationRunsInsideTheTransactionAndFindsFormulaDiagnostics) {
    Database database(&ObjectLocator::Instance(), mainValues, outputValues);
    int transactions = 0;
    // The runner is given the work as a function and has to call it. One that does not would leave
    // the device unregistered.
    database.SetTransactionRunner([&transactions](const std::function<void()>& work) {
        ++transactions;
        work();
    });
    const XMLNodeExt node(R"(<Device><Objects>
        <Object id="fd" type="DI" comment=""><SubType>FormulaDiagnostics</SubType><Buffer id="fdb"/></Object>
        <Object id="v1" type="AI" comment=""><MxValue id="v1_value"><Value>4</Value></MxValue></Object>
        </Objects></Device>)");
    std::unique_ptr<AccessBase> access(database.ProvideAccess(node, log.Logger(), nullptr, nullptr, true, nullptr));
    EXPECT_EQ(transactions, 1);
    auto diagnostics = database.GetFormulaDiagnostics();
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->GetId(), "fd");
    EXPECT_EQ(log.Count("fd"), 0u);  // connects no Notify
    // One of the two ids is known in the locator and the other is not. A single entry in the
    // buffer follows.
    diagnostics->AddToBufferBulk({"v1_value", "missing"}, ObjectLocator::Instance());
    EXPECT_EQ(buffers["fdb"]->GetQueueSize(), 1u);
    EXPECT_EQ(log.Count("buffered"), 0u);
}

// Follows the amount of pending work through a series of calls, so the steps depend on each other
// and their order must stay.
TEST_F(AccessTest, FinalizeSerializeAndPendingWork) {
    Database database(&ObjectLocator::Instance(), mainValues, outputValues);
    std::unique_ptr<AccessBase> access(
        database.ProvideAccess(XMLNodeExt(kDevice), log.Logger(), nullptr, nullptr, true, nullptr));
    database.FinalizeNodes();
    // ai_chain is used by two objects and must still be configured just once.
    for (const char* id : {"di1_filter", "ai_chain", "do1_filter", "do1_resp_filter"}) {
        EXPECT_EQ(made[id]->configured, 1) << id;
    }
    EXPECT_EQ(database.GetPendingCount(), 0u);
    // buffers: di1 (buf_a), tx1 (buf_t), ai1 (buf_b), cn1 (buf_a) in object order
    EXPECT_TRUE(database.Serialize(false, 10));  // no buffer reported work: none is visited
    for (const char* id : {"buf_a", "buf_t", "buf_b"}) {
        EXPECT_EQ(buffers[id]->serializeCalls, 0) << id;
    }
    // The order of these calls, a, b, t, is the order in which the buffers are visited later, and
    // differs from the object order a, t, b.
    buffers["buf_a"]->SetPending(3);
    buffers["buf_b"]->SetPending(1);
    buffers["buf_t"]->SetPending(2);
    buffers["buf_a"]->SetPending(4);  // reported once until the synchronisation takes it
    mainValues.changed = true;
    // Four from buf_a, one from buf_b, two from buf_t and one for the changed latest values.
    EXPECT_EQ(database.GetPendingCount(), 8u);
    // the buffers that reported work, in the order they reported it, within the budget
    EXPECT_FALSE(database.Serialize(false, 2));
    // The latest values are written on each call, also on the first one, where no buffer had work,
    // and they do not count towards the budget.
    EXPECT_EQ(mainValues.serializeCalls, 2);
    EXPECT_FALSE(mainValues.lastFull);
    EXPECT_EQ(buffers["buf_a"]->serializeCalls, 1);
    EXPECT_FALSE(buffers["buf_a"]->lastSerializeFlag);  // also serves a DI: written whole
    EXPECT_EQ(buffers["buf_b"]->serializeCalls, 1);
    EXPECT_TRUE(buffers["buf_b"]->lastSerializeFlag);  // analog buffers in memory unless db.sqlite.analog
    EXPECT_EQ(buffers["buf_t"]->serializeCalls, 0);
    // Two from buf_t and one from the latest values, since the double keeps its changed flag after
    // it was written.
    EXPECT_EQ(database.GetPendingCount(), 3u);
    EXPECT_TRUE(database.Serialize(false, 10));  // resumes with buf_t
    EXPECT_EQ(buffers["buf_t"]->serializeCalls, 1);
    // buf_a was taken off the list when it was visited and has reported nothing since, so it is
    // not written again.
    EXPECT_EQ(buffers["buf_a"]->serializeCalls, 1);
    buffers["buf_b"]->SetPending(1);
    // With true as the first argument the buffers are passed over, but the report of buf_b is kept
    // and the next call with false picks it up.
    EXPECT_TRUE(database.Serialize(true, 10));  // latest values only
    EXPECT_EQ(buffers["buf_b"]->serializeCalls, 1);
    EXPECT_TRUE(database.Serialize(false, 10));
    EXPECT_EQ(buffers["buf_b"]->serializeCalls, 2);
    EXPECT_EQ(database.GetPendingCount(), 1u);  // the latest values' change of the double
    std::ostringstream text;
    text << database;
    EXPECT_NE(text.str().find("DI container:"), std::string::npos);
}

// Builds objects straight from an element, without an access or the factories. The chain, response
// chain and holder are locals declared before the objects, so they outlive them. The buffer is
// null.
TEST_F(AccessTest, ObjectsAreMadeFromTheirElement) {
    const XMLNodeExt element(R"(<Object id="x1" type="AO" comment="set"><Address>9</Address>
        <SubType exec="Select">Float</SubType></Object>)");
    RecordingFilter chain;
    RecordingFilter responses;
    ValueHolder holder;
    AnalogOutputObject output(element, log.Logger(), &holder, &chain, nullptr, &responses, log.Logger(), log.Logger(),
                              "proto", nullptr);
    EXPECT_EQ(output.GetId(), "x1");
    EXPECT_EQ(output.GetAddress(), "9");
    EXPECT_TRUE(output.IsSelect());
    EXPECT_EQ(output.GetResponseFilter(), &responses);
    // The element says type AO, but a digital input is made from it all the same: the class chosen
    // by the caller decides, not the attribute.
    DigitalInputObject input(element, log.Logger(), &holder, &chain, nullptr, log.Logger(), log.Logger(), "proto",
                             nullptr);
    EXPECT_EQ(input.GetComment(), "set");
    EXPECT_STREQ(input.GetNode().GetChild("SubType").GetText(), "Float");
}

}  // namespace
