#pragma once
// The websocket server of the web interface (included by the web server's own sources only):
// websocketpp over asio without TLS (the proxy terminates TLS), with permessage-deflate; the
// library's lines go to the web server's logger.
#include "runtime/WebSocketLog.h"
#include "web/WsConnection.h"
#include "web/WsMessageBudget.h"
#include "web/WsSendBudget.h"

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

// permessage-deflate whose inflated message is held to the configuration's message limit, and
// the connection's account of the budget all unfinished messages of the server share
// (web/WsMessageBudget.h). The library checks that limit against the frames' compressed sizes
// only, so a small frame of a client could inflate to gigabytes. Here the compressed bytes are
// inflated a kilobyte at a time (deflate inflates a byte to 1032 bytes at most, so a slice adds
// about a megabyte), and a message that would grow past the limit, or past what the budget
// grants, ends with message_too_big: the connection closes with 1009, as for an uncompressed
// message too large. The message buffer never holds more than the limit.
//
// What a connection costs beside its messages stays small: its compressor works with a window of
// 2^kWindowBits bytes (the library's default of 2^15 takes about 136 KB of zlib state per
// connection, this about 12 KB), which the answer to the offer names; the client's compressor,
// and so the window this end inflates with, gets the same bound whenever the client's offer lets
// the server name one.
template <class Config>
class BoundedInflate : public websocketpp::extensions::permessage_deflate::enabled<Config> {
public:
    static constexpr std::size_t kSliceBytes = 1024;
    static constexpr std::size_t kKeptSliceBytes = 16 * 1024;
    static constexpr uint8_t kWindowBits = 10;

    BoundedInflate() : account_(Budget()) {
        Base::set_server_max_window_bits(kWindowBits, websocketpp::extensions::permessage_deflate::mode::largest);
    }

    // The client's offer: its window is bounded when it offers "client_max_window_bits" (only
    // then may the answer name one).
    websocketpp::err_str_pair negotiate(const websocketpp::http::attribute_list& offer) {
        if (offer.find("client_max_window_bits") != offer.end())
            Base::set_client_max_window_bits(kWindowBits, websocketpp::extensions::permessage_deflate::mode::largest);
        return Base::negotiate(offer);
    }

    // The budget of every connection of this configuration in the process.
    static WsMessageBudget& Budget() {
        static WsMessageBudget budget;
        return budget;
    }

    // The data message whose payload bytes come next.
    void Track(const std::shared_ptr<std::string>& payload) { account_.Track(payload); }
    // Room for `bytes` more of it; false: refused.
    bool Grow(std::size_t bytes) { return account_.Grow(bytes); }

