#include "sdk/websocket_client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "linux/platform_api.h"
#include "linux/socket.h"
#include "sdk/handshake.h"

char clientHandshake[kClientHandshakeSize];

namespace {

std::atomic<WbsLogHook> g_logHook{nullptr};

// Why the calling thread's last readServerHandshake refused the reply.
thread_local char t_handshakeFailure[192];

void logEvent(const WbsConnection* conn, WbsLogKind kind, const char* reason, int closeCode = 0,
              bool byService = false)
{
    const WbsLogHook hook = g_logHook.load();
    if (!hook) return;
    char url[kWbsUrlTextSize];
    formatWebsocketUrl(conn->isSecure, conn->host, conn->port, conn->path, url, sizeof url);
    const WbsLogEvent event{kind, url, reason ? reason : "", closeCode, byService};
    hook(&event);
}

// How a connection ended, for the log line of its close.
struct CloseNote {
    const char* reason = "";
    int code = 0;  // the code received (service) or sent (agent); 0: none
    bool byService = false;
};

}  // namespace

void setWebsocketLogHook(WbsLogHook hook)
{
    g_logHook = hook;
}

void logWebsocketEvent(const WbsLogEvent* event)
{
    if (const WbsLogHook hook = g_logHook.load()) hook(event);
}

// ---------------------------------------------------------------- URL forms

namespace {

enum class Scan { Ok, Missing, TooLong, Unusable };

// Copies a field of len characters starting at p into out (kWbsFieldSize).
Scan copyField(const char* p, size_t len, char* out)
{
    if (len == 0) return Scan::Missing;
    if (len > kWbsFieldMax) return Scan::TooLong;
    std::memcpy(out, p, len);
    out[len] = '\0';
    return Scan::Ok;
}

// `%[^:/]`: the longest non-empty run of characters other than ':' and '/';
// or an IPv6 literal in brackets, whose colons are not the port's. The host
// must be a name or an address literal (urlHostKind) before anything looks it
// up; an IPv6 literal is kept without its brackets, as the resolver takes it.
Scan scanHost(const char*& p, char* out)
{
    const char* close = *p == '[' ? std::strchr(p, ']') : nullptr;
    const size_t len = close ? size_t(close - p) + 1 : std::strcspn(p, ":/");
    const Scan r = copyField(p, len, out);
    if (r != Scan::Ok) return r;
    const HostKind kind = urlHostKind(std::string_view(out, len));
    if (kind == HostKind::Invalid) return Scan::Unusable;
    if (kind == HostKind::Ipv6) {
        std::memmove(out, out + 1, len - 2);
        out[len - 2] = '\0';
    }
    p += len;
    return Scan::Ok;
}

// `%s`: skips white space, then the longest non-empty run of other characters.
Scan scanWord(const char*& p, char* out)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    size_t len = 0;
    while (p[len] != '\0' && !std::isspace(static_cast<unsigned char>(p[len])))
        ++len;
    const Scan r = copyField(p, len, out);
    if (r == Scan::Ok) p += len;
    return r;
}

// The lead of `%d`: optional white space and sign. The first digit, or null
// when none follows; *negative tells whether a '-' came before it.
const char* firstDigit(const char* p, bool* negative)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    *negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    return std::isdigit(static_cast<unsigned char>(*p)) ? p : nullptr;
}

// `%d`: optional white space and sign, then at least one digit. A number that
// does not fit an int counts as unreadable rather than as some wrapped value.
bool scanInt(const char*& p, int* out)
{
    bool negative = false;
    const char* q = firstDigit(p, &negative);
    if (!q) return false;
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*q)); ++q) {
        value = value * 10 + (*q - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return false;
    }
    value = negative ? -value : value;
    if (value > INT_MAX) return false;
    *out = static_cast<int>(value);
    p = q;
    return true;
}

// `%d` after the host's ':': optional white space and sign, then at least one
// digit (Missing when there is none, and a form without port is tried). A
// number that is no port (0, negative, above kPortMax, however long) makes
// the URL unusable: taken as no port it would connect to port 80, and passed
// on it would reach the resolver.
Scan scanPort(const char*& p, int* out)
{
    bool negative = false;
    const char* q = firstDigit(p, &negative);
    if (!q) return Scan::Missing;
    int value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*q)); ++q)
        if (value <= kPortMax) value = value * 10 + (*q - '0');
    if (negative || value < 1 || value > kPortMax) return Scan::Unusable;
    *out = value;
    p = q;
    return Scan::Ok;
}

