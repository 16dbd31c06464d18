#pragma once
// The redundancy link's websocketpp client and server. Their connection code
// (handshakes, frames, sends, closes) is compiled once, in RedundancyServer.cpp, for both ends;
// the other units that include this header use that copy. Included only by the link's own
// units, its tests and benchmarks (it brings in websocketpp and Boost.Asio).
#include "core/RedundancyWsConfig.h"

#include <websocketpp/client.hpp>
#include <websocketpp/server.hpp>

namespace websocketpp {

extern template class connection<config::log4cxx_server_config>;

}  // namespace websocketpp
