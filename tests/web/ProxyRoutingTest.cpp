// Which backend a connection goes to.
#include "web/ProxyRouting.h"

#include <gtest/gtest.h>

#include <string>

using namespace Gateway::WebProxyRouting;

// Bytes count as an upgrade when they hold "upgrade: websocket" in whatever letter case and with
// exactly one space, wherever that stands: within a longer header name, in a value or in the body.
// With no space or two spaces the text does not match, nor does empty input.
TEST(ProxyRouting, ChoosesTheBackendFromTheBytesOfTheHeader) {
    struct Case {
        const char* bytes;
        bool websocket;
    } cases[] = {
        {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true},
        {"GET /ws HTTP/1.1\r\nUPGRADE: WebSocket\r\n\r\n", true},
        {"GET /ws HTTP/1.1\r\nuPgRaDe: wEbSoCkEt\r\n\r\n", true},
        {"GET /ws HTTP/1.1\r\nUpgrade:websocket\r\n\r\n", false},
        {"GET /ws HTTP/1.1\r\nUpgrade:  websocket\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Note: upgrade: websocket later\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 18\r\n\r\nupgrade: websocket", true},
        {"GET / HTTP/1.1\r\nHost: unit\r\n\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsWebsocketUpgrade(c.bytes), c.websocket) << c.bytes;
}