// The four forms of one scheme, in order: host:port/path, host/path,
// host:port, host. rest points just after the scheme.
Scan matchForms(const char* rest, int defaultPort, WbsUrl* out)
{
    const Scan host = scanHost(rest, out->host);
    if (host != Scan::Ok) return host;
    out->path[0] = '\0';
    out->port = defaultPort;
    const char* p = rest;
    int port = 0;
    Scan portScan = Scan::Missing;
    if (*p == ':') {
        ++p;
        portScan = scanPort(p, &port);
        if (portScan == Scan::Unusable) return portScan;
    }
    if (portScan == Scan::Ok && *p == '/') {
        ++p;
        const Scan path = scanWord(p, out->path);
        if (path != Scan::Missing) {
            out->port = port;
            return path;
        }
    }
    p = rest;
    if (*p == '/') {
        ++p;
        const Scan path = scanWord(p, out->path);
        if (path != Scan::Missing) return path;
    }
    out->path[0] = '\0';
    if (portScan == Scan::Ok) out->port = port;
    return Scan::Ok;
}

}  // namespace

bool formatWebsocketUrl(int isSecure, const char* host, int port, const char* path, char* out, size_t size)
{
    const bool literal = std::strchr(host, ':') != nullptr;
    const int n = std::snprintf(out, size, "%s://%s%s%s:%d/%s", isSecure ? "wss" : "ws", literal ? "[" : "",
                                host, literal ? "]" : "", port, path);
    return n >= 0 && size_t(n) < size;
}

bool parseWebsocketUrl(const char* url, WbsUrl* out)
{
    if (url == nullptr) return false;
    Scan r = Scan::Missing;
    if (std::strncmp(url, "ws://", 5) == 0) {
        r = matchForms(url + 5, 80, out);
    } else if (std::strncmp(url, "wss://", 6) == 0) {
        r = matchForms(url + 6, 443, out);
    }
    if (r != Scan::Ok) return false;
    out->isSecure = strncasecmp(url, "wss", 3) == 0 ? 1 : 0;
    return true;
}

// ---------------------------------------------------------------- record

namespace {

// How long the close frame may wait for room in the send buffer.
constexpr int kCloseSendWaitMs = 1000;

void runOnClose(WbsConnection* conn)
{
    if (WbsCallback cb = conn->onClose.load()) cb();
}

void releaseDeferredSocket(WbsConnection* conn)
{
    MutexGuard guard(&conn->fdLock);
    closeSocket(conn->deferredFd);
    conn->deferredFd = -1;
}

// Marks the connection closed and gives back its (already shut down)
// descriptor number, or parks it for the reader inside readWebsocketFrame.
void releaseDescriptor(WbsConnection* conn, int fd)
{
    MutexGuard guard(&conn->fdLock);
    conn->fd = -1;
    conn->state = kWbsClosed;
    if (!conn->readerActive) {
        closeSocket(fd);
        return;
    }
    // Only one connection can be closed while one reader is inside: opening
    // the next one needs readLock, which that reader holds.
    TARQ_FATAL_ASSERT(conn->deferredFd == -1);
    conn->deferredFd = fd;
}

// Marks one readWebsocketFrame call: readLock for its whole length, and
// readerActive so that a concurrent close leaves the descriptor number alone.
class ReaderScope {
   public:
    explicit ReaderScope(WbsConnection* conn) : conn_(conn)
    {
        lockMutex(&conn_->readLock);
        markActive();
    }
    // Only when no other thread reads; held() says whether it was had.
    ReaderScope(WbsConnection* conn, std::try_to_lock_t) : conn_(conn)
    {
        if (trylockMutex(&conn_->readLock))
            markActive();
        else
            conn_ = nullptr;
    }
    bool held() const { return conn_ != nullptr; }
    ~ReaderScope()
    {
        if (!conn_) return;
        {
            MutexGuard guard(&conn_->fdLock);
            conn_->readerActive = false;
        }
        releaseDeferredSocket(conn_);
        unlockMutex(&conn_->readLock);
    }
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

