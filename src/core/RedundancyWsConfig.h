#pragma once
// The websocketpp logging policy and configuration of the redundancy link. websocketpp's own
// diagnostics go to log4cxx, and the level of the log4cxx logger alone decides what is written
// (and what websocketpp formats at all). Its lines at INFO and above are logged once, then
// counted, each kind on its own (a flood of refused handshakes writes a few lines a minute).
// Included only by the link's own units and tests (it brings in websocketpp and Boost.Asio).
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/logger/levels.hpp>
#include <websocketpp/random/random_device.hpp>

#include "runtime/RepeatedLog.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace websocketpp {
namespace log {

template <typename concurrency, typename names>
class Log4cxx {
public:
    explicit Log4cxx(channel_type_hint::value hint = channel_type_hint::access) : hint_(hint) {
        scoped_lock_type lock(lock_);
        logger_ = log4cxx::Logger::getLogger("PRISEC.WS");
    }
    Log4cxx(level, channel_type_hint::value hint) : Log4cxx(hint) {}
    Log4cxx(const Log4cxx& other) : logger_(other.GetLogger()), hint_(other.hint_) {}

    void set_channels(level) {}
    void clear_channels(level) {}

    void write(level channel, const std::string& message) { DoWrite(channel, message); }
    void write(level channel, const char* message) { DoWrite(channel, message); }

    // A channel passes when its log4cxx level is enabled now: websocketpp formats no text the
    // logger would discard (its frame-level texts cost per frame read a dump of the whole rest of
    // the read buffer).
    bool static_test(level channel) const { return Enabled(channel); }
    bool dynamic_test(level channel) const { return Enabled(channel); }

    void SetLogger(log4cxx::LoggerPtr logger) {
        scoped_lock_type lock(lock_);
        logger_ = std::move(logger);
    }
    log4cxx::LoggerPtr GetLogger() const {
        scoped_lock_type lock(lock_);
        return logger_;
    }

    // The log4cxx level a message of the channel is written at. Of the error channels, a
    // connection's error is a warning: websocketpp's "rerror" (a partner gone, a handshake
    // refused) and its "fatal", which ends one connection (a write or read on a socket the
    // partner closed); the link's own lines tell what it means for the pair. What fails the
    // endpoint itself reaches the link as an exception or error code and is logged there.
    log4cxx::LevelPtr LevelOf(level channel) const {
        if (hint_ == channel_type_hint::error) {
            if (channel & (elevel::fatal | elevel::rerror | elevel::warn)) return log4cxx::Level::getWarn();
            if (channel & elevel::info) return log4cxx::Level::getInfo();
            return log4cxx::Level::getDebug();
        }
        if (channel & 0x3003) return log4cxx::Level::getInfo();
        if (channel & 0x030C) return log4cxx::Level::getDebug();
        if (channel & 0x0410) return log4cxx::Level::getTrace();
        return log4cxx::Level::getWarn();
    }

private:
    typedef typename concurrency::scoped_lock_type scoped_lock_type;

    bool Enabled(level channel) const {
        scoped_lock_type lock(lock_);
        return logger_->isEnabledFor(LevelOf(channel));
    }
    typedef typename concurrency::mutex_type mutex_type;

    template <typename Text>
    void DoWrite(level channel, const Text& message) {
        scoped_lock_type lock(lock_);
        const log4cxx::LevelPtr at = LevelOf(channel);
        if (!logger_->isEnabledFor(at)) return;
        std::string line = std::string(names::channel_name(channel)) + "; " + message;
        if (at->isGreaterOrEqual(log4cxx::Level::getInfo())) {
            repeated_->Log(logger_, at, line);
        } else {
            LOG4CXX_LOG(logger_, at, line);
        }
    }

    mutable mutex_type lock_;
    log4cxx::LoggerPtr logger_;
    channel_type_hint::value hint_;
    std::unique_ptr<Gw::RepeatedLines> repeated_ = std::make_unique<Gw::RepeatedLines>();
};

}  // namespace log

namespace config {

// Plain websockets over TCP (no TLS, no compression) with the log4cxx policy, a random source
// for the client's handshake key and frame masks, and messages of at most 1 MiB.
struct log4cxx_server_config : public asio {
    typedef log4cxx_server_config type;
    typedef asio base;

    typedef base::concurrency_type concurrency_type;
    typedef base::request_type request_type;
    typedef base::response_type response_type;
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
// Each end pings once a period and looks every kSilenceCheckMs whether its partner was heard
// from (a message, a ping or a pong) within kSilentPartnerMs: a partner silent for longer ends
// the link after a closing handshake of at most kSilentCloseMs. Both ends hear from each other
// at least once a period while the link works, so both notice a silent cut within
// kSilentPartnerMs + kSilenceCheckMs + kSilentCloseMs (about 3.5 s), and a partner only busy for
// a moment on a loaded unit keeps its link.
constexpr long kPingPeriodMs = 1000;
constexpr long kSilenceCheckMs = 250;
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
        if (wake.wait_for(lock, std::chrono::milliseconds(kSilenceCheckMs), [&] { return !on.load(); })) break;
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
