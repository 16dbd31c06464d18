// The simulated IED of the two-device model through the MMS client interface: name lists with
// continuation, reads, writes, type specifications, named variable lists, files and the faults
// the helper injects.
#include "SimFixture.h"

#include "mmsstack/ValueText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

using namespace mmstest;

namespace {

// Exercises the client services one by one against the simulated IED and checks both the status of
// a request and the data it brings. A request returns a status at once and hands its result to a
// callback while the client is pumped; Await joins the two, and the lambdas copy the result out
// before they pass the status on. AllNames repeats a name list request, each time after the last
// name received, until nothing follows. Later cases inject faults through the helper or the faults
// file, load models that must be refused, and count open descriptors.
std::vector<std::string> AllNames(MmsClientInterface& c, ObjectClass cls, NameScope scope, const std::string& domain,
                                  int* rounds = nullptr) {
    std::vector<std::string> names;
    std::string after;
    for (int round = 1;; ++round) {
        NameList got;
        const int s = SimIedTest::Await(c, [&](auto cb) {
            return c.GetNameList(cls, scope, domain, after, [&got, cb](int r, const NameList& l) {
                got = l;
                cb(r);
            });
        });
        EXPECT_EQ(0, s);
        names.insert(names.end(), got.names.begin(), got.names.end());
        if (rounds) *rounds = round;
        // An empty answer ends the loop even if it claims that more follows: there would be no
        // last name to continue from.
        if (!got.moreFollows || got.names.empty() || s != 0) break;
        after = got.names.back();
    }
    return names;
}

TEST_F(SimIedTest, RequestsBeforeTheAssociationAreRefusedAtOnce) {
    auto c = NewClient();
    // The refusal is the return value itself; the callback must not run as well, so it fails the
    // test if it does.
    EXPECT_EQ(ClientResult::kServerNotConnected, c->Identify([](int, const Identity&) { FAIL(); }));
    Associate(*c);
    EXPECT_TRUE(c->Associated());
    AssociateParams p;
    // The parameters do not matter here, since an associated client refuses a second association
    // at once.
    EXPECT_EQ(ClientResult::kBadConnectionState, c->Associate(p, [](int) { FAIL(); }));
    Identity id;
    EXPECT_EQ(0, Await(*c, [&](auto cb) {
                  return c->Identify([&id, cb](int r, const Identity& i) {
                      id = i;
                      cb(r);
                  });
              }));
    EXPECT_EQ("lumox", id.vendor);
    EXPECT_EQ("two-device test IED", id.model);
    EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->Conclude(cb); }));
    EXPECT_FALSE(c->Associated());
}

TEST_F(SimIedTest, NameListsContinueAfterTheLastNameReceived) {
    auto c = AssociatedClient();
    EXPECT_EQ((std::vector<std::string>{"LD0", "PROT"}), AllNames(*c, ObjectClass::Domain, NameScope::Vmd, ""));
    int rounds = 0;
    const auto names = AllNames(*c, ObjectClass::NamedVariable, NameScope::Domain, "LD0", &rounds);
    // At eight names an answer, more than five rounds means over forty names, so continuation is
    // really used.
    EXPECT_GT(rounds, 5);  // eight names per answer
    // Continuing after a name relies on a fixed order. A repeated name would make the set smaller
    // than the list, and a wrong restart would break the sorting.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size());
    // A sample across levels and kinds: a logical node, a constraint, a leaf, report block
    // attributes and control objects. Every level of the tree is a name of its own.
    for (const char* n : {"XCBR1", "XCBR1$ST", "XCBR1$ST$Pos$stVal", "LLN0$BR$brcb01$RptEna", "LLN0$BR$brcb01$ResvTms",
                          "LLN0$RP$urcb01$Resv", "CSWI1$CO$Pos$SBOw", "CSWI1$CO$Pos$Oper$ctlVal", "CSWI1$CF$Pos$ctlModel",
                          "XCBR1$CO$Pos$SBO", "MMXU1$MX$TotW$mag$f"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), n)) << n;
    EXPECT_EQ((std::vector<std::string>{"LLN0$DS1"}), AllNames(*c, ObjectClass::NamedVariableList, NameScope::Domain, "LD0"));
    // An unknown domain is an error of the service, not an empty list.
    EXPECT_EQ(ClientResult::kConfirmedServiceError,
              Await(*c, [&](auto cb) {
                  return c->GetNameList(ObjectClass::NamedVariable, NameScope::Domain, "NOPE", "",
                                        [cb](int r, const NameList&) { cb(r); });
              }));
}

