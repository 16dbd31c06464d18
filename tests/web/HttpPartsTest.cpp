// The parts of the HTTP side that need no daemon: content types, the names a file request may
// reach, the setup archives, the digest header's opaque, the session cookie, the session table
// and the count of failed logins.
#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "support/TempDir.h"
#include "web/HttpDaemon.h"
#include "web/HttpRequest.h"
#include "web/HttpResponses.h"
#include "web/LoginGuard.h"
#include "web/SessionTable.h"
#include "web/WsAdmission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace Gateway::Web;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using lumox::test::TempDir;

namespace {

// Fixed base for the times the session tests pass in. The table takes the current time as an
// argument, so an hour of idling is tested by adding to this value, without waiting.
const ptime kT0(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
const boost::posix_time::seconds kIdle(60);

// Pads the number to 32 uppercase hex digits, which with the terminating zero fill the 33 bytes
// exactly. Id(7) is 31 zeros and a 7, and different numbers give different ids.
std::string Id(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032X", n);
    return text;
}

}  // namespace

// The text after the last dot of the last path component decides, compared with case. So
// "a.tar.gz" is typed by its "gz", "/img/logo.PNG" falls back to text/plain, and the dot in
// "/dir.d/README" does not count because it belongs to a directory. A name that is nothing but an
// extension, such as ".xml", still gets its type.
TEST(HttpParts, ContentTypesFollowTheExactExtensionOfTheLastComponent) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"/srv/www/index.html", "text/html"}, {"a.htm", "text/html"},       {"/js/app.js", "application/javascript"},
        {"s.css", "text/css"},                {".xml", "text/xml"},         {"t.xsl", "text/xml"},
        {"t.xslt", "text/xml"},               {"e.csv", "text/csv"},        {"i.gif", "image/gif"},
        {"i.jpeg", "image/jpeg"},             {"i.jpg", "image/jpeg"},      {"i.png", "image/png"},
        {"/img/logo.PNG", "text/plain"},      {"plan.svg", "image/svg+xml"}, {"c.log", "text/plain"},
        {"r.txt", "text/plain"},              {"m.pdf", "application/pdf"}, {"a.tar.gz", "application/x-gzip"},
        {"a.tar", "application/x-tar"},       {".json", "application/json"}, {"/dir.d/README", "text/plain"},
        {"noextension", "text/plain"},        {"", "text/plain"},           {"x.xz", "text/plain"},
        {"/favicon.ico", "image/x-icon"},
    };
    for (const Case& c : cases) EXPECT_STREQ(ContentTypeOf(c.name), c.type) << c.name;
}

