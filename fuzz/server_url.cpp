// The server URL forms: the parser itself and a connection record made from
// the URL (a wss:// one sets up TLS). A URL that parses must give parts that
// fit their fields.
#include <cstring>
#include <string>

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
    }
    WbsConnection* conn = initWebsocketConnection(url.c_str(), "fuzz", nullptr, nullptr);
    if ((conn != nullptr) != ok) __builtin_trap();
    deleteWebsocketConnection(conn);
    return 0;
}
