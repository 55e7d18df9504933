// TCP client sockets for the cloud connection: connect by name, read exactly n
// bytes with a receive wait before every read call, write all n bytes, close.
// Sockets stay in blocking mode. The functions keep no state of their own
// apart from the length of the receive wait.
//
// Closing while another thread reads: a descriptor number must not be closed
// while some thread may still pass it to poll/recv, or that thread could read
// from an unrelated descriptor that reuses the number. The owner therefore
// first calls shutdownSocket (or stopSocketReads), which makes a waiting or
// later read on that descriptor return at once with end-of-file, and calls
// closeSocket only once no reader can still hold the number (the WebSocket
// client does this through its read lock).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Default receive wait: the longest silence allowed between two pieces of data.
constexpr int kReceiveWaitMs = 40000;

// Changes the receive wait for the whole process (tests shorten it): for
// waitSocketReadable at once, for readSocket on the sockets connected or
// accepted after the change; a value <= 0 restores the default.
void setReceiveWaitMs(int ms);
int receiveWaitMs();

// What the host part of a URL is. Checked before any lookup: a text that is
// none of these ("[", "a b", "999.1.1.1") would otherwise go to the resolver,
// and from there possibly off the machine.
enum class HostKind : uint8_t { Invalid, Name, Ipv4, Ipv6 };
// host as it stands in a URL: a name (non-empty labels of letters, digits,
// '-' and '_' joined by single dots, at most 253 characters, not all digits
// and dots), a dotted-quad IPv4 literal, or an IPv6 literal in
// brackets ("[::1]"; unbracketed it is Invalid, as a URL cannot carry it).
HostKind urlHostKind(std::string_view host);

// Highest TCP port number; 0 is no port to connect to.
constexpr int kPortMax = 65535;
// A port given as text: decimal digits only, 1 to kPortMax. The port, or -1.
int parsePortText(std::string_view text);

// How long connectSocket waits for the addresses of a host to accept, all
// of them together.
constexpr int kConnectWaitMs = 10000;

// Resolves host (name or address text) and port, and connects to the first
// address that accepts within kConnectWaitMs, with TCP_NODELAY and
// SO_KEEPALIVE on and the kernel's send and receive time-outs at the receive
// wait (a write that makes no progress for that long fails). Returns the
// descriptor, or -1 when resolution fails or no address connects in time
// ("timed out"; nothing is left open). The name's resolution has the
// resolver's own time-outs.
int connectSocket(const char* host, int port);

// Why the calling thread's last connectSocket or connectSslSocket failed, in
// a few words for the connection log ("connection refused", "timed out",
// "TLS certificate verification failed: certificate has expired"); empty
// after a success. Per thread: valid until that thread's next connect.
const char* lastConnectFailure();
// Sets it (used by the TLS layer); printf-style.
__attribute__((format(printf, 1, 2))) void setConnectFailure(const char* format, ...);

// -1 without any system call when fd is -1; otherwise the result of close().
int closeSocket(int fd);

// Ends both directions of fd without releasing the descriptor number: a
// thread waiting in readSocket on it wakes and sees end-of-file. No-op on -1.
void shutdownSocket(int fd);
// Ends only the receiving direction: readers wake with end-of-file, while
// writes (a close frame, a TLS close notification) still go out. No-op on -1.
void stopSocketReads(int fd);

// Waits up to the receive wait for fd to become readable, waiting again after
// a signal. Returns 1 when readable (or at end-of-file/error, which the next
// read reports), -1 on time-out or failure.
int waitSocketReadable(int fd);

// Sets (ms > 0) or clears (ms == 0) the kernel's send and receive time-outs
// on fd, so that a blocking library call on it cannot wait for ever. Ends the
// process if the options cannot be set on the connected socket.
void setSocketTimeouts(int fd, int ms);
// Sets only the send time-out (ms > 0); errors are ignored (the descriptor
// may already be broken).
void setSendTimeout(int fd, int ms);

// Reads exactly n bytes into buf, waiting up to the socket's receive time-out
// (the receive wait when connectSocket or acceptSocket made it) whenever no
// byte is ready: a blocking recv under SO_RCVTIMEO, one system call per wait.
// Returns n; fewer (possibly 0) when the peer closed the connection; -1 on
// time-out (even after part of the data arrived) or error. n == 0 returns 0
// at once. A socket made elsewhere needs setSocketTimeouts first, or a silent
// peer holds the read for ever.
ssize_t readSocket(int fd, void* buf, size_t n);
// As readSocket, but returns as soon as at least one byte came: 1 to n bytes,
// 0 when the peer closed the connection, -1 on time-out or error.
ssize_t readSocketSome(int fd, void* buf, size_t n);

// Writes all n bytes (resuming after partial writes and signals). Returns n,
// or -1 on error, including a peer that has gone (EPIPE; never raises
// SIGPIPE) and one that took no byte for the socket's send time-out.
ssize_t writeSocket(int fd, const void* buf, size_t n);

// Server side, for tests and tools that play the cloud service on loopback.
// Listens on host:port (port 0 picks a free one); returns the descriptor or -1.
int listenSocket(const char* host, int port);
// The local port a socket is bound to, or -1.
int socketLocalPort(int fd);
// Accepts one connection (waiting without limit) and gives it the kernel's
// send and receive time-outs at the receive wait; its descriptor or -1.
int acceptSocket(int listenFd);

// Short exchanges that must end by a deadline whatever the peer does (a LAN
// gateway that answers a byte at a time). deadlineNs is on monotonicNs().

// Connects to a numeric address (no name is resolved: a resolver could wait
// past the deadline) and port, giving up at the deadline. The descriptor in
// blocking mode, or -1.
int connectSocketBefore(const char* address, int port, int64_t deadlineNs);
// Waits until the deadline at most for data, then reads what is there: 1 to n
// bytes, 0 when the peer closed, -1 at the deadline or on error.
ssize_t readSocketBefore(int fd, void* buf, size_t n, int64_t deadlineNs);
// Writes all n bytes by the deadline; n, or -1.
ssize_t writeSocketBefore(int fd, const void* buf, size_t n, int64_t deadlineNs);
// The local address of a connected socket as text ("192.168.1.2"); false
// when it cannot be told or does not fit in size bytes.
bool socketLocalAddress(int fd, char* out, size_t size);
