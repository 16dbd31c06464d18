// The HTTP side of a running web server, through its public port: the GET table, file answers,
// digest authentication, sessions and login blocking.
#include "CurlFetch.h"
#include "WebFixture.h"

#include "support/LogCapture.h"
#include "web/HttpResponses.h"
#include "web/HttpSession.h"
#include "web/HttpSide.h"
#include "web/WebProxy.h"
#include "web/WebServerServices.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace webtest;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using lumox::test::CommandOutput;
using lumox::test::LogCapture;
using lumox::test::TempDir;

namespace {

// Some curl command lines below spell out this name and the password instead of using the
// constants, so a change has to be made there too.
const std::string kUserName = "operator";
const std::string kPassword = "s3cret-Pw!";

struct Answer {
    int status = 0;  // 0: closed without an answer
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The name has to be given in lower case, as Parse stores it. Where a header occurs more than
    // once, which of them comes back is not defined.
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // The id of the "SESSION_ID" cookie set, empty when none.
    std::string CookieId() const {
        const std::string cookie = Header("set-cookie");
        if (cookie.rfind("SESSION_ID=", 0) != 0) return {};
        // "SESSION_ID=" has 11 characters. For "SESSION_ID=AB; Path=/" the semicolon is at 13, so
        // 2 characters are taken. Without a semicolon the length becomes huge and substr takes the
        // rest.
        return cookie.substr(11, cookie.find(';') - 11);
    }
};

// Anything without an HTTP/1.1 status line and a complete header block gives status 0, the same as
// a connection closed without a byte. The body is taken as it came, with no transfer coding
// undone.
Answer Parse(const std::string& bytes) {
    Answer a;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    a.status = std::stoi(bytes.substr(9, 3));
    std::size_t line = bytes.find("\r\n") + 2;
    // The last header line ends where the empty line's four characters begin. Its line break is
    // found at end, line becomes end + 2 and the loop stops.
    while (line < end) {
        const std::size_t next = bytes.find("\r\n", line);
        const std::string text = bytes.substr(line, next - line);
        const std::size_t colon = text.find(':');
        std::string name = text.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Skips the colon and the one blank after it. For a header with no value, such as "X:",
        // colon + 2 is 3 in a text of 2, and substr would throw without the min.
        a.headers.emplace(name, text.substr(std::min(text.size(), colon + 2)));
        line = next + 2;
    }
    a.body = bytes.substr(end + 4);
    return a;
}

// One request on a connection of its own, the path sent as it stands.
Answer Request(uint16_t port, const std::string& path, const std::string& extraHeaders = "",
               const std::string& method = "GET", const std::string& source = "127.0.0.1") {
    Client client(port, source);
    if (!client.ok()) return {};
    // Each extra header has to bring its own line break, since the empty line is appended
    // directly. "Connection: close" is needed because the answer is read until the server closes.
    client.Send(method + " " + path + " HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n" + extraHeaders + "\r\n");
    return Parse(ReadToEnd(client.fd(), 20000).bytes);
}

std::string CookieHeader(const std::string& id) { return "Cookie: SESSION_ID=" + id + "\r\n"; }

// Arguments for curl to log in by digest and keep the cookie in dir/jar. Tests read that file, or
// pass it on to show that the cookie alone is enough.
std::string Digest(const std::string& user, const std::string& password, const TempDir& dir) {
    return "--digest -u '" + user + ":" + password + "' -c '" + (dir / "jar").string() + "' -b '" +
           (dir / "jar").string() + "'";
}

// SetUp only lays out the files and settings. The server comes with Start, so a test can still add
// files or replace the clock before it.
class HttpServerTest : public WebFixture {
protected:
    // Each kind of content has a directory of its own, so that an answer's text tells which
    // directory the GET table chose.
    void SetUp() override {
        work_.Write("www/index.html", "<html><body>Index</body></html>");
        work_.Write("www/js/app.js", "var app = 1;");
        work_.Write("www/img/logo.PNG", "PNG");
        work_.Write("www/firmware.html", "<html>firmware</html>");
        work_.Write("secret/passwd", "root:x:0:0:SECRET");
        work_.Write("log/console.log", "console line\n");
        work_.Write("log/errors.html", "<html>errors</html>");
        work_.Write("svg/plan.svg", "<svg/>");
        dir_.Write("etc/setup.tar.xz.0", "PREVIOUS-0");  // the setup archives lie in "etc.lumox.path"
        work_.Write("syslog-real/messages", "kernel: booted\n");
        fs::create_directories(work_ / "syslog");
        fs::create_symlink(work_ / "syslog-real/messages", work_ / "syslog/messages");
        // A link inside the web directory to a file outside it, which must not be served. The link
        // in the syslog directory above is the permitted counterpart.
        fs::create_symlink(work_ / "secret/passwd", work_ / "www/passwd.html");
        // Commands to the system are written to this file, where tests compare their text.
        record_ = work_ / "system-actions.log";
        Parse({"--www.path=" + (work_ / "www").string(), "--log.lumox.path=" + (work_ / "log").string(),
               "--svg.screens.path=" + (work_ / "svg").string(),
               "--webserver.syslog.path=" + (work_ / "syslog").string(),
               "--webserver.info-script.path=" + (work_ / "geninfo.sh").string(),
               "--system.actions.record=" + record_.string()});
    }