TEST_F(SimIedTest, ReadsAndWritesVariablesWithAccessErrorsPerVariable) {
    auto c = AssociatedClient();
    EXPECT_EQ("[01]", ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));
    EXPECT_EQ("{{f0e+00},[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", ReadText(*c, "LD0/MMXU1$MX$TotW"));
    EXPECT_EQ("error, 10(object-non-existent)", ReadText(*c, "LD0/XCBR1$ST$Nope"));
    // Each variable gets its own result and the good write goes through despite the others: -1
    // accepted, 3 access denied for a status value, 7 a type that does not fit, 10 no such object.
    const auto results = Write(*c, {{"LD0/MMXU1$CF$TotW$db", "+500"},
                                    {"LD0/XCBR1$ST$Pos$stVal", "[10]"},
                                    {"LD0/MMXU1$CF$TotW$db", "T"},
                                    {"LD0/NOPE$CF$x", "1"}});
    EXPECT_EQ((std::vector<int>{-1, 3, 7, 10}), results);
    // The third write addressed the same variable with a boolean; its refusal left the +500 of the
    // first in place.
    EXPECT_EQ("+500", ReadText(*c, "LD0/MMXU1$CF$TotW$db"));
    EXPECT_EQ("[01]", ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));
    // An encoder that fails stops the request before it goes out.
    ObjectName n = ObjectName::Domain("LD0", "MMXU1$CF$TotW$db");
    // The text <1> cannot be encoded, so Write returns the failure directly and the callback must
    // stay silent.
    EXPECT_EQ(ClientResult::kEncodingFailure,
              c->Write({n}, {[](BerWriter& w) { return EncodeValueText(w, "<1>"); }}, [](int, const std::vector<int>&) {
                  FAIL();
              }));
    // The helper lists accepted writes with reference and value.
    EXPECT_NE(std::string::npos, HelperOutput("writes").find(" write LD0/MMXU1$CF$TotW$db +500"));
    // A second client of the same IED sees the value.
    auto other = AssociatedClient();
    EXPECT_EQ("+500", ReadText(*other, "LD0/MMXU1$CF$TotW$db"));
}

TEST_F(SimIedTest, ValueWhoseTextWouldNotReadBackReachesOtherClientsUnchanged) {
    auto c = AssociatedClient();
    const ObjectName vendor = ObjectName::Domain("LD0", "LLN0$DC$NamPlt$vendor");
    int status = -1;
    std::vector<int> results;
    // The bytes are put in directly instead of through EncodeValueText, because the text form has
    // no way to read back a quote followed by a comma and a line break.
    ASSERT_EQ(0, c->Write({vendor}, {[](BerWriter& w) { return w.PutString(DataTag::kVisibleString, "a\"b,\nc"); }},
                          [&](int r, const std::vector<int>& res) {
                              status = r;
                              results = res;
                          }));
    // -1 stands for no answer yet, so the wait ends with whatever status the callback brings.
    ASSERT_TRUE(PumpUntil(*c, [&] { return status != -1; }));
    EXPECT_EQ((std::vector<int>{-1}), results);
    auto other = AssociatedClient();
    // The outer quotes belong to the text form; the inner quote and the line break appear
    // unescaped, just as they were written.
    EXPECT_EQ("\"a\"b,\nc\"", ReadText(*other, "LD0/LLN0$DC$NamPlt$vendor"));
}

TEST_F(SimIedTest, TypeSpecificationsDescribeTheModel) {
    auto c = AssociatedClient();
    VariableAttributes a;
    ASSERT_EQ(0, Await(*c, [&](auto cb) {
                  return c->GetVariableAccessAttributes(ObjectName::Domain("LD0", "XCBR1$ST$Pos"),
                                                        [&a, cb](int r, const VariableAttributes& v) {
                                                            a = v;
                                                            cb(r);
                                                        });
              }));
    char text[4224] = "";
    AppendTypeDescription(a.typeSpecification, text, sizeof text);
    // Components come in model order, with the bit string lengths the values show elsewhere: two
    // bits for stVal, thirteen for q.
    EXPECT_STREQ("type struc {\ncomps {\nname stVal,\ntype bitString 2\nname q,\ntype bitString 13\nname t,\n"
                 "type utcTime\n}\n}\n",
                 text);
    // Variables of the model cannot be deleted by a client.
    EXPECT_FALSE(a.deletable);
}

