// WebSocket client (RFC 6455, version 13, sub-protocol "tarq-protocol") for the
// agent's one connection to the cloud service, over TCP (ws://) or TLS (wss://).
//
// Calling order: initWebsocketConnection once; connectWebSocket until it
// returns 1; then readWebsocketFrame on one thread and writeWebsocketFrame on
// others; after a close, connectWebSocket again on the same record;
// deleteWebsocketConnection at the end.
//
// Locks (all recursive, from initMutex):
// - readLock: held for the whole of each readWebsocketFrame call, and by
//   connectWebSocket, so one reader at a time uses the record and no reader
//   carries on into a connection opened after its own was closed.
// - writeLock: keeps the header and payload of one frame together on the wire;
//   held by closeWebsocket (a close never cuts a frame in half) and by
//   connectWebSocket. Guards maskBuffer.
// - fdLock: guards readerActive and deferredFd (see below); innermost.
// Order: readLock, then writeLock, then fdLock (the reader answers pings and closes while
// holding readLock); nothing takes readLock while holding writeLock.
//
// Closing while another thread reads. A reader may be waiting in poll (or in
// a TLS read) on the descriptor when a writer or a connect thread closes the
// connection. closeWebsocket therefore:
//  1. stops the socket's receiving direction first (stopSocketReads), which
//     wakes a waiting reader at once with end-of-file, while the close frame
//     and the TLS close notification can still be sent;
//  2. ends TLS under the TLS socket's lock, so the reader, which re-checks the
//     TLS socket under that lock, never touches the freed SSL object;
//  3. sets fd to -1 (every later transport call fails at once), and releases
//     the descriptor number only when no reader is inside readWebsocketFrame.
//     If one is (readerActive), the number is parked in deferredFd and the
//     reader closes it on its way out, so it can never poll or read a number
//     that the system has meanwhile handed to another socket. fdLock makes
//     "reader inside" and "fd closed" one decision; it is held only for those
//     few assignments and a close(), never around I/O, so reading frames
//     never waits behind a writer that is blocked in send (answering a ping
//     still does, as it must take writeLock).
//
// Server URL forms, tried in order (the first that matches decides; text
// after its last field is ignored; `%[^:/]` is a non-empty run of characters
// other than ':' and '/', `%d` an optionally signed decimal int, `%s` the next
// run of non-white-space characters after any white space):
//   1 "ws://%[^:/]:%d/%s"   2 "ws://%[^:/]/%s" (port 80)
//   3 "ws://%[^:/]:%d"      4 "ws://%[^:/]" (port 80)
//   5 "wss://%[^:/]:%d/%s"  6 "wss://%[^:/]/%s" (port 443)
//   7 "wss://%[^:/]:%d"     8 "wss://%[^:/]" (port 443)
// Over-long parts are refused, never cut: a URL whose host or path has more
// than kWbsFieldMax characters in the form that would match is treated as
// one that matches no form (cutting would silently connect somewhere else),
// and initWebsocketConnection refuses a device id of 128 characters or more.
// The host may also be an IPv6 literal in brackets ("ws://[::1]:8765/"), and
// it must be a name or an address literal (urlHostKind, linux/socket.h); a
// number after the host's ':' must be a port, 1 to 65535. Anything else
// matches no form, before any lookup.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "linux/mutex.h"
#include "linux/ssl.h"
#include "sdk/websocket_frame.h"

typedef void (*WbsCallback)(void);

// Size of the host, path and origin fields, terminator included.
constexpr size_t kWbsFieldSize = 128;
constexpr size_t kWbsFieldMax = kWbsFieldSize - 1;
// Size of the buffer the opening handshake request is assembled in.
constexpr size_t kClientHandshakeSize = 1024;

enum WbsState : uint8_t { kWbsCreated = 1, kWbsOpen = 2, kWbsClosed = 3 };

