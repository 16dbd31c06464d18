// mmsfilecli against the scripted provider daemon: usage, exit statuses (as the shell sees
// them, modulo 256), listings, fetches into the local store and deletes.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeProvider.h"
#include "support/TempDir.h"

using lumox::test::FakeProvider;
using lumox::test::SourcePath;
using lumox::test::TempDir;
using nlohmann::json;

namespace {

// Runs mmsfilecli as a child process and checks, to the letter, what a shell user gets from it:
// exit status, standard output and error text. A FakeProvider plays the daemon from a JSON script
// whose replies are keyed by service number and handed out in order. A test builds the fake first,
// because its port goes into the arguments made by Network and With; RunCli then starts the
// program and fills an Outcome. Afterwards the requests recorded by the fake show what the program
// asked for and in which order.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Makes one shell word of the text. Inside single quotes the shell leaves all but the quote itself
// alone, so an embedded quote closes the word, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty text becomes '' and still counts as an argument.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// popen hands the command to the shell and gives back standard output only, so standard error is
// sent to a file in a temporary directory of this run. MMSFILECLI goes in unquoted and must
// therefore be a path the shell takes as one word.
Outcome RunCli(const std::vector<std::string>& arguments) {
    TempDir dir;
    std::string command = MMSFILECLI;
    for (const auto& argument : arguments) command += " " + Quote(argument);
    command += " 2>" + Quote((dir / "stderr").string());
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    // A failed start leaves exit at -1, which matches no exit status expected in the tests.
    if (pipe == nullptr) return outcome;
    // The output is read to its end before pclose: a child facing a full pipe would block while
    // pclose waited for it. Appending by length keeps zero bytes in the text.
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) outcome.out.append(chunk, n);
    // pclose waits for the child to end, so the measured time covers the whole run and the error
    // file is complete when it is read below.
    const int status = pclose(pipe);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // WEXITSTATUS holds the low 8 bits only: a program that ends with -1 shows 255, with -2 254
    // and with -5 251. An end that is no normal exit gives -1, outside the range 0 to 255.
    outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = TempDir::Read(dir / "stderr");
    return outcome;
}

std::vector<std::string> Network(const FakeProvider& fake) {
    return {"--providerIp", "127.0.0.1", "--providerPort", std::to_string(fake.Port()), "--iedIp", "10.0.0.5"};
}

// The base is taken by value, so one list of network arguments can serve many cases without
// growing.
std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The newline at the end of the text adds no empty last line, and an empty text gives an empty
// list; empty lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Keeps the order in which the requests came, so the index in the result is the turn of that
// service's request.
std::vector<json> OfService(const FakeProvider& fake, int service) {
    std::vector<json> found;
    for (const auto& request : fake.Requests())
        if (request["service"] == service) found.push_back(request);
    return found;
}

// The fixture is read once per process and compared as a whole, so a change of one character in
// the program's usage text needs the same change in the fixture.
const std::string& Usage() {
    static const std::string usage = TempDir::Read(SourcePath("tests/iec61850/fixtures/mmsfilecli-usage.txt"));
    return usage;
}

}  // namespace

