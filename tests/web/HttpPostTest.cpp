// The form POSTs through curl on the public port: setup and firmware uploads into the upload
// directory, controls of the web outputs with the session's token, and SMS into the spool.
#include "CurlFetch.h"
#include "WebFixture.h"

#include "support/LogCapture.h"
#include "web/HttpUpload.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace webtest;
using lumox::test::TempDir;

namespace {

// One digital and one analog output, each with a value and a Sink filter. Control names the
// object, such as DO1, while the tests read what arrived from the filter's entry in sinks,
// DO1_filter.
const std::string kOutputs =
    R"(<Object type="DO" id="DO1"><MxValue id="DO1_value"/><Filter class="Sink"/></Object>)"
    R"(<Object type="AO" id="AO1"><MxValue id="AO1_value"/><Filter class="Sink"/></Object>)";

// Start has to come first in a test: it sets port_ and, when a user is configured, fills the
// cookie jar, and the request helpers below build on both.
class HttpPostTest : public WebFixture {
protected:
    // Only the upload directory is made here. The SMS directories are left to the server, and the
    // SMS test looks for them afterwards. The recording factories go in before Start makes the
    // device, so that its filters are the recording ones.
    void SetUp() override {
        Parse({"--webserver.upload.path=" + (work_ / "up").string(), "--sms.temp.path=" + (work_ / "spool").string(),
               "--sms.local.path=" + (work_ / "local").string()});
        fs::create_directories(work_ / "up");
        lumox::test::InstallRecordingFactories(sinks, buffers);
    }
    void TearDown() override {
        WebFixture::TearDown();
        lumox::test::RemoveRecordingFactories();
    }
    // A test may call this again to get a further server on another port. The login depends on the
    // plain text "<User>" in the children; without it requests run with whatever the jar holds, at
    // first nothing.
    uint16_t Start(const std::string& children) {
        port_ = FreePortNumber();
        Make(WebDevice(children, kOutputs), port_);
        HaveSetupText();
        server->CoreConfigured();
        EXPECT_TRUE(server->IsDaemonRunning());
        if (children.find("<User>") != std::string::npos) Login();
        return port_;
    }
    std::string Jar() const { return (work_ / "jar").string(); }
    // A digest login; the session's cookie goes into the jar.
    void Login() {
        // curl sends the request, takes the 401 with its challenge and answers that within the
        // same call. Writing and reading one jar file keeps the cookie of the last answer, which
        // matters when the login changes the session's id.
        const Fetched r = Fetch(work_, port_, "/", "--digest -u 'operator:s3cret-Pw!' -c '" + Jar() + "' -b '" + Jar() + "'");
        EXPECT_NE(r.status, 401) << r.headers;
    }
    // A request of the logged-in session (on its cookie alone).
    Fetched Session(const std::string& path, const std::string& arguments = "") {
        // The jar is written as well as read, so that without a login the cookie set by a first
        // request is still sent with the second.
        return Fetch(work_, port_, path, "-c '" + Jar() + "' -b '" + Jar() + "' " + arguments);
    }
    // Each fetch makes the token of the previous fetch worthless, so a test fetches once and
    // reuses the result. The fallback "(none)" has six characters and therefore fails a check for
    // the eight of a real token.
    std::string Token() {
        std::smatch m;
        const std::string body = Session("/vx3token.xml").body;
        return std::regex_search(body, m, std::regex("<vx3token>([0-9A-F]{8})<")) ? m[1].str() : "(none)";
    }
    // The value goes into the form body as it stands, without URL encoding. A plus sign has to be
    // passed as %2B, since a bare one in a form means a blank. A result of 0 means closed without
    // an answer.
    int Control(const std::string& token, const std::string& type, const std::string& id, const std::string& value,
                const std::string& action) {
        return Session("/", "--data 'addressUp=1&value=" + value + "&action=" + action + "&token=" + token +
                                "&type=" + type + "&id=" + id + "'")
            .status;
    }
    // Here curl encodes what follows the equals sign, so the plus of "+4912345" arrives as a plus.
    int Sms(const std::string& number, const std::string& message) {
        return Session("/", "--data-urlencode 'number=" + number + "' --data-urlencode 'message=" + message + "'").status;
    }
    // The names in the upload directory.
    std::set<std::string> Uploaded() const {
        // A set compares equal whatever order the directory lists its entries in.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work_ / "up")) names.insert(entry.path().filename().string());
        return names;
    }
    // Makes a file of exactly this size, replacing one of the same name. A letter that depends on
    // the offset stands at every 997th byte (offset 0 gives 'a', offset 997 gives 'j' because 997
    // % 26 is 9), so that lost or swapped blocks show when files are compared.
    fs::path Made(const std::string& name, std::size_t size) {
        std::string bytes(size, 'x');
        for (std::size_t i = 0; i < size; i += 997) bytes[i] = static_cast<char>('a' + i % 26);
        work_.Write(name, bytes);
        return work_ / name;
    }
    // The form field's name decides the kind of upload and the name of the result, not the local
    // file's name: "setup" sent as setup.new.web.tar.xz ends up as setup.new.web.tar.xz.tmp.
    int Upload(const std::string& field, const fs::path& file, const std::string& path = "/filepost",
               const std::string& more = "") {
        const int status = Session(path, "-F '" + field + "=@" + file.string() + "' " + more).status;
        return status == 100 ? 0 : status;  // "100 Continue" and then closed: aborted unanswered
    }
    // With no event yet the result is 0xFFFFFFFF, which none of the expected words equals. An
    // unknown sink name throws from at().
    uint32_t LastBits(const std::string& sink) {
        const auto events = sinks.at(sink)->Events();
        return events.empty() ? 0xFFFFFFFF : events.back()->GetBits().Word();
    }

