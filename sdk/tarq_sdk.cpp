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
#include "linux/wake_timer.h"
#include "sdk/queue_manager.h"
#include "sdk/supervisor_policy.h"
#include "sdk/upnp_helper.h"
#include "sdk/websocket_client.h"

// Copied once by initConnection, before any other thread of the connection
// manager exists, and only read afterwards.
static WbsConnector wbsConnector;
// Null until the supervisor creates it (the first usable server), never
// replaced afterwards. The supervisor sets it and retargets it under the
// exclusive lock; the frame threads use it under the shared lock.
WbsConnection* wbsConnection = nullptr;
RWLock wbsLocker;
// Serialises the activity callback (onActivity) between the frame reader and
// a finished connect.
static Mutex timeMutex;
std::atomic<uint32_t> serverGeneration{1};
std::atomic<uint32_t> connectedGeneration{1};

// One message of up to 33792 bytes plus the terminator; only the holder of
// the reading role uses it.
static constexpr unsigned kReadLimit = 33792;
static char readBuffer[kReadLimit + 1];
static ThreadHandle queueWriterThread;
static ThreadHandle queueReaderThread[3];
static ThreadHandle supervisorThread;

// While the connection stays closed the frame threads would otherwise retry
// without pause; they look again after this long, or as soon as a connection
// opens (connectionOpened).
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

// How long a move lets replies already queued go out on the old connection
// before it closes it. One reply takes a few milliseconds; the bound only
// matters when the old server stops reading.
static constexpr unsigned kReplyFlushMs = 5000;
static constexpr unsigned kReplyFlushStepMs = 10;

// The connection record once it exists, for a stop that may come on any
// thread while wbsConnection is being set under the exclusive lock.
static std::atomic<WbsConnection*> stopTarget{nullptr};
// True while the supervisor is inside an attempt: the record reads open from
// the TCP connect on, but a connection that has not completed its handshake
// has no service to say goodbye to.
static std::atomic<bool> attempting{false};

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

// The exclusive side for one scope (the supervisor's retargets).
struct ExclusiveScope {
    ExclusiveScope() { acquireExclusiveLock(&wbsLocker); }
    ~ExclusiveScope() { releaseExclusiveLock(&wbsLocker); }
    ExclusiveScope(const ExclusiveScope&) = delete;
    ExclusiveScope& operator=(const ExclusiveScope&) = delete;
};

// ---- The supervisor's mailbox ------------------------------------------------

// What the other threads tell the supervisor. Flags rather than a queue: two
// closes are one close and a later change replaces an earlier one, so the
// mailbox never fills and posting never waits. Its lock is held only for the
// assignments, innermost of all.
static struct {
    Mutex lock;
    Semaphore wake;
    bool closed = false;
    bool change = false;
    ServerChangeCause cause = ServerChangeCause::Signal;
    bool reload = false;
    bool stop = false;
} mailbox;

template <typename Set>
static void post(Set set)
{
    {
        MutexGuard guard(&mailbox.lock);
        set();
    }
    // One unit wakes the supervisor, which then takes every flag at once.
    if (semaphoreValue(&mailbox.wake) == 0) postSemaphore(&mailbox.wake);
}

struct Mail {
    bool closed, change, reload, stop;
    ServerChangeCause cause;
};

static Mail takeMail()
{
    MutexGuard guard(&mailbox.lock);
    const Mail mail{mailbox.closed, mailbox.change, mailbox.reload, mailbox.stop, mailbox.cause};
    mailbox.closed = mailbox.change = mailbox.reload = false;
    return mail;
}

// ---- Activity and callbacks --------------------------------------------------

static void updateActivityTime()
{
    MutexGuard guard(&timeMutex);
    if (wbsConnector.onActivity) wbsConnector.onActivity();
}

static void handlePing()
{
    updateActivityTime();
    if (wbsConnector.onPing) wbsConnector.onPing();
}

// Runs on the thread that saw the connection close (a frame thread, inside
// the WebSocket client): it only tells the supervisor, which reconnects.
static void handleClose()
{
    if (wbsConnector.onClose) wbsConnector.onClose();
    post([] { mailbox.closed = true; });
}