// An unknown option and an option without its argument are handled like -?: the usage text on
// standard output and exit 0, not a failure.
TEST(MmsFileCli, UsageTextAndItsExits) {
    const Outcome help = RunCli({"-?"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.out, Usage());
    const Outcome unknown = RunCli({"--nonsense"});
    EXPECT_EQ(unknown.exit, 0);
    EXPECT_EQ(unknown.out, Usage());
    const Outcome missingArgument = RunCli({"-f"});
    EXPECT_EQ(missingArgument.exit, 0);
    EXPECT_EQ(missingArgument.out, Usage());
}

// No fake is started here: each case has to end on its arguments alone, so nothing needs to listen
// on port 7001.
TEST(MmsFileCli, BadArgumentsEndBeforeConnecting) {
    // A complete set of network arguments, so that the cases built on it get past the network
    // check and fail on the command or the file options.
    const std::vector<std::string> net = {"--providerIp", "127.0.0.1", "--providerPort", "7001", "--iedIp", "10.0.0.5"};
    struct Case {
        std::vector<std::string> arguments;
        int exit;
        // True expects the whole usage text on standard output, false expects no output at all.
        bool usage;
        std::string error;
    };
    // The malformed addresses have too few numbers, a number over 255 and a trailing letter; they
    // exit with 255 and without the usage text. An unknown command also exits with 255, but with
    // the usage text and no error line. Options that are missing exit with 254 and give both. The
    // case for the networking parameters lacks only --providerPort.
    const std::vector<Case> cases = {
        {{"--providerIp", "127.0.0", "--command", "getFileAttr"}, 255, false, "ERROR: providerIp address format\n"},
        {{"--iedIp", "10.0.0.256", "--command", "getFileAttr"}, 255, false, "ERROR: iedIp address format\n"},
        {{"--iedIp", "10.0.0.5x"}, 255, false, "ERROR: iedIp address format\n"},
        {With(net, {"--command", "putFile"}), 255, true, ""},
        {With(net, {"-f", "/a"}), 254, true, "ERROR: IO operation not supported or not selected at all\n"},
        {{"--providerIp", "127.0.0.1", "--iedIp", "10.0.0.5", "--command", "getFileAttr"}, 254, true,
         "ERROR: check networking parameters\n"},
        {With(net, {"--command", "getFile", "-f", "/COMTRADE/"}), 254, true, "ERROR: path-to-local-store missing\n"},
        {With(net, {"--command", "getFile", "-s", "/tmp"}), 254, true, "ERROR: ied-dir|ied-file missing\n"},
        {With(net, {"--command", "deleteFile"}), 254, true, "ERROR: ied-dir|ied-file missing\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = RunCli(c.arguments);
        // The last argument labels a failure; three cases end in getFileAttr, so there the
        // expected error text tells them apart.
        EXPECT_EQ(outcome.exit, c.exit) << c.arguments.back();
        EXPECT_EQ(outcome.out, c.usage ? Usage() : std::string()) << c.arguments.back();
        EXPECT_EQ(outcome.err, c.error) << c.arguments.back();
    }
}

TEST(MmsFileCli, ListsTheRootDirectory) {
    // An entry reads name, size, time, and "more" set to 1 announces another one. The third has an
    // empty name and one comma too many; it must be listed all the same.
    FakeProvider fake(json{{"replies",
                            {{"200", {{{"more", 1}, {"entry", "COMTRADE/,0,2024-05-01 10:00:00"}},
                                      {{"more", 1}, {"entry", "a.cfg,1234,2024-05-01 10:00:01"}},
                                      {{"more", 0}, {"entry", ",7,x,late"}}}}}}});
    const Outcome outcome = RunCli(With(Network(fake), {"--command", "getFileAttr"}));
    EXPECT_EQ(outcome.exit, 0);
    // Each line is the path asked for, the name and the size; the time is dropped. The empty name
    // is printed as " ? ", so ",7,x,late" becomes "/  ?  7" with its doubled spaces.
    EXPECT_EQ(Lines(outcome.out), (std::vector<std::string>{"/ COMTRADE/ 0", "/ a.cfg 1234", "/  ?  7"}));

    const auto requests = fake.Requests();
    // One association, one request for each of the three entries and one release.
    ASSERT_EQ(requests.size(), 5u);
    // The arguments name neither time-out nor selectors, so these are the values the program fills
    // in by itself.
    EXPECT_EQ(requests[0]["fields"]["timeout"], 2000);
    EXPECT_EQ(requests[0]["fields"]["ied"], "10.0.0.5");
    EXPECT_EQ(requests[0]["fields"]["p_selector"], "00000001");
    EXPECT_EQ(requests[0]["fields"]["s_selector"], "0001");
    EXPECT_EQ(requests[0]["fields"]["t_selector"], "0001");
    EXPECT_EQ(requests[0]["fields"]["ap_arcs"], 0);
    // The root is printed as "/" but asked for with an empty name.
    EXPECT_EQ(requests[1]["fields"]["name"], "");
    EXPECT_EQ(requests[4]["service"], SERVICE_RELEASE);
}

TEST(MmsFileCli, DebugOutputEitherWay) {
    for (const std::string flag : {"-d", "--debug"}) {
        FakeProvider fake(json{{"replies", {{"200", {{{"entry", "a.cfg,3,t"}}}}}}});
        const Outcome outcome = RunCli(With(Network(fake), {flag, "--command", "getFileAttr", "-f", "/LD/"}));
        EXPECT_EQ(outcome.exit, 0) << flag;
        const auto lines = Lines(outcome.out);
        ASSERT_FALSE(lines.empty()) << flag;
        // Debug text shares standard output with the listing; on success it opens and closes with
        // these two lines.
        EXPECT_EQ(lines.front(), "New client") << flag;
        EXPECT_EQ(lines.back(), "All done!") << flag;
        EXPECT_NE(outcome.out.find("ied-dir|ied-file: /LD/\n"), std::string::npos) << flag;
        EXPECT_NE(outcome.out.find("iec61850_version() ... 0.1\n"), std::string::npos) << flag;
        // The newline in front pins the entry to the start of a line, apart from the debug text
        // around it.
        EXPECT_NE(outcome.out.find("\n/LD/ a.cfg 3\n"), std::string::npos) << flag;
    }
}

// Names come from the IED, so only their last part may decide where a file lands: "../x" is stored
// as x inside the store, and "..", which leaves no file name, is not stored. Neither turns the
// exit into a failure.
TEST(MmsFileCli, FetchesADirectoryIntoTheLocalStoreOnly) {
    TempDir dir;
    // The store lies one level below the temporary directory, so a file that escaped through "../"
    // would land in that directory, where the checks below look for it.
    const auto store = dir.Path() / "store";
    std::filesystem::create_directories(store);
    // The contents answer the fetches in listing order, without one for "sub/": "hello" for a.cfg,
    // nothing for empty.dat, "abc" for "../x" and "zzzz" for "..".
    FakeProvider fake(json{{"replies",
                            {{"200", {{{"more", 1}, {"entry", "a.cfg,5,t"}},
                                      {{"more", 1}, {"entry", "empty.dat,0,t"}},
                                      {{"more", 1}, {"entry", "sub/,0,t"}},
                                      {{"more", 1}, {"entry", "../x,3,t"}},
                                      {{"more", 0}, {"entry", "..,4,t"}}}},
                             {"201", {{{"content", "hello"}}, {{"content", ""}}, {{"content", "abc"}},
                                      {{"content", "zzzz"}}}}}}});
    const Outcome outcome =
        RunCli(With(Network(fake), {"--command", "getFile", "-f", "/COMTRADE/", "-s", store.string()}));
    EXPECT_EQ(outcome.exit, 0);
    EXPECT_EQ(TempDir::Read(store / "a.cfg"), "hello");
    // Asserted first, because file_size throws when the file does not exist.
    ASSERT_TRUE(std::filesystem::is_regular_file(store / "empty.dat"));
    EXPECT_EQ(std::filesystem::file_size(store / "empty.dat"), 0u);
    EXPECT_EQ(TempDir::Read(store / "x"), "abc");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "x"));
    EXPECT_FALSE(std::filesystem::exists(store / "sub"));
    std::size_t files = 0;
    // The comparison adds 1 for each entry that is not the store itself, so any stray file or
    // directory beside it makes the count differ from 0.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) files += entry.path() != store;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store), std::filesystem::directory_iterator()), 3);

    const auto fetched = OfService(fake, SERVICE_GET_FILE);
    // The fourth fetch is the one for "..": it is refused as a local name only, after its content
    // was asked for.
    ASSERT_EQ(fetched.size(), 4u);  // the directory is skipped
    EXPECT_EQ(fetched[0]["fields"], json({{"name", "a.cfg"}, {"size", 5}}));
    EXPECT_EQ(fetched[1]["fields"], json({{"name", "empty.dat"}, {"size", 0}}));
    // The request repeats the name as the IED listed it; the shortening applies to the local path
    // alone.
    EXPECT_EQ(fetched[2]["fields"], json({{"name", "../x"}, {"size", 3}}));
    EXPECT_EQ(Lines(outcome.out),
              (std::vector<std::string>{"Saving a.cfg to " + (store / "a.cfg").string() + " ...  ok",
                                        "Saving empty.dat to " + (store / "empty.dat").string() + " ...  ok",
                                        "Saving ../x to " + (store / "x").string() + " ...  ok",
                                        "Skipping \"..\": not a file name for " + store.string()}));
}