    websocketpp::lib::error_code decompress(uint8_t const* buf, std::size_t len, std::string& out) {
        const std::size_t limit = Config::max_message_size;
        for (std::size_t at = 0; at < len; at += kSliceBytes) {
            slice_.clear();
            const websocketpp::lib::error_code ec =
                Base::decompress(buf + at, std::min(kSliceBytes, len - at), slice_);
            if (ec) return ec;
            if (slice_.size() > limit - std::min(limit, out.size()) || !account_.Grow(slice_.size()))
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
    WsMessageBudget::Account account_;
};

// The message manager of a connection: the library's, but every message object it makes is
// counted while it exists (WsMessageCount), so that the send budget sees how many a page that
// does not read holds, beside their bytes.
template <class Message>
class CountedMessages : public websocketpp::message_buffer::alloc::con_msg_manager<Message> {
public:
    typedef CountedMessages type;
    typedef std::shared_ptr<CountedMessages> ptr;
    typedef std::weak_ptr<CountedMessages> weak_ptr;
    typedef typename Message::ptr message_ptr;

    // Gives the count back when the message object goes.
    struct Release {
        std::shared_ptr<WsMessageCount> count;
        void operator()(Message* message) const {
            count->live.fetch_sub(1, std::memory_order_relaxed);
            delete message;
        }
    };

    message_ptr get_message() { return Counted(new Message(this->shared_from_this())); }
    message_ptr get_message(websocketpp::frame::opcode::value op, size_t size) {
        return Counted(new Message(this->shared_from_this(), op, size));
    }
    bool recycle(Message*) { return false; }

private:
    message_ptr Counted(Message* message) {
        count_->live.fetch_add(1, std::memory_order_relaxed);
        return message_ptr(message, Release{count_});
    }
    std::shared_ptr<WsMessageCount> count_ = std::make_shared<WsMessageCount>();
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
    // Each connection's message objects are counted (Gateway::Web::CountedMessages).
    typedef Gateway::Web::CountedMessages<message_type> con_msg_manager_type;
    typedef websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type> endpoint_msg_manager_type;
    // The library's own lines go through the logger (runtime/WebSocketLog.h), never to stdout.
    typedef websocketpp::log::Log4cxx<concurrency_type, websocketpp::log::alevel, websocketpp::log::WebPageLevels>
        alog_type;
    typedef websocketpp::log::Log4cxx<concurrency_type, websocketpp::log::elevel, websocketpp::log::WebPageLevels>
        elog_type;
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
    // Each connection holds its read buffer inline: 2 KB rather than the library's 16 KB. Every
    // message a read brings is handled before the thread turns to another connection, so the
    // buffer bounds how long a page that sends many small requests (or small compressed frames
    // of large messages) holds up the others.
    static const size_t connection_read_buffer_size = 2048;
    typedef Gateway::Web::BoundedInflate<permessage_deflate_config> permessage_deflate_type;
};

}  // namespace websocketpp::config

namespace websocketpp::processor {

// The payload bytes of a frame of the server, as the library reads them, but every byte of a
// data message, compressed or not, is granted by the budget before it is kept: a connection
// refused closes with 1009.
template <>
inline size_t hybi13<config::deflate_server_config>::process_payload_bytes(uint8_t* buf, size_t len,
                                                                          lib::error_code& ec) {
    if (frame::get_masked(m_basic_header))
        m_current_msg->prepared_key = frame::byte_mask_circ(buf, len, m_current_msg->prepared_key);
    std::string& out = m_current_msg->msg_ptr->get_raw_payload();
    const size_t offset = out.size();
    const bool data = m_current_msg == &m_data_msg;
    if (data) m_permessage_deflate.Track(std::shared_ptr<std::string>(m_current_msg->msg_ptr, &out));
    if (m_permessage_deflate.is_enabled() && m_current_msg->msg_ptr->get_compressed()) {
        ec = m_permessage_deflate.decompress(buf, len, out);
        if (ec) return 0;
    } else {
        if (data && !m_permessage_deflate.Grow(len)) {
            ec = make_error_code(error::message_too_big);
            return 0;
        }
        out.append(reinterpret_cast<char*>(buf), len);
    }
    if (m_current_msg->msg_ptr->get_opcode() == frame::opcode::TEXT &&
        !m_current_msg->validator.decode(out.begin() + offset, out.end())) {
        ec = make_error_code(error::invalid_utf8);
        return 0;
    }
    m_bytes_needed -= len;
    return len;
}

}  // namespace websocketpp::processor

namespace websocketpp {

// The server's connection and endpoint code (handshakes, frames, sends, closes) is compiled once,
// in WebServer.cpp; the other sources and programs that include this header use that copy.
extern template class connection<config::deflate_server_config>;
extern template class endpoint<connection<config::deflate_server_config>, config::deflate_server_config>;

}  // namespace websocketpp

namespace Gateway::Web {

static_assert(std::is_same<WsServer::connection_ptr, WsConnectionPtr>::value,
              "web/WsConnection.h names the server's connection pointer");

// The count of the connection's message objects (its message manager's).
inline std::shared_ptr<WsMessageCount> MessageCountOf(const WsConnection& connection) {
    using Manager = websocketpp::config::deflate_server_config::con_msg_manager_type;
    const auto probe = connection.get_message(websocketpp::frame::opcode::text, 0);
    const auto* release = std::get_deleter<Manager::Release>(probe);
    return release != nullptr ? release->count : nullptr;
}

}  // namespace Gateway::Web