   private:
    void markActive()
    {
        MutexGuard guard(&conn_->fdLock);
        conn_->readerActive = true;
    }
    WbsConnection* conn_;
};

void putMaskKey(uint32_t value, unsigned char* out)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

// Writes a close frame, with status as its code unless status is 0 (the
// usual close carries none; a peer that broke the protocol learns why).
// writeLock held.
void writeCloseFrame(WbsConnection* conn, uint16_t status)
{
    unsigned char frame[8] = {0x80 | kOpClose, 0x80};
    putMaskKey(random32Simple(), frame + 2);
    size_t size = 6;
    if (status != 0) {
        frame[1] |= 2;
        frame[6] = static_cast<unsigned char>((status >> 8) ^ frame[2]);
        frame[7] = static_cast<unsigned char>((status & 0xFF) ^ frame[3]);
        size = 8;
    }
    writeWebsocketBytes(conn, frame, size);
}

bool closeConnectionLocked(WbsConnection* conn, uint16_t status = 0, CloseNote note = {})
{
    const int fd = conn->fd;
    if (fd == -1) return false;
    stopSocketReads(fd);  // wakes a reader now; our own close frame can still go out
    // The close frame and the TLS close notification are a courtesy: when the
    // service has stopped reading (a write just timed out), they must not
    // hold the close for another whole wait.
    setSendTimeout(fd, kCloseSendWaitMs);
    // A close this side began (sendCloseFrame) is complete once the service
    // answers: a second close frame would break the closing handshake.
    if (const uint16_t sent = conn->closeSentCode.load()) {
        note.reason = !note.byService                  ? ""
                      : note.code == kWbsCloseAbnormal ? "the service hung up without answering"
                                                       : "the service answered";
        note.code = sent;
        note.byService = false;
    } else {
        if (!note.byService && status != 0) note.code = status;
        writeCloseFrame(conn, status);
    }
    logEvent(conn, WbsLogKind::Closed, note.reason, note.code, note.byService);
    if (conn->isSecure) closeSslSocket(&conn->sslSocket);
    shutdownSocket(fd);
    releaseDescriptor(conn, fd);
    return true;
}

}  // namespace

WbsConnection* initWebsocketConnection(const char* url, const char* deviceId, WbsCallback onPing,
                                       WbsCallback onClose)
{
    auto* conn = new (std::nothrow) WbsConnection{};
    TARQ_FATAL_ASSERT(conn != nullptr);
    conn->fd = -1;
    conn->state = kWbsCreated;
    initMutex(&conn->readLock);
    initMutex(&conn->writeLock);
    initMutex(&conn->fdLock);
    conn->deferredFd = -1;
    conn->isSecure = 0;
    conn->sslSocket.fd = -1;

    WbsUrl parsed;
    if (!parseWebsocketUrl(url, &parsed) || deviceId == nullptr || std::strlen(deviceId) > kWbsFieldMax) {
        deleteWebsocketConnection(conn);
        return nullptr;
    }
    setWebsocketServer(conn, parsed);
    std::strcpy(conn->origin, deviceId);
    conn->onPing = onPing;
    conn->onClose = onClose;
    return conn;
}

void setWebsocketServer(WbsConnection* conn, const WbsUrl& server)
{
    if (conn->isSecure == 1) {
        deleteSslSocket(&conn->sslSocket);
        conn->isSecure = 0;
    }
    std::memcpy(conn->host, server.host, sizeof conn->host);
    std::memcpy(conn->path, server.path, sizeof conn->path);
    conn->port = server.port;
    if (server.isSecure) {
        conn->isSecure = 1;
        initSslSocket(&conn->sslSocket);
    }
}

void deleteWebsocketConnection(WbsConnection* conn)
{
    if (conn == nullptr) return;
    if (conn->state == kWbsOpen) {
        conn->onClose = nullptr;
        closeWebsocket(conn);
    }
    releaseDeferredSocket(conn);  // no reader is left at this point
    deleteMutex(&conn->fdLock);
    deleteMutex(&conn->writeLock);
    deleteMutex(&conn->readLock);
    if (conn->isSecure) deleteSslSocket(&conn->sslSocket);
    delete conn;
}

// ---------------------------------------------------------------- transport