// ---- Servers ---------------------------------------------------------------------

bool storedServerParts(const char* url, uint32_t port, WbsUrl* out)
{
    if (port == 0 || port > uint32_t(kPortMax) || !parseWebsocketUrl(url, out)) return false;
    out->port = static_cast<int>(port);  // the stored port wins over the URL's
    return true;
}

static bool sameServer(const WbsUrl& a, const WbsUrl& b)
{
    return a.port == b.port && a.isSecure == b.isSecure && std::strcmp(a.host, b.host) == 0 &&
           std::strcmp(a.path, b.path) == 0;
}

static WbsUrl recordServer(const WbsConnection* conn)
{
    WbsUrl server{};
    std::memcpy(server.host, conn->host, sizeof server.host);
    std::memcpy(server.path, conn->path, sizeof server.path);
    server.port = conn->port;
    server.isSecure = conn->isSecure;
    return server;
}

// "ws://host:port/path", the port always given, as the log and the records
// give a server.
template <size_t N>
static void serverUrl(const WbsUrl& server, char (&url)[N])
{
    static_assert(N >= kWbsUrlTextSize, "every server's URL fits");
    formatWebsocketUrl(server.isSecure, server.host, server.port, server.path, url, sizeof url);
}

// Reads the stored server URL and port. False when the record cannot be read.
static bool readStoredServer(char (&url)[kStoredUrlSize], uint32_t* port)
{
    url[0] = '\0';
    *port = 0;
    return wbsConnector.readStoredServer && wbsConnector.readStoredServer(url, sizeof url, port);
}

static const char* causeText(ServerChangeCause cause)
{
    switch (cause) {
        case ServerChangeCause::Request:
            return "request";
        case ServerChangeCause::Fallback:
            return "fallback";
        case ServerChangeCause::Reload:
            return "reload";
        case ServerChangeCause::Signal:
            break;
    }
    return "signal";
}

static void logServerChange(const WbsUrl& server, const char* cause)
{
    char url[kWbsUrlTextSize];
    serverUrl(server, url);
    const WbsLogEvent event{WbsLogKind::ServerChange, url, cause, 0, false};
    logWebsocketEvent(&event);
}

// ---- The supervisor ----------------------------------------------------------------
//
// One thread owns the connection's life: it alone connects, reconnects, moves
// to another server, falls back and stops connecting. Its decisions are
// sdk/supervisor_policy's; what follows carries them out. The supervisor
// never sleeps and never connects while it holds the exclusive lock: it
// takes it only to retarget the record and begin a new generation. A connect
// attempt holds the record's own read and write locks (connectWebSocket), so
// a frame thread that wants the record meanwhile waits for the attempt, which
// ends by the connect deadline and the receive wait.

static struct {
    bool lastGoodKnown = false;
    WbsUrl lastGood{};          // the last server that completed a handshake
    bool storedUsable = false;  // the record as the last ReadRecord found it
    WbsUrl stored{};
    char storedText[kStoredUrlSize] = {};
    char tried[kWbsUrlTextSize + 2] = {};  // the server the running window is for, for the fallback's line
    bool startPosted = false;              // initConnection was let go
} sv;

// initConnection waits for this: the first connection, a move that took
// over, or a stop.
static Semaphore startDone;

static void letStartGo()
{
    if (sv.startPosted) return;
    sv.startPosted = true;
    postSemaphore(&startDone);
}

// Sets the record to server, creating it the first time, under the exclusive
// lock, and begins a new generation: nothing more goes out to the old server
// (its answers still queued are dropped by their frame writer, its waiting
// requests here).
static void retarget(const WbsUrl* server)
{
    ExclusiveScope exclusive;
    connectedGeneration = serverGeneration.load();
    dropStaleRequests();
    if (!server) return;
    if (wbsConnection) {
        setWebsocketServer(wbsConnection, *server);
        return;
    }
    char url[kWbsUrlTextSize];
    serverUrl(*server, url);
    wbsConnection = initWebsocketConnection(url, wbsConnector.deviceId, handlePing, handleClose);
    stopTarget = wbsConnection;
}

