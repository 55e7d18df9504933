#include "app/tarq_client.h"

#include "app/agent_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/rpc_errors.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "sdk/queue_manager.h"
#include "sdk/tarq_sdk.h"
#include "sdk/upnp_helper.h"

const char* macAddress = "";
Semaphore pidFileWritten;
std::atomic<bool> signalWaiterRunning{false};
Semaphore connectorStored;

// Whether the answer being sent may wait to go out with the next ones: true
// outside a handler (the dispatcher's own error objects) and in the handler
// of a request that only reads. Command loop only.
static bool answersMayWait = true;

// Compared in this order, exactly (letter case counts for the method name).
static constexpr MethodEntry methodTable[] = {
    {"dxGetAbout", dxGetAboutHandler, METHOD_READS},
    {"dxSetCloudServerUrl", dxSetCloudServerUrlHandler, METHOD_CHANGES},
    {"dxGetStatusUpdateFrequency", dxGetStatusUpdateFrequencyHandler, METHOD_READS},
    {"dxSetStatusUpdateFrequency", dxSetStatusUpdateFrequencyHandler, METHOD_CHANGES},
    {"dxGetNetworkSettings", dxGetNetworkSettingsHandler, METHOD_READS},
    {"dxSetNetworkSettings", dxSetNetworkSettingsHandler, METHOD_CHANGES},
    {"dxGetTimeSettings", dxGetTimeSettingsHandler, METHOD_READS},
    {"dxSetTimeSettings", dxSetTimeSettingsHandler, METHOD_CHANGES},
    {"dxResetDevice", dxResetDeviceHandler, METHOD_ACTS},
    {"dxUpdateFirmware", dxUpdateFirmwareHandler, METHOD_ACTS},
    {"dxEnableRemoteWebUiAccess", dxEnableRemoteWebUiAccessHandler, METHOD_ACTS},
    {"dxDisableRemoteWebUiAccess", dxDisableRemoteWebUiAccessHandler, METHOD_ACTS},
    {"swxGetVlanSettings", swxGetVlanSettingsHandle, METHOD_READS},
    {"swxSetVlanSettings", swxSetVlanSettingsHandle, METHOD_CHANGES},
    {"swxGetLinkAggregationSettings", swxGetLinkAggregationSettingsHandle, METHOD_READS},
    {"swxSetLinkAggregationSettings", swxSetLinkAggregationSettingsHandle, METHOD_CHANGES},
    {"swxGetPoeSettings", swxGetPoeSettingsHandle, METHOD_READS},
    {"swxSetPoeSettings", swxSetPoeSettingsHandle, METHOD_CHANGES},
    {"swxGetCurrentPortSettings", swxGetCurrentPortSettingsHandle, METHOD_READS},
    {"swxSetCurrentPortSettings", swxSetCurrentPortSettingsHandle, METHOD_CHANGES},
    {"swxGetMIB", swxGetMibHandle, METHOD_READS},
    {"swxGetMacTable", swxGetMacTableHandle, METHOD_READS},
    {"swxGetDetailedPortStatistics", swxGetDetailedPortStatisticsHandle, METHOD_READS},
    {"swxGetStatus", swxGetStatusHandle, METHOD_READS},
    {"swxGetSystemSettings", swxGetSystemSettingsHandle, METHOD_READS},
    {"swxSetSystemSettings", swxSetSystemSettingsHandle, METHOD_CHANGES},
    {"swxCyclePower", swxCyclePowerHandle, METHOD_ACTS},
};

std::span<const MethodEntry> dispatchTable()
{
    return methodTable;
}

// Hands a request back to the frame reader that parsed it (releaseRequest).
struct ReleasedRequest {
    cJSON* request;
    ~ReleasedRequest() { releaseRequest(request); }
};

