#include "sdk/tarq_sdk.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json_parser.h"
#include "linux/platform_api.h"
#include "linux/socket.h"
#include "sdk/queue_manager.h"
#include "sdk/upnp_helper.h"
#include "sdk/websocket_client.h"

// Copied once by initConnection, before any other thread of the connection
// manager exists, and only read afterwards.
static WbsConnector wbsConnector;
WbsConnection* wbsConnection = nullptr;
RWLock wbsLocker;
// True while a server change runs: reconnections and retries of the first
// connection step aside for it.
static std::atomic<bool> isReconnecting{false};
// Serialises the activity callback (onActivity) between the frame reader and
// a finished connect.
static Mutex timeMutex;
std::atomic<uint32_t> serverGeneration{1};
std::atomic<uint32_t> connectedGeneration{1};

// One message of up to 33792 bytes plus the terminator; only the frame
// reader uses it.
static constexpr unsigned kReadLimit = 33792;
static char readBuffer[kReadLimit + 1];
static ThreadHandle queueWriterThread;
static ThreadHandle queueReaderThread[3];

// While the connection stays closed (a server change found no usable URL)
// the frame threads would otherwise retry without pause; they look again
// after this long, or as soon as a connection opens (connectionOpened).
static constexpr unsigned kClosedRetryMs = 50;
// One unit for each frame thread (the reader and three writers) when a
// connection opens, so that none sleeps out its pause after a reconnection.
// Units a thread did not wait for only cost it one more look later.
static constexpr int kFrameThreads = 4;
static Semaphore connectionOpened;

static void announceOpen()
{
    while (semaphoreValue(&connectionOpened) < kFrameThreads)
        postSemaphore(&connectionOpened);
}

// The pause between two attempts to connect, and between two looks at the
// stored server while the command line's URL is unusable.
static constexpr unsigned kRetrySeconds = 10;

// A reconnection made at once whose connection then closes within the retry
// pause counts as a failed attempt: the next one waits the usual pause.
// Otherwise a service that completes the handshake and closes at once
// (overloaded, or refusing this device) would be reconnected to every few
// milliseconds, from every switch of a fleet.
static constexpr int64_t kQuickCloseNs = int64_t(kRetrySeconds) * 1'000'000'000;
// When the open connection was made by a reconnection at once (monotonic
// ns), or -1 when it was not. Written under the exclusive lock.
static int64_t immediateReconnectAt = -1;
// When the last connection closed (monotonic ns), set by handleClose before
// it starts the reconnection that reads it.
static std::atomic<int64_t> lastCloseAt{0};

// How long a server change lets replies already queued go out on the old
// connection before it closes it. One reply takes a few milliseconds; the
// bound only matters when the old server stops reading.
static constexpr unsigned kReplyFlushMs = 5000;
static constexpr unsigned kReplyFlushStepMs = 10;

// The last server that completed a handshake, or none yet (known false).
// Written and read under the exclusive lock.
static struct {
    bool known = false;
    WbsUrl server;
} lastGoodServer;

// The connection record once it exists, for a stop that may come on any
// thread while wbsConnection is being set under the exclusive lock.
static std::atomic<WbsConnection*> stopTarget{nullptr};

// ---- Reader-writer lock, writers preferred ---------------------------------

void initRWLock(RWLock* lock)
{
    initMutex(&lock->readerCountLock);
    initMutex(&lock->writerCountLock);
    initMutex(&lock->readerEntryLock);
    initSemaphore(&lock->readerGate, 1);
    initSemaphore(&lock->resourceGate, 1);
    lock->readerCount = 0;
    lock->writerCount = 0;
}

void acquireSharedLock(RWLock* lock)
{
    lockMutex(&lock->readerEntryLock);
    waitSemaphore(&lock->readerGate);
    lockMutex(&lock->readerCountLock);
    if (++lock->readerCount == 1) waitSemaphore(&lock->resourceGate);
    unlockMutex(&lock->readerCountLock);
    postSemaphore(&lock->readerGate);
    unlockMutex(&lock->readerEntryLock);
}

