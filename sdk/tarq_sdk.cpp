#include "sdk/tarq_sdk.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/json_parser.h"
#include "app/tarq_client.h"
#include "linux/platform_api.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "sdk/queue_manager.h"
#include "sdk/websocket_client.h"

WbsConnector wbsConnector;
WbsConnection* wbsConnection = nullptr;
RWLock wbsLocker;
std::atomic<bool> isReconnecting{false};
Mutex timeMutex;

// One message of up to 33792 bytes plus the terminator; only the frame
// reader uses it.
static constexpr unsigned READ_LIMIT = 33792;
static char readBuffer[READ_LIMIT + 1];
static ThreadHandle queueWriterThread;
static ThreadHandle queueReaderThread[3];

// While the connection stays closed (a server change found no usable URL)
// the frame threads would otherwise retry without pause; they look again
// after this long.
static constexpr unsigned CLOSED_RETRY_MS = 50;

// A reconnection made at once whose connection then closes within this
// long counts as a failed attempt: the next one waits the usual 10 seconds.
// Otherwise a service that completes the handshake and closes at once
// (overloaded, or refusing this device) would be reconnected to every few
// milliseconds, from every switch of a fleet.
static constexpr int64_t QUICK_CLOSE_NS = 10'000'000'000;
// When the open connection was made by a reconnection at once (monotonic
// ns), or -1 when it was not. Written under the exclusive lock.
static int64_t immediateReconnectAt = -1;
// When the last connection closed (monotonic ns), set by handleClose before
// it starts the reconnection that reads it.
static std::atomic<int64_t> lastCloseAt{0};

// How long a server change lets replies already queued go out on the old
// connection before it closes it. One reply takes a few milliseconds; the
// bound only matters when the old server stops reading.
static constexpr unsigned REPLY_FLUSH_MS = 5000;
static constexpr unsigned REPLY_FLUSH_STEP_MS = 10;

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
    vdUpdateLastActive();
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

// Reads the stored server URL and port. False when the record cannot be read.
static bool readStoredServer(char (&url)[tarqcfg::URL_SIZE], uint32_t* port)
{
    unsigned char config[TARQ_CONFIG_SIZE] = {};
    int ret = sal_sys_tarq_config_get(config);
    std::memcpy(url, config + tarqcfg::URL, sizeof url);
    url[sizeof url - 1] = '\0';
    *port = recGet<uint32_t>(config, tarqcfg::PORT);
    return ret == 0;
}

// The first connection record comes from the command line. When that URL is
// unusable the agent falls back to the stored server (URL and port of the
// cloud configuration record), looking again every 10 seconds, so that a
// corrected record and SIGUSR1 from a local process bring it online.
static WbsConnection* createConnection()
{
    WbsConnection* conn =
        initWebsocketConnection(wbsConnector.serverUrl, wbsConnector.deviceId, handlePing, handleClose);
    if (conn) return conn;
    printLine("Unusable server URL: %s\n", wbsConnector.serverUrl);
    while (!conn && !isReconnecting) {
        char url[tarqcfg::URL_SIZE];
        uint32_t port = 0;
        if (readStoredServer(url, &port)) {
            conn = initWebsocketConnection(url, wbsConnector.deviceId, handlePing, handleClose);
            if (conn) conn->port = static_cast<int>(port);
        }
        if (!conn) osSleep(10);
    }
    return conn;
}

// First connection (main thread) and every reconnection (detached thread).
static void* connectToServer(void*)
{
    acquireExclusiveLock(&wbsLocker);
    bool reconnection = wbsConnection != nullptr;
    if (!reconnection) wbsConnection = createConnection();
    // The first attempt after a close comes at once, unless the connection
    // that closed was itself such an attempt and lasted under 10 seconds.
    bool atOnce = !(reconnection && immediateReconnectAt >= 0 &&
                    lastCloseAt.load() - immediateReconnectAt < QUICK_CLOSE_NS);
    bool connected = false;
    while (wbsConnection) {
        // A server change may have connected the record while this thread
        // waited for the lock; a second connect would leak that connection.
        if (reconnection && wbsConnection->state == kWbsOpen) break;
        if (!atOnce) osSleep(10);
        if (connectWebSocket(wbsConnection) == 1) {
            connected = true;
            break;
        }
        if (isReconnecting) break;  // a server change takes over
        atOnce = false;
    }
    if (connected) immediateReconnectAt = reconnection && atOnce ? monotonicNs() : -1;
    updateActivityTime();
    releaseExclusiveLock(&wbsLocker);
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
    while (readerQueue[0].unfinished > 0 && conn->state == kWbsOpen && waited < REPLY_FLUSH_MS) {
        osSleepMs(REPLY_FLUSH_STEP_MS);
        waited += REPLY_FLUSH_STEP_MS;
    }
}