void genericCommandHandler(cJSON* request)
{
    const ReleasedRequest owner{request};
    // Every request gets one answer, whichever way out of here it takes.
    struct CountAnswer {
        ~CountAnswer() { noteRequestAnswered(); }
    } countAnswer;
    const char* jsonrpc = getJsonStringValueForKey(request, "jsonrpc");
    const char* method = getJsonStringValueForKey(request, "method");
    const char* id = getJsonStringValueForKey(request, "id");
    const cJSON* params = getJsonObjectForKey(request, "params");
    // A NUL in a text (getJsonStringValueForKey gives none for it) or in one
    // of these names would otherwise be read as the text before it: another
    // method, another id.
    const bool namesCut = jsonNameHoldsNul(getJsonObjectForKey(request, "jsonrpc")) ||
                          jsonNameHoldsNul(getJsonObjectForKey(request, "method")) ||
                          jsonNameHoldsNul(getJsonObjectForKey(request, "id")) || jsonNameHoldsNul(params);
    if (!request || !jsonrpc || !method || !id || !params || namesCut) {
        logLine(LogLevel::Warn, "Invalid JSON command.");
        sendError(request, RPC_INVALID_REQUEST);
        return;
    }
    if (std::strcmp(jsonrpc, "2.0") != 0) {
        logLine(LogLevel::Warn, "Invalid JSONRPC version.");
        sendError(request, RPC_INTERNAL_ERROR);
        return;
    }
    for (const MethodEntry& entry : methodTable) {
        if (std::strcmp(entry.name, method) != 0) continue;
        if (!entry.handler) break;
        // Handlers read texts as C strings; one that held a NUL would be
        // used cut short (a password set as its first characters).
        // Answers held back go out before a request that may take long or
        // end the process; a reading request's own may wait for the next.
        answersMayWait = entry.kind == METHOD_READS;
        if (!answersMayWait) sendHeldReplies();
        takeParamError();  // nothing recorded before may name this request's fault
        if (jsonHoldsNul(params))
            sendError(request, paramError("params: a text holds a NUL character"));
        else
            entry.handler(request);
        answersMayWait = true;
        if (entry.kind == METHOD_CHANGES) vdTarqSave();
        return;
    }
    logLine(LogLevel::Warn, "Command handler not yet implemented for: %s", method);
    sendError(request, RPC_METHOD_NOT_FOUND);
}

const char* errorMessage(int code)
{
    for (const RpcErrorText& e : RPC_ERRORS)
        if (e.code == code) return e.message.data();  // the table's texts are literals, so terminated
    if (code >= 2 && code <= 517) {
        const char* text = sys_errStr_ret(code);
        return text ? text : "Unknown error";
    }
    return "Unknown error";
}

// Answers go out on this thread when nothing is waiting before them, and
// through the reply queue otherwise.
static void queueAnswer(cJSON* tree)
{
    if (!sendReplyNow(tree, answersMayWait)) writeJsonReply(tree);
}

static cJSON* buildErrorObject(const cJSON* request, int code, const std::string& data = {})
{
    cJSON* reply = initJsonRpcObject();
    copyJsonStringItem(request, reply, "id");
    cJSON* error = createJsonObject();
    addJsonObjectStringItem(error, "deviceId", macAddress);
    addJsonObjectIntItem(error, "code", code);
    addJsonObjectStringItem(error, "message", errorMessage(code));
    addJsonObjectStringItem(error, "data", data.c_str());
    addJsonObject(reply, "error", error);
    return reply;
}

cJSON* buildBusyAnswer(const cJSON* request)
{
    return buildErrorObject(request, RPC_NOT_IN_STATE);
}

void sendError(const cJSON* request, int code)
{
    // Taken whatever the code, so a text recorded for a fault that another
    // code answered is never sent with a later one.
    std::string why = takeParamError();
    queueAnswer(buildErrorObject(request, code, code == RPC_INVALID_PARAMS ? why : std::string()));
}

void reportFailed(ThreadReports* reports, int code)
{
    if (reports->failing) return;
    reports->failing = true;
    writeJsonNotice(buildErrorObject(nullptr, code));
    logLine(LogLevel::Warn, "%s stopped: a platform call failed (%d); trying again.", reports->name, code);
    noteThreadRun(reports->name, ThreadRun::Stopped);
}

void reportSucceeded(ThreadReports* reports)
{
    if (!reports->failing) return;
    reports->failing = false;
    logLine(LogLevel::Info, "%s resumed.", reports->name);
    noteThreadRun(reports->name, ThreadRun::Running);
}

const cJSON* checkCommonParams(const cJSON* request)
{
    const cJSON* params = getJsonObjectForKey(request, "params");
    int ret = 0;
    if (!getJsonStringValueForKey(params, "deviceId"))
        ret = paramError("deviceId: missing or not a text");
    else if (getJsonIntValueForKey(params, "version") != 0)
        ret = paramError("version: not 0");
    if (ret != 0) {
        sendError(request, ret);
        return nullptr;
    }
    return params;
}

const cJSON* requireSettingsList(const cJSON* request, const cJSON* params)
{
    const cJSON* settings = getJsonObjectForKey(params, "settings");
    if (!settings) {
        TARQ_DIAG_LINE("NULL != arrayObj");
        sendError(request, paramError("settings: missing"));
    }
    return settings;
}

