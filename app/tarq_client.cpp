#include "app/tarq_client.h"

#include <cstring>

#include "app/agent_state.h"
#include "app/config_save.h"
#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/pending_change.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "json/json_parser.h"
#include "linux/log.h"
#include "linux/platform_api.h"
#include "sdk/tarq_sdk.h"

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

// The dispatcher calls a method's handler unchecked: the fault sweep calls
// every method of the table, so an entry without one fails the tests. (A
// compile-time check cannot do it: with the sanitizers a function's address
// is not a constant expression.)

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
        // Answers held back go out before a request that may take long or
        // end the process; a reading request's own may wait for the next.
        const bool mayWait = entry.kind == METHOD_READS;
        setAnswersMayWait(mayWait);
        if (!mayWait) sendHeldReplies();
        takeParamError();  // nothing recorded before may name this request's fault
        // Handlers read texts as C strings; one that held a NUL would be
        // used cut short (a password set as its first characters).
        if (jsonHoldsNul(params)) {
            sendError(request, paramError("params: a text holds a NUL character"));
        } else {
            // A request that changes what the connection depends on may
            // have to be undone (app/pending_change).
            const WatchedChange watched = watchChange(method);
            entry.handler(request);
            finishWatchedChange(watched);
        }
        setAnswersMayWait(true);
        if (entry.kind == METHOD_CHANGES) vdTarqSave();
        return;
    }
    logLine(LogLevel::Warn, "Command handler not yet implemented for: %s", method);
    sendError(request, RPC_METHOD_NOT_FOUND);
}