void releaseSharedLock(RWLock* lock)
{
    lockMutex(&lock->readerCountLock);
    if (--lock->readerCount == 0) postSemaphore(&lock->resourceGate);
    unlockMutex(&lock->readerCountLock);
}

void acquireExclusiveLock(RWLock* lock)
{
    lockMutex(&lock->writerCountLock);
    if (++lock->writerCount == 1) waitSemaphore(&lock->readerGate);
    unlockMutex(&lock->writerCountLock);
    waitSemaphore(&lock->resourceGate);
}

void releaseExclusiveLock(RWLock* lock)
{
    postSemaphore(&lock->resourceGate);
    lockMutex(&lock->writerCountLock);
    if (--lock->writerCount == 0) postSemaphore(&lock->readerGate);
    unlockMutex(&lock->writerCountLock);
}

// ---- Activity and callbacks --------------------------------------------------

static void updateActivityTime()
{
    MutexGuard guard(&timeMutex);
    if (wbsConnector.onActivity) wbsConnector.onActivity();
}

static void* connectToServer(void*);

static void handlePing()
{
    updateActivityTime();
    if (wbsConnector.onPing) wbsConnector.onPing();
}

static void handleClose()
{
    lastCloseAt = monotonicNs();
    if (wbsConnector.onClose) wbsConnector.onClose();
    if (initDetachedThread(connectToServer, nullptr) != 0) TARQ_DIAG_LINE("0==ret");
}

// ---- Connecting ------------------------------------------------------------------

bool storedServerParts(const char* url, uint32_t port, WbsUrl* out)
{
    if (port == 0 || port > uint32_t(kPortMax) || !parseWebsocketUrl(url, out)) return false;
    out->port = static_cast<int>(port);  // the stored port wins over the URL's
    return true;
}

// Called under the exclusive lock after each completed handshake.
static void rememberGoodServer(const WbsConnection* conn)
{
    WbsUrl& server = lastGoodServer.server;
    std::memcpy(server.host, conn->host, sizeof server.host);
    std::memcpy(server.path, conn->path, sizeof server.path);
    server.port = conn->port;
    server.isSecure = conn->isSecure;
    lastGoodServer.known = true;
}

// Reads the stored server URL and port. False when the record cannot be read.
static bool readStoredServer(char (&url)[kStoredUrlSize], uint32_t* port)
{
    url[0] = '\0';
    *port = 0;
    return wbsConnector.readStoredServer && wbsConnector.readStoredServer(url, sizeof url, port);
}

// The first connection record comes from the command line. When that URL is
// unusable the agent falls back to the stored server (URL and port of the
// cloud configuration record), looking again every kRetrySeconds, so that a
// corrected record and SIGUSR1 from a local process bring it online.
static WbsConnection* createConnection()
{
    WbsConnection* conn =
        initWebsocketConnection(wbsConnector.serverUrl, wbsConnector.deviceId, handlePing, handleClose);
    if (conn) return conn;
    logLine(LogLevel::Warn, "Unusable server URL: %s", wbsConnector.serverUrl);
    while (!conn && !isReconnecting) {
        char url[kStoredUrlSize];
        uint32_t port = 0;
        WbsUrl stored;
        if (readStoredServer(url, &port) && storedServerParts(url, port, &stored)) {
            conn = initWebsocketConnection(url, wbsConnector.deviceId, handlePing, handleClose);
            if (conn) conn->port = stored.port;
        }
        if (!conn) osSleep(kRetrySeconds);
    }
    return conn;
}

// First connection (main thread) and every reconnection (detached thread).
static void* connectToServer(void*)
{
    acquireExclusiveLock(&wbsLocker);
    bool reconnection = wbsConnection != nullptr;
    if (!reconnection) {
        wbsConnection = createConnection();
        stopTarget = wbsConnection;
    }
    // The first attempt after a close comes at once, unless the connection
    // that closed was itself such an attempt and lasted under kRetrySeconds.
    bool atOnce = !(reconnection && immediateReconnectAt >= 0 &&
                    lastCloseAt.load() - immediateReconnectAt < kQuickCloseNs);
    bool connected = false;
    while (wbsConnection) {
        // A server change may have connected the record while this thread
        // waited for the lock; a second connect would leak that connection.
        if (reconnection && wbsConnection->state == kWbsOpen) break;
        if (!atOnce) osSleep(kRetrySeconds);
        if (connectWebSocket(wbsConnection) == 1) {
            connected = true;
            break;
        }
        if (isReconnecting) break;  // a server change takes over
        atOnce = false;
    }
    if (connected) {
        immediateReconnectAt = reconnection && atOnce ? monotonicNs() : -1;
        rememberGoodServer(wbsConnection);
    }
    updateActivityTime();
    releaseExclusiveLock(&wbsLocker);
    if (connected) announceOpen();
    if (reconnection && connected && wbsConnector.onReconnect && !isReconnecting) wbsConnector.onReconnect();
    return nullptr;
}