// One file asked for: an empty one is stored empty (over what the store held); one the IED
// does not list, or cannot give, is an error and a failed exit, after the release.
TEST(MmsFileCli, OneFileIsStoredEvenEmptyAndAMissingOneFails) {
    struct Case {
        const char* name;
        json replies;
        int exit;
        std::string err;
        bool stored;
    };
    // A single file is looked up in the listing before it is fetched. The last case scripts two
    // refusals because a refused fetch is tried a second time under the listed name; with only
    // one, the retry would not be refused by the script.
    const std::vector<Case> cases = {
        {"empty", {{"200", {{{"entry", "e.log,0,t"}}}}, {"201", {{{"content", ""}}}}}, 0, "", true},
        {"not listed", {{"200", {{{"status", 3}}}}}, 251, "ERROR: /LD/e.log not found on the IED, status=3\n", false},
        {"listed, not given",
         {{"200", {{{"entry", "e.log,4,t"}}}}, {"201", {{{"status", 11}}, {{"status", 11}}}}},
         251,
         "ERROR: getFile /LD/e.log failed, status=11\n",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The temporary stream closes at the end of the statement, so the old text is on disk
        // before the program starts. It shows both outcomes: an empty fetch must replace it, a
        // failed one must leave it as it was.
        std::ofstream(dir / "e.log") << "old content";
        FakeProvider fake(json{{"replies", c.replies}});
        const Outcome outcome =
            RunCli(With(Network(fake), {"--command", "getFile", "-f", "/LD/e.log", "-s", dir.Path().string()}));
        EXPECT_EQ(outcome.exit, c.exit) << c.name;
        EXPECT_EQ(outcome.err, c.err) << c.name;
        EXPECT_EQ(TempDir::Read(dir / "e.log"), c.stored ? "" : "old content") << c.name;
        const auto requests = fake.Requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_EQ(requests.back()["service"], SERVICE_RELEASE) << c.name;
    }
}

// The provider hands over files of up to 2 000 000 bytes: one of that size is fetched; a larger
// one is not asked for, and the error says that it is over the limit.
TEST(MmsFileCli, AFileOverTheProvidersLimitIsRefusedInWords) {
    struct Case {
        unsigned long size;
        int exit;
        std::string err;
        // How many file requests may reach the provider; 0 means that the size in the listing
        // alone led to the refusal.
        std::size_t fetches;
    };
    // The sizes lie on the limit, one byte over it and above 2147483647, which a signed 32-bit
    // number could not hold; the message must still print that last one in full.
    const std::vector<Case> cases = {
        {2000000, 0, "", 1},
        {2000001, 251,
         "ERROR: getFile /LD/big.dat failed: the file has 2000001 bytes, more than the 2000000 bytes the provider "
         "hands over\n",
         0},
        {4000000000ul, 251,
         "ERROR: getFile /LD/big.dat failed: the file has 4000000000 bytes, more than the 2000000 bytes the provider "
         "hands over\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        FakeProvider fake(json{{"replies",
                                {{"200", {{{"entry", "big.dat," + std::to_string(c.size) + ",t"}}}},
                                 {"201", {{{"content", "x"}}}}}}});
        const Outcome outcome =
            RunCli(With(Network(fake), {"--command", "getFile", "-f", "/LD/big.dat", "-s", dir.Path().string()}));
        EXPECT_EQ(outcome.exit, c.exit);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(OfService(fake, SERVICE_GET_FILE).size(), c.fetches);
        // The expected length is the 2000000 from the listing, although the script gives a content
        // of one byte.
        if (c.fetches > 0) EXPECT_EQ(std::filesystem::file_size(dir / "big.dat"), c.size);
        else EXPECT_FALSE(std::filesystem::exists(dir / "big.dat"));
        EXPECT_EQ(fake.Requests().back()["service"], SERVICE_RELEASE);
    }
}