void* UrlUpdateAndReconnect(void*)
{
    threadCancelDeferredDisabled();
    // The previous server change was cancelled while connecting and still
    // holds the exclusive lock (the gates are semaphores, so any thread may
    // release it).
    if (isReconnecting.exchange(false)) releaseExclusiveLock(&wbsLocker);
    isReconnecting = true;

    char url[tarqcfg::URL_SIZE];
    uint32_t storedPort = 0;
    readStoredServer(url, &storedPort);  // result not tested: an unreadable record gives an empty URL

    WbsConnection* conn = wbsConnection;
    if (!conn) {
        isReconnecting = false;
        return nullptr;
    }
    flushReplies(conn);
    closeQuietly(conn);  // before the lock: frame threads see their read or write fail
    acquireExclusiveLock(&wbsLocker);
    closeQuietly(conn);  // a reconnection may have opened it meanwhile
    if (conn->isSecure == 1) {
        deleteSslSocket(&conn->sslSocket);
        conn->isSecure = 0;
    }
    conn->onClose = handleClose;

    WbsUrl parsed;
    if (!parseWebsocketUrl(url, &parsed)) {
        printLine("Unusable server URL: %s\n", url);
        isReconnecting = false;
        releaseExclusiveLock(&wbsLocker);
        return nullptr;
    }
    std::memcpy(conn->host, parsed.host, sizeof conn->host);
    std::memcpy(conn->path, parsed.path, sizeof conn->path);
    conn->port = static_cast<int>(storedPort);  // the stored port wins over the URL's
    if (parsed.isSecure) {
        conn->isSecure = 1;
        initSslSocket(&conn->sslSocket);
    }

    // Cancellation only at the start of an attempt and in the pause between
    // attempts, never inside one: an attempt holds the record's locks and
    // open descriptors that a cancelled thread would never release.
    for (;;) {
        threadCancelEnable();
        threadTestCancel();
        threadCancelDisable();
        if (connectWebSocket(conn) == 1) break;
        threadCancelEnable();
        osSleep(10);
        threadCancelDisable();
    }
    immediateReconnectAt = -1;  // a connection to a new server starts afresh
    isReconnecting = false;
    updateActivityTime();
    releaseExclusiveLock(&wbsLocker);
    return nullptr;
}

// ---- Frame threads ---------------------------------------------------------------

static bool connectionOpen()
{
    return wbsConnection && wbsConnection->state == kWbsOpen;
}

static bool mayHoldAdminPassword(std::string_view text);

