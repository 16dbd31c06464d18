// The request records of the HTTP daemon: every record made for a logged URI is freed, also
// for a request the daemon refuses before its handler (more query arguments than the memory of
// its connection holds), which never reaches request_completed.
#include "support/AllocationMeter.h"
#include "web/HttpDaemon.h"
#include "web/HttpRequest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using lumox::test::AllocationMeter;

MHD_Result Ok(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
              size_t* upload_data_size, void**) {
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    static const char kPage[] = "ok";
    MHD_Response* response =
        MHD_create_response_from_buffer(sizeof kPage - 1, const_cast<char*>(kPage), MHD_RESPMEM_PERSISTENT);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// A daemon with the web server's record callbacks and memory limit, fed through socket pairs.
class HttpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = MHD_start_daemon(
            MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC,
            0, nullptr, nullptr, &Ok, nullptr,                                                  //
            MHD_OPTION_URI_LOG_CALLBACK, &Gateway::Web::uri_logger, nullptr,                     //
            MHD_OPTION_NOTIFY_COMPLETED, &Gateway::Web::request_completed, nullptr,              //
            MHD_OPTION_NOTIFY_CONNECTION, &Gateway::Web::connection_notified, nullptr,           //
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(5120),                        //
            MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(60), MHD_OPTION_END);
        ASSERT_NE(daemon, nullptr);
    }
    void TearDown() override {
        if (daemon != nullptr) MHD_stop_daemon(daemon);
    }

    // Sends the request on a connection of its own; the answer, read until the daemon closes it.
    std::string Exchange(const std::string& request) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(MHD_add_connection(daemon, pair[1], reinterpret_cast<sockaddr*>(&peer), sizeof peer), MHD_YES);
        EXPECT_EQ(::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ::shutdown(pair[0], SHUT_WR);
        std::string answer;
        char buffer[1024];
        for (;;) {
            pollfd p{pair[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, 60000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = ::recv(pair[0], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pair[0]);
        return answer;
    }

    MHD_Daemon* daemon = nullptr;
};

std::string ManyArguments() {
    std::string target = "/vx3event.xml?gi=true";
    for (int i = 0; i < 200; ++i) target += "&a" + std::to_string(i) + "=" + std::to_string(i);
    return "GET " + target + " HTTP/1.1\r\nHost: lumox\r\nConnection: close\r\n\r\n";
}

TEST_F(HttpConnectionTest, RecordsOfAnsweredAndRefusedRequestsAreFreed) {
    const std::string answered = "GET /vx3event.xml?gi=true HTTP/1.1\r\nHost: lumox\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(Exchange(answered).rfind("HTTP/1.1 200", 0), 0u);
    // The daemon refuses this one after its URI was logged: it never reaches the handler.
    EXPECT_EQ(Exchange(ManyArguments()).find("200 OK"), std::string::npos);

    const std::size_t before = AllocationMeter::Current();
    for (int i = 0; i < 40; ++i) {
        Exchange(answered);
        Exchange(ManyArguments());
    }
    // A connection's slot goes when the daemon has cleaned the connection up (after its close).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (AllocationMeter::Current() > before + 2048 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without the connection's slot every refused request kept its record and its URI (some
    // 1.3 kB each).
    EXPECT_LE(AllocationMeter::Current(), before + 2048);
}

}  // namespace