// The full path is tried first. When the IED refuses it, the name from the listing entry is tried,
// and the second answer is stored without any trace of the first refusal in the exit status.
TEST(MmsFileCli, AFileOutsideItsDirectoryIsAskedForOnceMore) {
    TempDir dir;
    FakeProvider fake(json{{"replies",
                            {{"200", {{{"entry", "file.txt,4,t"}}}},
                             {"201", {{{"status", 11}}, {{"content", "data"}}}}}}});
    const Outcome outcome =
        RunCli(With(Network(fake), {"--command", "getFile", "-f", "/LD/file.txt", "-s", dir.Path().string()}));
    EXPECT_EQ(outcome.exit, 0);
    const auto fetched = OfService(fake, SERVICE_GET_FILE);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0]["fields"]["name"], "/LD/file.txt");
    EXPECT_EQ(fetched[1]["fields"]["name"], "file.txt");
    EXPECT_EQ(TempDir::Read(dir / "file.txt"), "data");
}

// Without a listing there is nothing to fetch: the three requests are the association, the listing
// and the release, and no file request comes between them.
TEST(MmsFileCli, AFailedListingStillReleases) {
    TempDir dir;
    FakeProvider fake(json{{"replies", {{"200", {{{"status", 3}}}}}}});
    const Outcome outcome =
        RunCli(With(Network(fake), {"--command", "getFile", "-f", "/none/", "-s", dir.Path().string()}));
    EXPECT_EQ(outcome.exit, 251);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "ERROR: /none/ not found on the IED, status=3\n");
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["service"], SERVICE_GET_FILE_ATTRIBUTE_VALUES);
    EXPECT_EQ(requests[2]["service"], SERVICE_RELEASE);
}

