// The answers handlers and notification threads build: reply skeletons, error
// objects, the common parameter checks. Every function here runs on the
// thread that calls it; an answer goes out on the command loop's thread when
// nothing waits before it (sendReplyNow), through the reply queue otherwise.
#pragma once
#include <cJSON.h>

#include "json/json_parser.h"

// The device id: the second command-line argument itself, set before any
// thread but the signal waiter exists and only read afterwards.
extern const char* macAddress;

// Whether the answers sent from now on may wait to go out with the next ones
// (sendReplyNow's mayWait). The dispatcher sets it around each handler: true
// outside a handler and in the handler of a request that only reads. Command
// loop only.
void setAnswersMayWait(bool mayWait);

// Sends one error object for the request (a tree without a string "id"
// gives an error object without "id").
void sendError(const cJSON* request, int code);
// How a notification thread (status, events) weathers a failing platform
// call. The first failure of a run queues an error object without "id" on the
// reply queue (it answers no request) and logs that the reports stopped; the
// thread goes on, and further failures stay quiet until a report succeeds
// again, which is logged too. A passing fault so costs one error object and
// two lines instead of the reports for good.
struct ThreadReports {
    const char* name;      // "Status updates", "Event notifications": the log lines' subject
    bool failing = false;  // an error object went out and no report has succeeded since
};
void reportFailed(ThreadReports* reports, int code);
void reportSucceeded(ThreadReports* reports);
// The answer to a request the inbound queue has no room for: error 10001
// (the connection manager's busy-answer callback; any thread).
cJSON* buildBusyAnswer(const cJSON* request);
// The message sendError uses for a code.
const char* errorMessage(int code);

// Common parameter check: params present, deviceId a string, version 0 or
// absent. Returns params, or null after answering -32602.
const cJSON* checkCommonParams(const cJSON* request);
// The "settings" list of a port or PoE set request; null after printing the
// diagnostic line and answering -32602 when it is missing.
const cJSON* requireSettingsList(const cJSON* request, const cJSON* params);
// Reply skeleton {"jsonrpc":"2.0","id":...,"result":{"deviceId":...}};
// *result points at the result object for the handler to fill.
JsonPtr beginReply(const cJSON* request, cJSON** result);
// The same with an empty array as the result's member key (the list
// requests); *array points at it.
JsonPtr beginListReply(const cJSON* request, const char* key, cJSON** array);
// Sends a reply whose result holds deviceId only (the set requests).
void sendDeviceIdReply(const cJSON* request);
// Sends a finished reply.
void sendReply(JsonPtr reply);