// Closes the open connection without running the close callback, so that
// the close neither prints its acknowledgement nor starts a reconnection.
static void closeQuietly(WbsConnection* conn)
{
    if (conn->state != kWbsOpen) return;
    conn->onClose = nullptr;
    closeWebsocket(conn);
}

// Replies belong to the server that asked. dxSetCloudServerUrl queues its
// reply and only then signals the change, so without this wait the reply
// could be cut off by the close, or be sent to the new server instead.
static void flushReplies(const WbsConnection* conn)
{
    unsigned waited = 0;
    while (readerQueue[0].unfinished > 0 && conn->state == kWbsOpen && waited < kReplyFlushMs) {
        osSleepMs(kReplyFlushStepMs);
        waited += kReplyFlushStepMs;
    }
}

// ---- Server generations -------------------------------------------------------

// The id of a request or answer for the log line that says it was dropped.
static const char* idText(const cJSON* tree)
{
    const char* id = getJsonStringValueForKey(tree, "id");
    return id ? id : "none";
}

void dropStaleRequest(cJSON* request)
{
    logLine(LogLevel::Warn, "Request of the previous server dropped (id %s)", idText(request));
    deleteJsonObject(request);
}

void dropStaleRequests()
{
    cJSON* request = nullptr;
    while (takeStaleObject(&writerQueue, serverGeneration.load(), &request))
        dropStaleRequest(request);
}

void connectCommandIntake()
{
    setCommandIntake({sendHeldReplies, &serverGeneration, dropStaleRequest});
}

static void dropStaleAnswer(cJSON* answer)
{
    logLine(LogLevel::Warn, "Answer for the previous server dropped (id %s)", idText(answer));
    deleteJsonObject(answer);
}

// Whether an answer tagged so may go out on the connection now: untagged
// messages answer no request and go to whichever server is connected.
// Under the shared lock (the generation changes under the exclusive one).
static bool forThisConnection(uint32_t tag)
{
    return tag == 0 || tag == connectedGeneration.load();
}

// The record's URL with the port in use, as the log and the stored record
// give it.
static void recordUrl(const WbsConnection* conn, char (&url)[kWbsUrlTextSize])
{
    formatWebsocketUrl(conn->isSecure, conn->host, conn->port, conn->path, url, sizeof url);
}

static void logServerChange(const WbsConnection* conn, const char* cause)
{
    char url[kWbsUrlTextSize];
    recordUrl(conn, url);
    const WbsLogEvent event{WbsLogKind::ServerChange, url, cause, 0, false};
    logWebsocketEvent(&event);
}

static const char* causeText(ServerChangeCause cause)
{
    switch (cause) {
        case ServerChangeCause::Request:
            return "request";
        case ServerChangeCause::Fallback:
            return "fallback";
        case ServerChangeCause::Signal:
            break;
    }
    return "signal";
}

// The new server (newServer: its URL, or the unusable stored text) completed
// no handshake in time: back to the last server that did, and into the
// stored record with it, so that a restart does not strand the switch again.
static void returnToLastGoodServer(WbsConnection* conn, const char* newServer)
{
    char cause[kWbsUrlTextSize + 64];
    std::snprintf(cause, sizeof cause, "%s: no handshake with %s within %u s",
                  causeText(ServerChangeCause::Fallback), newServer, wbsConnector.fallbackSeconds);
    setWebsocketServer(conn, lastGoodServer.server);
    logServerChange(conn, cause);

    char url[kWbsUrlTextSize];
    recordUrl(conn, url);
    const char* problem = "";
    if (std::strlen(url) >= kStoredUrlSize)
        problem = "too long for the record";
    else if (!wbsConnector.writeStoredServer || !wbsConnector.writeStoredServer(url, uint32_t(conn->port)))
        problem = "the record could not be written";
    const WbsLogEvent event{WbsLogKind::Stored, url, problem, 0, false};
    logWebsocketEvent(&event);
}