JsonPtr beginReply(const cJSON* request, cJSON** result)
{
    JsonPtr reply(initJsonRpcObject());
    copyJsonStringItem(request, reply.get(), "id");
    *result = createJsonObject();
    addJsonObjectStringItem(*result, "deviceId", macAddress);
    addJsonObject(reply.get(), "result", *result);
    return reply;
}

JsonPtr beginListReply(const cJSON* request, const char* key, cJSON** array)
{
    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    *array = createJsonArray();
    addJsonObject(result, key, *array);
    return reply;
}

void sendReply(JsonPtr reply)
{
    queueAnswer(reply.release());
}

void sendDeviceIdReply(const cJSON* request)
{
    cJSON* result;
    sendReply(beginReply(request, &result));
}

void vdTarqSave()
{
    cmd_parser_runningFile_print(40, "/var/config/running-config");
    sal_util_file_copy("/var/config/running-config", "/mnt/startup-config");
    std::remove(devicePath("/mnt/first_login").c_str());
    sal_sys_backupConfig_sync(0);
}

void vdUpdateLastActive()
{
    sal_tarq_LastActive_set();
}

bool readStoredServer(char* url, size_t size, uint32_t* port)
{
    unsigned char config[TARQ_CONFIG_SIZE] = {};
    const int ret = sal_sys_tarq_config_get(config);
    const size_t n = std::min(size, tarqcfg::URL_SIZE);
    if (n == 0) return false;
    std::memcpy(url, config + tarqcfg::URL, n);
    url[n - 1] = '\0';
    *port = recGet<uint32_t>(config, tarqcfg::PORT);
    return ret == 0;
}

std::atomic<bool> urlChangeRequested{false};

void postConnectorStored()
{
    postSemaphore(&connectorStored);
}

void ackPing()
{
    logLine(LogLevel::Frames, "ACK ping.");
}
void ackClose()
{
    logLine(LogLevel::Frames, "ACK close.");
}
void ackReconnect()
{
    logLine(LogLevel::Frames, "ACK reconnection.");
}

void stopAgent(int signo)
{
    logLine(LogLevel::Info, "Stopping on %s", signo == SIGINT ? "SIGINT" : "SIGTERM");
    removeFirmwareLeftovers();
    // A forwarding left on the gateway would keep the web interface open to
    // the Internet after the agent that would close it is gone.
    removeAllForwardings();
    constexpr unsigned CLOSE_ANSWER_WAIT_MS = 1000;
    if (!closeConnectionForStop(CLOSE_ANSWER_WAIT_MS)) {
        logLine(LogLevel::Warn, "The service did not answer the close within a second");
    }
    osExitNow(0);
}

void* tarq_update(void* arg)
{
    const sigset_t* set = static_cast<const sigset_t*>(arg);
    signalWaiterRunning = true;
    // Without the pid file dxSetCloudServerUrl still answers success but
    // cannot reach this process, so the move it announces never happens:
    // whoever reads the output must see why.
    const std::string pidPath = devicePath("/tmp/pid.tarq");
    // Replaced, never written through: a link planted there must not carry
    // the pid into another file.
    const bool written = replaceFile(pidPath, std::to_string(getpid()));
    if (!written)
        logLine(LogLevel::Error, "Cannot write the pid file %s: %s", pidPath.c_str(), std::strerror(errno));
    postSemaphore(&pidFileWritten);
    waitSemaphore(&connectorStored);
    ThreadHandle serverChange{};
    bool started = false;
    for (;;) {
        const int signo = waitForSignal(set);
        if (signo == SIGTERM || signo == SIGINT) stopAgent(signo);
        if (signo != SIGUSR1) continue;
        // At most one server change exists: the previous one is cancelled
        // and joined, whether it is still connecting or long finished.
        if (started) {
            cancelThread(serverChange);
            waitForThreadExit(serverChange);
        }
        static constexpr ServerChangeCause kRequest = ServerChangeCause::Request;
        static constexpr ServerChangeCause kSignal = ServerChangeCause::Signal;
        const ServerChangeCause* cause = urlChangeRequested.exchange(false) ? &kRequest : &kSignal;
        started =
            initThread(UrlUpdateAndReconnect, const_cast<ServerChangeCause*>(cause), &serverChange) == 0;
        TARQ_DIAG_ASSERT(started);
    }
    return nullptr;
}