    // A running web server with these protocol children; its public port.
    uint16_t Start(const std::string& children) {
        // This is the port the proxy listens on; the HTTP daemon is behind it, so requests of the
        // tests pass through both.
        const uint16_t port = FreePortNumber();
        Make(WebDevice(children), port);
        HaveSetupText();
        server->CoreConfigured();
        EXPECT_TRUE(server->IsDaemonRunning());
        EXPECT_NE(server->GetProxy(), nullptr);
        return port;
    }

    std::size_t SessionsInUse() {
        // The server's threads change the slots under this lock. It is a plain mutex, so a test
        // that holds it already must not call this or SessionOf.
        std::lock_guard<std::mutex> lock(server->RequestLock());
        std::size_t n = 0;
        for (const auto& s : server->Sessions().Slots()) n += s.InUse();
        return n;
    }

    // Sets the protocol clock to kNow; the function moves it on by that many seconds.
    std::function<void(int)> MovableClock() {
        // Both functions outlive this call, so they share the time through a pointer that each of
        // them owns. The mutex is there because server threads read the clock while the test moves
        // it.
        auto now = std::make_shared<std::pair<std::mutex, ptime>>();
        now->second = kNow;
        protocol::SetClock([now] {
            std::lock_guard<std::mutex> lock(now->first);
            return now->second;
        });
        return [now](int s) {
            std::lock_guard<std::mutex> lock(now->first);
            now->second += seconds(s);
        };
    }

    Gateway::Web::SessionInfo SessionOf(const std::string& id) {
        std::lock_guard<std::mutex> lock(server->RequestLock());
        const auto* s = server->Sessions().FindById(id);
        // A copy, since the slot may change once the lock is released. An id that is not found
        // gives a default SessionInfo, which is not in use.
        return s == nullptr ? Gateway::Web::SessionInfo() : *s;
    }

    TempDir work_;
    fs::path record_;
};

// Matched against a whole string it checks the form of an id; searched for in a log line it finds
// an id anywhere.
const std::regex kSessionId("[0-9A-F]{32}");

// A parameter of a digest challenge ("nonce", "opaque", "stale"), empty when it has none.
std::string ChallengeParameter(const Answer& a, const std::string& name) {
    std::smatch m;
    const std::string challenge = a.Header("www-authenticate");
    // The quotes are optional, so both name="value" and name=value are read. The value ends at a
    // quote or a comma.
    if (!std::regex_search(challenge, m, std::regex(name + "=\"?([^\",]*)\"?"))) return {};
    return m[1];
}

std::string Md5Hex(const std::string& text) {
    Gateway::Web::DigestHash hash{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_md5(), nullptr);
    return Gateway::Web::ToHex(hash);
}

// The "Authorization" header a browser answers the challenge with (qop auth, MD5).
std::string Authorization(const Answer& challenge, const std::string& user, const std::string& password,
                          const std::string& uri = "/", const std::string& nc = "00000001") {
    const std::string nonce = ChallengeParameter(challenge, "nonce");
    // Makes each cnonce differ even for the same nonce and password. It is atomic because the
    // clients of the last test come here from several threads.
    static std::atomic<unsigned> serial{0};
    const std::string cnonce = Md5Hex(nonce + password + std::to_string(++serial)).substr(0, 16);
    const std::string ha1 = Gateway::Web::ToHex(Gateway::Web::DigestHa1(user, Gateway::Web::kDigestRealm, password));
    // The hash covers the method and the URI, and the method is fixed to GET, so the header fits
    // GET requests only. The uri may be chosen to differ from the path requested, which a test
    // below uses to make a response that does not fit.
    const std::string response =
        Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + Md5Hex("GET:" + uri));
    // The opaque is sent back as the challenge gave it. It is the session's id, which is how the
    // server finds the session of a client that sends no cookie.
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + Gateway::Web::kDigestRealm +
           "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
           "\", response=\"" + response + "\", opaque=\"" + ChallengeParameter(challenge, "opaque") +
           "\", algorithm=MD5\r\n";
}

// How a browser logs in from the address: the challenge, then its answer; a stale challenge is
// answered again with its fresh nonce, up to three times. The last answer, and how many of them
// were stale.
struct Login {
    Answer last;
    int stale = 0;
};
// If the first request is not answered with 401, no login is tried and last keeps status 0.
Login LogIn(uint16_t port, const std::string& source, const std::string& password) {
    Login login;
    Answer challenge = Request(port, "/", "", "GET", source);
    for (int round = 0; round < 4 && challenge.status == 401; ++round) {
        login.last = Request(port, "/", Authorization(challenge, kUserName, password), "GET", source);
        // Ends on success and on a real refusal alike. Only a 401 marked stale is tried again,
        // with the nonce it brought.
        if (login.last.status != 401 || ChallengeParameter(login.last, "stale") != "true") break;
        ++login.stale;
        challenge = login.last;
    }
    return login;
}

}  // namespace