namespace {

// Large enough for the usual request and its header in one read; a longer
// payload goes straight into the caller's buffer.
constexpr size_t kReadAheadSize = 8192;

ssize_t readSome(WbsConnection* conn, int fd, unsigned char* buf, size_t n)
{
    return conn->isSecure ? readSslSocketSome(&conn->sslSocket, buf, n) : readSocketSome(fd, buf, n);
}

}  // namespace

bool websocketBytesBuffered(WbsConnection* conn)
{
    MutexGuard guard(&conn->readLock);
    return conn->readEnd > conn->readStart;
}

// Under readLock.
static bool wholeMessageAhead(const WbsConnection* conn)
{
    const size_t have = conn->readEnd - conn->readStart;
    if (have < 2) return false;
    const unsigned char* bytes = conn->readAhead.data() + conn->readStart;
    const size_t headerSize = websocketFrameHeaderSize(bytes);
    if (have < headerSize) return false;
    WbsFrameHeader h;
    decodeWebsocketFrameHeader(bytes, &h);
    const bool message = h.fin && (h.opcode == kOpText || h.opcode == kOpBinary);
    return message && h.length <= have - headerSize;
}

// Under readLock: appends to the read-ahead what TLS holds without waiting,
// until a whole message is there or nothing more comes (one TLS read takes
// one record, and the records of messages sent together wait in TLS's own
// read-ahead).
static void takeHeldTls(WbsConnection* conn)
{
    if (conn->readStart > 0) {
        std::memmove(conn->readAhead.data(), conn->readAhead.data() + conn->readStart,
                     conn->readEnd - conn->readStart);
        conn->readEnd -= conn->readStart;
        conn->readStart = 0;
    }
    if (conn->readAhead.size() < kReadAheadSize) conn->readAhead.resize(kReadAheadSize);
    while (conn->readEnd < kReadAheadSize && !wholeMessageAhead(conn)) {
        const ssize_t got = readSslSocketHeld(&conn->sslSocket, conn->readAhead.data() + conn->readEnd,
                                              kReadAheadSize - conn->readEnd);
        if (got <= 0) return;
        conn->readEnd += size_t(got);
    }
}

bool websocketMessageBuffered(WbsConnection* conn)
{
    if (!trylockMutex(&conn->readLock)) return false;
    const bool whole = wholeMessageAhead(conn);
    unlockMutex(&conn->readLock);
    if (whole || !conn->isSecure) return whole;
    // Taking what TLS holds is a read: in a reader's scope, so that a close
    // meanwhile leaves the descriptor number alone.
    ReaderScope scope(conn, std::try_to_lock);
    if (!scope.held()) return false;
    if (conn->fd != -1) takeHeldTls(conn);
    return wholeMessageAhead(conn);
}

ssize_t readWebsocketBytes(WbsConnection* conn, void* buf, size_t n)
{
    const int fd = conn->fd;
    if (fd == -1) return -1;
    auto* out = static_cast<unsigned char*>(buf);
    size_t total = 0;
    for (;;) {
        const size_t take = std::min(n - total, conn->readEnd - conn->readStart);
        if (take > 0) std::memcpy(out + total, conn->readAhead.data() + conn->readStart, take);
        conn->readStart += take;
        total += take;
        if (total == n) return ssize_t(n);
        const size_t rest = n - total;
        if (rest >= kReadAheadSize) {
            const ssize_t got = readSome(conn, fd, out + total, rest);
            if (got <= 0) return got < 0 ? -1 : ssize_t(total);
            total += size_t(got);
            continue;
        }
        conn->readAhead.resize(kReadAheadSize);
        const ssize_t got = readSome(conn, fd, conn->readAhead.data(), kReadAheadSize);
        if (got <= 0) return got < 0 ? -1 : ssize_t(total);
        conn->readStart = 0;
        conn->readEnd = size_t(got);
    }
}

ssize_t writeWebsocketBytes(WbsConnection* conn, const void* buf, size_t n)
{
    const int fd = conn->fd;
    if (fd == -1) return -1;
    return conn->isSecure ? writeSslSocket(&conn->sslSocket, buf, n) : writeSocket(fd, buf, n);
}

// ---------------------------------------------------------------- opening handshake

