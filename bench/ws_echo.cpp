// Bare WebSocket echo on the agent's own client code: connect, then send every
// message back unchanged as one text frame. The agent benchmark measures it
// beside the agent, so the difference between the two is the agent's work
// above the WebSocket layer.
//
//   ws-echo <ws://host:port/path> <origin>
#include <cstdio>

#include "sdk/websocket_client.h"

namespace {
// The same message limit as the agent's receive buffer.
constexpr unsigned kLimit = 33792;
unsigned char message[kLimit];
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ws-url> <origin>\n", argv[0]);
        return 2;
    }
    WbsConnection* conn = initWebsocketConnection(argv[1], argv[2], nullptr, nullptr);
    if (!conn || connectWebSocket(conn) != 1) {
        std::fprintf(stderr, "ws-echo: cannot connect to %s\n", argv[1]);
        deleteWebsocketConnection(conn);
        return 1;
    }
    for (;;) {
        const int length = readWebsocketFrame(conn, message, kLimit);
        if (length < 0) break;
        if (writeWebsocketFrame(conn, kOpText, message, unsigned(length)) != length) break;
    }
    deleteWebsocketConnection(conn);
    return 0;
}