TEST_F(HttpServerTest, FilesGoOutWithTheirTypeAndTheSessionCookie) {
    const uint16_t port = Start("");
    const Answer index = Request(port, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html><body>Index</body></html>");
    EXPECT_EQ(index.Header("content-type"), "text/html");
    const std::string id = index.CookieId();
    EXPECT_TRUE(std::regex_match(id, kSessionId)) << index.Header("set-cookie");
    EXPECT_EQ(index.Header("set-cookie"), "SESSION_ID=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(SessionOf(id).state, Gateway::Web::SessionInfo::Authenticated) << "no user: no authentication";

    // The types go by the extension as written: .PNG in capitals is sent as text/plain.
    struct Case {
        const char* path;
        const char* type;
        const char* body;
    } cases[] = {{"/js/app.js", "application/javascript", "var app = 1;"},
                 {"/img/logo.PNG", "text/plain", "PNG"},
                 {"/index.html", "text/html", "<html><body>Index</body></html>"}};
    for (const Case& c : cases) {
        const Answer a = Request(port, c.path, CookieHeader(id));
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.Header("content-type"), c.type) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
        EXPECT_EQ(a.CookieId(), id) << c.path << ": the same session";
    }
    // Four requests, one session: the cookie of the first was sent with the other three.
    EXPECT_EQ(SessionsInUse(), 1u);
}

TEST_F(HttpServerTest, PathsThatLeaveTheDirectoryGetTheErrorPageAndNoByteOfTheTarget) {
    // With logging on, the console routes are open, so a path under /console is refused for where
    // it leads and not because of a switch.
    const uint16_t port = Start("<EnableLogging>1</EnableLogging>");
    // Dots, a doubled slash, slashes in percent coding and a link with an ordinary name all try to
    // get out. The missing file gets the same page, so the answer does not tell one case from
    // another.
    for (const char* path : {"/../secret/passwd", "//etc/passwd", "/%2F..%2Fsecret%2Fpasswd", "/passwd.html",
                             "/js/../../secret/passwd", "/console/../../secret/passwd", "/missing.html"}) {
        // Sent over a bare connection because curl by default folds "/../" in a path before
        // sending it.
        const Answer a = Request(port, path);
        EXPECT_EQ(a.status, 500) << path;
        EXPECT_EQ(a.body, Gateway::Web::kPageLoadErrorPage) << path;
        EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << path;
    }
}

TEST_F(HttpServerTest, TheGetTableChoosesDirectoriesAndHonoursTheSwitches) {
    // The script leaves one line in info-runs for every run and writes the page it is called for,
    // so runs can be counted apart from requests. The echo also explains the line break at the end
    // of the expected page.
    work_.Write("geninfo.sh", "#!/bin/sh\necho run >> '" + (work_ / "info-runs").string() + "'\necho '<html>info</html>' > '" +
                                  (work_ / "www/info.html").string() + "'\n");
    // The file has to be executable for the server to run it.
    fs::permissions(work_ / "geninfo.sh", fs::perms::owner_all);
    const uint16_t port = Start("<EnableLogging>1</EnableLogging><EnableSyslog>1</EnableSyslog>"
                                "<EnableGenInfo>1</EnableGenInfo>");
    // /svg/screens/sub/plan.svg is answered from plan.svg directly in the SVG directory, so "sub"
    // plays no part. /info.html is listed twice on purpose: the second answer must come from the
    // page already written.
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* type;
    } cases[] = {
        {"/console.log", 200, "console line\n", "text/plain"},
        {"/errors.html", 200, "<html>errors</html>", "text/html"},  // rule 11: the console-log directory
        {"/syslog", 200, "kernel: booted\n", "text/plain"},          // through a link
        {"/firmware.html", 200, "<html>firmware</html>", "text/html"},
        {"/svg/screens/sub/plan.svg", 200, "<svg/>", "image/svg+xml"},
        {"/info.html", 200, "<html>info</html>\n", "text/html"},
        {"/info.html", 200, "<html>info</html>\n", "text/html"},
        {"/setup.previous.tar.xz", 0, "", ""},  // no user: no file transfer
        {"/api/simhist/other", 400, Gateway::Web::kPageLoadErrorPage, "text/html"},
    };
    for (const Case& c : cases) {
        const Answer a = Request(port, c.path);
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
        // An unanswered request has no headers to compare.
        if (c.status != 0) { EXPECT_EQ(a.Header("content-type"), c.type) << c.path; }
    }
    EXPECT_EQ(TempDir::Read(work_ / "info-runs"), "run\n") << "the information script runs at most once a minute";
}