void* UrlUpdateAndReconnect(void* arg)
{
    threadCancelDeferredDisabled();
    const ServerChangeCause cause =
        arg ? *static_cast<const ServerChangeCause*>(arg) : ServerChangeCause::Signal;
    // The previous server change was cancelled while connecting and still
    // holds the exclusive lock (the gates are semaphores, so any thread may
    // release it).
    if (isReconnecting.exchange(false)) releaseExclusiveLock(&wbsLocker);
    isReconnecting = true;
    // From here on the old server's requests that have not started are not
    // carried out; the answers of those that have still go out on its
    // connection while flushReplies waits.
    serverGeneration.fetch_add(1);

    char url[kStoredUrlSize];
    uint32_t storedPort = 0;
    readStoredServer(url, &storedPort);  // result not tested: an unreadable record gives an empty URL

    // The atomic copy: the first connection may still be setting
    // wbsConnection under the exclusive lock.
    WbsConnection* conn = stopTarget.load();
    if (!conn) {
        isReconnecting = false;
        return nullptr;
    }
    flushReplies(conn);
    closeQuietly(conn);  // before the lock: frame threads see their read or write fail
    acquireExclusiveLock(&wbsLocker);
    closeQuietly(conn);  // a reconnection may have opened it meanwhile
    // Nothing more goes out to the old server: its answers still queued are
    // dropped by their frame writer, its waiting requests here.
    connectedGeneration = serverGeneration.load();
    dropStaleRequests();
    if (conn->isSecure == 1) {
        deleteSslSocket(&conn->sslSocket);
        conn->isSecure = 0;
    }
    conn->onClose = handleClose;

    // An unusable stored server is waited out like one that does not answer,
    // then left for the last good one; with none known the connection stays
    // closed until the next change.
    WbsUrl parsed;
    const bool usable = storedServerParts(url, storedPort, &parsed);
    char newServer[kWbsUrlTextSize];
    if (usable) {
        setWebsocketServer(conn, parsed);
        logServerChange(conn, causeText(cause));
        recordUrl(conn, newServer);
    } else {
        if (parseWebsocketUrl(url, &parsed))
            logLine(LogLevel::Warn, "Unusable server URL: %s with port %u", url, unsigned(storedPort));
        else
            logLine(LogLevel::Warn, "Unusable server URL: %s", url);
        std::snprintf(newServer, sizeof newServer, "\"%s\"", url);
        if (!lastGoodServer.known) {
            isReconnecting = false;
            releaseExclusiveLock(&wbsLocker);
            return nullptr;
        }
    }

    // Cancellation only at the start of an attempt and in the pause between
    // attempts, never inside one: an attempt holds the record's locks and
    // open descriptors that a cancelled thread would never release.
    const int64_t deadline = monotonicNs() + int64_t(wbsConnector.fallbackSeconds) * 1'000'000'000;
    bool returned = false;
    bool attempt = usable;
    for (;;) {
        threadCancelEnable();
        threadTestCancel();
        threadCancelDisable();
        if (attempt && connectWebSocket(conn) == 1) break;
        // With no good server known (none has answered since the start) there
        // is nothing to return to: the new one is tried for ever.
        const bool mayReturn = !returned && lastGoodServer.known;
        const int64_t left = deadline - monotonicNs();
        if (mayReturn && left <= 0) {
            returnToLastGoodServer(conn, newServer);
            returned = attempt = true;
            continue;
        }
        // The window ends on time, not at the next retry mark.
        constexpr int64_t kPauseMs = int64_t(kRetrySeconds) * 1000;
        const int64_t pauseMs = mayReturn ? std::clamp<int64_t>(left / 1'000'000 + 1, 1, kPauseMs) : kPauseMs;
        threadCancelEnable();
        osSleepMs(static_cast<unsigned>(pauseMs));
        threadCancelDisable();
    }
    rememberGoodServer(conn);
    immediateReconnectAt = -1;  // a connection to a new server starts afresh
    isReconnecting = false;
    updateActivityTime();
    releaseExclusiveLock(&wbsLocker);
    announceOpen();
    return nullptr;
}