TEST_F(SimIedTest, NamedVariableListsAreDefinedListedAndDeleted) {
    auto c = AssociatedClient();
    const ObjectName mine = ObjectName::Domain("LD0", "LLN0$Mine");
    const std::vector<ObjectName> members = {ObjectName::Domain("LD0", "GGIO1$ST$SPCSO1"),
                                             ObjectName::Domain("LD0", "MMXU1$MX$Hz$mag$f")};
    EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->DefineNamedVariableList(mine, members, cb); }));
    // Defining the same name twice is refused, and so is a list with a member that does not exist.
    // Neither refused request leaves a list behind, as the names read below show.
    EXPECT_EQ(16, Await(*c, [&](auto cb) { return c->DefineNamedVariableList(mine, members, cb); }));
    EXPECT_EQ(16, Await(*c, [&](auto cb) {
                  return c->DefineNamedVariableList(ObjectName::Domain("LD0", "LLN0$Bad"),
                                                    {ObjectName::Domain("LD0", "GGIO1$ST$Nope")}, cb);
              }));
    ListAttributes attributes;
    EXPECT_EQ(0, Await(*c, [&](auto cb) {
                  return c->GetNamedVariableListAttributes(mine, [&attributes, cb](int r, const ListAttributes& l) {
                      attributes = l;
                      cb(r);
                  });
              }));
    // The comparison includes the order: members come back as they were defined.
    EXPECT_EQ(members, attributes.members);
    EXPECT_TRUE(attributes.deletable);
    EXPECT_EQ((std::vector<std::string>{"LLN0$DS1", "LLN0$Mine"}),
              AllNames(*c, ObjectClass::NamedVariableList, NameScope::Domain, "LD0"));
    // A list of association scope belongs to no domain, so it is listed with an empty one and does
    // not show among the lists of LD0.
    const ObjectName temp = ObjectName::Association("temp");
    EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->DefineNamedVariableList(temp, members, cb); }));
    EXPECT_EQ((std::vector<std::string>{"temp"}), AllNames(*c, ObjectClass::NamedVariableList, NameScope::Association, ""));
    auto del = [&](const ObjectName& list) {
        // Starts at 9 and 9, numbers no case expects, so a callback that never ran cannot pass for
        // a count.
        std::pair<uint32_t, uint32_t> counts{9, 9};
        EXPECT_EQ(0, Await(*c, [&](auto cb) {
                      return c->DeleteNamedVariableList(list, [&counts, cb](int r, uint32_t m, uint32_t d) {
                          counts = {m, d};
                          cb(r);
                      });
                  }));
        return counts;
    };
    // The pair is matched, then deleted. A list already gone gives 0 and 0 with status 0, so
    // absence is no error; the model's own list is matched but kept, 1 and 0.
    EXPECT_EQ(std::make_pair(1u, 1u), del(mine));
    EXPECT_EQ(std::make_pair(0u, 0u), del(mine));
    EXPECT_EQ(std::make_pair(1u, 0u), del(ObjectName::Domain("LD0", "LLN0$DS1")));  // the model's own
    EXPECT_EQ(std::make_pair(1u, 1u), del(temp));
    // Unlike the delete, asking for the attributes of a list that is gone is an error.
    EXPECT_EQ(16, Await(*c, [&](auto cb) {
                  return c->GetNamedVariableListAttributes(mine, [cb](int r, const ListAttributes&) { cb(r); });
              }));
}

