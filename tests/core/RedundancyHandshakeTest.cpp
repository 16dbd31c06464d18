// The primary's side of the redundancy link against whatever answers at its partner's address:
// an answer to its opening handshake whose status line the link's library cannot hold is refused
// before the library reads it, the client dials again, and a valid answer still opens the link.
#include "RedundancyLinkFixture.h"

#include "core/RedundancyClientDetail.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace redundancytest;
using Gateway::Protocol::PriSec::RtuWsClientLogic;
using websocketpp::http::parser::CheckedResponse;

namespace {

TEST(RedundancyHandshake, AStatusLineIsAcceptedOnlyInTheFormAndRangeTheLibraryHolds) {
    struct Case {
        std::string line;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 101 Switching Protocols", true},
        {"HTTP/1.1 403 Forbidden", true},
        {"HTTP/1.0 100 ", true},
        {"HTTP/1.1 511 Network Authentication Required", true},
        {"HTTP/1.1 101", true},
        {std::string("\0HTTP/1.1 999 X", 15), false},
        {"HTTP/1.1 999 X", false},
        {"HTTP/1.1 512 X", false},  // a code of HTTP the library's enumeration cannot hold
        {"HTTP/1.1 599 X", false},
        {"HTTP/1.1 099 X", false},
        {"HTTP/1.1 -1 X", false},
        {"HTTP/1.1 -99 X", false},
        {"HTTP/1.1 1010 X", false},
        {"HTTP/1.1 10 X", false},
        {"HTTP/1.1  101 X", false},
        {"HTTP/1.1 1O1 X", false},
        {"HTTP/11 101 X", false},
        {"HTTPS/1.1 101 X", false},
        {"http/1.1 101 X", false},
        {"HTTP/1.1 +101 X", false},
        {"HTTP/1.1 101X", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckedResponse::IsAcceptableStatusLine(c.line), c.accepted) << c.line;
}

// A listener on loopback that answers each connection's opening handshake with the next of its
// answers and then keeps the connection until the client ends it.
class Answerer {
public:
    explicit Answerer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Answerer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string Uri() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    std::size_t Answered() const { return answered_; }

    // The valid answer to a request.
    static std::string Valid(const std::string& request) {
        static const std::string name = "Sec-WebSocket-Key: ";
        const std::size_t at = request.find(name);
        const std::size_t end = request.find("\r\n", at);
        const std::string key =
            request.substr(at + name.size(), end - at - name.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        unsigned char encoded[64];
        const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "\r\n\r\n";
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
                pollfd q{connection, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            const std::size_t index = answered_;
            std::string answer = index < answers_.size() ? answers_[index] : std::string("VALID");
            if (answer == "VALID") answer = Valid(request);
            // Counted before it leaves: the client may open its link on it before this thread runs on.
            ++answered_;
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Until the client ends it (or the test does).
            while (!stop_) {
                pollfd q{connection, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                if (::recv(connection, chunk, sizeof chunk, 0) <= 0) break;
            }
            ::close(connection);
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> answered_{0};
    std::thread thread_;
};

// Each bad answer ends its attempt (the library's error line says the status line was refused),
// the client dials again, and the valid answer at the end opens the link.
TEST(RedundancyHandshake, BadAnswersToThePrimarysHandshakeEndTheirAttemptAndTheLinkOpensLater) {
    lumox::test::LogCapture library("PRISEC.WS");
    const std::vector<std::string> bad = {
        std::string("\0HTTP/1.1 999 X\r\n\r\n", 19),
        "HTTP/1.1 999 X\r\n\r\n",
        "HTTP/1.1 -7 X\r\n\r\n",
        "HTTP/1.1 512 X\r\nServer: x\r\n\r\n",
        "HTTP/1.1 65537 X\r\n\r\n",
        "HTTP/1.1 1O1 Switching Protocols\r\n\r\n",
    };
    std::vector<std::string> answers = bad;
    answers.push_back("VALID");
    Answerer answerer(answers);
    std::atomic<int> opened{0};
    RtuWsClientLogic client([&] { ++opened; }, answerer.Uri().c_str(), 10);
    ASSERT_TRUE(WaitFor([&] { return opened.load() == 1; }, 30000)) << answerer.Answered();
    EXPECT_EQ(answerer.Answered(), bad.size() + 1);
    EXPECT_TRUE(client.IsOpen());
    // The library's lines of one kind are logged once, then counted.
    EXPECT_GE(library.Count("Invalid response status line"), 1u);
}

}  // namespace
