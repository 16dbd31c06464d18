#pragma once
// How the web proxy reads the start of a client connection: how long its request header may be
// and which backend the connection goes to, from the bytes received so far.
#include <cstddef>
#include <string_view>

namespace Gateway::WebProxyRouting {

// The largest request header the proxy reads, delimiter included.
inline constexpr std::size_t kMaxHeaderBytes = 16384;

// True when the bytes, compared without regard to case, contain "upgrade: websocket" (one
// blank after the colon) anywhere: in a header line, inside another header's value or in body
// bytes that came with the header. Such a connection goes to the websocket backend, every
// other one to the HTTP backend.
bool IsWebsocketUpgrade(std::string_view bytes);

}  // namespace Gateway::WebProxyRouting