TEST_F(SimIedTest, FilesAreListedReadInChunksAndDeleted) {
    auto c = AssociatedClient();
    // Collects a whole directory by continuing after the last entry received, and returns the
    // status with the entries gathered so far if a request fails.
    auto list = [&](const std::string& path) {
        std::vector<FileEntry> all;
        std::string after;
        int rounds = 0;
        for (;;) {
            FileDirectory d;
            const int s = Await(*c, [&](auto cb) {
                return c->GetFileDirectory(path, after, [&d, cb](int r, const FileDirectory& got) {
                    d = got;
                    cb(r);
                });
            });
            if (s != 0) return std::make_pair(s, all);
            ++rounds;
            all.insert(all.end(), d.entries.begin(), d.entries.end());
            if (!d.moreFollows) break;
            // Relies on an answer that announces more having at least one entry; back() on an
            // empty one would be undefined.
            after = d.entries.back().name;
        }
        // Rounding up: three files take (3 + 1) / 2 = 2 answers, two files take 1.
        EXPECT_EQ(int((all.size() + 1) / 2), rounds);  // two entries per answer
        return std::make_pair(0, all);
    };
    auto [status, root] = list("");
    ASSERT_EQ(0, status);
    ASSERT_EQ(3u, root.size());
    EXPECT_EQ("COMTRADE/fault1.cfg", root[0].name);
    EXPECT_EQ("COMTRADE/fault1.dat", root[1].name);
    EXPECT_EQ(100000u, root[1].size);
    EXPECT_EQ(FileEntry::Time::Decoded, root[1].time);
    EXPECT_EQ("log.txt", root[2].name);
    EXPECT_EQ(2u, list("COMTRADE").second.size());
    // A path that leads out of the file area is refused, for listing here and for opening further
    // down.
    EXPECT_EQ(16, list("../etc").first);

    FileOpened opened;
    ASSERT_EQ(0, Await(*c, [&](auto cb) {
                  return c->FileOpen("COMTRADE/fault1.dat", 0, [&opened, cb](int r, const FileOpened& o) {
                      opened = o;
                      cb(r);
                  });
              }));
    EXPECT_EQ(100000u, opened.size);
    Bytes content;
    int chunks = 0;
    // The flag for more comes with each chunk, so the last chunk is still appended before the loop
    // ends.
    for (bool more = true; more;) {
        FileChunk chunk;
        ASSERT_EQ(0, Await(*c, [&](auto cb) {
                      return c->FileRead(opened.frsmId, [&chunk, cb](int r, const FileChunk& ch) {
                          chunk = ch;
                          cb(r);
                      });
                  }));
        content.insert(content.end(), chunk.data.begin(), chunk.data.end());
        more = chunk.moreFollows;
        ++chunks;
    }
    // 100000 bytes in 25 chunks, which is 4000 bytes each if all are full.
    EXPECT_EQ(25, chunks);
    ASSERT_EQ(100000u, content.size());
    // Byte i is (i * 7 + 3) mod 256, so the content starts 3, 10, 17. A shift by 4000 bytes
    // changes each byte by 96, so a chunk repeated or swapped with its neighbour is noticed.
    // ASSERT stops at the first wrong byte instead of reporting thousands.
    for (size_t i = 0; i < content.size(); ++i) ASSERT_EQ(uint8_t((i * 7 + 3) & 0xFF), content[i]) << i;
    EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->FileClose(opened.frsmId, cb); }));
    // The id ends with the first close, so a second one is an error.
    EXPECT_EQ(16, Await(*c, [&](auto cb) { return c->FileClose(opened.frsmId, cb); }));
    EXPECT_EQ(16, Await(*c, [&](auto cb) {
                  return c->FileOpen("../../state/journal", 0, [cb](int r, const FileOpened&) { cb(r); });
              }));
    EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->FileDelete("log.txt", cb); }));
    EXPECT_EQ(16, Await(*c, [&](auto cb) { return c->FileDelete("log.txt", cb); }));
    // The listing agrees with the delete: only the two files under COMTRADE remain.
    EXPECT_EQ(2u, list("").second.size());
}

TEST_F(SimIedTest, InjectedTimeoutAnswersAfterTheRequestTimeout) {
    auto c = AssociatedClient();
    // Shortened before the fault is set, since the test has to sit through the whole timeout.
    c->SetRequestTimeout(std::chrono::milliseconds(300));
    ASSERT_EQ(0, Helper("timeout read 1"));
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    Read(*c, {ObjectName::Domain("LD0", "XCBR1$ST$Pos$stVal")}, &status);
    EXPECT_EQ(ClientResult::kTimedOut, status);
    // The lower bound shows that the client really waited and did not fail the read at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ("[01]", ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));  // one use only
}