// Closes the open connection without running the close callback, so that
// the close neither prints its acknowledgement nor reports a close.
static void closeQuietly(WbsConnection* conn)
{
    if (!conn || conn->state != kWbsOpen) return;
    conn->onClose = nullptr;
    closeWebsocket(conn);
    conn->onClose = handleClose;
}

// Replies belong to the server that asked. dxSetCloudServerUrl queues its
// reply and only then signals the change, so without this wait the reply
// could be cut off by the close, or be sent to the new server instead.
static void flushReplies(const WbsConnection* conn)
{
    unsigned waited = 0;
    while (conn && readerQueue[0].unfinished > 0 && conn->state == kWbsOpen && waited < kReplyFlushMs) {
        osSleepMs(kReplyFlushStepMs);
        waited += kReplyFlushStepMs;
    }
}

// Remembers the server of a completed handshake, beside the record, so that a
// restart still knows where to return to.
static void rememberGoodServer(const WbsConnection* conn)
{
    const WbsUrl server = recordServer(conn);
    if (sv.lastGoodKnown && sameServer(sv.lastGood, server)) return;
    sv.lastGood = server;
    sv.lastGoodKnown = true;
    char url[kWbsUrlTextSize];
    serverUrl(server, url);
    if (wbsConnector.rememberServer && !wbsConnector.rememberServer(ServerMemory::LastGood, url))
        logLine(LogLevel::Warn, "Cannot remember %s as the last server that completed a handshake", url);
}

static void noteMove(const WbsUrl& server)
{
    char url[kWbsUrlTextSize];
    serverUrl(server, url);
    if (wbsConnector.rememberServer && !wbsConnector.rememberServer(ServerMemory::MovedTo, url))
        logLine(LogLevel::Warn, "Cannot remember the move to %s", url);
}

static SupervisorPolicy startPolicy(int64_t nowNs)
{
    char good[kStoredUrlSize] = {};
    sv.lastGoodKnown = wbsConnector.readLastGoodServer &&
                       wbsConnector.readLastGoodServer(good, sizeof good) &&
                       parseWebsocketUrl(good, &sv.lastGood);
    WbsUrl start{};
    const bool usable = parseWebsocketUrl(wbsConnector.serverUrl, &start);
    if (usable)
        retarget(&start);
    else
        logLine(LogLevel::Warn, "Unusable server URL: %s", wbsConnector.serverUrl);
    const bool isGood = usable && sv.lastGoodKnown && sameServer(start, sv.lastGood);
    if (usable && sv.lastGoodKnown && !isGood) {
        char url[kWbsUrlTextSize];
        serverUrl(sv.lastGood, url);
        serverUrl(start, sv.tried);
        logLine(LogLevel::Info,
                "Starting on %s: unless it completes a handshake within %u s, the agent returns to %s, "
                "the last server that did",
                sv.tried, wbsConnector.fallbackSeconds, url);
    }
    const SupervisorStart facts{usable, sv.lastGoodKnown, isGood,
                                int64_t(wbsConnector.fallbackSeconds) * 1'000'000'000,
                                supervisorSeed(wbsConnector.deviceId)};
    return supervisorStart(facts, nowNs);
}

static void attempt(SupervisorPolicy* policy)
{
    WbsConnection* conn = wbsConnection;
    const bool reconnection = policy->afterClose;
    // Only this thread opens the record, and the policy asks for an attempt
    // only while it is closed: a second connect would leak the open one.
    attempting = true;
    // No record means the server's URL could not be made into one: a failed
    // attempt, retried after the pause, rather than a null record.
    const bool connected = conn && (conn->state == kWbsOpen || connectWebSocket(conn) == 1);
    attempting = false;
    if (!connected) {
        supervisorApply(policy, {SupervisorEventKind::AttemptFailed}, monotonicNs());
        return;
    }
    rememberGoodServer(conn);
    supervisorApply(policy, {SupervisorEventKind::Connected}, monotonicNs());
    updateActivityTime();
    announceOpen();
    letStartGo();
    if (reconnection && wbsConnector.onReconnect) wbsConnector.onReconnect();
}