namespace {

constexpr char kAcceptGuidFormat[] = "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kSubProtocol[] = "tarq-protocol";
constexpr size_t kLineSize = 256;

// Formats one request line (at most 255 characters) and appends it to
// clientHandshake; false when the buffer would overflow.
__attribute__((format(printf, 2, 3))) bool appendLine(size_t* used, const char* format, ...)
{
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    const int len = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (len < 0) return false;
    const size_t copied = std::strlen(line);
    if (*used + copied >= sizeof clientHandshake) return false;
    std::memcpy(clientHandshake + *used, line, copied + 1);
    *used += copied;
    return true;
}

// Reads one reply line into line (kLineSize): it ends once at least two bytes
// are in and the last is LF or the one before it is CR, or at 255 bytes.
// Returns its length, or when a byte cannot be read: kLineEnded when the
// service ended the connection, -1 on a time-out or read error.
constexpr int kLineEnded = -2;
int readHandshakeLine(WbsConnection* conn, char* line)
{
    int count = 0;
    for (;;) {
        unsigned char c;
        const ssize_t got = readWebsocketBytes(conn, &c, 1);
        if (got != 1) return got == 0 ? kLineEnded : -1;
        line[count++] = static_cast<char>(c);
        if (count >= 2 && (line[count - 1] == '\n' || line[count - 2] == '\r')) break;
        if (count == int(kLineSize) - 1) break;
    }
    line[count] = '\0';
    return count;
}

// The status line must scan as "HTTP/1.1 %d" with 101.
bool isSwitchingProtocols(const char* line)
{
    if (std::strncmp(line, "HTTP/1.1", 8) != 0) return false;
    const char* p = line + 8;
    int status = 0;
    return scanInt(p, &status) && status == 101;
}

// What the reply's header lines have shown so far. A reply is a WebSocket
// upgrade only when it says so (Upgrade and Connection) and proves it read
// our key (Sec-WebSocket-Accept); a reply of a bare status line could come
// from any HTTP server that answers 101 to everything.
struct ReplyChecks {
    bool accept = false;
    bool upgrade = false;
    bool connection = false;
    bool complete() const { return accept && upgrade && connection; }
};

// The value of a header line whose name (before the colon) is name in any
// letter case, without the white space around it and the line end; null for
// a line of another header.
const char* headerValue(const char* line, const char* name, char* value)
{
    const size_t nameLength = std::strlen(name);
    if (strncasecmp(line, name, nameLength) != 0 || line[nameLength] != ':') return nullptr;
    const char* start = line + nameLength + 1;
    while (*start == ' ' || *start == '\t')
        ++start;
    size_t length = std::strlen(start);
    while (length > 0 && (start[length - 1] == '\r' || start[length - 1] == '\n' ||
                          start[length - 1] == ' ' || start[length - 1] == '\t'))
        --length;
    std::memcpy(value, start, length);
    value[length] = '\0';
    return value;
}

// Whether the comma-separated token list holds token (any letter case).
bool hasToken(const char* list, const char* token)
{
    const size_t tokenLength = std::strlen(token);
    for (const char* p = list;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        if (*p == '\0') return false;
        size_t length = std::strcspn(p, ",");
        const char* next = p + length;
        while (length > 0 && (p[length - 1] == ' ' || p[length - 1] == '\t'))
            --length;
        if (length == tokenLength && strncasecmp(p, token, length) == 0) return true;
        p = next;
    }
}

// Checks one header line of the reply; false when it refuses the reply.
bool checkReplyHeader(WbsConnection* conn, const char* line, ReplyChecks* seen)
{
    char value[kLineSize];
    if (headerValue(line, "Sec-WebSocket-Accept", value)) {
        if (!verifyServerResponse(conn, line)) return false;
        seen->accept = true;
    } else if (headerValue(line, "Upgrade", value)) {
        if (strcasecmp(value, "websocket") != 0) return false;
        seen->upgrade = true;
    } else if (headerValue(line, "Connection", value)) {
        seen->connection = seen->connection || hasToken(value, "Upgrade");
    } else if (headerValue(line, "Sec-WebSocket-Protocol", value)) {
        // The server may choose none, but never one we did not offer.
        if (std::strcmp(value, kSubProtocol) != 0) return false;
    }
    return true;
}

}  // namespace

