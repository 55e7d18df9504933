// The WebSocket frame reader on bytes a server sends: the first input byte
// picks the caller's buffer limit (so the too-long path is reached), the rest
// arrives through a socket pair. Messages are read until the reader closes.
#include <climits>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sdk/websocket_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const unsigned kLimits[] = {0, 1, 125, 126, 65535, 65536, 4096, UINT_MAX};
    const unsigned limit = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
    fuzz::SocketPair pair;
    if (!fuzz::makeFedPair(data + 1, size - 1, &pair)) return 0;

    WbsConnection* conn = initWebsocketConnection("ws://127.0.0.1:9/agent", "fuzz", nullptr, nullptr);
    conn->fd = pair.agent;
    conn->state = kWbsOpen;
    // No message can be longer than the input, so that bounds the buffer
    // whatever limit says; the reader must refuse a longer frame itself.
    std::vector<unsigned char> buf(size + 1);
    const unsigned bounded = limit < buf.size() ? limit : unsigned(buf.size());
    for (int messages = 0; messages <= int(size); ++messages) {
        const int n = readWebsocketFrame(conn, buf.data(), bounded);
        if (n < 0) break;
        if (unsigned(n) > bounded) __builtin_trap();
    }
    deleteWebsocketConnection(conn);
    fuzz::closePeer(&pair);
    return 0;
}
