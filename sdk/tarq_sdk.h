// Connection manager: keeps the one WebSocket connection to the service up,
// moves messages between it and the queues, and moves it to another server
// when the stored URL changes.
#pragma once
#include <cJSON.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linux/mutex.h"
#include "linux/sem.h"
#include "linux/thread.h"
#include "sdk/supervisor_policy.h"
#include "sdk/websocket_client.h"

// Size of the stored server URL, terminator included.
constexpr size_t kStoredUrlSize = 256;

// What the agent keeps beside the cloud record, in the switch's own storage,
// so that a restart knows it too.
enum class ServerMemory : uint8_t {
    LastGood,  // the last server that completed a handshake
    MovedTo,   // the server a move (request, signal, reload, fallback) set the record to
};

// Copied from main's arguments by initConnection and never changed. The
// connection manager knows nothing of the application or the platform: what
// it must tell them, or learn from them, goes through these callbacks.
struct WbsConnector {
    const char* serverUrl;  // used only to create the connection record
    const char* deviceId;   // becomes the record's origin
    WbsCallback onPing;
    WbsCallback onClose;
    WbsCallback onReconnect;
    // A sign of life from the service (a message or a finished connect);
    // called under the activity lock, one at a time. May be null.
    WbsCallback onActivity;
    // Reads the stored server: URL (terminated, at most kStoredUrlSize
    // bytes) and port; false when the record cannot be read (url is then
    // whatever could be read, possibly empty). Null: there is none.
    bool (*readStoredServer)(char* url, size_t size, uint32_t* port);
    // Prints the copy of a received or sent frame (text up to its first
    // NUL) under its header line. Null: printed as it is.
    void (*printFrame)(std::string_view header, const char* text);
    // Called by initConnection once it has stored this connector and made
    // the supervisor's mailbox, before the first attempt: from then on a move
    // (UrlUpdateAndReconnect, reloadStoredServer) may be asked for. May be null.
    WbsCallback onConfigured;
    // Writes a server back into the stored record (URL text, which names the
    // port, and the port) when the agent returns to the last server that
    // completed a handshake, so that a restart keeps it. False when it could
    // not. May be null (nothing is written).
    bool (*writeStoredServer)(const char* url, uint32_t port);
    // Seconds a server change waits for the new server to complete a
    // handshake before the agent returns to the last server that did
    // (serverFallbackWindow(): 600 on the switch).
    unsigned fallbackSeconds;
    // Builds the answer to a request the inbound queue has no room for (the
    // tree is the request, or null for a message that did not parse); the
    // frame reader sends it at once. May be null: such a request is dropped.
    cJSON* (*busyAnswer)(const cJSON* request);
    // The connection log (WbsLogEvent, sdk/websocket_client.h): every
    // attempt, close, server change and write-back, from whichever thread
    // made the step. Installed before the first attempt. May be null: nothing
    // is logged.
    WbsLogHook logHook;
    // Seconds between the UPnP lease thread's passes (forwardingCheckPeriod():
    // 60 on the switch); 0 keeps 60.
    unsigned forwardingCheckSeconds;
    // Reads the last server that completed a handshake ("ws://host:port/path")
    // as remembered beside the record; false when none is. May be null.
    bool (*readLastGoodServer)(char* url, size_t size);
    // Remembers a server beside the record; false when it could not. May be null.
    bool (*rememberServer)(ServerMemory what, const char* url);
};

// Reader-writer lock with writers preferred: the frame threads share it,
// the supervisor takes it alone to retarget the record.
struct RWLock {
    Mutex readerCountLock;   // guards readerCount
    Mutex writerCountLock;   // guards writerCount
    Mutex readerEntryLock;   // one would-be shared holder at a time at the reader gate
    Semaphore readerGate;    // closed while an exclusive holder holds or waits
    Semaphore resourceGate;  // held by the shared holders as a group, or one exclusive holder
    int32_t readerCount;
    int32_t writerCount;
};

