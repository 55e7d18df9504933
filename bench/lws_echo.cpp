// WebSocket echo on libwebsockets: every message back unchanged as one text
// frame. Measured beside the agent's own echo (ws-echo), it shows what the
// WebSocket layer costs on the library other devices' agents are built on.
//
//   lws-echo <ws-url> <origin>
#include <cstdio>

#include "bench/lws_client.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ws-url> <origin>\n", argv[0]);
        return 2;
    }
    return runLwsClient(argv[1], argv[2],
                        [](std::string_view message, const char*) { return std::string(message); });
}