// Other methods get their answer (405, or 501 for a name HTTP does not define), after the session.
TEST_F(HttpServerTest, SwitchedOffRoutesCloseWithoutAnAnswerAndOtherMethodsGetTheirs) {
    LogCapture log;
    // No switch is set and there is no user, so each route of the list is closed for want of its
    // switch.
    const uint16_t port = Start("");
    for (const char* path : {"/errors.html", "/console.log", "/syslog", "/info.html", "/vx3log.xml"})
        EXPECT_EQ(Request(port, path).status, 0) << path;
    const Answer put = Request(port, "/", "", "PUT");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.Header("allow"), "GET, HEAD, POST");
    EXPECT_EQ(log.Count("Unexpected method:PUT"), 1u);
    // HEAD is answered as GET, without the body.
    const Answer head = Request(port, "/", "", "HEAD");
    const Answer get = Request(port, "/");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Header("content-length"), get.Header("content-length"));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(log.Count("Unexpected method:HEAD"), 0u);
    // Five closed GETs, the PUT, the HEAD and the last GET, none with a cookie, make eight.
    EXPECT_EQ(SessionsInUse(), 8u) << "each request still got a session";
}

TEST_F(HttpServerTest, AFilePostWithoutFileTransferIsClosedBeforeItsBody) {
    const uint16_t port = Start("");
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n";
    Client client(port);
    // The seven announced bytes "value=1" are sent along with the headers, so the server is not
    // waiting for more.
    client.Send("POST /filepost HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n" + form + "\r\nvalue=1");
    const Received r = ReadToEnd(client.fd(), 20000);
    // Looks at the raw connection instead of a parsed answer, whose status 0 could also mean that
    // reading ended without a close.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
}

TEST_F(HttpServerTest, ASetupArchiveNeedsFileTransferAndALoggedInUser) {
    const uint16_t port = Start(kUser);
    const std::string digest = Digest(kUserName, kPassword, work_);
    // Without a number the name means archive 0, so both paths return the same file.
    for (const char* path : {"/setup.previous.tar.xz", "/setup.previous.0.tar.xz"}) {
        const Fetched r = Fetch(work_, port, path, digest);
        EXPECT_EQ(r.status, 200) << path << r.headers;
        EXPECT_EQ(r.body, "PREVIOUS-0") << path;
    }
    // A name that is no archive name is closed without an answer, while a proper name without a
    // file gets the error page.
    EXPECT_EQ(Fetch(work_, port, "/setup.other", digest).status, 0);
    EXPECT_EQ(Fetch(work_, port, "/setup.previous.1.tar.xz", digest).status, 500) << "no such archive";
}

TEST_F(HttpServerTest, AFirstRequestWithoutCredentialsGetsTheChallengeAndItsSession) {
    const uint16_t port = Start(kUser);
    const auto start = std::chrono::steady_clock::now();
    const Answer a = Request(port, "/");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, Gateway::Web::kNakPage);
    const std::string id = a.CookieId();
    ASSERT_TRUE(std::regex_match(id, kSessionId)) << a.Header("set-cookie");
    const std::string challenge = a.Header("www-authenticate");
    EXPECT_NE(challenge.find("realm=\"LUMOX-X(VX3, VXQ, PNX-A, PNX-XA)\""), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("opaque=\"" + id + "\""), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("algorithm=md5"), std::string::npos) << challenge;
    EXPECT_EQ(SessionOf(id).failures, 0);
    // The state is Failed although the count of failures is 0: being challenged is not yet a wrong
    // password.
    EXPECT_EQ(SessionOf(id).state, Gateway::Web::SessionInfo::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1) * 20);

    // The same session through its cookie: another challenge, still no failure counted.
    EXPECT_EQ(Request(port, "/", CookieHeader(id)).CookieId(), id);
    EXPECT_EQ(SessionOf(id).failures, 0);
}

TEST_F(HttpServerTest, AForeignNonceGetsAStaleChallengeAndCountsNoFailure) {
    const uint16_t port = Start(kUser);
    const std::string id = Request(port, "/").CookieId();
    ASSERT_FALSE(id.empty());
    // A well-formed header with a nonce this server did not issue. No cookie is sent, so the
    // session can only be found through the opaque.
    const std::string authorization =
        "Authorization: Digest username=\"operator\", realm=\"LUMOX-X(VX3, VXQ, PNX-A, PNX-XA)\", "
        "nonce=\"0123456789abcdef0123456789abcdef01234567\", uri=\"/\", qop=auth, nc=00000001, "
        "cnonce=\"abc\", response=\"00000000000000000000000000000000\", opaque=\"" + id + "\", algorithm=MD5\r\n";
    // Five are more than the four failures that block an address, so if these were counted the
    // later requests would not be answered.
    for (int i = 0; i < 5; ++i) {
        const Answer a = Request(port, "/", authorization);
        EXPECT_EQ(a.status, 401);
        EXPECT_NE(a.Header("www-authenticate").find("stale=\"true\""), std::string::npos) << a.Header("www-authenticate");
        EXPECT_EQ(a.CookieId(), id) << "found through the opaque";
    }
    // SessionOf takes the request lock itself, so it has to come before the lock below.
    EXPECT_EQ(SessionOf(id).failures, 0);
    std::lock_guard<std::mutex> lock(server->RequestLock());
    EXPECT_EQ(server->Http().logins.FailuresOf("127.0.0.1"), 0u);
}