// ---- Stopping -------------------------------------------------------------------

// A writer stuck on a service that stopped reading holds the write lock for
// up to the receive wait: the close frame is sent from here, so that the stop
// itself waits no longer than it promised.
static void* sendGoingAway(void* arg)
{
    constexpr uint16_t kCloseGoingAway = 1001;
    sendCloseFrame(static_cast<WbsConnection*>(arg), kCloseGoingAway);
    return nullptr;
}

bool closeConnectionForStop(unsigned waitMs)
{
    WbsConnection* conn = stopTarget.load();
    if (!conn || conn->state != kWbsOpen) return true;
    conn->onClose = nullptr;
    if (initDetachedThread(sendGoingAway, conn) != 0) return false;
    // The frame reader takes the service's answer and closes the connection.
    constexpr unsigned kStepMs = 10;
    for (unsigned waited = 0; waited < waitMs; waited += kStepMs) {
        if (conn->state != kWbsOpen) return true;
        osSleepMs(kStepMs);
    }
    return conn->state != kWbsOpen;
}

// ---- Frame threads ---------------------------------------------------------------

static bool connectionOpen()
{
    return wbsConnection && wbsConnection->state == kWbsOpen;
}

// A frame thread's pause while the connection is closed.
static void waitWhileClosed()
{
    if (!connectionOpen()) timedwaitSemaphore(&connectionOpened, kClosedRetryMs);
}

// Prints a frame's copy into the output buffer: the thread flushes it when
// it has nothing more to do (flushFramePrints).
static void printFrame(std::string_view header, const char* text)
{
    // Below the frames level nobody reads the copy: no masking, no copy.
    if (!logEnabled(LogLevel::Frames)) return;
    if (wbsConnector.printFrame) {
        wbsConnector.printFrame(header, text);
        return;
    }
    logFrame(header, text);
}

// Sends one text frame under the shared lock, once: the frame writer's
// result (the length, or -1 when the connection is closed or broke), or
// kSendStale when tag names another server's connection (nothing is sent).
static constexpr int kSendStale = -2;
static int sendTextOnce(const char* text, uint32_t tag)
{
    auto length = static_cast<unsigned>(std::strlen(text));
    acquireSharedLock(&wbsLocker);
    int ret = kSendStale;
    if (forThisConnection(tag))
        ret = wbsConnection ? writeWebsocketFrame(wbsConnection, kOpText,
                                                  reinterpret_cast<const unsigned char*>(text), length)
                            : -1;
    releaseSharedLock(&wbsLocker);
    return ret;
}

// A request the full inbound queue has no room for gets its 10001 at once
// from the frame reader, which must not wait for room on the reply queue (a
// command loop busy for minutes would stop the reading, and the pings with
// it). When the send fails the answer waits on the reply queue for the
// connection to come back, if there is room; otherwise it is lost with the
// connection, as the request would have been.
static void answerBusy(const cJSON* request, uint32_t tag)
{
    cJSON* answer = wbsConnector.busyAnswer ? wbsConnector.busyAnswer(request) : nullptr;
    if (!answer) return;
    char* text = printJsonUnformatted(answer);
    if (!text) {
        TARQ_DIAG_LINE("NULL != text");
        deleteJsonObject(answer);
        return;
    }
    printFrame("Sending text frame:\n", text);
    flushFramePrints();
    const int ret = sendTextOnce(text, tag);
    freeJsonText(text);
    if (ret == kSendStale) {
        dropStaleAnswer(answer);
        return;
    }
    if (ret == -1 && produceObject(&readerQueue[0], answer, PRODUCE_TRY, tag)) return;
    if (ret == -1) logLine(LogLevel::Warn, "Answer lost with the connection (id %s)", idText(answer));
    deleteJsonObject(answer);
}

