/* A minimal agent on libwebsockets and cJSON, built as the agents of other
 * devices are: each request parsed into a cJSON tree, `jsonrpc`, `method`,
 * `id` and `params.deviceId` checked, dxGetAbout answered with the same
 * members as the agent's answer, built as a cJSON tree and printed. The
 * benchmark measures it beside the agent, so that "ahead" and "behind" are
 * taken against a peer in the same run on the same machine.
 *
 *   lws-peer-agent <ws-url> <deviceId> */
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include "bench/lws_client.h"

/* Prints and frees the reply into out; its length, 0 when it does not fit. */
static size_t printed(cJSON* reply, char* out, size_t room)
{
    char* text = cJSON_PrintUnformatted(reply);
    size_t n = text ? strlen(text) : 0;
    if (n > room) n = 0;
    if (n) memcpy(out, text, n);
    cJSON_free(text);
    cJSON_Delete(reply);
    return n;
}

static cJSON* replyTo(const cJSON* request)
{
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddStringToObject(reply, "jsonrpc", "2.0");
    const cJSON* id = request ? cJSON_GetObjectItemCaseSensitive(request, "id") : NULL;
    cJSON_AddItemToObject(reply, "id", id ? cJSON_Duplicate(id, 1) : cJSON_CreateNull());
    return reply;
}

static cJSON* error(const cJSON* request, int code, const char* message)
{
    cJSON* reply = replyTo(request);
    cJSON* e = cJSON_AddObjectToObject(reply, "error");
    cJSON_AddNumberToObject(e, "code", code);
    cJSON_AddStringToObject(e, "message", message);
    return reply;
}

static size_t answer(const char* message, size_t length, const char* deviceId, char* out, size_t room)
{
    cJSON* request = cJSON_ParseWithLength(message, length);
    if (!request) return printed(error(NULL, -32700, "Parse error"), out, room);
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(request, "jsonrpc");
    const cJSON* method = cJSON_GetObjectItemCaseSensitive(request, "method");
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(request, "id");
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(request, "params");
    const cJSON* device = cJSON_GetObjectItemCaseSensitive(params, "deviceId");
    cJSON* reply;
    if (!cJSON_IsString(version) || strcmp(version->valuestring, "2.0") != 0 || !cJSON_IsString(method) ||
        !(cJSON_IsString(id) || cJSON_IsNumber(id))) {
        reply = error(request, -32600, "Invalid Request");
    } else if (strcmp(method->valuestring, "dxGetAbout") != 0) {
        reply = error(request, -32601, "Method not found");
    } else if (!cJSON_IsString(device) || strcmp(device->valuestring, deviceId) != 0) {
        reply = error(request, -32602, "Invalid params");
    } else {
        reply = replyTo(request);
        cJSON* result = cJSON_AddObjectToObject(reply, "result");
        cJSON_AddStringToObject(result, "deviceId", deviceId);
        cJSON_AddStringToObject(result, "macAddress", deviceId);
        cJSON_AddStringToObject(result, "firmware", "1.0.3.7");
        cJSON_AddStringToObject(result, "platform", "BENCH-PLATFORM");
        cJSON_AddStringToObject(result, "model", "BENCH-16-PORT");
        cJSON_AddStringToObject(result, "serviceTag", "BENCH0000001");
        cJSON_AddStringToObject(result, "lanAddress", "192.168.1.1");
    }
    cJSON_Delete(request);
    return printed(reply, out, room);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <ws-url> <deviceId>\n", argv[0]);
        return 2;
    }
    return runLwsClient(argv[1], argv[2], answer);
}