TEST_F(HttpServerTest, ALoggedInSessionServesOnItsCookieAloneAndWrongPasswordsGetTheNakPage) {
    const uint16_t port = Start(kUser);
    const Fetched ok = Fetch(work_, port, "/", Digest(kUserName, kPassword, work_));
    EXPECT_EQ(ok.status, 200) << ok.headers;
    EXPECT_EQ(ok.body, "<html><body>Index</body></html>");
    const std::string jar = TempDir::Read(work_ / "jar");
    std::smatch m;
    // The jar is curl's cookie file, in which name and value are separated by a tab.
    ASSERT_TRUE(std::regex_search(jar, m, std::regex("SESSION_ID\t([0-9A-F]{32})"))) << jar;
    const std::string id = m[1];
    EXPECT_EQ(SessionOf(id).state, Gateway::Web::SessionInfo::Authenticated);

    const Answer js = Request(port, "/js/app.js", CookieHeader(id));
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "var app = 1;");

    // No jar is given, so this starts with no session and does not disturb the one logged in
    // above.
    const Fetched wrong = Fetch(work_, port, "/", "--digest -u 'operator:wrong'");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, Gateway::Web::kNakPage);
    const Fetched stranger = Fetch(work_, port, "/", "--digest -u 'Operator:s3cret-Pw!'");
    EXPECT_EQ(stranger.status, 401) << "user names are compared exactly";
}

// A session id planted in the browser before the login (here: fetched by the planter, handed to
// the operator's client as its cookie) admits nothing once the operator logged in: the login
// gets an id of its own, which the answer's cookie carries.
TEST_F(HttpServerTest, ALoginGivesTheSessionANewIdSoThatAPlantedOneAdmitsNothing) {
    const uint16_t port = Start(kUser);
    const std::string planted = Request(port, "/").CookieId();
    ASSERT_TRUE(std::regex_match(planted, kSessionId));
    // The planted id is given as a cookie next to the jar, so curl's first request already belongs
    // to that session.
    const Fetched login = Fetch(work_, port, "/", "-b 'SESSION_ID=" + planted + "' " + Digest(kUserName, kPassword, work_));
    ASSERT_EQ(login.status, 200) << login.headers;
    const std::vector<std::string> ids = CookieIds(login.headers);
    // The headers hold both answers of the digest exchange: the first id is from the 401
    // challenge, the last from the 200 after the login.
    ASSERT_GE(ids.size(), 2u) << login.headers;
    EXPECT_EQ(ids.front(), planted) << "the challenge names the planted session";
    const std::string own = ids.back();
    EXPECT_NE(own, planted);
    EXPECT_EQ(SessionOf(own).state, Gateway::Web::SessionInfo::Authenticated);
    // The old id must be gone altogether and not live on as a second name for the logged-in
    // session.
    EXPECT_FALSE(SessionOf(planted).InUse());

    EXPECT_EQ(Request(port, "/js/app.js", CookieHeader(planted)).status, 401);
    const Answer mine = Request(port, "/js/app.js", CookieHeader(own));
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.CookieId(), own);
    // The client keeps the new id: its later requests are served on the cookie alone.
    EXPECT_EQ(Fetch(work_, port, "/js/app.js", "-b '" + (work_ / "jar").string() + "'").status, 200);
}

TEST_F(HttpServerTest, ASessionIdleForSixtyOneSecondsIsGoneAndOneIdleForFiftyNineStays) {
    // The clock is replaced before Start so that no session gets a time from the real one.
    const auto advance = MovableClock();
    const uint16_t port = Start(kUser);
    ASSERT_EQ(Fetch(work_, port, "/", Digest(kUserName, kPassword, work_)).status, 200);
    const std::string cookie = "-b '" + (work_ / "jar").string() + "'";
    advance(59);
    EXPECT_EQ(Fetch(work_, port, "/", cookie).status, 200);
    // Together with the first step this is 118 seconds after the login. The session still stands
    // because each request starts its idle time anew.
    advance(59);
    EXPECT_EQ(server->Process(), CProtocol::Success);
    EXPECT_EQ(Fetch(work_, port, "/", cookie).status, 200);
    advance(61);
    EXPECT_EQ(Fetch(work_, port, "/", cookie).status, 401) << "gone without Process";
    // The 401 just above opened a new session without a login. It too has to age past the limit
    // before Process can leave none in use.
    advance(61);
    EXPECT_EQ(server->Process(), CProtocol::Success);
    EXPECT_EQ(SessionsInUse(), 0u);
}

