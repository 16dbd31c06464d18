// The rule methods and the rules file: adding a rule stores it, shows it under
// "RulesDiagnostics" and starts its evaluation; the failure table of the methods; the stored
// rules applied again at start with their first time; a rule that can no longer apply stays
// stored, inactive; the file written whole and a broken one kept aside.
#include "RuleFixture.h"

#include "uastack/Server.h"

#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::opcua::RuleFixture;

namespace {

// Adds the views a client or a restart would have of a rule: its object in the address space, the
// value of its "Arg1" and its entry in the file. The tests compare them with the rule's context,
// since adding and removing must keep all of them in step.
class RulesTest : public RuleFixture {
protected:
    // The rule's object under the RulesDiagnostics of the "Rules" object, or a null id.
    UA_NodeId RuleObject(uint32_t id) {
        // Two lookups along HasComponent (47): from the "Rules" object to its diagnostics, then to
        // "Rule_7" for id 7. The statuses are not looked at; a lookup that finds nothing leaves
        // the null id, which the tests recognise by a numeric identifier of 0.
        UA_NodeId diagnostics = UA_NODEID_NUMERIC(0, 0), object = UA_NODEID_NUMERIC(0, 0);
        UA_Server_translateBrowsePathToNodeId(Server(), UA_NODEID_NUMERIC(2, 50001), UA_NODEID_NUMERIC(0, 47), false,
                                              UA_QUALIFIEDNAME(2, "RulesDiagnostics"), &diagnostics);
        const std::string name = "Rule_" + std::to_string(id);
        UA_Server_translateBrowsePathToNodeId(Server(), diagnostics, UA_NODEID_NUMERIC(0, 47), false,
                                              UA_QUALIFIEDNAME(2, name.c_str()), &object);
        return object;
    }
    // "Arg1" of the rule's object: its elements and its source time stamp.
    std::vector<int64_t> Arg1(uint32_t id, int64_t* sourceTime = nullptr) {
        UA_NodeId arg1 = UA_NODEID_NUMERIC(0, 0);
        // "Arg1" is reached by HasProperty (46), not by HasComponent as the objects above are.
        UA_Server_translateBrowsePathToNodeId(Server(), RuleObject(id), UA_NODEID_NUMERIC(0, 46), false,
                                              UA_QUALIFIEDNAME(2, "Arg1"), &arg1);
        std::vector<int64_t> values;
        Gateway::OpcUaStack::ReadValueId read;
        read.nodeId = Gateway::OpcUaStack::NodeId(arg1.namespaceIndex, arg1.identifier.numeric);
        // Attribute 13 is the Value. This read goes through the stack's own node store because
        // UA_Server_readValue below gives the bare variant, without its time stamps.
        read.attributeId = 13;
        const auto value = Gateway::OpcUaStack::ServerOf(Server()).Nodes().Read(
            read, Gateway::OpcUaStack::TimestampsToReturn::Both);
        if (sourceTime != nullptr) *sourceTime = value.sourceTimestamp.ticks;
        UA_Variant out{};
        // A rule without an object ends here with an empty list.
        if (UA_Server_readValue(Server(), arg1, &out) != UA_STATUSCODE_GOOD) return values;
        // Time rules hold UInt32 and lux rules Int32. Both are widened to int64_t after a cast to
        // their own type, so -1800 stays negative and one vector type serves for both.
        for (size_t i = 0; i < out.arrayLength; ++i)
            values.push_back(out.type == &UA_TYPES[5] ? static_cast<const int32_t*>(out.data)[i]
                                                      : static_cast<const uint32_t*>(out.data)[i]);
        UA_Variant_clear(&out);
        return values;
    }
    // The closing quote belongs to the search text: without it, id 1 would also be found in the
    // entry of rule 10.
    bool Stored(uint32_t id) { return RulesFile().find("<Rule id=\"" + std::to_string(id) + "\"") != std::string::npos; }
};

// No rule method is called here, so the file can come only from the start of the server. The
// comparison is exact, down to the missing newline at the end.
TEST_F(RulesTest, AMissingRulesFileIsCreatedWithNoRules) {
    Make();
    EXPECT_EQ(RulesFile(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Rules/>");
    EXPECT_EQ(Context().RuleCount(), 0);
}

TEST_F(RulesTest, ATimeRuleIsStoredShownAndRunning) {
    Make();
    int reply = -1;
    // A rule from 22:00 to 06:00 with a level of 150, above the 100 that the context will hold.
    const std::vector<uint32_t> args = TimeArgs(7, 79200, 21600, kDo, 150);
    ASSERT_EQ(AddTimeRule(args, &reply), UA_STATUSCODE_GOOD);
    EXPECT_EQ(reply, 1);
    const std::string file = RulesFile();
    // The time differs from run to run, so only its number of digits is matched.
    EXPECT_TRUE(std::regex_search(file, std::regex("<Rule id=\"7\" type=\"TimeControl\" time=\"\\d{17,18}\">")))
        << file;
    EXPECT_NE(file.find("<Arguments type=\"array\" size=\"12\">"), std::string::npos) << file;
    EXPECT_NE(file.find("<Arg type=\"UInt32\">79200</Arg>"), std::string::npos) << file;
    // The client sees the arguments as they were sent, 150 included; the limit of 100 shows up in
    // the context's dimLevel alone.
    EXPECT_EQ(Arg1(7), std::vector<int64_t>(args.begin(), args.end()));
    EXPECT_NE(Context().GetRuleMeta(7), 0);
    const auto rule = Rule<ServerDetail::timeCtrlCtx>(7);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->dimLevel, 100u);
    EXPECT_EQ(rule->controlType, ServerDetail::kControlDigital);
    EXPECT_EQ(Context().GetOutputRuleCount(kDo).count, 1);
}

TEST_F(RulesTest, AnAnalogOutputGetsItsControlType) {
    Make();
    ASSERT_EQ(AddTimeRule(TimeArgs(8, 3600, 18000, kAo, 40)), UA_STATUSCODE_GOOD);
    // No argument names the kind of control: it follows from the output's id, here 21 instead of
    // 20.
    EXPECT_EQ(Rule<ServerDetail::timeCtrlCtx>(8)->controlType, ServerDetail::kControlAnalog);
}

TEST_F(RulesTest, LuxRulesClampAsSignedNumbers) {
    Make();
    // 250000 is cut to 100000 and the sunset offset 50000 to 0, while -10 and -1800 pass. Read as
    // unsigned, -10 would be 4294967286 and end at the upper limit. The low threshold may end up
    // above the high one; they are not swapped.
    ASSERT_EQ(AddLuxRule(LuxArgs(9, 250000, -10, 50000, -1800)), UA_STATUSCODE_GOOD);
    const auto rule = Rule<ServerDetail::luxCtrlCtx>(9);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->lowLux, 100000);
    EXPECT_EQ(rule->highLux, -10);
    EXPECT_EQ(rule->sunsetOffset, 0);
    EXPECT_EQ(rule->sunriseOffset, -1800);
    EXPECT_FALSE(rule->isSpecial);
    EXPECT_NE(RulesFile().find("<Arg type=\"Int32\">-1800</Arg>"), std::string::npos);
}

// The failures of adding: what is returned and that nothing is left behind.
TEST_F(RulesTest, AFailedAddLeavesNothing) {
    Make();
    struct Case {
        const char* name;
        std::vector<uint32_t> args;
        UA_StatusCode status;
    };
    std::vector<uint32_t> eleven = TimeArgs(11, 3600, 7200);
    eleven.pop_back();
    std::vector<uint32_t> noDay = TimeArgs(13, 3600, 7200);
    noDay[6] = 2;   // 30 February
    noDay[7] = 30;
    noDay[8] = 3;
    noDay[9] = 1;
    // A wrong number of elements is answered with a Good status, so there only the reply tells
    // that no rule was added. Id 99 belongs to no object, while 30 exists but is an input; both
    // end in the same status.
    const Case cases[] = {
        {"11 elements", eleven, UA_STATUSCODE_GOOD},
        {"no such output", TimeArgs(12, 3600, 7200, 99), UA_STATUSCODE_BADINTERNALERROR},
        {"a special day naming no calendar day", noDay, UA_STATUSCODE_BADINVALIDARGUMENT},
        {"an input that is no output", TimeArgs(14, 3600, 7200, kLux), UA_STATUSCODE_BADINTERNALERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reply = -1;
        EXPECT_EQ(AddTimeRule(c.args, &reply), c.status);
        // Not compared with 0, because a failed call may carry no reply at all, which CallRules
        // reports as -1.
        EXPECT_NE(reply, 1);
        // A successful add leaves traces in the file, the address space, the contexts and the
        // times. Each is checked, so that a failure halfway can't leave one of them behind.
        EXPECT_FALSE(Stored(c.args[0]));
        EXPECT_EQ(RuleObject(c.args[0]).identifier.numeric, 0u);
        EXPECT_FALSE(Context().HasRuleContext(c.args[0]));
        EXPECT_EQ(Context().GetRuleMeta(c.args[0]), 0);
    }
    // Two of the cases, the 11 elements and the impossible day, name this output and would have
    // raised its count.
    EXPECT_EQ(Context().GetOutputRuleCount(kDo).count, 0);
}

TEST_F(RulesTest, ALiveRuleIdIsRefusedAndTheRulesAreCapped) {
    Make();
    ASSERT_EQ(AddTimeRule(TimeArgs(1, 3600, 7200)), UA_STATUSCODE_GOOD);
    const std::string before = RulesFile();
    int reply = -1;
    // The second call differs in its times, so an overwrite would show: the file must stay
    // identical and the start remain 3600, not 100.
    EXPECT_EQ(AddTimeRule(TimeArgs(1, 100, 200), &reply), UA_STATUSCODE_BADNODEIDEXISTS);
    EXPECT_NE(reply, 1);
    EXPECT_EQ(RulesFile(), before);
    EXPECT_EQ(Rule<ServerDetail::timeCtrlCtx>(1)->startSeconds, 3600u);

    // With the limit at 2, rule 2 still fits beside rule 1 and rule 3 is the first one too many.
    Context().ruleLimit = 2;
    EXPECT_EQ(AddTimeRule(TimeArgs(2, 3600, 7200)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(AddTimeRule(TimeArgs(3, 3600, 7200), &reply), 0x80100000u);   // BadTooManyOperations
    EXPECT_NE(reply, 1);
    EXPECT_FALSE(Stored(3));
}

TEST_F(RulesTest, RemovingFollowsTheFailureTable) {
    Make();
    int reply = -1;
    EXPECT_EQ(RemoveRule(5, &reply), 0x806F0000u);   // BadNoMatch
    EXPECT_NE(reply, 1);
    // With nothing to remove, RemoveAll still returns Good and says so by a false reply, whereas
    // RemoveRule fails for an unknown id.
    EXPECT_EQ(RemoveAll(&reply), UA_STATUSCODE_GOOD);
    EXPECT_EQ(reply, 0);

    // Rules 5 and 6 share the digital output and rule 4 has the analog one, so removing rule 5
    // takes the digital output's count from 2 to 1.
    ASSERT_EQ(AddTimeRule(TimeArgs(5, 3600, 7200)), UA_STATUSCODE_GOOD);
    ASSERT_EQ(AddLuxRule(LuxArgs(6, 20, 50)), UA_STATUSCODE_GOOD);
    ASSERT_EQ(AddTimeRule(TimeArgs(4, 3600, 7200, kAo)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(RemoveRule(5, &reply), UA_STATUSCODE_GOOD);
    EXPECT_EQ(reply, 1);
    EXPECT_FALSE(Stored(5));
    EXPECT_EQ(RuleObject(5).identifier.numeric, 0u);
    EXPECT_EQ(Context().GetRuleMeta(5), 0);
    EXPECT_EQ(Context().GetOutputRuleCount(kDo).count, 1);

    // One rule's object is gone already: the others are removed all the same.
    ASSERT_EQ(UA_Server_deleteNode(Server(), RuleObject(4), true), UA_STATUSCODE_GOOD);
    // Rule 4 lost only its object, not its entry or its context, so RemoveAll has to get past a
    // lookup that fails and still empty both counts.
    EXPECT_EQ(RemoveAll(&reply), UA_STATUSCODE_GOOD);   // rule 6 is the last one looked up
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(Context().RuleCount(), 0);
    EXPECT_EQ(Context().LiveRuleCount(), 0u);
    EXPECT_EQ(RuleObject(6).identifier.numeric, 0u);
}

TEST_F(RulesTest, StoredRulesApplyAgainAtStartWithTheirFirstTime) {
    Make();
    const std::vector<uint32_t> args = TimeArgs(7, 79200, 21600);
    ASSERT_EQ(AddTimeRule(args), UA_STATUSCODE_GOOD);
    ASSERT_EQ(AddLuxRule(LuxArgs(8, 20, 50, -1800)), UA_STATUSCODE_GOOD);
    int64_t firstTime = 0;
    EXPECT_EQ(Arg1(7, &firstTime), std::vector<int64_t>(args.begin(), args.end()));
    const std::string stored = RulesFile();

    // The clock moves five hours ahead before the restart. If the start stamped the rules anew,
    // their time would differ from firstTime below.
    At(boost::posix_time::second_clock::universal_time() + boost::posix_time::hours(5));
    Make();
    EXPECT_TRUE(Context().HasRuleContext(7));
    EXPECT_TRUE(Context().HasRuleContext(8));
    EXPECT_EQ(Rule<ServerDetail::luxCtrlCtx>(8)->sunsetOffset, -1800);
    // Applying the stored rules must leave the file as it was, with no entry doubled and no time
    // renewed.
    EXPECT_EQ(RulesFile(), stored);
    int64_t time = 0;
    EXPECT_EQ(Arg1(7, &time), std::vector<int64_t>(args.begin(), args.end()));
    EXPECT_EQ(time, firstTime);
}

TEST_F(RulesTest, ARuleThatNoLongerAppliesStaysStoredInactive) {
    Make();
    ASSERT_EQ(AddTimeRule(TimeArgs(7, 79200, 21600, kAo)), UA_STATUSCODE_GOOD);
    ASSERT_EQ(AddTimeRule(TimeArgs(8, 79200, 21600)), UA_STATUSCODE_GOOD);
    // The analog output leaves the setup; a stored text no longer reads.
    std::string text = RulesFile();
    // A replacement of length 0 inserts the text before the closing tag. Rule 9 has a known type
    // but an argument that is no number; rule 10 has a type that does not exist.
    text.replace(text.find("</Rules>"), 0,
                 "<Rule id=\"9\" type=\"TimeControl\"><Arguments type=\"array\" size=\"12\"><Arg>x</Arg></Arguments>"
                 "</Rule><Rule id=\"10\" type=\"Unknown\"><Arguments type=\"array\" size=\"0\"/></Rule>");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next server reads it.
    std::ofstream(Context().GetRulesPath()) << text;
    f.Make(lumox::test::opcua::ChannelXml(port, "<ControllerId>C</ControllerId>",
                                          lumox::test::opcua::kCabinet + lumox::test::opcua::kFeeder +
                                              lumox::test::opcua::Output("DO", "DO_lamp", kDo, "DO_FxC")));
    EXPECT_FALSE(Context().HasRuleContext(7));
    EXPECT_TRUE(Context().HasRuleContext(8));
    EXPECT_TRUE(Stored(7));
    EXPECT_TRUE(Stored(9));
    EXPECT_TRUE(Stored(10));
    // Three causes lead to the same state: an output that is gone (7), an argument that can't be
    // read (9) and an unknown type (10). Rule 8 runs, so one bad entry does not stop the others.
    EXPECT_EQ(Context().inactiveRules, (std::set<uint32_t>{7, 9, 10}));

    // Removing deletes an inactive rule; adding one of its id replaces it.
    int reply = -1;
    EXPECT_EQ(RemoveRule(9, &reply), UA_STATUSCODE_GOOD);
    EXPECT_EQ(reply, 1);
    EXPECT_FALSE(Stored(9));
    // An inactive id is free to be taken, unlike a live one, which is refused with
    // BADNODEIDEXISTS. The new rule uses the digital output, which this setup still has.
    EXPECT_EQ(AddTimeRule(TimeArgs(7, 100, 200), &reply), UA_STATUSCODE_GOOD);
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(Rule<ServerDetail::timeCtrlCtx>(7)->startSeconds, 100u);
    EXPECT_NE(RulesFile().find("<Arg type=\"UInt32\">100</Arg>"), std::string::npos);
    // Rules 7 and 8 are live and 10 is inactive; all three must go.
    EXPECT_EQ(RemoveAll(&reply), UA_STATUSCODE_GOOD);
    EXPECT_EQ(Context().RuleCount(), 0);
}

TEST_F(RulesTest, ARulesFileThatDoesNotParseIsKeptAsideAndReplaced) {
    // The broken file has to be in place before Make, since the rules are read at start.
    std::filesystem::create_directories(f.dir.Path());
    const std::filesystem::path path = f.dir / "rules-opcua_1.xml";
    std::ofstream(path) << "<Rules><Rule id=\"1\"";
    Make();
    EXPECT_EQ(RulesFile(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Rules/>");
    int kept = 0;
    // Only the start of the name is compared, as what follows ".bad-" is not fixed; rfind with
    // position 0 matches at the beginning alone.
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.Path()))
        if (entry.path().filename().string().rfind("rules-opcua_1.xml.bad-", 0) == 0) ++kept;
    EXPECT_EQ(kept, 1);
}

// A stored rule's "size" pads its arguments with 0 up to at most 256: a damaged one made the
// start allocate 16 GB for "2000000000".
TEST(StoredRuleTest, TheArgumentCountIsBoundedWhateverItsSizeSays) {
    lumox::test::TempDir dir;
    const std::filesystem::path path = dir / "rules-opcua_1.xml";
    std::ofstream(path) << "<Rules><Rule id=\"7\" type=\"TimeControl\"><Arguments size=\"2000000000\"><Arg>7</Arg>"
                           "<Arg>20</Arg></Arguments></Rule><Rule id=\"8\" type=\"LuxControl\"><Arguments size=\"3\">"
                           "<Arg>8</Arg></Arguments></Rule></Rules>";
    // The context works on the file alone here, without a server.
    ServerDetail::serverContext context(path, "opcua_1");
    context.LoadRules();
    uint32_t id = 0;
    std::string type;
    std::vector<int64_t> args;
    // The first argument is the position in the file, not the rule's id: 0 gives rule 7.
    context.StoredRule(0, id, type, args);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(type, "TimeControl");
    // Two stored arguments and 254 zeros. This is an ASSERT because args[255] is read below.
    ASSERT_EQ(args.size(), 256u);
    EXPECT_EQ(args[1], 20);
    EXPECT_EQ(args[255], 0);
    context.StoredRule(1, id, type, args);
    // Below the bound the size is followed as written: one stored argument and two zeros make 3.
    EXPECT_EQ(args, (std::vector<int64_t>{8, 0, 0}));
}

TEST(RulesCrashTest, AWriterKilledAtRandomPointsLeavesARulesFileThatParses) {
    lumox::test::TempDir dir;
    const std::filesystem::path path = dir / "rules-opcua_1.xml";
    // The fixed seed repeats the delays, but where in a write the kill lands still depends on the
    // scheduler.
    std::mt19937 random(20261216);
    // The rounds share one path, so from the second on the writer loads the file that its killed
    // predecessor left.
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ServerDetail::serverContext context(path, "opcua_1");
            context.LoadRules();
            // The loop has no end, so the child never returns into the test framework; only the
            // kill below stops it.
            for (int64_t i = 0;; ++i) {
                // Ids run from 0 to 39, and every third step removes the one 20 places on: step 21
                // removes rule 1, added at step 1. The file thus keeps growing and shrinking, and
                // the kill can hit writes of different lengths.
                context.AddRule({i % 40, 20, 0, i, i + 60, 0, 0, 0, 0, 0, 0, 0}, i % 2 ? "TimeControl" : "LuxControl");
                context.RuleTime(static_cast<uint32_t>(i % 40), i);
                if (i % 3 == 0) context.RemoveRule(static_cast<uint32_t>((i + 20) % 40));
            }
        }
        // The kill comes at a random point once the writer has written the file a first time
        // (a loaded machine may take a while to get the child that far).
        for (int waited = 0; !std::filesystem::exists(path) && waited < 30000; waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Between 20 and 199 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 180));
        // SIGKILL can't be caught, so the writer gets no chance to finish or tidy up.
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so that nobody writes while the file is parsed.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        XMLResults results;
        const XmlConfig::XMLNodeExt document(XMLNode::parseFile(path.c_str(), nullptr, &results));
        EXPECT_EQ(results.error, eXMLErrorNone) << "round " << round;
        // A file can parse and still have lost its content, so the root element is checked as
        // well.
        EXPECT_FALSE(document.GetChild("Rules").isEmpty()) << "round " << round;
    }
}

}  // namespace
