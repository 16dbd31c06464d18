// Request headers whose message two readers could end in different places, and headers too long
// for the web side: the rules of the check, and what a client gets from the public port (whose
// proxy reads the header) and from the HTTP backend behind it (which checks the fields it parsed,
// for a client on the unit itself): the answer, the connection closed, and no byte after the
// header taken as a request.
#include "WebFixture.h"

#include "web/HttpFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace webtest;
using Gateway::Web::HeaderRefusal;

namespace {

const std::string kHead = "POST /vx3event.xml HTTP/1.1\r\nHost: unit\r\n";
// Bytes after a header that a reader who takes the body to be empty reads as a request of its own.
const std::string kSmuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: unit\r\n\r\n";

struct Form {
    const char* what;
    std::string fields;  // between the request line and the blank line
    unsigned status;
    bool backendToo;  // the backend, which parses the fields itself, refuses it too
};

const std::vector<Form>& SmugglingForms() {
    static const std::vector<Form> forms = {
        {"Content-Length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, true},
        {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", 400, true},
        {"two different lengths", "Content-Length: 0\r\nContent-Length: 44\r\n", 400, true},
        // (The backend refuses these two by itself.)
        {"a length that is no number", "Content-Length: 4x\r\n", 400, false},
        {"a list of lengths", "Content-Length: 44, 44\r\n", 400, false},
        {"a tab before chunked", "Transfer-Encoding:\tchunked\r\n", 400, false},
        {"a tab after chunked", "Transfer-Encoding: chunked\t\r\n", 400, true},
        {"a tab between codings", "Transfer-Encoding: identity\tchunked\r\n", 400, true},
        {"a blank before the colon", "Transfer-Encoding : chunked\r\n", 400, true},
        {"a folded line", "Transfer-Encoding:\r\n chunked\r\n", 400, false},
        {"two codings fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, true},
        {"an unknown coding", "Transfer-Encoding: gzip, chunked\r\n", 501, true},
        {"a line without a colon", "Transfer-Encoding chunked\r\n", 400, false},
    };
    return forms;
}

// The answers on a connection until it closes; their status lines.
std::vector<std::string> StatusLines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos; at = bytes.find("HTTP/1.", at + 1))
        lines.push_back(bytes.substr(at, bytes.find("\r\n", at) - at));
    return lines;
}

class HttpFramingTest : public WebFixture {
protected:
    uint16_t Start() {
        const uint16_t port = FreePortNumber();
        Make(WebDevice("<EnableEvents>1</EnableEvents>"), port);
        HaveSetupText();
        server->CoreConfigured();
        EXPECT_TRUE(server->IsDaemonRunning());
        EXPECT_NE(server->GetProxy(), nullptr);
        return port;
    }
    // The bytes, then everything that comes back until the connection closes.
    static Received Exchange(uint16_t port, const std::string& bytes) {
        Client client(port);
        if (!client.ok()) return {};
        client.Send(bytes);
        return ReadToEnd(client.fd(), 20000);
    }
};

}  // namespace

TEST(HttpFramingRules, EveryFieldOfTheFramingIsRead) {
    for (const Form& form : SmugglingForms())
        EXPECT_EQ(HeaderRefusal(kHead + form.fields + "\r\n"), form.status) << form.what;
    struct Case {
        const char* what;
        std::string header;
        unsigned status;
    };
    for (const Case& c : std::vector<Case>{
             {"a plain GET", "GET / HTTP/1.1\r\nHost: unit\r\n\r\n", 0},
             {"a length", kHead + "Content-Length: 12\r\n\r\n", 0},
             {"the same length twice", kHead + "Content-Length: 12\r\ncontent-length: 012\r\n\r\n", 0},
             {"chunked in capitals, blanks around", kHead + "Transfer-Encoding:  CHUNKED \r\n\r\n", 0},
             {"a tab inside another value", kHead + "X-Note: a\tb\r\n\r\n", 0},
             {"an empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: unit\r\n\r\n", 0},
             {"the body's bytes after the header", kHead + "Content-Length: 4\r\n\r\nbody", 0},
             {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
             {"a line feed alone", kHead + "X-A: 1\nTransfer-Encoding: chunked\r\n\r\n", 400},
             {"a carriage return alone", kHead + "X-A: 1\rContent-Length: 9\r\n\r\n", 400},
             {"a control character in a value", kHead + "X-A: 1\x01\r\n\r\n", 400},
             {"no version", "GET /\r\nHost: unit\r\n\r\n", 400},
             {"two blanks in the request line", "GET  / HTTP/1.1\r\nHost: unit\r\n\r\n", 400},
             {"a name that is no token", kHead + "X(A): 1\r\n\r\n", 400},
             {"an empty name", kHead + ": 1\r\n\r\n", 400},
             {"a 20-digit length", kHead + "Content-Length: 18446744073709551616\r\n\r\n", 400},
             {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
             {"no field at all", "GET / HTTP/1.1\r\n\r\n", 400},
             {"two Host fields", "GET / HTTP/1.1\r\nHost: unit\r\nhost: other\r\n\r\n", 400},
             {"Host in small letters", "GET / HTTP/1.1\r\nhost: unit\r\n\r\n", 0},
             {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
             {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0},
         }) {
        EXPECT_EQ(HeaderRefusal(c.header), c.status) << c.what;
    }
    EXPECT_EQ(Gateway::Web::OversizeStatus("GET /aaaa"), 414u);
    EXPECT_EQ(Gateway::Web::OversizeStatus("GET / HTTP/1.1\r\nX-Long: aaaa"), 431u);
    EXPECT_EQ(Gateway::Web::RefusalAnswer(400), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The stream of a connection's requests, fed whole, byte by byte and in segments of 7 bytes, comes
// to the same verdict.
TEST(HttpFramingRules, TheRequestStreamReadsSegmentsOfAnySizeAlike) {
    const std::string get = "GET / HTTP/1.1\r\nHost: unit\r\n\r\n";
    const std::string chunked = "POST / HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        unsigned status;
    };
    for (const Case& c : std::vector<Case>{
             {"two requests", get + get, 0},
             {"an empty line between them", get + "\r\n" + get, 0},
             {"empty lines between them", get + "\r\n\r\n\r\n" + get, 0},
             {"a line feed alone between them", get + "\n" + get, 400},
             {"a carriage return alone between them", get + "\rGET / HTTP/1.1\r\nHost: unit\r\n\r\n", 400},
             {"empty lines, then bytes that frame nothing", get + "\r\n\r\n2\x01\nHost: unit\r\n\r\n", 400},
             {"a body of its length", "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 5\r\n\r\nhello" + get, 0},
             {"chunks, extensions and a trailer", chunked + "5;a=b\r\nhello\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n" + get, 0},
             {"a chunk-size line with a line feed alone", chunked + "5\nhello\r\n0\r\n\r\n", 400},
             {"a carriage return alone in a chunk-size line", chunked + "5\rX\r\nhello\r\n0\r\n\r\n", 400},
             {"no CR LF after the data", chunked + "5\r\nhello0\r\n\r\n", 400},
             {"a chunk size that is no number", chunked + "z\r\n", 400},
             {"a blank before the size", chunked + " 5\r\nhello\r\n0\r\n\r\n", 400},
             {"a trailer line without a colon", chunked + "0\r\nX\r\n\r\n", 400},
             {"a later header with a line feed alone", get + "GET / HTTP/1.1\nHost: unit\r\n\r\n", 400},
             {"a later header that frames twice", get + "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
             {"a later header of another coding", get + "POST / HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
             {"a later header too long", get + "GET /" + std::string(20000, 'a'), 414},
             {"a later header without Host", get + "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
         }) {
        for (const std::size_t segment : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
            Gateway::Web::RequestStream stream;
            unsigned status = 0;
            for (std::size_t at = 0; at < c.bytes.size() && status == 0; at += segment)
                status = stream.Feed(std::string_view(c.bytes).substr(at, segment));
            EXPECT_EQ(status, c.status) << c.what << " in segments of " << segment;
        }
    }
}

// Behind a reverse proxy that reads the message's end otherwise, the bytes after the header would
// be taken as a second request: every form is refused with its status and the connection closes,
// so no second answer comes.
TEST_F(HttpFramingTest, EverySmugglingFormIsRefusedAndClosesItsConnection) {
    const uint16_t port = Start();
    const uint16_t backend = server->GetHttpBackendPort();
    for (int round = 0; round < 3; ++round) {
        for (const Form& form : SmugglingForms()) {
            const std::string request = kHead + form.fields + "\r\n" + kSmuggled;
            const std::string expected = "HTTP/1.1 " + std::to_string(form.status);
            for (const uint16_t to : {port, backend}) {
                if (to == backend && !form.backendToo) continue;
                const Received answer = Exchange(to, request);
                const std::string shown = std::string(form.what) + (to == port ? " (public port)" : " (backend)");
                EXPECT_TRUE(answer.closed) << shown;
                EXPECT_EQ(StatusLines(answer.bytes).size(), 1u) << shown << "\n" << answer.bytes;
                EXPECT_EQ(answer.bytes.rfind(expected, 0), 0u) << shown << "\n" << answer.bytes;
            }
        }
    }
    // A sound request is served.
    const Received served =
        Exchange(port, "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(StatusLines(served.bytes).size(), 1u) << served.bytes;
    EXPECT_EQ(served.bytes.rfind("HTTP/1.1 200", 0), 0u) << served.bytes;
}

// Every request header gets its answer: up to 16 KB the request is served, past that the URI gets
// 414 and the header 431; also where the backend's memory would have been full (4.5 to 5 KB). The
// backend itself answers 431 past 16 KB too.
TEST_F(HttpFramingTest, EveryOversizeRequestGetsItsAnswer) {
    const uint16_t port = Start();
    for (const std::size_t size : {100u, 4500u, 4600u, 4700u, 4800u, 4900u, 4950u, 5000u, 5100u, 5200u, 8000u, 12000u,
                                   15000u, 17000u, 18000u, 20000u, 40000u, 100000u}) {
        const std::string uri = "/lastvalues.xml?q=" + std::string(size, 'a');
        const Received byUri = Exchange(port, "GET " + uri + " HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n");
        const Received byField = Exchange(port, "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nX-Long: " +
                                                    std::string(size, 'b') + "\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(StatusLines(byUri.bytes).size(), 1u) << size;
        ASSERT_EQ(StatusLines(byField.bytes).size(), 1u) << size;
        const bool over = size > 16000;
        EXPECT_EQ(byUri.bytes.rfind(over ? "HTTP/1.1 414" : "HTTP/1.1 200", 0), 0u) << size;
        EXPECT_EQ(byField.bytes.rfind(over ? "HTTP/1.1 431" : "HTTP/1.1 200", 0), 0u) << size;
        if (size > 20000) continue;  // past its connection memory the backend answers by itself
        const Received direct = Exchange(server->GetHttpBackendPort(), "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nX-Long: " +
                                                                          std::string(size, 'c') + "\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(StatusLines(direct.bytes).size(), 1u) << size;
        EXPECT_EQ(direct.bytes.rfind(over ? "HTTP/1.1 431" : "HTTP/1.1 200", 0), 0u) << size;
    }
}

// A request pipelined behind another is never left without its answer or an explicit close,
// whatever the one before carried (a body on a GET or a HEAD, by its length or in chunks, with the
// header or later): the first gets its whole answer, which says "Connection: close", and the
// connection then closes, so the client knows to send the next again; through the public port and
// on the backend alike.
TEST_F(HttpFramingTest, APipelinedRequestGetsItsAnswerOrAnExplicitClose) {
    const uint16_t port = Start();
    const uint16_t backend = server->GetHttpBackendPort();
    const std::string next = "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\n\r\n";
    const std::string head = "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::string later;  // sent a moment after the bytes
        bool body;          // the answer has a body
    };
    const std::vector<Case> cases = {
        {"a GET", head + "\r\n", next, true},
        {"a GET with a body", head + "Content-Length: 5\r\n\r\nhello" + next, "", true},
        {"a GET whose body comes later", head + "Content-Length: 5\r\n\r\n", "hello" + next, true},
        {"a GET whose body comes in two parts", head + "Content-Length: 5\r\n\r\nhe", "llo" + next, true},
        {"a GET with a body in chunks", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next, "", true},
        {"a GET with a body of 20 000 bytes", head + "Content-Length: 20000\r\n\r\n" + std::string(20000, 'x') + next, "", true},
        {"a HEAD with a body", "HEAD /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nContent-Length: 3\r\n\r\nabc" + next, "", false},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            for (const uint16_t to : {port, backend}) {
                const std::string shown = std::string(c.what) + (to == port ? " (public port)" : " (backend)");
                Client client(to);
                ASSERT_TRUE(client.ok()) << shown;
                client.Send(c.bytes);
                if (!c.later.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a segment of its own
                    client.Send(c.later);
                }
                const Received answer = ReadToEnd(client.fd(), 20000);
                EXPECT_TRUE(answer.closed) << shown;
                const std::vector<std::string> lines = StatusLines(answer.bytes);
                ASSERT_EQ(lines.size(), 1u) << shown << "\n" << answer.bytes;
                EXPECT_EQ(lines[0].rfind("HTTP/1.1 200", 0), 0u) << shown << "\n" << answer.bytes;
                const std::size_t end = answer.bytes.find("\r\n\r\n");
                ASSERT_NE(end, std::string::npos) << shown;
                const std::string header = answer.bytes.substr(0, end + 2);
                EXPECT_NE(header.find("\r\nConnection: close\r\n"), std::string::npos) << shown << "\n" << header;
                const std::size_t length = header.find("\r\nContent-Length: ");
                ASSERT_NE(length, std::string::npos) << shown << "\n" << header;
                const std::size_t bodySize = answer.bytes.size() - end - 4;
                EXPECT_EQ(bodySize, c.body ? std::stoul(header.substr(length + 18)) : 0u) << shown << ": the whole answer";
            }
        }
    }
}

// Requests the web side does not take are answered as HTTP says, then the connection closes: a
// method it does not serve (405 with the methods it does, 501 for a name HTTP does not define,
// method names being case-sensitive), and a chunked body whose lines are not ended by CR LF, as
// a header with a line feed alone is refused; a body that comes in later segments, and a request
// pipelined behind another, are held to the same rules.
TEST_F(HttpFramingTest, EveryRequestItDoesNotTakeGetsItsAnswer) {
    const uint16_t port = Start();
    const std::string get = "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\n\r\n";
    const std::string chunked =
        "POST /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::string later;                  // sent after the bytes, once they may have been forwarded
        std::vector<std::string> statuses;  // of the answers, in order
        bool allow = false;                 // the last answer names the methods
    };
    const std::vector<Case> cases = {
        {"a lower-case get", "get /lastvalues.xml HTTP/1.1\r\nHost: unit\r\n\r\n", "", {"501"}},
        {"an unknown method", "BREW / HTTP/1.1\r\nHost: unit\r\n\r\n", "", {"501"}},
        {"OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: unit\r\n\r\n", "", {"405"}, true},
        {"CONNECT", "CONNECT unit:443 HTTP/1.1\r\nHost: unit:443\r\n\r\n", "", {"405"}, true},
        {"PUT", "PUT /index.html HTTP/1.1\r\nHost: unit\r\nContent-Length: 4\r\n\r\nbody", "", {"405"}, true},
        {"DELETE", "DELETE /index.html HTTP/1.1\r\nHost: unit\r\n\r\n", "", {"405"}, true},
        {"a request without Host", "GET /lastvalues.xml HTTP/1.1\r\nAccept: */*\r\n\r\n", "", {"400"}},
        {"a request with two Host fields", "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nHost: other\r\n\r\n", "", {"400"}},
        {"a chunk-size line ended by a line feed alone", chunked + "4\nbody\r\n0\r\n\r\n" + get, "", {"400"}},
        {"a chunk's data ended by a line feed alone", chunked + "4\r\nbody\n0\r\n\r\n" + get, "", {"400"}},
        {"a chunk's data longer than its size", chunked + "4\r\nbodyX\r\n0\r\n\r\n" + get, "", {"400"}},
        {"a chunk size that is no number", chunked + "4x\r\nbody\r\n0\r\n\r\n" + get, "", {"400"}},
        {"a chunk size past 64 bits", chunked + "10000000000000000\r\n", "", {"400"}},
        {"a trailer line ended by a line feed alone", chunked + "4\r\nbody\r\n0\r\nX-A: 1\n\r\n" + get, "", {"400"}},
        // The body after its header, in a segment of its own: it never reaches the backend either.
        {"a chunk-size line in a later segment", chunked, "4\nbody\r\n0\r\n\r\n" + get, {"400"}},
        {"a chunk's end in a later segment", chunked + "4\r\nbo", "dy\n0\r\n\r\n", {"400"}},
        // A request sent behind another before its answer is held to the same rules.
        {"a bare line feed in a pipelined request's header", get + "GET / HTTP/1.1\nHost: unit\r\n\r\n", "", {"400"}},
        {"a pipelined request that frames its body twice",
         get + "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "", {"400"}},
        {"a pipelined request's chunks ended by line feeds alone", get + chunked + "4\nbody\n0\n\n", "", {"400"}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            Client client(port);
            ASSERT_TRUE(client.ok());
            client.Send(c.bytes);
            Received answer;
            if (!c.later.empty()) {
                // Nothing comes back for the first segment: it waits at the backend.
                answer = ReadUntil(client.fd(), 300, [](const std::string& bytes) { return !bytes.empty(); });
                if (!answer.closed) client.Send(c.later);
            }
            const Received rest = ReadToEnd(client.fd(), 20000);
            answer.bytes += rest.bytes;
            std::vector<std::string> statuses;
            for (const std::string& line : StatusLines(answer.bytes)) statuses.push_back(line.substr(9, 3));
            EXPECT_TRUE(rest.closed) << c.what;
            EXPECT_EQ(statuses, c.statuses) << c.what << "\n" << answer.bytes;
            EXPECT_EQ(answer.bytes.find("Allow: GET, HEAD, POST") != std::string::npos, c.allow) << c.what << "\n" << answer.bytes;
        }
    }
    // The backend itself, for a client on the unit, refuses a request without Host as well; one
    // of HTTP/1.0 needs none.
    const uint16_t backend = server->GetHttpBackendPort();
    for (const auto& [request, status] : std::vector<std::pair<std::string, std::string>>{
             {"GET /lastvalues.xml HTTP/1.1\r\nAccept: */*\r\n\r\n", "400"},
             {"GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nHost: other\r\n\r\n", "400"},
             {"GET /lastvalues.xml HTTP/1.0\r\n\r\n", "200"}}) {
        for (const uint16_t to : {port, backend}) {
            const Received answer = Exchange(to, request);
            const std::vector<std::string> lines = StatusLines(answer.bytes);
            EXPECT_TRUE(answer.closed) << request;
            ASSERT_EQ(lines.size(), 1u) << request << "\n" << answer.bytes;
            EXPECT_EQ(lines[0].substr(9, 3), status) << request << "\n" << answer.bytes;
        }
    }
    // Chunks and a trailer that frame soundly reach the backend (which answers the POST with its
    // page), and so does the request after them.
    const Received sound = Exchange(port, chunked + "4;note=1\r\nbody\r\n3\r\nend\r\n0\r\nX-Sum: 7\r\n\r\n" +
                                              "GET /lastvalues.xml HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n");
    const std::vector<std::string> lines = StatusLines(sound.bytes);
    ASSERT_EQ(lines.size(), 2u) << sound.bytes;
    EXPECT_NE(sound.bytes.find("<title>Valtor LUMOX-GW - POST</title>"), std::string::npos) << sound.bytes;
    EXPECT_EQ(lines[1].rfind("HTTP/1.1 200", 0), 0u) << sound.bytes;
}