// A session id admits whoever holds it: at DEBUG an expired or evicted session is named by a
// short hash of its id, never by the id.
TEST_F(HttpServerTest, ExpiredAndEvictedSessionsAreLoggedByAShortHashOfTheirId) {
    const auto advance = MovableClock();
    const uint16_t port = Start(kUser);
    LogCapture log;
    const Fetched login = Fetch(work_, port, "/", Digest(kUserName, kPassword, work_));
    ASSERT_EQ(login.status, 200);
    const std::string loggedIn = CookieIds(login.headers).back();
    // One address holds 8 sessions without login; each later one evicts its oldest.
    std::vector<std::string> evicted;
    // The twelve requests send no cookie and so open twelve sessions. With room for eight, the
    // last four push out the first four. Moving the clock each time makes clear which is the
    // oldest.
    for (int i = 0; i < 12; ++i) {
        advance(1);
        const Answer a = Request(port, "/");
        ASSERT_EQ(a.status, 401) << i;
        evicted.push_back(a.CookieId());
    }
    // Keeps the first four, the ones that were pushed out; the other eight are still there to time
    // out.
    evicted.resize(4);
    // Past the sixty seconds for all nine sessions left, the youngest included.
    advance(80);
    EXPECT_EQ(server->Process(), CProtocol::Success);
    EXPECT_EQ(log.Count("Session " + Gateway::Web::SessionLogName(loggedIn) + " timed out"), 1u);
    for (const std::string& id : evicted)
        EXPECT_EQ(log.Count("Session " + Gateway::Web::SessionLogName(id) + " evicted for a new one of 127.0.0.1"), 1u)
            << id;
    EXPECT_EQ(log.Count(" timed out"), 9u) << "the logged-in session and the eight without login";
    // Searches every captured line for 32 capital hex digits in a row, not just the messages
    // counted above.
    for (const std::string& line : log.Lines()) {
        EXPECT_FALSE(std::regex_search(line, kSessionId)) << line;
    }
    EXPECT_TRUE(std::regex_match(Gateway::Web::SessionLogName(loggedIn), std::regex("#[0-9a-f]{8}")));
}

TEST_F(HttpServerTest, ThreeHundredRequestsWithoutCookieDoNotLogOutASession) {
    const uint16_t port = Start(kUser);
    ASSERT_EQ(Fetch(work_, port, "/", Digest(kUserName, kPassword, work_)).status, 200);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(Request(port, "/").status, 401) << i;
    // The logged-in session does not count against the limit for its address, so it is the one on
    // top.
    EXPECT_LE(SessionsInUse(), 1u + server->Http().unauthPerAddress);
    EXPECT_EQ(Fetch(work_, port, "/js/app.js", "-b '" + (work_ / "jar").string() + "'").status, 200);
}

// Every client reaches the HTTP backend through the proxy, from 127.0.0.1: fifty POSTs that
// never end, from two addresses, no longer take every place the backend has. Each client
// address is held to the proxy's own limit.
TEST_F(HttpServerTest, FiftyUnfinishedPostsOfTwoAddressesLeaveRoomForOtherClients) {
    const uint16_t port = Start("");
    // The clients are kept here because destroying one would close its connection and free the
    // place.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 50; ++i) {
        // Even numbers use one address and odd ones the other, 25 connections each.
        slow.push_back(std::make_unique<Client>(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
        // 100000 bytes are announced and 8 sent, so the server goes on waiting for the rest.
        ASSERT_TRUE(slow.back()->Send("POST / HTTP/1.1\r\nHost: unit\r\nContent-Type: application/x-www-form-urlencoded"
                                      "\r\nContent-Length: 100000\r\n\r\nnumber=1"));
    }
    MHD_Daemon* daemon = server->GetServices().daemon.load();
    // Waits until the daemon itself counts all fifty. Without this the request below could get in
    // before they have taken their places.
    ASSERT_TRUE(WaitUntil([&] {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        return info != nullptr && info->num_connections >= 50;
    }));
    const Answer other = Request(port, "/", "", "GET", "127.0.0.4");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "<html><body>Index</body></html>");
}

// An answer to the challenge whose count is no count (zero, empty, not hexadecimal, longer than
// 16 digits) is a malformed request, whatever its password: 400, and never counted toward the
// block, however often it comes; the same client then logs in.
TEST_F(HttpServerTest, AMalformedCountIsRefusedWith400AndNeverCountsTowardTheBlock) {
    LogCapture log;
    const uint16_t port = Start(kUser);
    const char* const source = "127.0.0.3";
    // In order: zero in two lengths, empty, a letter beyond f, a sign, a prefix, and 17 digits.
    // Sign and prefix are in the list because common number parsers would accept them.
    const std::vector<std::string> counts = {"00000000", "0", "", "0000000g", "-0000001", "0x000001",
                                             "00000000000000001"};
    // Three rounds of seven counts with two passwords make 42 refusals from one address, where
    // four counted failures would block it.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& nc : counts) {
            // Right and wrong password must get the same answer, since the count is judged before
            // it.
            for (const std::string& password : {kPassword, std::string("wrong")}) {
                const Answer challenge = Request(port, "/", "", "GET", source);
                ASSERT_EQ(challenge.status, 401);
                const Answer a = Request(port, "/", Authorization(challenge, kUserName, password, "/", nc), "GET", source);
                EXPECT_EQ(a.status, 400) << "nc=\"" << nc << "\", " << password;
                EXPECT_EQ(a.Header("connection"), "close") << nc;
                // The lock ends with each pass of the loop, before the next request needs it in
                // the server.
                std::lock_guard<std::mutex> lock(server->RequestLock());
                EXPECT_EQ(server->Http().logins.FailuresOf(source), 0u) << nc;
                EXPECT_FALSE(server->Http().logins.IsBlocked(source)) << nc;
            }
        }
    }
    // The spelling is that of the server's message. A corrected one would count 0 whatever
    // happened.
    EXPECT_EQ(log.Count("Authenication failed"), 0u);
    EXPECT_GE(log.Count("its digest count is malformed"), 1u);
    // A count of 1, of 16 digits or in capitals is a count.
    for (const std::string& nc : {std::string("00000001"), std::string("000000000000000A"), std::string("1")}) {
        const Answer challenge = Request(port, "/", "", "GET", source);
        EXPECT_EQ(Request(port, "/", Authorization(challenge, kUserName, kPassword, "/", nc), "GET", source).status, 200)
            << nc;
    }
    // A wrong password with a sound count still counts.
    const Answer challenge = Request(port, "/", "", "GET", source);
    EXPECT_EQ(Request(port, "/", Authorization(challenge, kUserName, "wrong"), "GET", source).status, 401);
    std::lock_guard<std::mutex> lock(server->RequestLock());
    // Exactly one: neither the 42 malformed requests nor the logins in between left anything
    // behind.
    EXPECT_EQ(server->Http().logins.FailuresOf(source), 1u);
}

