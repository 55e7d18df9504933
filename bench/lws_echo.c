/* WebSocket echo on libwebsockets: every message back unchanged as one text
 * frame. Measured beside the agent's own echo (ws-echo), it shows what the
 * WebSocket layer costs on the library other devices' agents are built on.
 *
 *   lws-echo <ws-url> <origin> */
#include <stdio.h>
#include <string.h>

#include "bench/lws_client.h"

static size_t echo(const char* message, size_t length, const char* deviceId, char* out, size_t room)
{
    (void)deviceId;
    if (length > room) return 0;
    memcpy(out, message, length);
    return length;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <ws-url> <origin>\n", argv[0]);
        return 2;
    }
    return runLwsClient(argv[1], argv[2], echo);
}