    TempDir work_;
    uint16_t port_ = 0;
    // Plain pointers to the filters of the server being tested, by filter name. A test that reads
    // them after a second Start clears the map before it.
    std::map<std::string, lumox::test::SinkFilter*> sinks;
};

TEST_F(HttpPostTest, AControlWithTheSessionsTokenGivesTheOutputTheBitsOfItsAction) {
    Start(kUser + "<EnableEvents>1</EnableEvents>");
    const std::string token = Token();
    EXPECT_EQ(Control(token, "DO", "DO1", "1", "select"), 200);
    // The three expected words are made of two bits: select gives 0x800 and 0x040 together, cancel
    // only 0x040, operate only 0x800.
    EXPECT_EQ(LastBits("DO1_filter"), 0x840u);
    EXPECT_EQ(Control(token, "DO", "DO1", "1", "cancel"), 200);
    EXPECT_EQ(LastBits("DO1_filter"), 0x040u);
    // Decoded, the value is "+1"; a sign is accepted, and the unsigned 1 is checked below.
    EXPECT_EQ(Control(token, "DO", "DO1", "%2B1", "operate"), 200);
    EXPECT_EQ(LastBits("DO1_filter"), 0x800u);
    EXPECT_EQ(Control(token, "AO", "AO1", "12.5", "on"), 200);
    // An assertion rather than an expectation, because the next line indexes the first event.
    ASSERT_EQ(sinks.at("AO1_filter")->Events().size(), 1u);
    EXPECT_DOUBLE_EQ(sinks.at("AO1_filter")->Events()[0]->GetValue().GetDouble(), 12.5);
    EXPECT_EQ(sinks.at("DO1_filter")->Events().back()->GetValue().GetUnsigned(), 1u);

    // Capturing starts here so that the count below covers just these refusals. The wrong type is
    // answered with 400 and not logged as a control error; the bad value and the unknown id are
    // logged, which makes two.
    lumox::test::LogCapture log;
    EXPECT_EQ(Control(token, "DI", "DO1", "1", "select"), 400) << "a type that is no output";
    EXPECT_EQ(Control(token, "DO", "DO1", "abc", "select"), 0) << "closed without an answer";
    EXPECT_EQ(Control(token, "DO", "nowhere", "1", "select"), 0);
    EXPECT_EQ(log.Count("Output Control Error: "), 2u);
    // Of the three controls that follow only the one with the newest token may reach the filter,
    // hence exactly one more event.
    const std::size_t before = sinks.at("DO1_filter")->Events().size();
    const std::string newer = Token();
    EXPECT_EQ(Control(token, "DO", "DO1", "1", "select"), 400) << "the token of the previous fetch";
    EXPECT_EQ(Control("", "DO", "DO1", "1", "select"), 400) << "no token: no control, and not a form of its own";
    EXPECT_EQ(Control(newer, "DO", "DO1", "1", "select"), 200);
    EXPECT_EQ(sinks.at("DO1_filter")->Events().size(), before + 1);
}

TEST_F(HttpPostTest, WithOutputsForbiddenOrWithoutAUserAControlGets400) {
    // Each round breaks one condition: first outputs are forbidden although a user is logged in,
    // then there is no user. Events are enabled in both, so that the empty sink is not owed to
    // that switch.
    for (const std::string& children : {kUser + "<ForbidOutputs>1</ForbidOutputs>", std::string()}) {
        // Drops the entries of the previous round's server before the next one fills the map.
        sinks.clear();
        Start(children + "<EnableEvents>1</EnableEvents>");
        const std::string token = Token();
        // A token is handed out in both rounds, so the 400 below is not for want of one.
        EXPECT_EQ(token.size(), 8u);
        EXPECT_EQ(Control(token, "DO", "DO1", "1", "select"), 400) << children;
        EXPECT_TRUE(sinks.at("DO1_filter")->Events().empty()) << children;
    }
}

TEST_F(HttpPostTest, AnSmsLandsInTheSpoolInPiecesOf160) {
    Start(kUser + "<EnableSms>1</EnableSms>");
    // One character more than a piece holds: file_0 takes 160, file_1 the last one, and there must
    // be no file_2.
    const std::string message(161, 'm');
    EXPECT_EQ(Sms("+4912345", message), 200);
    std::vector<fs::path> sent;
    for (const auto& entry : fs::directory_iterator(work_ / "spool/+4912345")) sent.push_back(entry.path());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::regex_match(sent[0].filename().string(), std::regex("sms_dir_[0-9]{13}")));
    EXPECT_EQ(TempDir::Read(sent[0] / "file_0.txt"), std::string(160, 'm'));
    EXPECT_EQ(TempDir::Read(sent[0] / "file_1.txt"), "m");
    EXPECT_FALSE(fs::exists(sent[0] / "file_2.txt"));
    EXPECT_TRUE(fs::is_directory(work_ / "local/+4912345"));