int sendClientHandshake(WbsConnection* conn)
{
    for (unsigned char& byte : conn->key)
        byte = static_cast<unsigned char>(random32Simple() & 0xFF);
    char encodedKey[32];
    if (base64EncodeString(conn->key, sizeof conn->key, encodedKey, sizeof encodedKey) != 24) return 0;

    size_t used = 0;
    clientHandshake[0] = '\0';
    // An IPv6 literal goes in brackets, as in the URL.
    const bool literal = std::strchr(conn->host, ':') != nullptr;
    const char* open = literal ? "[" : "";
    const char* close = literal ? "]" : "";
    const bool ok =
        appendLine(&used, "GET /%s HTTP/1.1\r\n", conn->path) &&
        (conn->port == 80 ? appendLine(&used, "Host: %s%s%s\r\n", open, conn->host, close)
                          : appendLine(&used, "Host: %s%s%s:%d\r\n", open, conn->host, close, conn->port)) &&
        appendLine(&used, "Upgrade: websocket\r\n") && appendLine(&used, "Connection: Upgrade\r\n") &&
        appendLine(&used, "Sec-WebSocket-Key: %s\r\n", encodedKey) &&
        appendLine(&used, "Sec-WebSocket-Protocol: %s\r\n", kSubProtocol) &&
        appendLine(&used, "Sec-WebSocket-Version: 13\r\n") &&
        appendLine(&used, "Origin: %s\r\n", conn->origin) && appendLine(&used, "\r\n");
    if (!ok) return 0;
    return writeWebsocketBytes(conn, clientHandshake, used) != -1 ? 1 : 0;
}

namespace {

// Notes why the reply was refused, quoting the line (without its line end)
// when there is one; returns 0 for the caller to return.
int refuseReply(const char* why, const char* line = nullptr)
{
    if (!line) {
        std::snprintf(t_handshakeFailure, sizeof t_handshakeFailure, "%s", why);
        return 0;
    }
    const int length = int(std::strcspn(line, "\r\n"));
    std::snprintf(t_handshakeFailure, sizeof t_handshakeFailure, "%s: \"%.*s\"", why, std::min(length, 100),
                  line);
    return 0;
}

}  // namespace

int readServerHandshake(WbsConnection* conn)
{
    char line[kLineSize];
    t_handshakeFailure[0] = '\0';
    const int statusLength = readHandshakeLine(conn, line);
    if (statusLength == kLineEnded)
        return refuseReply("the service ended the connection without a handshake reply");
    if (statusLength < 0) return refuseReply("timed out waiting for the handshake reply");
    if (statusLength >= int(kLineSize) - 1 || !isSwitchingProtocols(line))
        return refuseReply("bad handshake reply", line);
    ReplyChecks seen;
    for (;;) {
        if (readHandshakeLine(conn, line) < 0) return refuseReply("handshake reply cut short");
        if (line[0] == '\r' && line[1] == '\n') {
            if (seen.complete()) return 1;
            return refuseReply(!seen.accept    ? "bad handshake reply: no Sec-WebSocket-Accept"
                               : !seen.upgrade ? "bad handshake reply: no Upgrade: websocket"
                                               : "bad handshake reply: no Connection: Upgrade");
        }
        if (!checkReplyHeader(conn, line, &seen)) return refuseReply("bad handshake reply", line);
    }
}

int verifyServerResponse(WbsConnection* conn, const char* line)
{
    // The value follows "Sec-WebSocket-Accept: " (one space) and ends before CR LF.
    const size_t length = std::strlen(line);
    if (length < 22 + 2) return 0;
    const char* value = line + 22;
    const size_t valueLength = length - 22 - 2;

    char encodedKey[32];
    char keyAndGuid[64];
    unsigned char digest[20];
    char expected[32];
    if (base64EncodeString(conn->key, sizeof conn->key, encodedKey, sizeof encodedKey) != 24) return 0;
    const int joined = std::snprintf(keyAndGuid, sizeof keyAndGuid, kAcceptGuidFormat, encodedKey);
    if (joined != 60) return 0;
    SHA1(reinterpret_cast<const unsigned char*>(keyAndGuid), joined, digest);
    if (base64EncodeString(digest, sizeof digest, expected, sizeof expected) != 28) return 0;
    return valueLength == 28 && std::memcmp(value, expected, 28) == 0 ? 1 : 0;
}

