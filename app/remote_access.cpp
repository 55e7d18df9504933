// Remote access to the switch's web interface through a UPnP port forwarding
// on the site's Internet gateway.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "linux/socket.h"
#include "sdk/upnp_helper.h"

static constexpr const char* FORWARDING_DESCRIPTION = "Tarq:UPnP:Port";

// 0, false or absent: the forwarding never expires. Any other number is a
// lifetime, rounded up to whole seconds: 0.5 must not become a forwarding
// that never ends; true is 1, as the number readers take it.
static int lifetimeSeconds(const cJSON* timeout)
{
    if (cJSON_IsBool(timeout)) return cJSON_IsTrue(timeout) ? 1 : 0;
    if (!cJSON_IsNumber(timeout) || !std::isfinite(timeout->valuedouble)) return 0;
    const double seconds = std::ceil(timeout->valuedouble);
    if (seconds >= double(INT_MAX)) return INT_MAX;
    if (seconds <= double(INT_MIN)) return INT_MIN;
    return int(seconds);
}

void dxEnableRemoteWebUiAccessHandler(cJSON* request)
{
    const cJSON* params = getJsonObjectForKey(request, "params");
    const char* deviceId = getJsonStringValueForKey(params, "deviceId");
    // Left out, protocol means http and timeout a forwarding that never
    // expires: "https" sent as another kind, or "60" as a text, must not
    // silently become either.
    const char* protocol = nullptr;
    int timeout = 0;
    if (!getJsonTextForKey(params, "protocol", &protocol))
        return sendError(request, paramError("protocol: not a text"));
    if (!getJsonNumberForKey(params, "timeout", &timeout))
        return sendError(request, paramError("timeout: not a number"));
    if (!deviceId) return sendError(request, paramError("deviceId: missing or not a text"));
    if (protocol && std::strcmp(protocol, "http") != 0 && std::strcmp(protocol, "https") != 0)
        return sendError(request, paramError("protocol: not \"http\" or \"https\""));
    const bool https = protocol && std::strcmp(protocol, "https") == 0;
    // A lifetime rounded up to whole seconds; 0 or absent: never expires.
    timeout = lifetimeSeconds(getJsonObjectForKey(params, "timeout"));

    char ip[16] = {};
    int exPort = 0;
    int ret = addPortForwarding(https ? 443 : 80, timeout, FORWARDING_DESCRIPTION, ip, &exPort);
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
    if (!getJsonStringValueForKey(params, "ipAddress"))
        return sendError(request, paramError("ipAddress: missing or not a text"));
    if (port < 0) return sendError(request, paramError("port: not a number from 1 to %d", kPortMax));
    // Only the agent's own forwardings: any other may be another host's,
    // which the gateway would remove all the same. Success whatever the
    // gateway answers: the agent forgets the forwarding.
    if (deletePortForwarding(port) == kNotOurForwarding)
        return sendError(request, paramError("port: no forwarding this agent opened"));
    sendDeviceIdReply(request);
}