TEST_F(SimIedTest, InjectedAccessErrorAndValueChange) {
    auto c = AssociatedClient();
    // The arguments after the reference are the error code, 2, and the number of uses, 1. The read
    // below takes that use, so the later one gets a value.
    ASSERT_EQ(0, Helper("access-error 'LD0/MMXU1$MX$Hz$mag$f' 2 1"));
    EXPECT_EQ("error, 2(temporarily-unavailable)", ReadText(*c, "LD0/MMXU1$MX$Hz$mag$f"));
    // Also shows that a value set from outside reaches an association that is already open.
    ASSERT_EQ(0, Helper("set 'LD0/MMXU1$MX$Hz$mag$f' f49.5"));
    EXPECT_EQ("f4.95e+01", ReadText(*c, "LD0/MMXU1$MX$Hz$mag$f"));
}

TEST_F(SimIedTest, AbortEndsOutstandingRequestsWithConnectionTerminated) {
    auto c = AssociatedClient();
    // Keeps the Identify below from being answered, so it is still outstanding when the
    // association is aborted.
    ASSERT_EQ(0, Helper("timeout '*' 1"));
    int status = -1;
    ASSERT_EQ(0, c->Identify([&](int r, const Identity&) { status = r; }));
    c->Abort();
    // The association is over as soon as Abort returns, while the callback of the pending request
    // may need pumping to run.
    EXPECT_FALSE(c->Associated());
    EXPECT_TRUE(PumpUntil(*c, [&] { return status != -1; }));
    EXPECT_EQ(ClientResult::kConnectionTerminated, status);
    Associate(*c);  // and associates again
}

TEST_F(SimIedTest, ModelErrorsNameWhatIsWrong) {
    // Forty objects nested in each other, built from the inside out, to exceed the depth the model
    // reader accepts.
    std::string deep = "\"bool\"";
    for (int i = 0; i < 40; ++i) deep = "{\"d\": " + deep + "}";
    // Each model comes with a piece of the message it must cause. Among them are a value that is
    // no number, sizes that are too large, a $ inside a name although it separates the levels, and
    // JSON that breaks off, where the message names the file.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"devices": {"LD0": {"LLN0": {"ST": {"Mod": {"stVal": "integer 8 = x"}}}}}})", "LLN0$ST$Mod$stVal"},
        {R"({"devices": {"LD0": {"LLN0": {"ST": {"Mod": {"stVal": "octetString 70000"}}}}}})", "no type"},
        {R"({"devices": {"LD0": {"LLN0": {"ST": {"A": {"$array": 100000, "$of": "bool"}}}}}})", "too long"},
        {R"({"devices": {"LD0": {"LLN0": {"ST": {"A$B": "bool"}}}}})", "name 'A$B'"},
        {R"({"devices": {"LD0": {"LLN0": {"ST": )" + deep + "}}}}", "deeper"},
        {R"({"files": {"big": {"size": 100000000}}})", "larger"},
        {R"({"devices": {"LD0": {}}, "reports": {"LD0/LLN0$XX$r": {}}})", "neither"},
        {R"({"devices": [)", "bad.json"},
    };
    const auto bad = dir.Path() / "bad.json";
    for (const auto& [model, reason] : cases) {
        // The temporary stream is closed at the end of the statement, so the model is completely
        // on disk before it is loaded.
        std::ofstream(bad, std::ios::trunc) << model;
        try {
            // A bad model must throw here; reaching the next line means it was accepted.
            CreateSimulatedClient({bad.string(), state});
            ADD_FAILURE() << model;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(reason)) << e.what();
        }
    }
}

