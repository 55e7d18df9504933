// The server URL forms: the parser itself and a connection record made from
// the URL. A URL that parses must give parts that fit their fields and a
// port 1 to 65535, its parts written out as a URL must read back the same,
// and the record must be refused exactly when the parser refuses the URL.
#include <cstring>
#include <string>

#include "linux/socket.h"
#include "sdk/websocket_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    WbsUrl parsed;
    const bool ok = parseWebsocketUrl(url.c_str(), &parsed);
    if (ok) {
        const size_t host = strnlen(parsed.host, sizeof parsed.host);
        const size_t path = strnlen(parsed.path, sizeof parsed.path);
        if (host == 0 || host > kWbsFieldMax || path > kWbsFieldMax) __builtin_trap();
        if (parsed.port < 1 || parsed.port > kPortMax) __builtin_trap();
        char text[kWbsUrlTextSize];
        WbsUrl again;
        if (!formatWebsocketUrl(parsed.isSecure, parsed.host, parsed.port, parsed.path, text, sizeof text) ||
            !parseWebsocketUrl(text, &again) || std::strcmp(again.host, parsed.host) != 0 ||
            std::strcmp(again.path, parsed.path) != 0 || again.port != parsed.port ||
            again.isSecure != parsed.isSecure)
            __builtin_trap();
    }
    // A record of a ws:// URL too (a wss:// one would also set up TLS, which
    // is not URL parsing and costs most of the time).
    if (ok && parsed.isSecure) return 0;
    WbsConnection* conn = initWebsocketConnection(url.c_str(), "fuzz", nullptr, nullptr);
    if ((conn != nullptr) != ok) __builtin_trap();
    deleteWebsocketConnection(conn);
    return 0;
}