    EXPECT_EQ(Sms("0123", std::string(160, 'n')), 200);
    EXPECT_EQ(Sms("0123", "again"), 200) << "a second message within the same millisecond still goes";
    std::size_t messages = 0;
    // Each directory adds one. Both messages went out back to back, so the second has to find a
    // directory name of its own.
    for (const auto& entry : fs::directory_iterator(work_ / "spool/0123")) messages += entry.is_directory();
    EXPECT_EQ(messages, 2u);

    // An accepted number is digits with at most a leading plus. The number becomes a directory
    // name in the spool, so "../x" would come out as "x" beside it, which is looked for below.
    for (const char* number : {"../x", "12a", "1/2", "+"}) {
        EXPECT_EQ(Sms(number, "hello"), 403) << number;
    }
    EXPECT_FALSE(fs::exists(work_ / "x"));
    EXPECT_FALSE(fs::exists(work_ / "spool/12a"));

    work_.Write("blocked", "a file where the spool should be");
    // The path is changed while the server runs, and the next message already meets it. A
    // directory cannot be made beneath a plain file, so the send fails with 500.
    Gateway::System::Settings::Instance().Set("sms.temp.path", boost::any(std::string((work_ / "blocked").string())));
    EXPECT_EQ(Sms("0123", "hello"), 500);
}

