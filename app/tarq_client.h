// The agent's core on the main thread: the dispatcher, error objects, the
// configuration save and the small routines the connection manager calls.
#pragma once
#include <cJSON.h>
#include <signal.h>
#include <atomic>

#include <atomic>
#include <span>

#include "json/json_parser.h"
#include "linux/sem.h"

// The device id: the second command-line argument itself, set before any
// thread but the signal waiter exists and only read afterwards.
extern const char* macAddress;

typedef void (*CommandHandler)(cJSON* request);

// What a request does, which decides what the dispatcher does around it.
enum MethodKind : int {
    METHOD_READS,    // reads the live configuration: its answer may wait to go out with the next ones
    METHOD_CHANGES,  // changes the configuration: vdTarqSave after the handler, whatever it did
    METHOD_ACTS,     // acts outside it (restart, download, connection): may take long or end the process
};

struct MethodEntry {
    const char* name;
    CommandHandler handler;  // null while the area is not built: answered as unknown
    MethodKind kind;
};

// The dispatcher's method table, in the order it is searched. docs/api.md
// lists the same table for the service's engineers; a unit test holds the two
// together.
std::span<const MethodEntry> dispatchTable();

// Checks the envelope, runs the handler, saves after set requests and frees
// the request. request may be null (a message that did not parse).
void genericCommandHandler(cJSON* request);

// Queues one error object for the request (a tree without a string "id"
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
// Queues a reply whose result holds deviceId only (the set requests).
void sendDeviceIdReply(const cJSON* request);
// Queues a finished reply.
void sendReply(JsonPtr reply);

void vdTarqSave();
void vdUpdateLastActive();
// The stored server URL and port from the cloud configuration record, for the
// connection manager; false when the record cannot be read.
bool readStoredServer(char* url, size_t size, uint32_t* port);
// Writes URL and port into it (the connection manager's return to the last
// good server); false when the URL does not fit or the record cannot be
// read or written.
bool writeStoredServer(const char* url, uint32_t port);
// Set by dxSetCloudServerUrl just before it signals the change, so that the
// server change it starts is logged as a request rather than a signal.
extern std::atomic<bool> urlChangeRequested;
void ackPing();
void ackClose();
void ackReconnect();

// Routine of the signal-waiting thread; arg is the sigset_t holding SIGUSR1
// (move to the stored server), SIGTERM and SIGINT (stop: stopAgent).
void* tarq_update(void* arg);
// Ends the agent for signal signo: the connection closes with 1001, the
// service's answer is awaited for at most a second, and the process ends
// with status 0. The pid file stays.
[[noreturn]] void stopAgent(int signo);
// Posted by tarq_update once it has written the pid file (or failed to).
// main waits for it before connecting: a dxSetCloudServerUrl served before
// the file exists would find no pid to signal, and the move would be lost.
extern Semaphore pidFileWritten;
// True once tarq_update runs: from then on the agent's SIGUSR1 is blocked in
// every thread and taken by that thread alone. Before (and in a process
// without it) a SIGUSR1 to the own process would end it.
extern std::atomic<bool> signalWaiterRunning;
// Posted once initConnection has stored the connector (its onConfigured):
// tarq_update takes no signal before it, since a server change started
// earlier (a SIGUSR1 from a local process) would read the connection
// manager's settings while main is still writing them. The signal stays
// pending meanwhile. Not later than that: the first attempt may wait for a
// server change (an unusable URL on the command line).
extern Semaphore connectorStored;
void postConnectorStored();