// Server generations: a request is answered on a connection to the server
// it came from, or not at all. Each server change begins a new generation
// (serverGeneration, at its start) and, once the old connection is closed,
// makes it the connection's (connectedGeneration). The frame reader tags each
// request with connectedGeneration; the command loop drops requests of an
// older server before they start (readJsonCommand), the change and a full
// inbound queue drop those still queued (dropStaleRequests), and an answer
// goes out only while the connection is of its request's generation. A
// reconnection to the same server keeps the generation: the server that
// asked is the one that gets the answer, which a send retried until the
// connection is back promises. Both start at 1; 0 tags a message that
// answers no request.
extern std::atomic<uint32_t> serverGeneration;
extern std::atomic<uint32_t> connectedGeneration;
// Frees a request of an older server with a line on the log.
void dropStaleRequest(cJSON* request);
// The command loop is done with a request: while the frame reader runs, the
// thread that reads the socket next (the reader, or the command loop while it
// holds the reading role) frees it before it reads the next frame, so that
// freeing never waits on the other thread and a burst's trees go back
// together. Before the reader runs (tests, benchmarks that call the
// dispatcher directly) it is freed at once.
void releaseRequest(cJSON* request);
// Takes every queued request of an older server off the inbound queue.
void dropStaleRequests();
// Gives the queues' command-loop read what it needs from here: the
// generation, dropStaleRequest and sendHeldReplies (initConnection does it).
void connectCommandIntake();

extern WbsConnection* wbsConnection;
extern RWLock wbsLocker;

void initRWLock(RWLock* lock);
void acquireSharedLock(RWLock* lock);
void releaseSharedLock(RWLock* lock);
void acquireExclusiveLock(RWLock* lock);
void releaseExclusiveLock(RWLock* lock);

// Sets everything up and starts the supervisor, the one thread that
// connects, reconnects, moves and falls back (sdk/supervisor_policy.h says
// how it decides). Returns once it has connected, or a move took over, or the
// agent stops, with the queues created, the frame threads running and the
// forwarding lease thread started; returns initUPnPService's result.
int initConnection(const WbsConnector* connector);
// Tells the supervisor to move to the stored server; arg points to the
// ServerChangeCause (null: Signal). Returns at once; may be called from any
// thread once the connector's onConfigured has run. When the new server
// completes no handshake within the fallback window, the supervisor returns
// to the last server that did and writes it back into the stored record.
void* UrlUpdateAndReconnect(void* arg);
// SIGHUP: tells the supervisor to read the stored server again and to move
// only when it names another server than the one in use. Returns at once.
void reloadStoredServer();

// The server a stored record names: the stored URL's parts (parseWebsocketUrl)
// with the stored port in place of the URL's. False when the URL matches no
// form or the port is no port (0 or above 65535).
bool storedServerParts(const char* url, uint32_t port, WbsUrl* out);

// Ends the connection because the agent stops: the supervisor makes no
// further attempt, no close callback follows; a close frame with code 1001 (going away) goes to the
// service, and the call waits at most waitMs for the service's answering
// close. True when the service answered or no connection was open. Safe to
// call from any thread at any time, as often as wanted.
bool closeConnectionForStop(unsigned waitMs);

// The command loop's fast path for an answer: prints and sends the tree on
// the calling thread when the reply queue holds nothing unsent and the
// connection is open, saving the hand-off to the reply's frame writer. 1 when
// taken (sent, held, or after a failed send queued in order; the tree is no
// longer the caller's); 0 when the caller must queue it as usual (the tree is
// untouched; answers held before it are sent or queued first).
// mayHold: the answer may wait while more requests wait in the inbound queue,
// to go out in one write with theirs (at most 8 answers or 16 KiB); only for
// answers whose requests change nothing, since a request that acts may take
// long or end the process.
int sendReplyNow(cJSON* tree, bool mayHold);
// Sends the answers sendReplyNow holds (command loop only). The command loop
// calls it before it sleeps and before a request that may take long.
void sendHeldReplies();