TEST_F(HttpPostTest, WithoutEnableSmsOrAUserAnSmsGets403) {
    Start(kUser);
    EXPECT_EQ(Sms("0123", "hello"), 403);
    // The other condition alone: SMS is enabled now, but there is no user.
    Start("<EnableSms>1</EnableSms>");
    EXPECT_EQ(Session("/", "--data 'number=0123&message=hello'").status, 403);
    EXPECT_FALSE(fs::exists(work_ / "spool/0123"));
}

// A page of another site makes the browser send the operator's cookie or cached digest
// credentials along with its form: what it sends is refused before any session is looked at,
// whatever it would have done. A page of the unit itself, and a client that is no browser
// (no Origin, no Referer), are served as before.
TEST_F(HttpPostTest, APostFromAPageOfAnotherSiteIsRefused) {
    // User, SMS and events are all on, so that a 403 below can only come from the headers of the
    // request.
    Start(kUser + "<EnableSms>1</EnableSms><EnableEvents>1</EnableEvents>");
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    // A good upload comes first, so that there is a staged file which a refused upload could
    // damage. It differs in length from the 2000 bytes sent later.
    ASSERT_EQ(Upload("setup.new.web.tar.xz", Made("setup", 3000)), 200);
    const std::string staged = TempDir::Read(work_ / "up/setup.new.web.tar.xz.tmp");
    const std::string token = Token();
    struct Case {
        const char* what;
        std::string header;
        int status;
    };
    // The order matters: the refused cases come first, while the staged file is still the
    // original. The two accepted ones replace it.
    const Case cases[] = {
        {"a page of another site", "Origin: http://evil.example", 403},
        {"another port of the unit", "Origin: http://127.0.0.1:1", 403},
        {"an opaque origin", "Origin: null", 403},
        {"a referring page of another site", "Referer: http://evil.example/form.html", 403},
        {"its own origin", "Origin: " + own, 200},
        {"its own page", "Referer: " + own + "/index.html?x=1", 200},
    };
    lumox::test::LogCapture log;
    for (const Case& c : cases) {
        // The trailing blank separates the header from the arguments appended to it.
        const std::string header = "-H '" + c.header + "' ";
        EXPECT_EQ(Session("/", header + "--data-urlencode 'number=0123' --data-urlencode 'message=hi'").status, c.status)
            << c.what;
        // The token is valid in every case. With a wrong one the answer would be 400, so a 403
        // shows that the origin is judged before it.
        EXPECT_EQ(Session("/", header + "--data 'addressUp=1&value=1&action=select&token=" + token +
                                   "&type=DO&id=DO1'").status,
                  c.status)
            << c.what;
        EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("foreign", 2000), "/filepost", header), c.status) << c.what;
        if (c.status == 403) {
            EXPECT_EQ(TempDir::Read(work_ / "up/setup.new.web.tar.xz.tmp"), staged) << c.what;
        }
    }
    std::size_t sent = 0;
    for (const auto& entry : fs::directory_iterator(work_ / "spool/0123")) sent += entry.is_directory();
    EXPECT_EQ(sent, 2u) << "only the unit's own pages sent one";
    // These are the SMS and the control of the case with the foreign Origin. Its upload goes to
    // /filepost, and the Referer case is not logged with this text.
    EXPECT_EQ(log.Count("POST of / refused: it comes from http://evil.example, not from this host"), 2u);
}

