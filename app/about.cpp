// Device identity, the cloud server URL and the status-update period.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/cloud_record.h"
#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "app/signal_thread.h"
#include "linux/platform_api.h"
#include "linux/socket.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "sdk/websocket_client.h"

static constexpr const char* MODEL_NAME = "XG-7716-PS-16-PE";

void dxGetAboutHandler(cJSON* request)
{
    if (!checkCommonParams(request)) return;

    uint32_t ip = 0, mask = 0;
    char lanAddress[IP_TEXT_SIZE] = {};
    char serviceTag[TEXT_BUFFER_SIZE] = {};
    char version[TEXT_BUFFER_SIZE] = {};
    int ret = sal_sys_ip_get(&ip, &mask);
    if (ret == 0) ret = sys_util_ip2Str(ip, lanAddress);
    if (ret == 0) ret = sal_sys_sysinfoVar_get("sn", serviceTag);
    if (ret == 0) ret = sal_filter_ver_get(fds_sys_version_ret(), version);
    if (ret != 0) return sendError(request, ret);
    // The platform fills these; never trust it to terminate them.
    lanAddress[sizeof lanAddress - 1] = serviceTag[sizeof serviceTag - 1] = version[sizeof version - 1] =
        '\0';

    unsigned char board[BOARD_CONF_SIZE] = {};
    sal_sys_boardConf_get(board);
    board[sizeof board - 1] = 0;

    unsigned char config[TARQ_CONFIG_SIZE];
    if ((ret = readCloudConfig(config)) != 0) return sendError(request, ret);

    char model[256];
    std::snprintf(model, sizeof model, "%s%s", MODEL_NAME,
                  recGet<uint32_t>(config, tarqcfg::BETA) != 0 ? "-BETA" : "");

    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectStringItem(result, "macAddress", macAddress);
    // The platform's version text starts with a character the service does not show.
    addJsonObjectStringItem(result, "firmware", version[0] ? version + 1 : version);
    addJsonObjectStringItem(result, "platform", recText(board, boardconf::PLATFORM_NAME));
    addJsonObjectStringItem(result, "model", model);
    addJsonObjectStringItem(result, "serviceTag", serviceTag);
    addJsonObjectStringItem(result, "lanAddress", lanAddress);
    sendReply(std::move(reply));
}

// The handler runs inside the agent, so the signal goes to this process,
// whose signal-waiting thread starts the server change. The pid file is for
// other local processes: whatever pid it holds may be anyone's.
static void signalUrlChange()
{
    if (signalWaiterRunning) osSendSignal(getpid(), SIGUSR1);
}

void dxSetCloudServerUrlHandler(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const char* url = getJsonStringValueForKey(params, "url");
    const char* portText = getJsonStringValueForKey(params, "port");
    // The same check as the connection manager's: a stored server it cannot
    // use would take the switch off the cloud for good.
    WbsUrl server;
    int fault = 0;
    if (!url)
        fault = paramError("url: missing or not a text");
    else if (std::strlen(url) >= tarqcfg::URL_SIZE)
        fault = paramError("url: longer than %zu bytes", tarqcfg::URL_SIZE - 1);
    else if (!parseWebsocketUrl(url, &server))
        fault = paramError("url: not a ws:// or wss:// URL the agent can connect to");
    else if (!portText)
        fault = paramError("port: missing or not a text");
    else if (parsePortText(portText) < 0)
        fault = paramError("port: not a number from 1 to %d", kPortMax);
    if (fault != 0) return sendError(request, fault);
    const int port = parsePortText(portText);

    if (int ret = storeCloudServer(url, uint32_t(port)); ret != 0) return sendError(request, ret);
    sendDeviceIdReply(request);
    urlChangeRequested = true;
    signalUrlChange();
}

void dxGetStatusUpdateFrequencyHandler(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    unsigned char config[TARQ_CONFIG_SIZE];
    if (int ret = readCloudConfig(config); ret != 0) return sendError(request, ret);
    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectDoubleItem(result, "frequency", recGet<uint32_t>(config, tarqcfg::FREQUENCY));
    sendReply(std::move(reply));
}

// The longest period between two status updates: one a day.
static constexpr uint32_t MAX_FREQUENCY = 86400;

void dxSetStatusUpdateFrequencyHandler(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    // Compared unsigned, so negative periods are refused too.
    int seconds = 0;
    if (!getJsonIntegerForKey(params, "frequency", &seconds))
        return sendError(request, paramError("frequency: not an integer"));
    const auto frequency = static_cast<uint32_t>(seconds);
    if (frequency > MAX_FREQUENCY)
        return sendError(request, paramError("frequency: not from 0 to %u seconds", MAX_FREQUENCY));

    unsigned char config[TARQ_CONFIG_SIZE];
    int ret = readCloudConfig(config);
    if (ret != 0) return sendError(request, ret);
    recSet<uint32_t>(config, tarqcfg::FREQUENCY, frequency);
    if ((ret = sal_sys_tarq_config_set(config)) != 0) return sendError(request, ret);
    sendDeviceIdReply(request);
}
