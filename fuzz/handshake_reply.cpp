// The opening-handshake reply reader on the bytes a server answers with,
// through a socket pair. The key is fixed, so a seed can carry the accept
// value that checks and the fuzzer can explore past it.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "sdk/websocket_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::SocketPair pair;
    if (!fuzz::makeFedPair(data, size, &pair)) return 0;
    WbsConnection* conn = initWebsocketConnection("ws://127.0.0.1:9/agent", "fuzz", nullptr, nullptr);
    // RFC 6455's sample nonce: its accept value is "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
    std::memcpy(conn->key, "the sample nonce", sizeof conn->key);
    conn->fd = pair.agent;
    conn->state = kWbsOpen;
    const int accepted = readServerHandshake(conn);
    if (accepted != 0 && accepted != 1) __builtin_trap();
    deleteWebsocketConnection(conn);
    fuzz::closePeer(&pair);
    return 0;
}