// Prints text (up to its first NUL, as "%s" would) under its header line and
// a closing newline, into the output buffer: the thread flushes it when it
// has nothing more to do (flushFramePrints). Only this printed copy is masked.
static void printFrame(std::string_view header, const char* text)
{
    const std::string_view body(text);
    std::string line;
    line.reserve(header.size() + body.size() + 1);
    line.append(header);
    if (mayHoldAdminPassword(body))
        line.append(maskAdminPassword(body));
    else
        line.append(body);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

static void* receiveLoop(void* arg)
{
    ObjectQueue* inbound = static_cast<ObjectQueue*>(arg);
    for (;;) {
        acquireSharedLock(&wbsLocker);
        int length =
            wbsConnection
                ? readWebsocketFrame(wbsConnection, reinterpret_cast<unsigned char*>(readBuffer), READ_LIMIT)
                : -1;
        releaseSharedLock(&wbsLocker);
        if (length < 0) {
            if (!connectionOpen()) osSleepMs(CLOSED_RETRY_MS);
            continue;
        }
        updateActivityTime();
        readBuffer[length] = '\0';
        char header[48];
        std::snprintf(header, sizeof header, "Received text frame: %d\n", length);
        printFrame(header, readBuffer);
        cJSON* root = parseJsonString(readBuffer);
        if (!root) TARQ_DIAG_LINE("NULL != root");
        produceObject(inbound, root, 0);
        // Frames that came together are printed together.
        if (!websocketBytesBuffered(wbsConnection)) flushFramePrints();
    }
    return nullptr;
}

// Sends one text frame under the shared lock, once: the frame writer's
// result (the length, or -1 when the connection is closed or broke).
static int sendTextOnce(const char* text)
{
    auto length = static_cast<unsigned>(std::strlen(text));
    acquireSharedLock(&wbsLocker);
    int ret = wbsConnection ? writeWebsocketFrame(wbsConnection, 1,
                                                  reinterpret_cast<const unsigned char*>(text), length)
                            : -1;
    releaseSharedLock(&wbsLocker);
    return ret;
}

int sendReplyNow(cJSON* tree)
{
    // Only while nothing is queued or being sent on the reply queue, so
    // replies keep their order; and only on an open connection, so the
    // command loop never waits for a reconnection here.
    if (readerQueue[0].unfinished.load() != 0 || !connectionOpen()) return 0;
    char* text = printJsonUnformatted(tree);
    if (!text) return 0;
    printFrame("Sending text frame:\n", text);
    // Unless more requests wait, the printed copy goes out now: the send may
    // wait for a reconnection's lock, and a handler may go on working after
    // its answer (a server change, a download).
    if (!semaphoreValue(&writerQueue.filled)) flushFramePrints();
    int ret = sendTextOnce(text);
    freeJsonText(text);
    if (ret == -1) return 0;
    deleteJsonObject(tree);
    return 1;
}

static void* sendLoop(void* arg)
{
    ObjectQueue* outbound = static_cast<ObjectQueue*>(arg);
    for (;;) {
        cJSON* tree = nullptr;
        consumeObject(outbound, &tree);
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
        while (sendTextOnce(text) == -1)
            if (!connectionOpen()) osSleepMs(CLOSED_RETRY_MS);
        freeJsonText(text);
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
    initRWLock(&wbsLocker);
    wbsConnection = nullptr;

    connectToServer(nullptr);

    initQueue(&writerQueue, Tarq_writerQueueSize);
    for (int i = 0; i < 3; ++i)
        initQueue(&readerQueue[i], Tarq_readerQueueSize[i]);
    if (initThread(receiveLoop, &writerQueue, &queueWriterThread) != 0) TARQ_DIAG_LINE("0==ret");
    for (int i = 0; i < 3; ++i)
        if (initThread(sendLoop, &readerQueue[i], &queueReaderThread[i]) != 0) TARQ_DIAG_LINE("0==ret");
    return 0;
}

// ---- Printed copies of frames --------------------------------------------------

static bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Decodes a member name token the way the JSON library stores it, so that
// the mask hides exactly the members the request reader finds by the name:
// escapes resolved ("\u0050", "\n"), and the name ending at a NUL, where the
// library's text ends. Only ASCII can match the name compared with, so any
// other code point becomes one byte that matches nothing.
static std::string decodeKey(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            switch (char e = raw[++i]) {
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u': {
                    unsigned value = 0x80;
                    if (i + 4 < raw.size())
                        std::sscanf(std::string(raw.substr(i + 1, 4)).c_str(), "%4x", &value);
                    i += 4;
                    c = value < 0x80 ? static_cast<char>(value) : '\x80';
                    break;
                }
                default:
                    c = e;
            }
        }
        if (c == '\0') break;
        out += c;
    }
    return out;
}

// Returns the index just past a string token starting at text[i] == '"'.
static size_t skipString(std::string_view text, size_t i)
{
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Returns the index just past the value starting at text[i].
static size_t skipValue(std::string_view text, size_t i)
{
    if (i >= text.size()) return i;
    if (text[i] == '"') return skipString(text, i);
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        for (; i < text.size(); ++i) {
            if (text[i] == '"') {
                i = skipString(text, i) - 1;
            } else if (text[i] == '{' || text[i] == '[') {
                ++depth;
            } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return i;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Whether text holds "password" in any letter case. Every frame received or
// sent passes here, so it costs about one comparison per byte: OR-ing in
// 0x20 folds exactly the ASCII capitals onto the lower-case letters of the
// word, as tolower does in the C locale, and no other byte lands on them.
static bool containsPasswordWord(std::string_view text)
{
    static constexpr std::string_view WORD = "password";
    for (size_t i = 0; i + WORD.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < WORD.size() && (text[i + k] | 0x20) == WORD[k])
            ++k;
        if (k == WORD.size()) return true;
    }
    return false;
}

// False for the frames that cannot name an adminPassword member: neither the
// word nor an escape that could spell it.
static bool mayHoldAdminPassword(std::string_view text)
{
    return containsPasswordWord(text) || text.find("\\u") != std::string_view::npos;
}

std::string maskAdminPassword(std::string_view text)
{
    static constexpr std::string_view KEY = "adminPassword";
    // Fast path: most frames hold no password at all.
    if (!mayHoldAdminPassword(text)) return std::string(text);

    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        size_t end = skipString(text, i);
        out.append(text.substr(i, end - i));
        size_t j = end;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        bool isKey = j < text.size() && text[j] == ':';
        if (!isKey || end - i < 2 || !equalsIgnoreCase(decodeKey(text.substr(i + 1, end - i - 2)), KEY)) {
            i = end;
            continue;
        }
        // Keep the colon and the white space, mask the whole value.
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        out.append(text.substr(end, j - end));
        size_t valueEnd = skipValue(text, j);
        out += (j < text.size() && text[j] == '"') ? "\"********\"" : "********";
        i = valueEnd;
    }
    return out;
}