TEST_F(HttpPostTest, UploadsHonourTheirLimitsAndLeaveNoHalfFile) {
    Start(kUser);
    // 1 << 20 is 1048576 bytes, the largest setup that is still taken; one byte more is refused
    // below.
    EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("setup", 1 << 20)), 200);
    EXPECT_EQ(Uploaded(), std::set<std::string>{"setup.new.web.tar.xz.tmp"});
    EXPECT_EQ(TempDir::Read(work_ / "up/setup.new.web.tar.xz.tmp"), TempDir::Read(work_ / "setup"));
    // Removed so that the empty directory checked further down speaks for the aborted uploads
    // alone.
    fs::remove(work_ / "up/setup.new.web.tar.xz.tmp");

    EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("setup-big", (1 << 20) + 1)), 0);
    EXPECT_EQ(Upload("firmware.new.web.7z", Made("firmware-big", (32 << 20) + 1)), 0);
    EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("setup", 1000), "/filepost", "-F submit=Send"), 0)
        << "an extra field aborts the POST";
    // A query string on the upload path is answered with 400, where the aborted uploads above get
    // no answer.
    EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("setup", 1000), "/filepost?x=1"), 400);
    EXPECT_EQ(Uploaded(), std::set<std::string>{}) << "no half file, no temporary file";

    // Two MiB would be too much for a setup, so the limit depends on the field.
    EXPECT_EQ(Upload("firmware.new.web.7z", Made("firmware", 2 << 20)), 200);
    EXPECT_EQ(TempDir::Read(work_ / "up/firmware.new.web.7z.tmp"), TempDir::Read(work_ / "firmware"));
}

TEST_F(HttpPostTest, ALinkPlantedUnderTheUploadNameIsReplacedNotWrittenThrough) {
    Start(kUser);
    work_.Write("precious", "keep me");
    // The link stands exactly where the finished upload will lie. Opening that name for writing
    // would follow it and overwrite "precious".
    fs::create_symlink(work_ / "precious", work_ / "up/setup.new.web.tar.xz.tmp");
    EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("setup", 5000)), 200);
    EXPECT_EQ(TempDir::Read(work_ / "precious"), "keep me");
    // is_symlink looks at the name itself and does not follow it, so this shows that the link is
    // gone and a file of its own stands there.
    EXPECT_FALSE(fs::is_symlink(work_ / "up/setup.new.web.tar.xz.tmp"));
    EXPECT_EQ(TempDir::Read(work_ / "up/setup.new.web.tar.xz.tmp"), TempDir::Read(work_ / "setup"));
}

TEST_F(HttpPostTest, WithoutAUserNoByteOfAnUploadIsWritten) {
    Start("");
    EXPECT_EQ(Upload("setup.new.web.tar.xz", Made("setup", 1000)), 0);
    EXPECT_EQ(Uploaded(), std::set<std::string>{});
}

// Works on the upload classes directly, without a server. UploadsRunning is shared by the files
// and knows which kind, given by the number, is being written.
TEST(HttpUploads, OneUploadOfAKindAtATimeAndNothingLeftWhenNotCommitted) {
    TempDir dir;
    Gateway::Web::UploadsRunning running;
    {
        // The block ends the life of all three files without a commit. That has to delete what was
        // written and also free the kind, or the Open of "again" would fail.
        Gateway::Web::UploadFile first(running, 1, dir / "setup.tmp");
        ASSERT_TRUE(first.Open());
        EXPECT_TRUE(first.Write("abc", 3));
        Gateway::Web::UploadFile second(running, 1, dir / "setup.tmp");
        EXPECT_FALSE(second.Open()) << "one of the kind runs";
        Gateway::Web::UploadFile other(running, 2, dir / "firmware.tmp");
        EXPECT_TRUE(other.Open());
    }
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "nothing committed, nothing left";
    Gateway::Web::UploadFile again(running, 1, dir / "setup.tmp");
    ASSERT_TRUE(again.Open());
    EXPECT_TRUE(again.Write("xyz", 3));
    EXPECT_TRUE(again.Commit());
    EXPECT_EQ(TempDir::Read(dir / "setup.tmp"), "xyz");
}

}  // namespace