// Requests the command loop is done with, for the frame reader to free:
// roots chained through their `next` member (a parsed root has no sibling),
// so one deleteJsonObject frees the whole chain. The command loop pushes;
// the reader takes the whole chain at once, so a root is never seen twice.
static std::atomic<cJSON*> releasedRequests{nullptr};
static std::atomic<bool> readerRuns{false};

void releaseRequest(cJSON* request)
{
    if (!request) return;
    if (!readerRuns.load(std::memory_order_relaxed)) {
        deleteJsonObject(request);
        return;
    }
    cJSON* head = releasedRequests.load(std::memory_order_relaxed);
    do {
        request->next = head;
    } while (!releasedRequests.compare_exchange_weak(head, request, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

static void* receiveLoop(void* arg)
{
    ObjectQueue* inbound = static_cast<ObjectQueue*>(arg);
    for (;;) {
        // At most the requests read since the last frame wait here (the
        // inbound queue's and the one being handled).
        deleteJsonObject(releasedRequests.exchange(nullptr, std::memory_order_acquire));
        acquireSharedLock(&wbsLocker);
        const uint32_t generation = connectedGeneration.load();
        int length =
            wbsConnection
                ? readWebsocketFrame(wbsConnection, reinterpret_cast<unsigned char*>(readBuffer), kReadLimit)
                : -1;
        releaseSharedLock(&wbsLocker);
        if (length < 0) {
            waitWhileClosed();
            continue;
        }
        updateActivityTime();
        readBuffer[length] = '\0';
        // Put together by hand: snprintf cost more than the rest of the print.
        constexpr std::string_view kReceived = "Received text frame: ";
        char header[48];
        std::memcpy(header, kReceived.data(), kReceived.size());
        char* end = std::to_chars(header + kReceived.size(), header + sizeof header - 2, length).ptr;
        *end++ = '\n';
        *end = '\0';
        printFrame(header, readBuffer);
        cJSON* root = parseJsonString(readBuffer);
        if (!root) TARQ_DIAG_LINE("NULL != root");
        if (!produceObject(inbound, root, PRODUCE_TRY, generation)) {
            // An old server's requests left in the queue never crowd out the
            // new server's.
            dropStaleRequests();
            if (!produceObject(inbound, root, PRODUCE_TRY, generation)) {
                answerBusy(root, generation);
                deleteJsonObject(root);
            }
        }
        // Frames that came together are printed together.
        if (!websocketBytesBuffered(wbsConnection)) flushFramePrints();
    }
    return nullptr;
}

// Answers the command loop holds back while more requests wait in the
// inbound queue, to send them together: under load one write, and one
// wake-up of the service, carries several answers. Command loop only.
static constexpr unsigned kHeldRepliesMax = 8;
static constexpr size_t kHeldBytesMax = 16384;
struct HeldReply {
    cJSON* tree;
    char* text;
    uint32_t tag;
};
static std::array<HeldReply, kHeldRepliesMax> heldReplies;
static unsigned heldCount = 0;
static size_t heldBytes = 0;

void sendHeldReplies()
{
    if (heldCount == 0) return;
    std::array<std::string_view, kHeldRepliesMax> texts;
    std::array<bool, kHeldRepliesMax> stale{};
    unsigned count = 0;
    acquireSharedLock(&wbsLocker);
    for (unsigned i = 0; i < heldCount; ++i) {
        stale[i] = !forThisConnection(heldReplies[i].tag);
        if (!stale[i]) texts[count++] = heldReplies[i].text;
    }
    const int ret = count == 0      ? 0
                    : wbsConnection ? writeWebsocketTextFrames(wbsConnection, texts.data(), count)
                                    : -1;
    releaseSharedLock(&wbsLocker);
    for (unsigned i = 0; i < heldCount; ++i) {
        freeJsonText(heldReplies[i].text);
        // Not sent: the reply queue's frame writer sends them, in order, once
        // the connection is back (as for any answer that cannot go out now).
        if (stale[i])
            dropStaleAnswer(heldReplies[i].tree);
        else if (ret == -1)
            writeJsonReplyTagged(heldReplies[i].tree, heldReplies[i].tag);
        else
            deleteJsonObject(heldReplies[i].tree);
    }
    heldCount = 0;
    heldBytes = 0;
}

int sendReplyNow(cJSON* tree, bool mayHold)
{
    // Only while nothing is queued or being sent on the reply queue, so
    // replies keep their order; and only on an open connection, so the
    // command loop never waits for a reconnection here.
    if (readerQueue[0].unfinished.load() != 0 || !connectionOpen()) {
        sendHeldReplies();
        return 0;
    }
    char* text = printJsonUnformatted(tree);
    if (!text) {
        sendHeldReplies();
        return 0;
    }
    printFrame("Sending text frame:\n", text);
    const size_t length = std::strlen(text);
    if (heldCount == kHeldRepliesMax || heldBytes + length > kHeldBytesMax) sendHeldReplies();
    const bool requestsWait = semaphoreValue(&writerQueue.filled) != 0;
    if ((mayHold && requestsWait) || heldCount != 0) {
        heldReplies[heldCount++] = {tree, text, answerGeneration()};
        heldBytes += length;
        if (!mayHold || !requestsWait) {
            if (!requestsWait) flushFramePrints();
            sendHeldReplies();
        }
        return 1;
    }
    // Unless more requests wait, the printed copy goes out now: the send may
    // wait for a reconnection's lock, and a handler may go on working after
    // its answer (a server change, a download).
    if (!requestsWait) flushFramePrints();
    int ret = sendTextOnce(text, answerGeneration());
    freeJsonText(text);
    if (ret == -1) return 0;
    if (ret == kSendStale)
        dropStaleAnswer(tree);
    else
        deleteJsonObject(tree);
    return 1;
}

static void* sendLoop(void* arg)
{
    ObjectQueue* outbound = static_cast<ObjectQueue*>(arg);
    for (;;) {
        cJSON* tree = nullptr;
        uint32_t tag = 0;
        consumeObject(outbound, &tree, &tag);
        char* text = printJsonUnformatted(tree);
        if (!text) {
            // Out of memory: this message cannot be sent; the next may.
            TARQ_DIAG_LINE("NULL != text");
            deleteJsonObject(tree);
            finishObject(outbound);
            continue;
        }
        printFrame("Sending text frame:\n", text);
        // The printed copy shows at once, even while the frame waits for the
        // connection (a reconnection holds the lock sendTextOnce takes).
        flushFramePrints();
        // Every attempt sends the same unchanged text, so a message queued
        // while the connection is down goes out once it is back.
        // An answer for a server the agent has moved away from is dropped.
        int ret;
        while ((ret = sendTextOnce(text, tag)) == -1)
            waitWhileClosed();
        freeJsonText(text);
        if (ret == kSendStale)
            dropStaleAnswer(tree);
        else
            deleteJsonObject(tree);
        finishObject(outbound);
    }
    return nullptr;
}

int initConnection(const WbsConnector* connector)
{
    if (osIgnoreSigpipe() == -1) TARQ_DIAG_LINE("-1 != ret");
    initMutex(&timeMutex);
    wbsConnector = *connector;
    setWebsocketLogHook(wbsConnector.logHook);
    initRWLock(&wbsLocker);
    initSemaphore(&connectionOpened, 0);
    wbsConnection = nullptr;
    if (wbsConnector.onConfigured) wbsConnector.onConfigured();

    // The queues exist before the first attempt: a server change signalled
    // while it retries drops the old server's requests from them.
    initQueue(&writerQueue, Tarq_writerQueueSize);
    for (int i = 0; i < 3; ++i)
        initQueue(&readerQueue[i], Tarq_readerQueueSize[i]);
    connectCommandIntake();

    connectToServer(nullptr);

    readerRuns = true;
    if (initThread(receiveLoop, &writerQueue, &queueWriterThread) != 0) {
        TARQ_DIAG_LINE("0==ret");
        readerRuns = false;
    }
    for (int i = 0; i < 3; ++i)
        if (initThread(sendLoop, &readerQueue[i], &queueReaderThread[i]) != 0) TARQ_DIAG_LINE("0==ret");
    return initUPnPService(wbsConnector.forwardingCheckSeconds);
}
