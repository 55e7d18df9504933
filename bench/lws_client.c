#include "bench/lws_client.h"

#include <libwebsockets.h>
#include <stdlib.h>
#include <string.h>

/* Answers written from the library's writeable callbacks, one per callback
 * as the library asks, in a ring of slots with LWS_PRE bytes in front. */
enum { kSlots = 16, kSlotSize = 8192, kMessageLimit = 65536 };

static struct {
    LwsAnswer answer;
    const char* deviceId;
    char message[kMessageLimit + 1]; /* the fragments of the message being received */
    size_t received;
    unsigned char slots[kSlots][LWS_PRE + kSlotSize];
    size_t lengths[kSlots];
    unsigned head, count;
    int closed;
} client;

static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    (void)user;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            if (client.received + len > kMessageLimit) return -1;
            memcpy(client.message + client.received, in, len);
            client.received += len;
            if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
            client.message[client.received] = '\0';
            if (client.count == kSlots) return -1;
            const unsigned slot = (client.head + client.count) % kSlots;
            const size_t n = client.answer(client.message, client.received, client.deviceId,
                                           (char*)client.slots[slot] + LWS_PRE, kSlotSize);
            client.received = 0;
            if (n == 0) return 0;
            client.lengths[slot] = n;
            ++client.count;
            lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            if (client.count == 0) return 0;
            const unsigned slot = client.head;
            const size_t n = client.lengths[slot];
            if (lws_write(wsi, client.slots[slot] + LWS_PRE, n, LWS_WRITE_TEXT) < (int)n) return -1;
            client.head = (client.head + 1) % kSlots;
            if (--client.count != 0) lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_CLOSED:
            client.closed = 1;
            return 0;
        default:
            return 0;
    }
}

/* The service's subprotocol, which the agent asks for too. */
static const struct lws_protocols protocols[] = {
    {"tarq-protocol", callback, 0, kMessageLimit, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

int runLwsClient(const char* url, const char* deviceId, LwsAnswer answer)
{
    client.answer = answer;
    client.deviceId = deviceId;
    lws_set_log_level(LLL_ERR, NULL);

    char parsed[512];
    if (strlen(url) >= sizeof parsed) return 2;
    strcpy(parsed, url);
    const char *scheme = NULL, *host = NULL, *path = NULL;
    int port = 0;
    if (lws_parse_uri(parsed, &scheme, &host, &port, &path) != 0) return 2;
    const int tls = strcmp(scheme, "wss") == 0;
    char fullPath[512];
    fullPath[0] = '/';
    strncpy(fullPath + 1, path, sizeof fullPath - 2);
    fullPath[sizeof fullPath - 1] = '\0';

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    if (tls) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.client_ssl_ca_filepath = getenv("SSL_CERT_FILE");
    }
    struct lws_context* context = lws_create_context(&info);
    if (!context) return 1;

    struct lws_client_connect_info ci;
    memset(&ci, 0, sizeof ci);
    ci.context = context;
    ci.address = host;
    ci.port = port;
    ci.path = fullPath;
    ci.host = host;
    ci.origin = host;
    ci.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    ci.protocol = protocols[0].name;
    ci.local_protocol_name = protocols[0].name;
    int status = 1;
    if (lws_client_connect_via_info(&ci)) {
        while (!client.closed && lws_service(context, 0) >= 0) {
        }
        status = 0;
    }
    lws_context_destroy(context);
    return status;
}
