#include "bench/lws_client.h"

#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct Client {
    LwsAnswer answer = nullptr;
    const char* deviceId = nullptr;
    std::string message;            // the fragments of the message being received
    std::deque<std::string> queue;  // answers not yet written, each with LWS_PRE bytes in front
    bool closed = false;
};

Client g_client;

int callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len)
{
    Client& c = g_client;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            c.message.append(static_cast<const char*>(in), len);
            if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
            std::string out = c.answer(c.message, c.deviceId);
            c.message.clear();
            if (out.empty()) return 0;
            out.insert(0, LWS_PRE, '\0');
            c.queue.push_back(std::move(out));
            lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            // One message per writeable callback, as the library asks.
            if (c.queue.empty()) return 0;
            std::string& out = c.queue.front();
            const size_t size = out.size() - LWS_PRE;
            if (lws_write(wsi, reinterpret_cast<unsigned char*>(out.data()) + LWS_PRE, size, LWS_WRITE_TEXT) <
                int(size))
                return -1;
            c.queue.pop_front();
            if (!c.queue.empty()) lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_CLOSED:
            c.closed = true;
            return 0;
        default:
            return 0;
    }
}

const lws_protocols kProtocols[] = {
    // The service's subprotocol, which the agent asks for too.
    {"tarq-protocol", callback, 0, 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

int runLwsClient(const char* url, const char* deviceId, LwsAnswer answer)
{
    g_client.answer = answer;
    g_client.deviceId = deviceId;
    lws_set_log_level(LLL_ERR, nullptr);

    std::vector<char> parsed(url, url + std::strlen(url) + 1);
    const char *scheme = nullptr, *host = nullptr, *path = nullptr;
    int port = 0;
    if (lws_parse_uri(parsed.data(), &scheme, &host, &port, &path) != 0) return 2;
    const bool tls = std::strcmp(scheme, "wss") == 0;
    const std::string fullPath = std::string("/") + path;

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    if (tls) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.client_ssl_ca_filepath = std::getenv("SSL_CERT_FILE");
    }
    lws_context* context = lws_create_context(&info);
    if (!context) return 1;

    lws_client_connect_info ci;
    std::memset(&ci, 0, sizeof ci);
    ci.context = context;
    ci.address = host;
    ci.port = port;
    ci.path = fullPath.c_str();
    ci.host = host;
    ci.origin = host;
    ci.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    ci.protocol = kProtocols[0].name;
    ci.local_protocol_name = kProtocols[0].name;
    int status = 1;
    if (lws_client_connect_via_info(&ci)) {
        while (!g_client.closed && lws_service(context, 0) >= 0) {
        }
        status = 0;
    }
    lws_context_destroy(context);
    return status;
}