// A delete the IED refuses, and a listing that fails, is an error line and a failed exit after
// the release, with -d on the debug stream as well; an empty directory lists nothing and is done.
TEST(MmsFileCli, EveryCommandThatFailsSaysSoAndExitsNonZero) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        json replies;
        int exit;
        // Lines expected on standard output in the run without -d.
        std::vector<std::string> out;
        std::string err;
    };
    const std::vector<std::string> deleteA = {"--command", "deleteFile", "-f", "/COMTRADE/a.cfg"};
    // Status -1001 is judged by the path: for "/LD/" or the root it means an empty directory and
    // exit 0, for "/LD/none" a file that is not there and exit 251. When a listing breaks off, the
    // entries received so far stay printed. The "deleted" case scripts no reply and relies on the
    // fake accepting by default.
    const std::vector<Case> cases = {
        {"deleted", deleteA, json::object(), 0, {}, ""},
        {"delete refused", deleteA, {{"202", {{{"status", 16}}}}}, 251, {},
         "ERROR: deleteFile /COMTRADE/a.cfg failed, status=16\n"},
        {"missing path", {"--command", "getFileAttr", "-f", "/LD/none"}, {{"200", {{{"status", 16}}}}}, 251, {},
         "ERROR: /LD/none not found on the IED, status=16\n"},
        {"missing directory", {"--command", "getFileAttr", "-f", "/none/"}, {{"200", {{{"status", 16}}}}}, 251, {},
         "ERROR: /none/ not found on the IED, status=16\n"},
        {"file listed as nothing", {"--command", "getFileAttr", "-f", "/LD/none"}, {{"200", {{{"status", -1001}}}}},
         251, {}, "ERROR: /LD/none not found on the IED, status=-1001\n"},
        {"empty directory", {"--command", "getFileAttr", "-f", "/LD/"}, {{"200", {{{"status", -1001}}}}}, 0, {}, ""},
        {"empty root", {"--command", "getFileAttr"}, {{"200", {{{"status", -1001}}}}}, 0, {}, ""},
        {"listing broke off", {"--command", "getFileAttr", "-f", "/LD/"},
         {{"200", {{{"more", 1}, {"entry", "a.cfg,3,t"}}, {{"status", 3}}}}}, 251, {"/LD/ a.cfg 3"},
         "ERROR: the listing of /LD/ broke off, status=3\n"},
    };
    for (const auto& c : cases) {
        FakeProvider fake(json{{"replies", c.replies}});
        const Outcome outcome = RunCli(With(Network(fake), c.command));
        EXPECT_EQ(outcome.exit, c.exit) << c.name;
        EXPECT_EQ(Lines(outcome.out), c.out) << c.name;
        EXPECT_EQ(outcome.err, c.err) << c.name;
        const auto requests = fake.Requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_EQ(requests.back()["service"], SERVICE_RELEASE) << c.name;
        // Each command list starts with "--command", so index 1 is the command's name.
        if (c.command[1] == "deleteFile") {
            const auto deleted = OfService(fake, SERVICE_DELETE_FILE);
            // A delete is sent once, also when it is refused; it gets no second try as a fetch
            // does.
            ASSERT_EQ(deleted.size(), 1u) << c.name;
            EXPECT_EQ(deleted[0]["fields"]["name"], "/COMTRADE/a.cfg") << c.name;
        }
        if (c.err.empty()) continue;
        // With -d the error line is in the debug stream, and no "All done!" follows it.
        FakeProvider again(json{{"replies", c.replies}});
        // The second run gets a fake of its own with the same script, since the first run has
        // already drawn its replies.
        std::vector<std::string> debug = With(Network(again), {"-d"});
        debug.insert(debug.end(), c.command.begin(), c.command.end());
        const Outcome logged = RunCli(debug);
        EXPECT_EQ(logged.exit, c.exit) << c.name;
        EXPECT_NE(logged.out.find(c.err), std::string::npos) << c.name;
        EXPECT_EQ(logged.out.find("All done!"), std::string::npos) << c.name;
    }
}

