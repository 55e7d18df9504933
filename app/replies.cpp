#include "app/replies.h"

#include <string>

#include "app/agent_state.h"
#include "app/param_errors.h"
#include "app/rpc_errors.h"
#include "linux/log.h"
#include "linux/platform_api.h"
#include "platform/platform.h"
#include "sdk/queue_manager.h"
#include "sdk/tarq_sdk.h"

const char* macAddress = "";

// Command loop only (setAnswersMayWait).
static bool answersMayWait = true;

void setAnswersMayWait(bool mayWait)
{
    answersMayWait = mayWait;
}

const char* errorMessage(int code)
{
    for (const RpcErrorText& e : RPC_ERRORS)
        if (e.code == code) return e.message.data();  // the table's texts are literals, so terminated
    // Reached only by codes the table lacks; 1 and 518 fall outside the range and get the generic
    // text, as does a platform code without a text.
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
    // On false the tree is still unsent and owned here, so the queue takes it over.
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
    queueAnswer(buildErrorObject(request, code, takeErrorData(code)));
}

void reportFailed(ThreadReports* reports, int code)
{
    if (reports->failing) return;
    reports->failing = true;
    // Not sent through queueAnswer: answersMayWait belongs to the command loop, and this runs on a
    // notification thread.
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
    // Also catches a request without params, where no deviceId can be found.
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
    // Only presence is checked; a member of another kind is returned too, so the caller must check
    // for an array.
    const cJSON* settings = getJsonObjectForKey(params, "settings");
    if (!settings) {
        TARQ_DIAG_LINE("NULL != arrayObj");
        sendError(request, paramError("settings: missing"));
    }
    return settings;
}

// *result stays owned by the returned tree: don't delete it separately or use it after sendReply.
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
    // Ownership passes on here; a tree still held by JsonPtr would be freed on return.
    queueAnswer(reply.release());
}

void sendDeviceIdReply(const cJSON* request)
{
    cJSON* result;
    sendReply(beginReply(request, &result));
}