// Every number of the model is range-checked before it is converted: one beyond its field's
// type (1e30, -3e9, 2^32 + 1) or outside what the field takes is refused with an error that
// names the field, never cut to another number; a number at the edge of its range is taken.
TEST_F(SimIedTest, ModelNumbersOutsideTheirRangeAreRefusedNamingTheField) {
    // A small valid model. The lambdas below add one member to it in the right place, so the
    // number under test is the only thing that can be refused.
    const std::string device = R"("devices": {"LD0": {"LLN0": {"ST": {"Mod": {"stVal": "integer 8"}}}}})";
    const std::string dataSet = R"("dataSets": {"LD0/LLN0$DS": ["LD0/LLN0$ST$Mod"]})";
    const auto top = [&](const std::string& member) { return "{" + member + ", " + device + "}"; };
    // A report block needs a data set that exists, so the model gets one along with the member
    // under test.
    const auto report = [&](const std::string& member) {
        return "{" + device + ", " + dataSet + R"(, "reports": {"LD0/LLN0$BR$b01": {"datSet": "LD0/LLN0$DS", )" +
               member + "}}}";
    };
    const auto control = [&](const std::string& member) {
        return "{" + device + R"(, "controls": {"LD0/LLN0$CO$Mod": {)" + member + "}}}";
    };
    const auto file = [&](const std::string& number) { return "{" + device + R"(, "files": {"f": {"size": )" + number + "}}}"; };
    const auto array = [&](const std::string& number) {
        return R"({"devices": {"LD0": {"LLN0": {"ST": {"A": {"$array": )" + number + R"(, "$of": "bool"}}}}}})";
    };
    struct Case {
        std::string model;
        const char* field;  // empty: the model loads
    };
    // Several numbers would look valid if cut to 32 bits: 4294967298 would turn into edition 2 and
    // 4294967297 into control model 1. The entries with an empty field hold the accepted edges,
    // such as 65535 names or a confRev of 4294967295.
    const std::vector<Case> cases = {
        {top(R"("edition": 1e30)"), "\"edition\""},
        {top(R"("edition": -3e9)"), "\"edition\""},
        {top(R"("edition": 4294967298)"), "\"edition\""},
        {top(R"("edition": 3)"), "\"edition\""},
        {top(R"("edition": 1)"), ""},
        {top(R"("namesPerResponse": 1e30)"), "\"namesPerResponse\""},
        {top(R"("namesPerResponse": -1)"), "\"namesPerResponse\""},
        {top(R"("namesPerResponse": 65535)"), ""},
        {top(R"("filesPerResponse": 18446744073709551615)"), "\"filesPerResponse\""},
        {top(R"("fileChunk": -3e9)"), "\"fileChunk\""},
        {top(R"("fileChunk": 4294967297)"), "\"fileChunk\""},
        {report(R"("bufferSize": 1e30)"), "\"bufferSize\""},
        {report(R"("bufferSize": -1)"), "\"bufferSize\""},
        {report(R"("confRev": 4294967296)"), "\"confRev\""},
        {report(R"("confRev": 4294967295)"), ""},
        {report(R"("bufTm": -3e9)"), "\"bufTm\""},
        {report(R"("intgPd": 1e30)"), "\"intgPd\""},
        {control(R"("ctlModel": 4294967297)"), "\"ctlModel\""},
        {control(R"("ctlModel": 5)"), "\"ctlModel\""},
        {control(R"("ctlModel": -1)"), "\"ctlModel\""},
        {control(R"("ctlModel": 4)"), ""},
        {file("1e30"), "\"size\""},
        {file("-3e9"), "\"size\""},
        {file("18446744073709551615"), "\"size\""},
        {file("10"), ""},
        {array("1e30"), "\"$array\""},
        {array("-1"), "\"$array\""},
        {array("4294967297"), "\"$array\""},
        {array("65535"), ""},
    };
    const auto model = dir.Path() / "numbers.json";
    // The second round loads the same models again in the same process, so a result that depended
    // on an earlier load would show.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            std::ofstream(model, std::ios::trunc) << c.model;
            try {
                CreateSimulatedClient({model.string(), state});
                // Reached only when the model loaded, which is right just for the cases without a
                // field.
                EXPECT_STREQ(c.field, "") << c.model << ": loaded";
            } catch (const std::runtime_error& e) {
                EXPECT_STRNE(c.field, "") << c.model << ": " << e.what();
                if (*c.field != '\0') {
                    // The field is searched with its quotes and together with the words for a
                    // range error, so a failure for another reason does not count.
                    EXPECT_NE(std::string::npos, std::string(e.what()).find(c.field)) << e.what();
                    EXPECT_NE(std::string::npos, std::string(e.what()).find("is outside")) << e.what();
                }
            }
        }
    }
}