int connectWebSocket(WbsConnection* conn)
{
    // No reader may be inside while the descriptor changes, and no writer may
    // slip a frame into the handshake.
    MutexGuard readGuard(&conn->readLock);
    MutexGuard writeGuard(&conn->writeLock);
    releaseDeferredSocket(conn);

    // Whatever the last connection left unread is not this one's.
    conn->readStart = conn->readEnd = 0;
    conn->closeSentCode = 0;
    logEvent(conn, WbsLogKind::Connecting, "");
    const int fd = connectSocket(conn->host, conn->port);
    if (fd == -1) {
        logEvent(conn, WbsLogKind::Failed, lastConnectFailure());
        return 0;
    }
    conn->fd = fd;
    conn->state = kWbsOpen;

    bool ok = !conn->isSecure || connectSslSocket(&conn->sslSocket, fd, conn->host) == 1;
    const char* failure = lastConnectFailure();
    if (ok) {
        const auto now = static_cast<uint64_t>(std::time(nullptr));
        random32Seed(static_cast<uint32_t>(now % kHandshakeSeedModulus));
        ok = sendClientHandshake(conn) == 1;
        failure = "the handshake request could not be sent";
        if (ok) {
            ok = readServerHandshake(conn) == 1;
            failure = t_handshakeFailure;
            // The alert that ended it says more than the missing reply.
            if (!ok && conn->isSecure && conn->sslSocket.refusal[0]) failure = conn->sslSocket.refusal;
        }
    }
    if (ok) {
        logEvent(conn, WbsLogKind::Connected, "");
        return 1;
    }
    logEvent(conn, WbsLogKind::Failed, failure);
    // Abandoned attempt: no close frame, no callback.
    if (conn->isSecure) closeSslSocket(&conn->sslSocket);
    releaseDescriptor(conn, fd);
    return 0;
}

// ---------------------------------------------------------------- frames