struct WbsConnection {
    std::atomic<int> fd;               // TCP descriptor; -1 while not open (read by threads without a lock)
    Mutex readLock;                    // see above
    Mutex writeLock;                   // see above
    unsigned char key[16];             // random bytes of the current opening handshake
    std::atomic<uint8_t> state;        // 1 created, 2 open, 3 closed
    char host[kWbsFieldSize];          // host part of the URL
    char path[kWbsFieldSize];          // path without its leading "/"; empty when none
    char origin[kWbsFieldSize];        // device id, sent as the Origin header
    int port;                          // TCP port of the server
    int isSecure;                      // 1 for wss://, 0 for ws://
    SslSocket sslSocket;               // initialised and used only when isSecure is 1
    std::atomic<WbsCallback> onPing;   // after each answered ping; may be null
    std::atomic<WbsCallback> onClose;  // after each close; may be null; may be cleared by another thread

    std::vector<unsigned char>
        maskBuffer;  // headers and masked payloads of the frames being sent (writeLock)
    // Bytes received and not yet taken (readLock): one read takes a frame's
    // header together with what follows it, so a small frame costs one read.
    std::vector<unsigned char> readAhead;
    size_t readStart;  // [readStart, readEnd) of readAhead are unread
    size_t readEnd;
    Mutex fdLock;       // guards the two fields below; held only briefly
    int deferredFd;     // shut-down descriptor waiting for the reader to leave
    bool readerActive;  // a reader is inside readWebsocketFrame
    // The code of a close frame this side already sent on the open
    // connection (sendCloseFrame), or 0; cleared at each connect.
    std::atomic<uint16_t> closeSentCode;
};

// The connection log. The client reports each connect attempt (its start and
// how it ended) and each close through one hook set at start-up; it decides
// nothing about how, or whether, a line is printed.
// The connection manager adds its own steps: a server change (url: the new
// server with the port in use; reason: its cause) and the server written back
// into the stored record (reason: empty, or why it could not be).
enum class WbsLogKind : uint8_t { Connecting, Connected, Failed, Closed, ServerChange, Stored };
struct WbsLogEvent {
    WbsLogKind kind;
    const char* url;     // "ws://host:port/path" of the record
    const char* reason;  // Failed: why; Closed: anything to add to who closed it (never null, may be empty)
    int closeCode;       // Closed: the code that ended it (received or sent); 0 when none was sent
    bool byService;      // Closed: the service ended it; otherwise the agent did
};
typedef void (*WbsLogHook)(const WbsLogEvent* event);
// Null (the default) reports nothing. Set before any connection exists.
void setWebsocketLogHook(WbsLogHook hook);
// Passes an event to the hook (the connection manager's own steps).
void logWebsocketEvent(const WbsLogEvent* event);

// Sends a close frame carrying code (the agent is going away: 1001) and
// marks the record so that the service's answering close frame is not
// answered again; the reader closes the connection when that answer comes.
// Returns 1 when the frame went out, 0 when the record is not open or the
// send failed (the connection is then closed, onClose run).
int sendCloseFrame(WbsConnection* conn, uint16_t code);

// Where the opening handshake request is assembled. Only one connectWebSocket
// runs at a time (the connection manager runs it under its exclusive lock).
extern char clientHandshake[kClientHandshakeSize];

// The parts of a server URL, as the URL forms give them.
struct WbsUrl {
    char host[kWbsFieldSize];
    char path[kWbsFieldSize];
    int port;
    int isSecure;  // 1 when the URL begins with "wss" (any case)
};

// Longest URL formatWebsocketUrl writes, terminator included.
constexpr size_t kWbsUrlTextSize = 2 * kWbsFieldSize + 32;
// Writes "ws://host:port/path" (wss:// when isSecure), the port always given
// and an IPv6 host in brackets, so that it matches the same parts again.
// False when it does not fit size (out is then cut).
bool formatWebsocketUrl(int isSecure, const char* host, int port, const char* path, char* out, size_t size);

// Matches url against the URL forms. Returns true and fills *out, or false
// (out unspecified) when no form matches or a part is over-long.
bool parseWebsocketUrl(const char* url, WbsUrl* out);

// New record for url and deviceId (copied into origin), with the callbacks;
// null when the URL matches no form or deviceId is null or over-long. A wss://
// URL initialises sslSocket. Allocation failure ends the process.
WbsConnection* initWebsocketConnection(const char* url, const char* deviceId, WbsCallback onPing,
                                       WbsCallback onClose);

