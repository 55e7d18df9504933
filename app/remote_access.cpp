// Remote access to the switch's web interface through a UPnP port forwarding
// on the site's Internet gateway.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/handlers.h"
#include "app/rpc_errors.h"
#include "app/tarq_client.h"
#include "linux/socket.h"
#include "sdk/upnp_helper.h"

static constexpr const char* kForwardingDescription = "Tarq:UPnP:Port";

void dxEnableRemoteWebUiAccessHandler(cJSON* request)
{
    const cJSON* params = getJsonObjectForKey(request, "params");
    const char* deviceId = getJsonStringValueForKey(params, "deviceId");
    // Left out, protocol means http and timeout a forwarding that never
    // expires: "https" sent as another kind, or "60" as a text, must not
    // silently become either.
    const char* protocol = nullptr;
    int timeout = 0;
    if (!getJsonTextForKey(params, "protocol", &protocol) ||
        !getJsonNumberForKey(params, "timeout", &timeout))
        return sendError(request, RPC_INVALID_PARAMS);
    if (!deviceId || (protocol && std::strcmp(protocol, "http") != 0 && std::strcmp(protocol, "https") != 0))
        return sendError(request, RPC_INVALID_PARAMS);
    const bool https = protocol && std::strcmp(protocol, "https") == 0;
    // 0 or absent: the forwarding never expires.

    char ip[16] = {};
    int exPort = 0;
    int ret = addPortForwarding(https ? 443 : 80, timeout, kForwardingDescription, ip, &exPort);
    if (ret == -1) return sendError(request, RPC_NOT_UPNP_ROUTER);
    if (ret != 0) return sendError(request, RPC_UPNP_REQUEST_FAILED);

    char portText[8];
    std::snprintf(portText, sizeof portText, "%d", exPort);
    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectStringItem(result, "protocol", https ? "https" : "http");
    addJsonObjectStringItem(result, "ipAddress", ip);
    addJsonObjectStringItem(result, "port", portText);
    sendReply(std::move(reply));
}

void dxDisableRemoteWebUiAccessHandler(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    // A port that is no port number would ask the gateway to remove nothing
    // the agent could have opened.
    const char* portText = getJsonStringValueForKey(params, "port");
    const int port = portText ? parsePortText(portText) : -1;
    if (!getJsonStringValueForKey(params, "ipAddress") || port < 0)
        return sendError(request, RPC_INVALID_PARAMS);
    // Success whatever the gateway answers: the agent forgets the forwarding.
    deletePortForwarding(port);
    sendDeviceIdReply(request);
}
