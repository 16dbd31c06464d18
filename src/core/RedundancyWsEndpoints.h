#pragma once
// The redundancy link's websocketpp client and server. Their connection code
// (handshakes, frames, sends, closes) is compiled once, in RedundancyServer.cpp, for both ends;
// the other units that include this header use that copy. Included only by the link's own
// units, its tests and benchmarks (it brings in websocketpp and Boost.Asio).
#include "core/RedundancyWsConfig.h"

#include <websocketpp/client.hpp>
#include <websocketpp/server.hpp>

#include <boost/asio/post.hpp>

#include <string>

namespace websocketpp {

extern template class connection<config::log4cxx_server_config>;

}  // namespace websocketpp

namespace Gateway::Protocol::PriSec::detail {

// Closes an open connection of a silent partner on the endpoint's event loop, with a brief
// closing handshake (a silent partner answers none); a connection that ended meanwhile is left
// alone. The line is logged once the link is being closed.
template <typename Endpoint>
void CloseSilentLink(Endpoint& endpoint, websocketpp::connection_hdl hdl, log4cxx::LoggerPtr logger,
                     std::string prefix, std::string line) {
    boost::asio::post(endpoint.get_io_service(), [&endpoint, hdl, logger, prefix, line] {
        websocketpp::lib::error_code ec;
        const auto connection = endpoint.get_con_from_hdl(hdl, ec);
        if (ec || connection->get_state() != websocketpp::session::state::open) return;
        LOG4CXX_WARN(logger, prefix << line);
        connection->set_close_handshake_timeout(kSilentCloseMs);
        connection->close(websocketpp::close::status::normal, "Pong timeout", ec);
        if (ec) LOG4CXX_WARN(logger, prefix << "Close failed: " << ec.message());
    });
}

}  // namespace Gateway::Protocol::PriSec::detail
