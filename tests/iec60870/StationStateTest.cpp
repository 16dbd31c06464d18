// The 104 controlled station's JSON state: what a fresh station writes, a state restored and
// written again unchanged, the station carrying on with what it restored, and faulty documents
// refused whole.
#include <nlohmann/json.hpp>

#include "StationFixture.h"

namespace {

using namespace lumox::test;
using iec60870::CIec104SrvDataLayer;
using nlohmann::json;

// Runs the 104 station's data layer through its JSON state. Tests build a valid state with
// Changed, load it through FromJson or FromJsonString, and compare what the layer writes back.
class StationStateTest : public StationTest {
protected:
    // Hides any outer Layer inside this fixture, because the tests need the members of the 104
    // server class itself. The cast is to a reference, so a stack with another data layer throws
    // std::bad_cast instead of yielding null.
    static CIec104SrvDataLayer& Layer(CIecStack& stack) {
        return dynamic_cast<CIec104SrvDataLayer&>(stack.GetDataLayer());
    }
    // An M_ME_NC_1 answer (cause 5) with the station's originator and address lengths (2, 2):
    // IOA 200, 1.5 with good quality.
    static json Answer() {
        C101Data asdu;
        asdu.SetHeader(C101Data::M_ME_NC_1, false, true, 5, 1, 2, 2, 0);
        // Both the address and the float are low octet first: 200, 0 is address 200, and 00 00 C0
        // 3F is 0x3FC00000, which is 1.5. The last octet is the quality.
        const uint8_t object[] = {200, 0, 0x00, 0x00, 0xC0, 0x3F, 0x00};
        // The object goes in at the current end of the header, so the copy has to come before the
        // length grows. The 6 header octets and these 7 make an ASDU of 13.
        std::copy(std::begin(object), std::end(object), asdu.GetBuffer() + asdu.GetLength());
        *asdu.GetLengthRef() += sizeof object;
        // The second octet holds the number of objects, here one.
        asdu.GetBuffer()[1] = 1;
        return asdu.ToJson();
    }
    // A state unlike a fresh station's in every field.
    json Changed(CIecStack& stack) {
        // Starts from what the station writes now, so the keys not set below, such as rcvData and
        // sndData, stay valid.
        json state = Layer(stack).ToJson();
        // A real queue writes this part, so its format is not repeated here. It needs at least one
        // record, since a case of the faulty states removes the code of eventList[0].
        CEventQueue queue;
        queue.PushRecord(coreToProt::SEventRefreshAllValues{});
        state["base_layer"]["InputEvents"] = queue.ToJson();
        // The order counts: the acknowledgements to the core are later expected as ai, then di.
        state["unAckedEvents"] = json::array({json{{"type", 1}, {"objectId", ai}}, json{{"type", 0}, {"objectId", di}}});
        state["giDiIndex"] = 1;
        state["giAiIndex"] = 0;
        // The largest value that fits in 32 bits; the faulty states include one more, 4294967296,
        // which must be refused.
        state["giCiIndex"] = 4294967295u;
        state["receivedClockSync"] = 1;
        state["rcvDateTime"] = json::array({26, 12, 16, 21, 5, 30, 250});
        state["sndDateTime"] = json::array({26, 12, 16, 20});
        // With this false, the restored station has to report ProtocolInitialized again, which the
        // restore test looks for.
        state["currentProtocolInitialized"] = false;
        state["allObjectsInitialized"] = true;
        state["sendTimesyncCommand"] = true;
        state["mSendGi"] = true;
        state["mGiSent"] = true;
        state["mResponseQueue"] = json::array({Answer()});
        return state;
    }
};

TEST_F(StationStateTest, AFreshStationWritesItsEmptyState) {
    CIecStack& stack = Station104();
    const json state = json::parse(Layer(stack).ToJsonString());
    EXPECT_EQ(state["TYPE"], "CIec104SrvDataLayer");
    EXPECT_EQ(state["currentProtocolInitialized"], true);
    EXPECT_EQ(state["rcvDateTime"], json::array({-1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(state["sndDateTime"], json::array({-1, -1, -1, -1}));
    EXPECT_EQ(state["unAckedEvents"], json::array());
    EXPECT_EQ(state["mResponseQueue"], json::array());
    EXPECT_TRUE(state["base_layer"]["InputEvents"].is_object());
    // Compact, keys in ascending order.
    const std::string text = Layer(stack).ToJsonString();
    EXPECT_EQ(text.find(": "), std::string::npos);
    // Keys sort by character code, so the capital T (0x54) comes before the small a (0x61).
    EXPECT_LT(text.find("\"TYPE\""), text.find("\"allObjectsInitialized\""));
    EXPECT_LT(text.find("\"giAiIndex\""), text.find("\"giCiIndex\""));
}

TEST_F(StationStateTest, ARestoredStateIsWrittenAgainUnchangedAndTheStationGoesOnWithIt) {
    CIecStack& stack = Station104();
    Drain(stack);
    const json state = Changed(stack);
    std::vector<std::string> synced;
    Layer(stack).SetCallback([&](const std::string& text) { synced.push_back(text); });
    Layer(stack).FromJsonString(state.dump());
    Layer(stack).SyncState();
    ASSERT_EQ(synced.size(), 1u);
    // Compared first as values, where a difference is easy to read, then as text, which also fixes
    // key order and spacing.
    EXPECT_EQ(json::parse(synced[0]), state);
    EXPECT_EQ(synced[0], state.dump());

    // The station goes on with it: the clock synchronisation it was to send, the prepared answer,
    // the unconfirmed values acknowledged to the core once the control centre confirms, and the
    // protocol reported initialised again (the station reads no objects).
    stack.GetOutputEvents().Clear();
    Collect(stack, 2);
    for (int i = 0; i < 5; ++i) {
        // An S-frame confirming everything received so far. The receive number sits one bit to the
        // left across two octets: 2 gives 0x04, 0x00, and 200 gives 0x90, 0x01.
        Exchange(stack, {0x68, 4, 0x01, 0, static_cast<uint8_t>((received << 1) & 0xFF),
                         static_cast<uint8_t>(received >> 7)});
    }
    // The clock synchronisation goes out ahead of the prepared answer.
    EXPECT_EQ(asdus.at(0).at(0), C101Data::C_CS_NA_1);
    const Asdu expected = {13, 1, 5, 0, 1, 0, 200, 0, 0x00, 0x00, 0xC0, 0x3F, 0x00};
    EXPECT_EQ(asdus.at(1), expected);
    CEventQueue::CEvent event;
    bool initialised = false;
    std::vector<uint32_t> acknowledged;
    // At returns false past the last event, which ends the loop.
    for (std::size_t i = 0; stack.GetOutputEvents().At(i, event); ++i) {
        initialised = initialised || event.GetCode() == protToCore::ProtocolInitialized;
        if (event.GetCode() == protToCore::Acknowledge)
            acknowledged.push_back(protToCore::SEventAcknowledge::Decode(event.GetData(), event.GetLength()).objectId);
    }
    EXPECT_TRUE(initialised);
    EXPECT_EQ(acknowledged, (std::vector<uint32_t>{ai, di}));
    EXPECT_TRUE(Layer(stack).UnAckedEvents().empty());
}

TEST_F(StationStateTest, AStateOfAnotherClassIsIgnoredAndNullEmptiesTheUnconfirmedValues) {
    CIecStack& stack = Station104();
    Drain(stack);
    json state = Changed(stack);
    // Loads a full state first, so that a document wrongly taken as a reset would show in the
    // comparison.
    Layer(stack).FromJson(state);
    const std::string before = Layer(stack).ToJsonString();
    // A different class name is passed over without an exception, whereas a TYPE that is not a
    // string is refused with one.
    Layer(stack).FromJson(json{{"TYPE", "C101Data"}});
    EXPECT_EQ(Layer(stack).ToJsonString(), before);

    state["unAckedEvents"] = nullptr;
    Layer(stack).FromJson(state);
    EXPECT_TRUE(Layer(stack).UnAckedEvents().empty());
    // Elements of an object are taken in key order.
    state["unAckedEvents"] = json{{"b", {{"type", 2}, {"objectId", 9}}}, {"a", {{"type", 1}, {"objectId", 8}}}};
    Layer(stack).FromJson(state);
    // Each pair is type, then objectId. Key "a" comes before "b" although it is written second, so
    // object 8 precedes object 9.
    const std::deque<std::pair<uint32_t, uint32_t>> expected = {{1, 8}, {2, 9}};
    EXPECT_EQ(Layer(stack).UnAckedEvents(), expected);
}

TEST_F(StationStateTest, AFaultyStateIsRefusedWholeAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    // Each entry spoils an otherwise valid state in one respect. Faults in keys read late matter
    // as much as early ones: they show whether anything was applied before the fault was found.
    const std::vector<Case> cases = {
        {"TYPE not a string", [](json& s) { s["TYPE"] = 5; }},
        {"base_layer not an object", [](json& s) { s["base_layer"] = json::array(); }},
        {"an input event without its code", [](json& s) { s["base_layer"]["InputEvents"]["eventList"][0].erase("mEventCode"); }},
        {"no mGiSent, the last but one key", [](json& s) { s.erase("mGiSent"); }},
        {"no rcvData", [](json& s) { s.erase("rcvData"); }},
        {"a short rcvDateTime", [](json& s) { s["rcvDateTime"] = json::array({26, 12, 16}); }},
        {"rcvDateTime not an array", [](json& s) { s["rcvDateTime"] = "yesterday"; }},
        {"a month of 300", [](json& s) { s["sndDateTime"][1] = 300; }},
        {"a millisecond of 40000", [](json& s) { s["rcvDateTime"][6] = 40000; }},
        {"a flag as text", [](json& s) { s["mSendGi"] = "yes"; }},
        {"a negative position", [](json& s) { s["giAiIndex"] = -1; }},
        {"a position past 32 bits", [](json& s) { s["giDiIndex"] = 4294967296u; }},
        {"an unconfirmed value without its id", [](json& s) { s["unAckedEvents"][1].erase("objectId"); }},
        {"an unconfirmed value of kind 7", [](json& s) { s["unAckedEvents"][0]["type"] = 7; }},
        {"an unconfirmed value that is a number", [](json& s) { s["unAckedEvents"][0] = 3; }},
        {"unAckedEvents a number", [](json& s) { s["unAckedEvents"] = 3; }},
        {"an answer of 250 octets", [](json& s) { s["mResponseQueue"][0]["messageLength"] = 250; }},
        {"an answer with one-octet common address", [](json& s) { s["mResponseQueue"][0]["asduAddressLength"] = 1; }},
        {"an answer with three-octet object addresses", [](json& s) { s["mResponseQueue"][0]["objectAddressLength"] = 3; }},
        {"an answer with four-octet addresses", [](json& s) { s["mResponseQueue"][0]["objectAddressLength"] = 4; }},
        {"an empty answer", [](json& s) { s["mResponseQueue"][0]["messageLength"] = 0; }},
        {"an answer of another class", [](json& s) { s["mResponseQueue"][0]["TYPE"] = "CEvent"; }},
        {"250 answers", [](json& s) { s["mResponseQueue"] = json::array(); for (int i = 0; i < 250; ++i) s["mResponseQueue"].push_back(Answer()); }},
        {"mResponseQueue an object", [](json& s) { s["mResponseQueue"] = json::object(); }},
        {"sndData without the originator", [](json& s) { s["sndData"] = Answer(); s["sndData"]["originatorLength"] = false; }},
    };
    // One station serves all cases, which works only because a refused state leaves it as it was.
    CIecStack& stack = Station104();
    Drain(stack);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since spoil alters it in place.
        json state = Changed(stack);
        c.spoil(state);
        const std::string before = Layer(stack).ToJsonString();
        const std::size_t inputs = stack.GetInputEvents().Size();
        // Any exception type will do, because the faults are of different kinds; what counts is
        // that the state before and after is the same.
        EXPECT_ANY_THROW(Layer(stack).FromJsonString(state.dump()));
        EXPECT_EQ(Layer(stack).ToJsonString(), before);
        EXPECT_EQ(stack.GetInputEvents().Size(), inputs);
    }
    // The document itself is valid, but the parser accepts nothing after its end, so the extra
    // bracket fails before any field is read.
    EXPECT_THROW(Layer(stack).FromJsonString(Changed(stack).dump() + "]"), json::parse_error);
    // The library's own errors where the type is wrong.
    json state = Changed(stack);
    // The JSON library does not convert a number to bool, so 1 is refused where true would pass.
    state["mGiSent"] = 1;
    EXPECT_THROW(Layer(stack).FromJson(state), json::type_error);
}

}  // namespace