static void readRecord(SupervisorPolicy* policy)
{
    uint32_t port = 0;
    readStoredServer(sv.storedText, &port);  // an unreadable record gives an empty URL
    sv.storedUsable = storedServerParts(sv.storedText, port, &sv.stored);
    const bool same = sv.storedUsable ? policy->haveTarget && wbsConnection &&
                                            sameServer(sv.stored, recordServer(wbsConnection))
                                      : !policy->haveTarget;
    const bool isGood = sv.storedUsable && sv.lastGoodKnown && sameServer(sv.stored, sv.lastGood);
    const RecordRead read = policy->read;
    supervisorApply(policy, {SupervisorEventKind::Record, {}, sv.storedUsable, same, isGood}, monotonicNs());
    if (read == RecordRead::Look) return;
    if (!sv.storedUsable) {
        WbsUrl parsed;
        if (parseWebsocketUrl(sv.storedText, &parsed))
            logLine(LogLevel::Warn, "Unusable server URL: %s with port %u", sv.storedText, unsigned(port));
        else
            logLine(LogLevel::Warn, "Unusable server URL: %s", sv.storedText);
    }
    if (read != RecordRead::Reload || policy->moveWanted) return;
    if (!sv.storedUsable) {
        logLine(LogLevel::Info, "SIGHUP: no usable server is stored; the connection stays");
        return;
    }
    char url[kWbsUrlTextSize];
    serverUrl(sv.stored, url);
    logLine(LogLevel::Info, "SIGHUP: the stored server %s is the one in use; the connection stays", url);
}

static void moveToStored(SupervisorPolicy* policy)
{
    const bool usable = policy->moveUsable;
    const bool adopts = policy->moveAdopts;
    const ServerChangeCause cause = policy->moveCause;
    // From here on the old server's requests that have not started are not
    // carried out; the answers of those that have still go out on its
    // connection while flushReplies waits.
    serverGeneration.fetch_add(1);
    // Logged before the old connection's close, which is this move's.
    if (usable && !adopts) logServerChange(sv.stored, causeText(cause));
    WbsConnection* conn = wbsConnection;
    flushReplies(conn);
    closeQuietly(conn);
    retarget(usable ? &sv.stored : nullptr);
    if (usable && !adopts) noteMove(sv.stored);
    const bool windowWas = policy->windowRunning;
    supervisorApply(policy, {SupervisorEventKind::Moved}, monotonicNs());
    // The fallback's line names the server whose window runs.
    if (policy->windowRunning && !(windowWas && policy->moveSameAsTarget)) {
        if (usable)
            serverUrl(sv.stored, sv.tried);
        else
            std::snprintf(sv.tried, sizeof sv.tried, "\"%.*s\"", int(kWbsUrlTextSize - 1), sv.storedText);
    }
    letStartGo();
}

static void returnToLastGood(SupervisorPolicy* policy)
{
    char cause[kWbsUrlTextSize + 64];
    std::snprintf(cause, sizeof cause, "%s: no handshake with %s within %u s",
                  causeText(ServerChangeCause::Fallback), sv.tried, wbsConnector.fallbackSeconds);
    serverGeneration.fetch_add(1);
    logServerChange(sv.lastGood, cause);
    closeQuietly(wbsConnection);
    retarget(&sv.lastGood);
    noteMove(sv.lastGood);

    // Into the stored record with it, so that a restart does not strand the
    // switch again.
    char url[kWbsUrlTextSize];
    serverUrl(sv.lastGood, url);
    const char* problem = "";
    if (std::strlen(url) >= kStoredUrlSize)
        problem = "too long for the record";
    else if (!wbsConnector.writeStoredServer ||
             !wbsConnector.writeStoredServer(url, uint32_t(sv.lastGood.port)))
        problem = "the record could not be written";
    const WbsLogEvent event{WbsLogKind::Stored, url, problem, 0, false};
    logWebsocketEvent(&event);
    supervisorApply(policy, {SupervisorEventKind::Returned}, monotonicNs());
    letStartGo();
}