// Service 1 is the association. When it is refused the program ends with 252 and, unlike after a
// failed listing, sends no release.
TEST(MmsFileCli, ARefusedAssociation) {
    FakeProvider fake(json{{"replies", {{"1", {{{"status", 5}}}}}}});
    const Outcome outcome = RunCli(With(Network(fake), {"--command", "getFileAttr"}));
    EXPECT_EQ(outcome.exit, 252);
    EXPECT_EQ(outcome.err, "error for ip  10.0.0.5 status = 5, sap = 0\n");
    EXPECT_EQ(OfService(fake, SERVICE_RELEASE).size(), 0u);
}

// The fake never answers the listing, so only the limit of 300 ms can end it. The bound of 20 s
// leaves room for a slow machine; the wording of the error sets a broken connection apart from a
// path that was not found.
TEST(MmsFileCli, TheIoLimitEndsAStalledListing) {
    FakeProvider fake(json{{"replies", {{"200", {{{"stall", true}}}}}}});
    const Outcome outcome = RunCli(With(Network(fake), {"--command", "getFileAttr", "--io-limit", "300"}));
    EXPECT_EQ(outcome.exit, 251);
    EXPECT_LT(outcome.seconds, 20.0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "ERROR: / not listed, the provider connection failed, status=-607\n");
}