// Points a record that is not open at server (host, path, port), with its
// TLS socket set up or torn down to match.
void setWebsocketServer(WbsConnection* conn, const WbsUrl& server);

// Closes an open record without running onClose, then frees it. Null is ignored.
void deleteWebsocketConnection(WbsConnection* conn);

// Opens TCP (and TLS for wss://) and runs the opening handshake. Returns 1 when
// connected, 0 otherwise (everything the attempt opened is closed, state 3,
// onClose not run). Takes readLock and writeLock for the whole attempt.
int connectWebSocket(WbsConnection* conn);

// Reads the next text or binary message whole into buf (no terminator added)
// and returns its length (0..limit), answering pings and skipping pongs and
// continuation/unassigned frames on the way. Returns -1 after closing the
// connection (onClose run) when a read fails or comes back short, the payload
// is longer than limit, a message is fragmented, a pong cannot be sent or the
// server closes; -1 at once (no callback) when the record is already closed.
// A control frame (opcode 8 to 15) that declares more than 125 payload bytes
// is a protocol error: the connection is closed with status code 1002, the
// payload unread. Every other close frame carries no status code.
// limit is capped at INT_MAX.
int readWebsocketFrame(WbsConnection* conn, unsigned char* buf, unsigned limit);

// Sends payload as one masked frame with FIN set. Returns length, or -1: at
// once when the record is closed, length exceeds INT_MAX, or a control frame
// (opcode 8 to 15) would carry more than 125 bytes; and after closing
// the connection (onClose run) when the frame cannot be sent whole. The
// caller's payload is never modified.
int writeWebsocketFrame(WbsConnection* conn, uint8_t opcode, const unsigned char* payload, unsigned length);

// Sends texts[0..count) as text frames, in order, in one write (one TLS
// record): messages that became ready together. Returns count, or -1 as
// writeWebsocketFrame (a closed record, a text over INT_MAX bytes, a write
// that failed and closed the connection).
int writeWebsocketTextFrames(WbsConnection* conn, const std::string_view* texts, unsigned count);

// Sends a close frame without status (failure ignored), ends TLS, closes the
// socket, state 3, then runs onClose outside writeLock. No-op (no callback)
// when already closed.
void closeWebsocket(WbsConnection* conn);

// Steps of connectWebSocket, used on their own by tests.
// Fills key, assembles the request in clientHandshake and sends it: 1 or 0.
int sendClientHandshake(WbsConnection* conn);
// Reads the reply byte by byte up to its empty line (nothing after it): 1 or 0.
// Besides the status line "HTTP/1.1 101", the reply must carry a
// Sec-WebSocket-Accept that checks, "Upgrade: websocket" and a Connection
// header whose token list holds "Upgrade" (header names and these values in
// any letter case, as RFC 6455 allows); a Sec-WebSocket-Protocol other than
// the one offered is refused, none at all is accepted.
int readServerHandshake(WbsConnection* conn);
// Checks a "Sec-WebSocket-Accept: " line (ending in CR LF) against key: 1 or 0.
int verifyServerResponse(WbsConnection* conn, const char* line);

// Whether received bytes wait in the read-ahead buffer (the next
// readWebsocketFrame may not need to wait for the socket).
bool websocketBytesBuffered(WbsConnection* conn);
// Whether a whole text or binary message waits there, so that the next
// readWebsocketFrame returns it without waiting for the socket; over TLS
// what TLS holds decrypted or read ahead is moved there first. A thread that
// holds answers back for a batch sends them first unless one does: a partial
// frame, or a ping, would keep it waiting for the service. Never waits:
// false while another thread reads (holds readLock), whatever is buffered.
bool websocketMessageBuffered(WbsConnection* conn);

// Transport: -1 when fd is -1, else the TLS or TCP read/write of n bytes with
// its result (n on success, fewer when the peer closed, -1 on error). Reads
// go through the connection's read-ahead buffer (readLock held).
ssize_t readWebsocketBytes(WbsConnection* conn, void* buf, size_t n);
ssize_t writeWebsocketBytes(WbsConnection* conn, const void* buf, size_t n);