namespace {

// Reads exactly n bytes; otherwise notes how the connection ended.
bool readExactly(WbsConnection* conn, void* buf, size_t n, CloseNote* note)
{
    const ssize_t got = readWebsocketBytes(conn, buf, n);
    if (got == ssize_t(n)) return true;
    *note = got < 0 ? CloseNote{"read failed or nothing received within the receive wait", kWbsCloseAbnormal,
                                false}
                    : CloseNote{"the connection ended without a close frame", kWbsCloseAbnormal, true};
    return false;
}

// Reads the 2 header bytes and, in one more read, the 0 to 12 extension bytes.
bool readFrameHeader(WbsConnection* conn, WbsFrameHeader* h, CloseNote* note)
{
    unsigned char bytes[kWbsFrameHeaderMax];
    if (!readExactly(conn, bytes, 2, note)) return false;
    const size_t size = websocketFrameHeaderSize(bytes);
    if (size > 2 && !readExactly(conn, bytes + 2, size - 2, note)) return false;
    decodeWebsocketFrameHeader(bytes, h);
    return true;
}

// Builds header and masking key; returns the header size (6, 8 or 14).
size_t buildFrameHeader(uint8_t opcode, uint32_t length, unsigned char* header)
{
    header[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
    size_t size = 2;
    if (length <= 125) {
        header[1] = static_cast<unsigned char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        header[1] = 0x80 | 126;
        header[2] = uint8_t(length >> 8);
        header[3] = uint8_t(length);
        size = 4;
    } else {
        header[1] = 0x80 | 127;
        std::memset(header + 2, 0, 4);
        putMaskKey(length, header + 6);  // the low 32 bits, big-endian
        size = 10;
    }
    putMaskKey(random32Simple(), header + size);
    return size + 4;
}

// Appends one masked frame (header and payload) to maskBuffer.
void appendFrame(WbsConnection* conn, uint8_t opcode, const unsigned char* payload, unsigned length)
{
    const size_t start = conn->maskBuffer.size();
    conn->maskBuffer.resize(start + 14 + size_t(length));
    unsigned char* header = conn->maskBuffer.data() + start;
    const size_t headerSize = buildFrameHeader(opcode, length, header);
    maskWebsocketPayload(payload, header + headerSize, length, header + headerSize - 4);
    conn->maskBuffer.resize(start + headerSize + length);
}

// Writes the frames built in maskBuffer in one write: one system call (one
// TLS record) however many frames. False when they could not be sent whole.
bool sendFrames(WbsConnection* conn)
{
    const size_t size = conn->maskBuffer.size();
    const bool sent = writeWebsocketBytes(conn, conn->maskBuffer.data(), size) == ssize_t(size);
    conn->maskBuffer.clear();
    return sent;
}

bool sendFrame(WbsConnection* conn, uint8_t opcode, const unsigned char* payload, unsigned length)
{
    conn->maskBuffer.clear();
    appendFrame(conn, opcode, payload, length);
    return sendFrames(conn);
}

}  // namespace

int writeWebsocketFrame(WbsConnection* conn, uint8_t opcode, const unsigned char* payload, unsigned length)
{
    if (length > unsigned(INT_MAX) || (payload == nullptr && length > 0)) return -1;
    if ((opcode & 0x0F) >= kOpFirstControl && length > kWbsControlPayloadMax)
        return -1;  // no peer could accept it
    bool closed;
    {
        MutexGuard guard(&conn->writeLock);
        if (conn->fd == -1) return -1;
        if (sendFrame(conn, opcode, payload, length)) return int(length);
        closed = closeConnectionLocked(conn, 0, CloseNote{"sending failed", 0, false});
    }
    if (closed) runOnClose(conn);  // outside writeLock, like every close
    return -1;
}

int writeWebsocketTextFrames(WbsConnection* conn, const std::string_view* texts, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (texts[i].size() > size_t(INT_MAX) || (texts[i].data() == nullptr && !texts[i].empty())) return -1;
    bool closed;
    {
        MutexGuard guard(&conn->writeLock);
        if (conn->fd == -1) return -1;
        conn->maskBuffer.clear();
        for (unsigned i = 0; i < count; ++i)
            appendFrame(conn, kOpText, reinterpret_cast<const unsigned char*>(texts[i].data()),
                        unsigned(texts[i].size()));
        if (sendFrames(conn)) return int(count);
        closed = closeConnectionLocked(conn, 0, CloseNote{"sending failed", 0, false});
    }
    if (closed) runOnClose(conn);
    return -1;
}

int sendCloseFrame(WbsConnection* conn, uint16_t code)
{
    bool closed = false;
    {
        MutexGuard guard(&conn->writeLock);
        if (conn->fd == -1 || conn->closeSentCode.load() != 0) return 0;
        unsigned char payload[2] = {static_cast<unsigned char>(code >> 8),
                                    static_cast<unsigned char>(code & 0xFF)};
        if (sendFrame(conn, kOpClose, payload, sizeof payload)) {
            conn->closeSentCode = code;
            return 1;
        }
        closed = closeConnectionLocked(conn, 0, CloseNote{"sending failed", 0, false});
    }
    if (closed) runOnClose(conn);
    return 0;
}

namespace {

void closeWithStatus(WbsConnection* conn, uint16_t status, const CloseNote& note = {})
{
    {
        MutexGuard guard(&conn->writeLock);
        if (!closeConnectionLocked(conn, status, note)) return;
    }
    runOnClose(conn);
}

}  // namespace

void closeWebsocket(WbsConnection* conn)
{
    closeWithStatus(conn, 0);
}

int readWebsocketFrame(WbsConnection* conn, unsigned char* buf, unsigned limit)
{
    ReaderScope scope(conn);
    if (conn->fd == -1) return -1;
    uint16_t status = 0;
    CloseNote note;
    for (;;) {
        WbsFrameHeader h;
        if (!readFrameHeader(conn, &h, &note)) break;
        WbsFrameVerdict verdict = checkWebsocketFrame(h, limit);
        if (verdict.action == WbsFrameAction::ReadPayload) {
            if (!readExactly(conn, buf, size_t(h.length), &note)) break;
            verdict = takeWebsocketFramePayload(h, buf);
        }
        const auto length = unsigned(h.length);
        if (verdict.action == WbsFrameAction::Message) return int(length);
        if (verdict.action == WbsFrameAction::Ping) {
            if (writeWebsocketFrame(conn, kOpPong, buf, length) != int(length)) break;
            if (WbsCallback cb = conn->onPing.load()) cb();
        } else if (verdict.action == WbsFrameAction::Close) {
            note = CloseNote{"", verdict.closeCode, true};  // answered with our close frame
            break;
        } else if (verdict.action == WbsFrameAction::Refuse) {
            status = verdict.status;
            note.reason = verdict.reason;
            break;
        }
    }
    closeWithStatus(conn, status, note);
    return -1;
}