TEST_F(HttpServerTest, FourWrongPasswordsBlockTheirClientInTheProxyButNeverAskARuleForLoopback) {
    LogCapture log;
    const uint16_t port = Start(kUser);
    // Requests without credentials never count.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Request(port, "/", "", "GET", "127.0.0.2").status, 401);
    const std::string wrong = "--interface 127.0.0.2 --digest -u 'operator:wrong'";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(work_, port, "/", wrong).status, 401) << i;
    // A success resets the count.
    EXPECT_EQ(Fetch(work_, port, "/", "--interface 127.0.0.2 --digest -u 'operator:s3cret-Pw!'").status, 200);
    // Six wrong passwords in all by now, but only three since the success.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(work_, port, "/", wrong).status, 401) << i;
    // A request without credentials between the third and the fourth failure neither counts nor
    // resets the count.
    EXPECT_EQ(Request(port, "/", "", "GET", "127.0.0.2").status, 401);
    // The fourth failure in a row still gets its answer, then the address is refused.
    const Fetched fourth = Fetch(work_, port, "/", wrong);
    EXPECT_EQ(fourth.status, 401);
    EXPECT_EQ(fourth.body, Gateway::Web::kNakPage);
    EXPECT_TRUE(log.Count("Authenication failed more that 3 times, block 127.0.0.2") == 1u);

    // The connection itself is still accepted. The proxy closes it without sending a byte, which
    // is why the closed connection and the empty text are checked and not a status.
    Client refused(port, "127.0.0.2");
    ASSERT_TRUE(refused.ok());
    refused.Send("GET / HTTP/1.1\r\nHost: unit\r\n\r\n");
    const Received r = ReadToEnd(refused.fd(), 10000);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(Fetch(work_, port, "/", "--digest -u 'operator:s3cret-Pw!'").status, 200) << "127.0.0.1 is served";
    // For a loopback address the proxy's refusal is all there is; no packet filter rule is
    // recorded.
    EXPECT_EQ(TempDir::Read(record_).find("iptables"), std::string::npos) << TempDir::Read(record_);
}

TEST_F(HttpServerTest, BlockingAnAddressOfTheNetworkAsksThePacketFilterForARuleAtTheNextPosition) {
    Start(kUser);
    // Loopback is the only network a client can use here, so the failures are counted by direct
    // calls. The order is part of the matter: count under the request lock, release it, then ask
    // the packet filter with the step that was filled in.
    const auto fail = [&](const std::string& address) {
        Gateway::Web::SessionStep step;
        {
            std::lock_guard<std::mutex> lock(server->RequestLock());
            Gateway::Web::CountLoginFailure(*server, address, nullptr, step);
        }
        Gateway::Web::AskPacketFilter(*server, step);
        return step;
    };
    // The first three failures name no address to drop; the fourth does, with the position of its
    // rule.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail("192.0.2.7").dropAddress.empty());
    const Gateway::Web::SessionStep blocked = fail("192.0.2.7");
    EXPECT_EQ(blocked.dropAddress, "192.0.2.7");
    EXPECT_EQ(blocked.dropPosition, 1u);
    // These failures yield no rule and must not use up a position either: the next network address
    // gets 2, not 3.
    for (int i = 0; i < 4; ++i) fail("127.0.0.9");
    for (int i = 0; i < 4; ++i) fail("192.0.2.8");
    EXPECT_EQ(TempDir::Read(record_),
              "run /usr/sbin/iptables -t filter -I INPUT 1 -s 192.0.2.7 -j DROP\n"
              "run /usr/sbin/iptables -t filter -I INPUT 2 -s 192.0.2.8 -j DROP\n");
}