TEST(HttpParts, AChangeComesFromTheUnitsOwnPageByItsOriginOrElseItsReferrer) {
    struct Case {
        const char* origin;
        const char* referer;
        const char* host;
        bool tls;
        bool own;
    } cases[] = {
        {"", "", "unit:8080", false, true},  // no browser
        {"http://unit:8080", "", "unit:8080", false, true},
        {"HTTP://UNIT:8080", "http://evil.example/", "unit:8080", false, true},  // the origin decides
        {"http://unit", "", "unit:80", false, true},
        {"https://unit", "", "unit", true, true},
        {"http://evil.example", "http://unit:8080/", "unit:8080", false, false},
        {"http://unit:8081", "", "unit:8080", false, false},
        {"null", "", "unit:8080", false, false},
        {"", "http://unit:8080/index.html?x=1#top", "unit:8080", false, true},
        {"", "http://unit:8080?x=1", "unit:8080", false, true},
        {"", "http://evil.example/unit:8080", "unit:8080", false, false},
        {"", "http://user@unit:8080/", "unit:8080", false, false},
        {"", "unit:8080/index.html", "unit:8080", false, false},
        {"", "http://unit:8080/", "", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FromOwnPage(c.origin, c.referer, c.host, c.tls), c.own) << c.origin << " | " << c.referer;
}

// Converting to std::string counts the bytes up to the terminating zero, so any edit that
// lengthens or shortens one of these pages has to change its number here too.
TEST(HttpParts, FixedPagesHaveTheirLengths) {
    EXPECT_EQ(std::string(kPageLoadErrorPage).size(), 128u);
    EXPECT_EQ(std::string(kPostPage).size(), 76u);
    EXPECT_EQ(std::string(kNakPage).size(), 103u);
}

// The double dot is refused wherever it stands, even in "a..b", which would not leave a directory.
// Single dots are fine, as in "values.json".
TEST(HttpParts, SafeFileNamesHoldNoSlashAndNoDoubleDot) {
    EXPECT_TRUE(is_safe_file_name("values.json"));
    EXPECT_TRUE(is_safe_file_name("snap_0001"));
    EXPECT_FALSE(is_safe_file_name("../x"));
    EXPECT_FALSE(is_safe_file_name("a/b"));
    EXPECT_FALSE(is_safe_file_name("a..b"));
}

// The path is compared as a whole: a trailing slash, a longer name or a further component after an
// accepted path makes it refuse the upload.
TEST(HttpParts, OnlyTheFileAndArchivePostsAcceptAnUpload) {
    EXPECT_TRUE(AcceptsUpload("/filepost"));
    EXPECT_TRUE(AcceptsUpload("/api/simhist/upload"));
    for (const char* path : {"/", "/control", "/filepost/", "/filepost2", "/api/simhist/upload/x", "/sms"})
        EXPECT_FALSE(AcceptsUpload(path)) << path;
}

// Archives 0 to 4 exist as previous ones, and the name without a number means number 0. An index
// of 5 or an unknown name gives a null pointer, which callers must check before building a path
// from it.
TEST(HttpParts, SetupArchivesAreChosenByTheFirstNameThePathHolds) {
    struct Case {
        const char* path;
        const char* file;
    } cases[] = {
        {"/setup.current.tar.xz", "/setup.tar.xz"},     {"/setup.previous.tar.xz", "/setup.tar.xz.0"},
        {"/setup.previous.0.tar.xz", "/setup.tar.xz.0"}, {"/setup.previous.1.tar.xz", "/setup.tar.xz.1"},
        {"/setup.previous.4.tar.xz", "/setup.tar.xz.4"}, {"/setup.previous.5.tar.xz", nullptr},
        {"/setup.other", nullptr},
    };
    for (const Case& c : cases) {
        const char* file = SetupArchiveOf(c.path);
        if (c.file == nullptr)
            EXPECT_EQ(file, nullptr) << c.path;
        else
            EXPECT_STREQ(file, c.file) << c.path;
    }
}

// Anything incomplete, such as a missing closing quote, a missing value or no opaque at all, gives
// an empty string and not a partial id. In the last case 1020 spaces come first, so just the "opa"
// of the name lies within the first 1023 characters and nothing is found.
TEST(HttpParts, TheOpaqueOfADigestHeaderIsTheSessionIdItNames) {
    const std::string id = Id(7);
    struct Case {
        std::string header;
        std::string opaque;
    } cases[] = {
        {"Digest username=\"operator\", realm=\"r\", opaque=\"" + id + "\", nc=00000001", id},
        {"Digest opaque=\"" + id + "ABCDEF\"", id},  // at most 32 characters
        {"Digest opaque=\"short\"", "short"},
        {"Digest opaque=\"unterminated", ""},
        {"Digest username=\"operator\"", ""},
        {"opaque", ""},
        {"opaque=", ""},
        {"opaque=\"\"", ""},
        {std::string(1020, ' ') + "opaque=\"" + id + "\"", ""},  // beyond the first 1023 characters
    };
    for (const Case& c : cases) EXPECT_EQ(OpaqueOfAuthorization(c.header), c.opaque) << c.header;

    ConnectionInfo record;
    read_opaque(record, "Digest opaque=\"FIRST\"");
    read_opaque(record, "Digest opaque=\"SECOND\"");
    EXPECT_EQ(record.opaque, "FIRST") << "a later Authorization header does not change it";
}

// The URI is 12 + 80 + 8 = 100 characters long. The assertion on its size keeps it above 63, so
// that a record cutting it at that length would fail the comparison.
TEST(HttpParts, TheRequestRecordKeepsTheWholeUri) {
    const std::string uri = "/vx3log.xml?" + std::string(80, 'a') + "&qh=1234";
    ASSERT_GT(uri.size(), 63u);
    // The record comes back as an untyped pointer, as libmicrohttpd passes its per-request data
    // around. The unique_ptr owns it until release, so a failing assertion before that does not
    // leak it.
    std::unique_ptr<ConnectionInfo> record(static_cast<ConnectionInfo*>(uri_logger(nullptr, uri.c_str(), nullptr)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->uri, uri);
    EXPECT_EQ(record->uploadKind, kUploadNone);
    EXPECT_TRUE(record->sessionId.empty());
    // Ownership has to leave the unique_ptr before request_completed gets the record, or it would
    // be deleted a second time at the end of the test. The handler takes the address of the
    // pointer and sets it to null.
    void* pointer = record.release();
    request_completed(nullptr, nullptr, &pointer, MHD_REQUEST_TERMINATED_COMPLETED_OK);
    EXPECT_EQ(pointer, nullptr);
}

// The whole text is compared, including the order of the attributes. Secure is added with TLS
// alone, because a browser does not send such a cookie back over plain HTTP.
TEST(HttpParts, TheSessionCookieIsHiddenFromScriptsAndOtherSitesAndSecureWithTls) {
    EXPECT_EQ(SessionCookie(Id(1), false), "SESSION_ID=" + Id(1) + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(SessionCookie(Id(1), true), "SESSION_ID=" + Id(1) + "; Path=/; HttpOnly; SameSite=Strict; Secure");
}

// Builds a small tree with a served directory, www, next to files that must stay out of reach.
// GoogleTest creates a new fixture object for each test, so links added by one test are not seen
// by another.
class ServedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("www/index.html", "<html/>");
        dir_.Write("www/js/app.js", "app");
        dir_.Write("secret/passwd", "root:x:0:0");
        dir_.Write("pages/extra.html", "extra");
        // Two of the links lead out of www, one to a file and one to a directory. The other two
        // are harmless: app-link.js ends inside www, and linked-www is another name for www
        // itself.
        fs::create_symlink(dir_ / "secret/passwd", dir_ / "www/passwd.html");
        fs::create_symlink(dir_ / "secret", dir_ / "www/out");
        fs::create_symlink(dir_ / "www/js/app.js", dir_ / "www/app-link.js");
        fs::create_symlink(dir_ / "www", dir_ / "linked-www");
    }
    TempDir dir_;
};

// A served path comes back with its links resolved, and the check is made on that result. A name
// with ".." is refused even where it would stay inside, as "/js/../index.html" does. The names
// with two slashes matter because joining a std::filesystem path with an absolute one drops the
// directory on the left.
TEST_F(ServedFileTest, OnlyFilesUnderTheCanonicalDirectoryAreServed) {
    const fs::path www = dir_ / "www";
    // The expected paths start from the canonical directory, since the temporary directory may
    // itself lie behind a link and the comparison would then fail.
    const fs::path real = fs::canonical(www);
    struct Case {
        fs::path directory;
        std::string name;
        std::optional<fs::path> served;
    } cases[] = {
        {www, "/index.html", real / "index.html"},
        {www, "index.html", real / "index.html"},
        {www, "/js/app.js", real / "js/app.js"},
        {www, "/app-link.js", real / "js/app.js"},  // a link that stays inside
        {dir_ / "linked-www", "/index.html", real / "index.html"},
        {www, "/../secret/passwd", std::nullopt},
        {www, "//etc/passwd", std::nullopt},
        {www, "//../etc/passwd", std::nullopt},
        {www, "/js/../index.html", std::nullopt},
        {www, "/..", std::nullopt},
        {www, "/passwd.html", std::nullopt},  // a link leading out
        {www, "/out/passwd", std::nullopt},   // through a linked directory leading out
        {www, "/missing.html", std::nullopt},
        {www, "/", std::nullopt},  // the directory itself
        {"", "/index.html", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ServedFile(c.directory, c.name), c.served) << c.directory << " " << c.name;
}

// With FileLinks::Follow the result is the path as named, not the target of the link. This mode
// lifts the check on links but not the one on the name, so ".." is still refused.
TEST_F(ServedFileTest, AFixedNameFollowsLinksWhereverTheyLead) {
    fs::create_directories(dir_ / "log");
    fs::create_symlink(dir_ / "secret/passwd", dir_ / "log/messages");
    EXPECT_EQ(ServedFile(dir_ / "log", "/messages", FileLinks::Follow), dir_ / "log/messages");
    EXPECT_EQ(ServedFile(dir_ / "log", "/messages"), std::nullopt);
    EXPECT_EQ(ServedFile(dir_ / "log", "/../secret/passwd", FileLinks::Follow), std::nullopt);
}

// The cookie is tried first and the opaque second, so a stale cookie does not hide a valid opaque.
TEST(SessionTableTest, SessionsAreFoundByCookieOrOpaqueAndExpireAfterSixtySecondsIdle) {
    SessionTable table;
    table.AddFreeSlots(4);
    table.At(1).id = Id(1);
    table.At(1).lastAccess = kT0;
    table.At(2).id = Id(2);
    table.At(2).lastAccess = kT0;
    EXPECT_EQ(table.Find(Id(1), "", kT0, kIdle), &table.At(1));
    EXPECT_EQ(table.Find("stale", Id(2), kT0, kIdle), &table.At(2)) << "found through the opaque";
    EXPECT_EQ(table.Find("", Id(2), kT0, kIdle), &table.At(2));
    // Slots 0 and 3 are still free here. Two empty ids must not match such a slot.
    EXPECT_EQ(table.Find("", "", kT0, kIdle), nullptr);
    EXPECT_EQ(table.Find("unknown", "", kT0, kIdle), nullptr);

    // Find leaves lastAccess alone. If it moved the time, the lookup at 59 seconds would leave the
    // session just 2 seconds idle at 61, and it would not expire. Whoever uses a found session has
    // to record the access.
    EXPECT_EQ(table.Find(Id(1), "", kT0 + seconds(59), kIdle), &table.At(1));
    EXPECT_EQ(table.Find(Id(1), "", kT0 + seconds(61), kIdle), nullptr);
    EXPECT_FALSE(table.At(1).InUse()) << "an idle session found is freed";

    table.At(2).openWebSockets = 1;
    EXPECT_EQ(table.Find(Id(2), "", kT0 + seconds(3600), kIdle), &table.At(2)) << "an open websocket keeps it";
    // Slot 1 was already freed by the lookup above and slot 2 is held by its websocket, so nothing
    // is left to expire.
    EXPECT_TRUE(table.ExpireIdle(kT0 + seconds(3600), kIdle).empty());
}

TEST(SessionTableTest, AFullTableEvictsTheOldestUnauthenticatedSessionAndKeepsTheAuthenticated) {
    SessionTable table;
    table.AddFreeSlots(200);
    SessionInfo& user = table.At(0);
    // The number lies outside the 0 to 299 used in the loop, so this id cannot collide with a new
    // one.
    user.id = Id(9999);
    user.state = SessionInfo::Authenticated;
    user.lastAccess = kT0;
    // 300 requests without cookie from 150 addresses, two each, a second apart.
    for (int i = 0; i < 300; ++i) {
        // The last request comes 29.9 seconds after the start, within the idle limit of 60. No
        // session expires on the way, and slots come free by eviction alone.
        const ptime at = kT0 + boost::posix_time::milliseconds(100 * i);
        // Each address asks twice, well below its share of 8, so the limit per address plays no
        // part here.
        const auto made = table.Allocate(Id(i), "192.0.2." + std::to_string(i % 150), at, kIdle, 8);
        ASSERT_NE(made.slot, nullptr) << i;
        EXPECT_EQ(made.slot->id, Id(i));
        EXPECT_EQ(made.slot->state, SessionInfo::Fresh);
        EXPECT_EQ(made.slot->lastAccess, at);
        // The authenticated user holds one of the 200 slots, so requests 0 to 198 fill the other
        // 199. Request 199 is the first to evict, and takes the place of Id(0); request 299 evicts
        // Id(100).
        if (i < 199) { EXPECT_TRUE(made.evictedId.empty()) << i; }
        if (i >= 199) { EXPECT_EQ(made.evictedId, Id(i - 199)) << "the oldest unauthenticated one goes"; }
    }
    // The user's last access is as old as that of the very first request, yet the session is still
    // in its slot: its state protects it, not its age.
    EXPECT_EQ(table.FindById(Id(9999)), &user);
    EXPECT_EQ(user.state, SessionInfo::Authenticated);
}

TEST(SessionTableTest, OneAddressHoldsAtMostItsShareOfUnauthenticatedSessions) {
    SessionTable table;
    table.AddFreeSlots(200);
    for (int i = 0; i < 8; ++i) table.Allocate(Id(i), "127.0.0.2", kT0 + seconds(i), kIdle, 8);
    // This leaves seven counted sessions for the address. Id(8) makes eight and fits without
    // eviction; Id(9) would be the ninth, so Id(0) has to go although the table has plenty of free
    // slots.
    table.FindById(Id(3))->state = SessionInfo::Authenticated;  // not counted
    table.Allocate(Id(8), "127.0.0.2", kT0 + seconds(8), kIdle, 8);
    const auto made = table.Allocate(Id(9), "127.0.0.2", kT0 + seconds(9), kIdle, 8);
    EXPECT_EQ(made.evictedId, Id(0)) << "its own oldest unauthenticated session";
    EXPECT_NE(table.FindById(Id(3)), nullptr);
    std::size_t used = 0;
    for (const SessionInfo& s : table.Slots()) used += s.InUse();
    // Ten sessions were made and one evicted, which leaves the authenticated one and eight that
    // count against the share.
    EXPECT_EQ(used, 9u);
    const auto other = table.Allocate(Id(10), "127.0.0.3", kT0 + seconds(10), kIdle, 8);
    EXPECT_TRUE(other.evictedId.empty());
    // A share of 0 means no limit: the address already holds eight unauthenticated sessions and
    // still gets another without losing one.
    const auto unlimited = table.Allocate(Id(11), "127.0.0.2", kT0 + seconds(11), kIdle, 0);
    EXPECT_TRUE(unlimited.evictedId.empty());
}

// All calls pass a share of 0, so evictions come from the full table of three slots and not from
// the limit per address.
TEST(SessionTableTest, SessionsWithAnOpenWebSocketAreNeverEvicted) {
    SessionTable table;
    table.AddFreeSlots(3);
    for (int i = 0; i < 3; ++i) {
        table.Allocate(Id(i), "192.0.2.1", kT0 + seconds(i), kIdle, 0);
        table.At(i).state = SessionInfo::Authenticated;
    }
    table.At(0).openWebSockets = 1;
    // Failed counts as unauthenticated. Id(2) therefore goes before Id(1), although Id(1) was used
    // a second earlier.
    table.At(2).state = SessionInfo::Failed;
    EXPECT_EQ(table.Allocate(Id(3), "192.0.2.2", kT0 + seconds(5), kIdle, 0).evictedId, Id(2))
        << "unauthenticated first";
    // The slot now holds Id(3), last used at 5 seconds. Once it is authenticated, no
    // unauthenticated session is left, and the choice falls on Id(1), last used at 1 second.
    table.At(2).state = SessionInfo::Authenticated;
    EXPECT_EQ(table.Allocate(Id(4), "192.0.2.2", kT0 + seconds(6), kIdle, 0).evictedId, Id(1))
        << "then the least recently used authenticated one without websocket";
    table.At(1).openWebSockets = 1;
    table.At(2).openWebSockets = 1;
    // With a websocket open in each slot there is nothing to evict. The slot is then null, which
    // callers must handle.
    const auto none = table.Allocate(Id(5), "192.0.2.2", kT0 + seconds(7), kIdle, 0);
    EXPECT_EQ(none.slot, nullptr);
    EXPECT_NE(table.FindById(Id(0)), nullptr);
}

// Failed returns true for the one failure that causes the block, and false before and after it, so
// a caller can act on it once. Each address has its own count. A success clears the count but does
// not lift a block.
TEST(LoginGuardTest, TheFourthFailureInARowBlocksAndASuccessResetsTheCount) {
    LoginGuard guard;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(guard.Failed("192.0.2.7"));
    guard.Succeeded("192.0.2.7");
    EXPECT_EQ(guard.FailuresOf("192.0.2.7"), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(guard.Failed("192.0.2.7"));
    EXPECT_FALSE(guard.Failed("192.0.2.8"));
    EXPECT_TRUE(guard.Failed("192.0.2.7"));
    EXPECT_TRUE(guard.IsBlocked("192.0.2.7"));
    EXPECT_FALSE(guard.IsBlocked("192.0.2.8"));
    EXPECT_FALSE(guard.Failed("192.0.2.7")) << "blocked once";
    guard.Succeeded("192.0.2.7");
    EXPECT_TRUE(guard.IsBlocked("192.0.2.7")) << "until restart";
}

TEST(LoginGuardTest, LoopbackAndTheUnitsOwnAddressesAreItsOwn) {
    EXPECT_TRUE(IsOwnAddress("127.0.0.1"));
    EXPECT_TRUE(IsOwnAddress("127.0.0.2"));
    EXPECT_TRUE(IsOwnAddress("::1"));
    EXPECT_FALSE(IsOwnAddress("192.0.2.7"));
    EXPECT_FALSE(IsOwnAddress("not an address"));
    EXPECT_TRUE(IsIpv4Address("192.0.2.7"));
    EXPECT_FALSE(IsIpv4Address("::1"));
    // Four parts are required. The short form with three, which inet_aton would accept, is
    // refused.
    EXPECT_FALSE(IsIpv4Address("192.0.2"));
}
