#pragma once
// The websocket server of the web interface (included by the web server's own sources only):
// websocketpp over asio without TLS (the proxy terminates TLS), with permessage-deflate.
#include "web/WsConnection.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/extensions/permessage_deflate/enabled.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

namespace Gateway::Web {

// permessage-deflate whose inflated message is held to the configuration's message limit. The
// library checks that limit against the frames' compressed sizes only, so a small frame of a
// client could inflate to gigabytes. Here the compressed bytes are inflated a kilobyte at a
// time (deflate inflates a byte to 1032 bytes at most, so a slice adds about a megabyte), and a
// message that would grow past the limit ends with message_too_big: the connection closes with
// 1009, as for an uncompressed message too large. The message buffer never holds more than the
// limit.
template <class Config>
class BoundedInflate : public websocketpp::extensions::permessage_deflate::enabled<Config> {
public:
    static constexpr std::size_t kSliceBytes = 1024;
    static constexpr std::size_t kKeptSliceBytes = 64 * 1024;

    websocketpp::lib::error_code decompress(uint8_t const* buf, std::size_t len, std::string& out) {
        const std::size_t limit = Config::max_message_size;
        for (std::size_t at = 0; at < len; at += kSliceBytes) {
            slice_.clear();
            const websocketpp::lib::error_code ec =
                Base::decompress(buf + at, std::min(kSliceBytes, len - at), slice_);
            if (ec) return ec;
            if (slice_.size() > limit - std::min(limit, out.size()))
                return websocketpp::processor::error::make_error_code(websocketpp::processor::error::message_too_big);
            // Grown by doubling, but never beyond the limit.
            const std::size_t needed = out.size() + slice_.size();
            if (needed > out.capacity()) out.reserve(std::min(limit, std::max(needed, 2 * out.capacity())));
            out.append(slice_);
        }
        // A slice of a highly compressed message grew to a megabyte: not kept for the next one.
        if (slice_.capacity() > kKeptSliceBytes) slice_ = std::string();
        return websocketpp::lib::error_code();
    }

private:
    using Base = websocketpp::extensions::permessage_deflate::enabled<Config>;
    std::string slice_;
};

}  // namespace Gateway::Web

namespace websocketpp::config {

// An asio configuration (server or client) with the permessage-deflate extension on; an inflated
// message is held to the configuration's message limit (Gateway::Web::BoundedInflate).
template <class Base>
struct deflate_config : public Base {
    typedef deflate_config type;
    typedef Base base;

    typedef typename base::concurrency_type concurrency_type;
    typedef typename base::request_type request_type;
    typedef typename base::response_type response_type;
    typedef typename base::message_type message_type;
    typedef typename base::con_msg_manager_type con_msg_manager_type;
    typedef typename base::endpoint_msg_manager_type endpoint_msg_manager_type;
    typedef typename base::alog_type alog_type;
    typedef typename base::elog_type elog_type;
    typedef typename base::rng_type rng_type;

    struct transport_config : public base::transport_config {
        typedef typename type::concurrency_type concurrency_type;
        typedef typename type::alog_type alog_type;
        typedef typename type::elog_type elog_type;
        typedef typename type::request_type request_type;
        typedef typename type::response_type response_type;
        typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

    struct permessage_deflate_config {
        static const size_t max_message_size = base::max_message_size;
    };
    typedef Gateway::Web::BoundedInflate<permessage_deflate_config> permessage_deflate_type;
};

}  // namespace websocketpp::config

namespace websocketpp {

// The server's connection and endpoint code (handshakes, frames, sends, closes) is compiled once,
// in WebServer.cpp; the other sources and programs that include this header use that copy.
extern template class connection<config::deflate_server_config>;
extern template class endpoint<connection<config::deflate_server_config>, config::deflate_server_config>;

}  // namespace websocketpp

namespace Gateway::Web {

static_assert(std::is_same<WsServer::connection_ptr, WsConnectionPtr>::value,
              "web/WsConnection.h names the server's connection pointer");

}  // namespace Gateway::Web