TEST_F(SimIedTest, EditionOneBuffersWithoutReservationTime) {
    const auto model = dir.Path() / "ed1.json";
    // Apart from the edition, the block is an ordinary buffered one with a data set, and the model
    // is just large enough to hold it.
    std::ofstream(model) << R"({"edition": 1, "devices": {"LD0": {"LLN0": {"ST": {"Mod": {"stVal": "integer 8"}}}}},
        "dataSets": {"LD0/LLN0$DS": ["LD0/LLN0$ST$Mod"]},
        "reports": {"LD0/LLN0$BR$b01": {"datSet": "LD0/LLN0$DS"}}})";
    auto c = NewClient(model.string());
    Associate(*c);
    // ResvTms does not exist in an edition 1 block. The read of DatSet after it proves that the
    // block itself is there, so the error concerns the attribute alone.
    EXPECT_EQ("error, 10(object-non-existent)", ReadText(*c, "LD0/LLN0$BR$b01$ResvTms"));
    EXPECT_EQ("\"LD0/LLN0$DS\"", ReadText(*c, "LD0/LLN0$BR$b01$DatSet"));
}

}  // namespace

// An injected access error is one of the DataAccessError codes, written as a plain decimal
// number; a faults line with any other code is no access error and stays in the file: the read
// is answered with the value, never as a success without one.
TEST_F(SimIedTest, InjectedAccessErrorsTakeOnlyDataAccessErrorCodes) {
    auto c = AssociatedClient();
    // 0 and 11 are the ends of the accepted range. -4294967295 would become 1 if cut to 32 bits,
    // and 2x, +3 and 0x3 start like numbers but are not plain decimals. For the refused ones the
    // read gives the value, 50.
    const struct {
        const char* code;
        const char* read;
    } cases[] = {
        {"2", "error, 2(temporarily-unavailable)"},
        {"0", "error, 0(object-invalidated)"},
        {"11", "error, 11(object-value-invalid)"},
        {"12", "f5e+01"},
        {"-1", "f5e+01"},
        {"99999999999", "f5e+01"},
        {"-4294967295", "f5e+01"},
        {"2x", "f5e+01"},
        {"+3", "f5e+01"},
        {"0x3", "f5e+01"},
    };
    // Running through the list again puts valid codes after refused ones, so a line left behind by
    // one case must not affect the next.
    for (int round = 0; round < 3; ++round) {
        for (const auto& k : cases) {
            SCOPED_TRACE(k.code);
            const std::string line = std::string("access-error LD0/MMXU1$MX$Hz$mag$f ") + k.code + " 1\n";
            // Written straight into the file, past the helper, so that malformed codes reach the
            // client as they are. Truncating also removes a line the previous case left.
            std::ofstream(state + "/faults", std::ios::trunc) << line;
            EXPECT_EQ(k.read, ReadText(*c, "LD0/MMXU1$MX$Hz$mag$f"));
            std::ifstream left(state + "/faults");
            const std::string rest((std::istreambuf_iterator<char>(left)), std::istreambuf_iterator<char>());
            // A fault taken once is gone; one that is no access error is left as it was.
            EXPECT_EQ(k.read[0] == 'e' ? std::string() : line, rest);
        }
    }
}

// A client per association, as a unit that loses its IED and associates again makes them: each
// one that ends leaves no descriptor open behind it.
TEST_F(SimIedTest, ClientsThatEndKeepNoDescriptors) {
    // Iterating the directory opens a descriptor of its own, which is counted too. It is there in
    // both measurements and so cancels out.
    const auto open = [] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    // The temporary client is gone at the end of the statement, so the count that follows holds
    // only what outlives a client.
    AssociatedClient();  // what the first one opens for good (the test IED's connection, logs)
    const std::size_t before = open();
    // Each round makes, uses, concludes and destroys a client.
    for (int round = 0; round < 64; ++round) {
        auto c = AssociatedClient();
        EXPECT_EQ("[01]", ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));
        EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->Conclude(cb); }));
    }
    // One descriptor left per client would add 64, far beyond the margin of 2.
    EXPECT_LE(open(), before + 2);
}
