#pragma once
// The websocketpp configuration of the redundancy link, with the logging policy that sends
// websocketpp's own diagnostics to log4cxx (runtime/WebSocketLog.h, "PRISEC.WS"). Included only
// by the link's own units and tests (it brings in websocketpp and Boost.Asio).
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/http/response.hpp>
#include <websocketpp/logger/levels.hpp>
#include <websocketpp/random/random_device.hpp>

#include "runtime/WebSocketLog.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace websocketpp {

namespace http {
namespace parser {

// The opening handshake's response as the primary reads it from whatever answers at its
// partner's address. Its status line is checked before the library reads it: the library keeps
// the code in an enumeration that holds 0 to 511 only, so a line that is not "HTTP/d.d", a
// blank, three digits from 100 to 511 and a blank or its end is refused (as the library refuses
// a line it cannot read: the connection fails).
class CheckedResponse : public response {
public:
    static bool IsAcceptableStatusLine(const std::string& line) {
        if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || !Digit(line[5]) || line[6] != '.' ||
            !Digit(line[7]) || line[8] != ' ' || !Digit(line[9]) || !Digit(line[10]) || !Digit(line[11])) {
            return false;
        }
        if (line.size() > 12 && line[12] != ' ') return false;
        const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        return code >= 100 && code <= 511;
    }

    size_t consume(char const* buf, size_t len) {
        if (!lineChecked_) {
            line_.append(buf, len);
            const std::size_t end = line_.find("\r\n");
            if (end == std::string::npos) {
                if (line_.size() > max_header_size) {
                    throw exception("Maximum header size exceeded.", status_code::request_header_fields_too_large);
                }
            } else {
                if (!IsAcceptableStatusLine(line_.substr(0, end))) {
                    throw exception("Invalid response status line", status_code::bad_request);
                }
                lineChecked_ = true;
                line_.clear();
                line_.shrink_to_fit();
            }
        }
        return response::consume(buf, len);
    }
    // A proxy's answer (the link uses none) takes the same way.
    size_t consume(std::istream& in) {
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return consume(bytes.data(), bytes.size());
    }

private:
    static bool Digit(char c) { return c >= '0' && c <= '9'; }

    bool lineChecked_ = false;
    std::string line_;
};

}  // namespace parser
}  // namespace http

namespace config {

// Plain websockets over TCP (no TLS, no compression) with the log4cxx policy, a random source
// for the client's handshake key and frame masks, a handshake response whose status line is
// checked, and messages of at most 1 MiB.
struct log4cxx_server_config : public asio {
    typedef log4cxx_server_config type;
    typedef asio base;

    typedef base::concurrency_type concurrency_type;
    typedef base::request_type request_type;
    typedef websocketpp::http::parser::CheckedResponse response_type;
    typedef base::message_type message_type;
    typedef base::con_msg_manager_type con_msg_manager_type;
    typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;

    typedef websocketpp::log::Log4cxx<concurrency_type, websocketpp::log::alevel> alog_type;
    typedef websocketpp::log::Log4cxx<concurrency_type, websocketpp::log::elevel> elog_type;

    typedef websocketpp::random::random_device::int_generator<uint32_t, concurrency_type> rng_type;

    struct transport_config : public base::transport_config {
        typedef type::concurrency_type concurrency_type;
        typedef type::alog_type alog_type;
        typedef type::elog_type elog_type;
        typedef type::request_type request_type;
        typedef type::response_type response_type;
        typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
        // A connection attempt that a silent network leaves unanswered is given up soon: the next
        // one finds the partner as soon as the network is back.
        static const long timeout_connect = 300;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

    static const size_t max_message_size = 1u << 20;
    static const size_t max_http_body_size = 1u << 20;
};

}  // namespace config
}  // namespace websocketpp

namespace Gateway::Protocol::PriSec {

// The largest message either end of the link takes.
constexpr std::size_t kMaxLinkMessage = std::size_t{1} << 20;
// Opening and closing handshake time-out.
constexpr long kLinkTimeoutMs = 5000;
// Each end pings once a period and looks, when kSilentPartnerMs have passed since its partner was
// last heard from (a message, a ping or a pong), whether it was heard from since: a partner
// silent for that long ends the link after a closing handshake of at most kSilentCloseMs. Both
// ends hear from each other at least once a period while the link works, so both notice a silent
// cut within kSilentPartnerMs + kSilentCloseMs (at most about 3.2 s after the last word before
// it), and a partner only busy for a moment on a loaded unit keeps its link. The ping thread
// wakes for its next ping and for that look only.
constexpr long kPingPeriodMs = 1000;
constexpr long kSilentPartnerMs = 3000;
constexpr long kSilentCloseMs = 200;

namespace detail {

// When the partner of a link was last heard from (any thread).
class PartnerSilence {
public:
    static int64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Heard() { last_ = NowMs(); }
    bool Silent() const { return NowMs() - last_.load() >= kSilentPartnerMs; }
    // When the partner is silent unless it is heard from before (steady clock).
    std::chrono::steady_clock::time_point SilentAt() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(last_.load() + kSilentPartnerMs));
    }

private:
    std::atomic<int64_t> last_{NowMs()};
};

// The ping thread of either end, while `on` holds (a notify of `wake` after `on` is cleared ends
// its wait): a ping each period, and once the partner is silent, `silent` and the loop's end.
// `lock` holds the mutex of `wake`; it is released while pinging.
template <typename Ping, typename Silent>
void RunPingLoop(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, const std::atomic<bool>& on,
                 const PartnerSilence& partner, Ping&& ping, Silent&& silent) {
    auto nextPing = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPingPeriodMs);
    while (on) {
        const auto until = std::min(nextPing, partner.SilentAt());
        if (wake.wait_until(lock, until, [&] { return !on.load(); })) break;
        lock.unlock();
        const bool quiet = partner.Silent();
        if (quiet) {
            silent();
        } else if (std::chrono::steady_clock::now() >= nextPing) {
            nextPing = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPingPeriodMs);
            ping();
        }
        lock.lock();
        if (quiet) break;
    }
}


// The thread that runs an endpoint's event loop. What a handler throws is logged and the loop
// goes on; the thread ends when the loop runs out of work or is stopped.
class EventLoopThread {
public:
    template <typename Endpoint>
    void Start(Endpoint& endpoint, log4cxx::LoggerPtr logger, const char* prefix) {
        thread_ = std::thread([this, &endpoint, logger, prefix] {
            for (;;) {
                try {
                    endpoint.run();
                    break;
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(logger, prefix << "run loop: " << e.what());
                } catch (...) {
                    LOG4CXX_ERROR(logger, prefix << "run loop: unknown exception");
                }
            }
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            ended_.notify_all();
        });
    }

    // Gives the loop the time to finish its work (closing handshakes), then stops it; joins.
    template <typename Endpoint>
    void Finish(Endpoint& endpoint, std::chrono::milliseconds grace) {
        if (!thread_.joinable()) return;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!ended_.wait_for(lock, grace, [this] { return finished_; })) {
                lock.unlock();
                endpoint.stop();
            }
        }
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace detail
}  // namespace Gateway::Protocol::PriSec