static void waitForMail(SupervisorPolicy* policy, int64_t untilNs)
{
    const int64_t now = monotonicNs();
    if (untilNs == kNever) {
        waitSemaphore(&mailbox.wake);
    } else if (untilNs > now) {
        // Rounded up, so the deadline has passed when the wait ends.
        constexpr int64_t kMaxWaitMs = int64_t(3600) * 1000;
        const int64_t ms = std::min<int64_t>((untilNs - now + 999'999) / 1'000'000, kMaxWaitMs);
        timedwaitSemaphore(&mailbox.wake, static_cast<unsigned>(ms));
    }
    const Mail mail = takeMail();
    const int64_t at = monotonicNs();
    // A close is believed only while the record is closed: a report that
    // comes late, after this thread has opened a new connection, is stale.
    const WbsConnection* conn = wbsConnection;
    if (mail.closed && conn && conn->state != kWbsOpen)
        supervisorApply(policy, {SupervisorEventKind::Closed}, at);
    if (mail.change) supervisorApply(policy, {SupervisorEventKind::Change, mail.cause}, at);
    if (mail.reload) supervisorApply(policy, {SupervisorEventKind::Reload}, at);
    if (mail.stop) supervisorApply(policy, {SupervisorEventKind::Stop}, at);
}

static void* superviseConnection(void*)
{
    setThreadName("tarq-connect");
    SupervisorPolicy policy = startPolicy(monotonicNs());
    for (;;) {
        const SupervisorDecision decision = supervisorNext(policy, monotonicNs());
        switch (decision.step) {
            case SupervisorStep::Exit:
                // The stop ends the process; until then nothing more is done.
                letStartGo();
                for (;;)
                    waitSemaphore(&mailbox.wake);
            case SupervisorStep::Attempt:
                attempt(&policy);
                break;
            case SupervisorStep::ReadRecord:
                readRecord(&policy);
                break;
            case SupervisorStep::MoveToStored:
                moveToStored(&policy);
                break;
            case SupervisorStep::ReturnToLastGood:
                returnToLastGood(&policy);
                break;
            case SupervisorStep::Wait:
                waitForMail(&policy, decision.untilNs);
                break;
        }
    }
}

void* UrlUpdateAndReconnect(void* arg)
{
    const ServerChangeCause cause =
        arg ? *static_cast<const ServerChangeCause*>(arg) : ServerChangeCause::Signal;
    post([cause] {
        mailbox.change = true;
        mailbox.cause = cause;
    });
    return nullptr;
}

void reloadStoredServer()
{
    post([] { mailbox.reload = true; });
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

static bool readOwnRequest(cJSON** request, uint32_t* generation);
static void commandSleeping(bool sleeps);
static void handlingBegins();
static void handlingEnds();

void connectCommandIntake()
{
    setCommandIntake({sendHeldReplies, &serverGeneration, dropStaleRequest, readOwnRequest, commandSleeping,
                      handlingBegins, handlingEnds});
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
    // No attempt starts after this; one under way ends with the process.
    post([] { mailbox.stop = true; });
    WbsConnection* conn = stopTarget.load();
    if (!conn || conn->state != kWbsOpen || attempting) return true;
    conn->onClose = nullptr;
    if (initDetachedThread(sendGoingAway, conn) != 0) return false;
    // Whichever thread reads the socket (the reading role) takes the
    // service's answer and closes the connection.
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

// ---- The reading role -----------------------------------------------------------
//
// One thread at a time reads the socket: the frame reader, or the command
// loop while it has nothing queued to do. Handing every request from the
// reader to the command loop costs a wake-up of the other thread per round
// trip, on a multi-core CPU an interrupt to the other core; the command loop
// reading the request itself costs none. But the socket must go on being read
// while a request takes long (pings, the 10001 answer to an eleventh waiting
// request, the service's close), so the role moves:
// - reader -> command loop: when the reader has read a request and the
//   command loop sleeps on an empty inbound queue, the reader hands it the
//   role with that request, and then sleeps on roleTimer;
// - command loop -> reader: before the command loop runs a request it read
//   itself it arms roleTimer (kRoleHandBackMs); a handler still running at
//   its expiry wakes the reader, which takes the role back and reads as it
//   always did. A handler done in time disarms it and nobody wakes. A read
//   that fails hands the role back at once (the reader waits out the
//   reconnection, as before).
// Lock order: role.lock is a leaf (taken with nothing else held, and nothing
// taken under it).
enum class ReadingRole : uint8_t { FrameReader, CommandLoop };
static constexpr unsigned kRoleHandBackMs = 50;
static struct {
    Mutex lock;
    // Written under lock; read without it only by the command loop, which
    // may just not have seen the reader take it back yet.
    std::atomic<ReadingRole> holder{ReadingRole::FrameReader};
    bool commandSleeps = false;  // the command loop waits on the inbound queue
    bool handling = false;       // the command loop runs a request it read, roleTimer armed
} role;
static WakeTimer roleTimer;

// Reads the next message into readBuffer (terminated) and prints its copy;
// its length, or -1 when the connection is closed or broke. The role's
// holder only. Requests released since the last read are freed first: at
// most the ones read since then wait.
static int readMessage(uint32_t* generation)
{
    deleteJsonObject(releasedRequests.exchange(nullptr, std::memory_order_acquire));
    acquireSharedLock(&wbsLocker);
    *generation = connectedGeneration.load();
    int length = wbsConnection ? readWebsocketFrame(wbsConnection,
                                                    reinterpret_cast<unsigned char*>(readBuffer), kReadLimit)
                               : -1;
    releaseSharedLock(&wbsLocker);
    if (length < 0) return -1;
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
    return length;
}

// The frame reader, before it reads: back at once while it holds the role,
// otherwise asleep until the command loop's handler outlasts roleTimer or the
// command loop hands the role back.
static void waitForReadingRole()
{
    for (;;) {
        {
            MutexGuard guard(&role.lock);
            if (role.holder == ReadingRole::FrameReader) return;
        }
        waitWakeTimer(&roleTimer);
        MutexGuard guard(&role.lock);
        // An expiry the command loop's disarm just missed is no reason.
        if (role.holder == ReadingRole::CommandLoop && role.handling) role.holder = ReadingRole::FrameReader;
    }
}

// The frame reader has a request to queue: true when the command loop sleeps
// on an empty queue, which then holds the role from here on and wakes with
// the request.
static bool offerReadingRole()
{
    MutexGuard guard(&role.lock);
    if (!role.commandSleeps || semaphoreValue(&writerQueue.filled) != 0) return false;
    role.holder = ReadingRole::CommandLoop;
    return true;
}

static void handBackReadingRole()
{
    {
        MutexGuard guard(&role.lock);
        role.holder = ReadingRole::FrameReader;
        role.handling = false;
    }
    armWakeTimer(&roleTimer, 0);
}

// Whether a whole message waits in the read-ahead, under the shared lock: over
// TLS the look reads from the record's TLS socket, which a move to a ws://
// server tears down under the exclusive lock.
static bool messageBuffered()
{
    acquireSharedLock(&wbsLocker);
    const bool whole = wbsConnection && websocketMessageBuffered(wbsConnection);
    releaseSharedLock(&wbsLocker);
    return whole;
}

// CommandIntake::readOwn: the command loop's read while it holds the role.
static bool readOwnRequest(cJSON** request, uint32_t* generation)
{
    if (role.holder.load() != ReadingRole::CommandLoop) return false;
    // The answers held for a batch, and the printed copies, go out before
    // the read may wait for the service.
    if (!messageBuffered()) {
        flushFramePrints();
        sendHeldReplies();
    }
    if (readMessage(generation) < 0) {
        handBackReadingRole();
        return false;
    }
    *request = parseJsonString(readBuffer);
    if (!*request) TARQ_DIAG_LINE("NULL != root");
    return true;
}

// CommandIntake::sleeping: the command loop is about to wait on the inbound
// queue (true) or has woken (false).
static void commandSleeping(bool sleeps)
{
    MutexGuard guard(&role.lock);
    role.commandSleeps = sleeps;
}

// CommandIntake::handlingBegins and handlingEnds, around each request.
static void handlingBegins()
{
    {
        MutexGuard guard(&role.lock);
        if (role.holder != ReadingRole::CommandLoop) return;
        role.handling = true;
    }
    armWakeTimer(&roleTimer, kRoleHandBackMs);
}

static void handlingEnds()
{
    {
        MutexGuard guard(&role.lock);
        if (!role.handling) return;
        role.handling = false;
    }
    disarmWakeTimer(&roleTimer);
}

// Whether more requests wait for the command loop: queued, or, while it
// holds the role, read ahead from the socket whole.
static bool requestsWaiting()
{
    if (semaphoreValue(&writerQueue.filled) != 0) return true;
    return role.holder.load() == ReadingRole::CommandLoop && messageBuffered();
}

static void* receiveLoop(void* arg)
{
    setThreadName("tarq-reader");
    ObjectQueue* inbound = static_cast<ObjectQueue*>(arg);
    for (;;) {
        waitForReadingRole();
        uint32_t generation = 0;
        if (readMessage(&generation) < 0) {
            waitWhileClosed();
            continue;
        }
        cJSON* root = parseJsonString(readBuffer);
        if (!root) TARQ_DIAG_LINE("NULL != root");
        // Frames that came together are printed together; with the role
        // handed over they are printed now, as the command loop reads on.
        if (offerReadingRole()) {
            flushFramePrints();
            // Into an empty queue: never waits, never refused.
            produceObject(inbound, root, PRODUCE_WAIT, generation);
            continue;
        }
        if (!websocketBytesBuffered(wbsConnection)) flushFramePrints();
        if (!produceObject(inbound, root, PRODUCE_TRY, generation)) {
            // An old server's requests left in the queue never crowd out the
            // new server's.
            dropStaleRequests();
            if (!produceObject(inbound, root, PRODUCE_TRY, generation)) {
                answerBusy(root, generation);
                deleteJsonObject(root);
            }
        }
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
    const bool requestsWait = requestsWaiting();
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
    // Replies, status updates, events.
    static constexpr const char* kNames[] = {"tarq-replies", "tarq-status-tx", "tarq-events-tx"};
    setThreadName(kNames[std::clamp<ptrdiff_t>(outbound - readerQueue, 0, 2)]);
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

// A thread of the connection manager could not be started: said on the
// diagnostic line, and start-up goes on without it.
static bool started(ThreadRoutine routine, void* arg, ThreadHandle* handle)
{
    const int ret = initThread(routine, arg, handle);
    if (ret != 0) TARQ_DIAG_LINE("0==ret");
    return ret == 0;
}

int initConnection(const WbsConnector* connector)
{
    const int ret = osIgnoreSigpipe();
    if (ret == -1) TARQ_DIAG_LINE("-1 != ret");
    initMutex(&timeMutex);
    wbsConnector = *connector;
    setWebsocketLogHook(wbsConnector.logHook);
    initRWLock(&wbsLocker);
    initSemaphore(&connectionOpened, 0);
    initMutex(&mailbox.lock);
    initSemaphore(&mailbox.wake, 0);
    initSemaphore(&startDone, 0);
    initMutex(&role.lock);
    initWakeTimer(&roleTimer);
    wbsConnection = nullptr;
    // From here on a move may be asked for: it waits in the mailbox.
    if (wbsConnector.onConfigured) wbsConnector.onConfigured();

    // The queues exist before the first attempt: a move asked for while it
    // retries drops the old server's requests from them.
    initQueue(&writerQueue, Tarq_writerQueueSize);
    for (int i = 0; i < 3; ++i)
        initQueue(&readerQueue[i], Tarq_readerQueueSize[i]);
    connectCommandIntake();

    // Connected, or a move took over, or the agent stops.
    if (started(superviseConnection, nullptr, &supervisorThread)) waitSemaphore(&startDone);

    readerRuns = started(receiveLoop, &writerQueue, &queueWriterThread);
    for (int i = 0; i < 3; ++i)
        started(sendLoop, &readerQueue[i], &queueReaderThread[i]);
    return initUPnPService(wbsConnector.forwardingCheckSeconds);
}