// A right password with a nonce that the daemon no longer takes (here: its count seen already)
// gets a fresh challenge marked stale, at once and counted as no failure; the same replayed with
// a wrong password is a failure.
TEST_F(HttpServerTest, ARightPasswordOnANonceUsedAlreadyGetsAFreshChallengeWithoutPauseOrCount) {
    const uint16_t port = Start(kUser);
    const Answer challenge = Request(port, "/");
    ASSERT_EQ(challenge.status, 401);
    // The complete header is kept so that the same nonce and count can be sent again.
    const std::string right = Authorization(challenge, kUserName, kPassword);
    ASSERT_EQ(Request(port, "/", right).status, 200);
    // Five replays are more than the four failures that block, so a counted one would show in the
    // requests that follow.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Answer again = Request(port, "/", right);
        EXPECT_EQ(again.status, 401);
        EXPECT_EQ(ChallengeParameter(again, "stale"), "true") << again.Header("www-authenticate");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "no failure pause";
        // The fresh nonce admits.
        EXPECT_EQ(Request(port, "/", Authorization(again, kUserName, kPassword)).status, 200);
    }
    {
        std::lock_guard<std::mutex> lock(server->RequestLock());
        EXPECT_EQ(server->Http().logins.FailuresOf("127.0.0.1"), 0u);
    }

    const Answer other = Request(port, "/");
    const std::string wrong = Authorization(other, kUserName, "wrong");
    // The first pass brings a fresh nonce and the second one a used nonce. Both are plain
    // refusals, because the password is wrong either way.
    for (int i = 0; i < 2; ++i) {
        const Answer refused = Request(port, "/", wrong);
        EXPECT_EQ(refused.status, 401);
        EXPECT_NE(ChallengeParameter(refused, "stale"), "true") << refused.Header("www-authenticate");
    }
    // A right response made for another URI is no login either.
    const Answer elsewhere = Request(port, "/", Authorization(Request(port, "/"), kUserName, kPassword, "/js/app.js"));
    EXPECT_EQ(elsewhere.status, 401);
    EXPECT_NE(ChallengeParameter(elsewhere, "stale"), "true");
    std::lock_guard<std::mutex> lock(server->RequestLock());
    // The two wrong passwords and the response for the other URI. No login succeeded after them
    // that would have reset the count.
    EXPECT_EQ(server->Http().logins.FailuresOf("127.0.0.1"), 3u);
}

// Logins with the right password from many addresses while others take challenges and guess
// wrong at the same time, several rounds: every right password is accepted and counts no
// failure of its address; every wrong guess is refused and counted.
TEST_F(HttpServerTest, EveryRightPasswordIsAcceptedWhileOtherAddressesTakeChallengesAndGuess) {
    const uint16_t port = Start(kUser);
    enum Role { Operator, Guesser, Challenger };
    struct Case {
        Role role;
        int addresses;
        int requests;  // per address and round
    };
    // Per round 32 logins run against 6 guesses and 120 bare challenges. A guesser tries only
    // once, which keeps its address well short of the block.
    const std::vector<Case> cases = {{Operator, 8, 4}, {Guesser, 6, 1}, {Challenger, 4, 30}};
    for (int round = 0; round < 3; ++round) {
        std::mutex mutex;
        std::vector<std::string> faults;
        std::vector<std::thread> clients;
        int last = 10 + 40 * round;
        for (const Case& c : cases) {
            for (int a = 0; a < c.addresses; ++a) {
                const std::string source = "127.0.0." + std::to_string(last++);
                // The case and the address are copied, since both change while the threads run.
                // The rest is taken by reference and has to live until the threads are joined.
                clients.emplace_back([&, c, source] {
                    for (int i = 0; i < c.requests; ++i) {
                        std::string fault;
                        if (c.role == Challenger) {
                            const Answer a = Request(port, "/", "", "GET", source);
                            if (a.status != 401) fault = "challenge: " + std::to_string(a.status);
                        } else {
                            const Login login = LogIn(port, source, c.role == Operator ? kPassword : "wrong");
                            const int expected = c.role == Operator ? 200 : 401;
                            if (login.last.status != expected)
                                fault = "login of " + source + ": " + std::to_string(login.last.status) + " after " +
                                        std::to_string(login.stale) + " stale challenges";
                        }
                        if (!fault.empty()) {
                            // Several threads report into the one list, so it is filled under its
                            // own mutex and judged after the join.
                            std::lock_guard<std::mutex> lock(mutex);
                            faults.push_back(fault);
                        }
                    }
                });
            }
        }
        for (std::thread& t : clients) t.join();
        // The message is put together only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(faults.empty()) << "round " << round << ": " << faults.size() << " faults, first: " << faults.front();
        std::lock_guard<std::mutex> lock(server->RequestLock());
        // Goes through the addresses in the same order as they were given out above, so that each
        // meets its role again.
        int address = 10 + 40 * round;
        for (const Case& c : cases) {
            for (int a = 0; a < c.addresses; ++a) {
                const std::string source = "127.0.0." + std::to_string(address++);
                // A guesser must stand at exactly its one failure. A zero would mean that a guess
                // was lost among the parallel requests, a higher number that another was charged
                // to it.
                EXPECT_EQ(server->Http().logins.FailuresOf(source), c.role == Guesser ? unsigned(c.requests) : 0u)
                    << source;
                EXPECT_FALSE(server->Http().logins.IsBlocked(source)) << source;
            }
        }
    }
}
