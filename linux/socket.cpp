#include "linux/socket.h"

#include "linux/site_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <string>

#include "linux/platform_api.h"

namespace {

// Polls fd for events for at most waitMs (-1: for ever), again after a
// signal. 1 when they came, -1 on time-out or error.
int waitFor(int fd, short events, int waitMs)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, waitMs);
        if (rc > 0) return 1;
        if (rc == 0) return -1;
        if (errno != EINTR) return -1;
    }
}

// The time-outs go through the kernel's original options, whose record is
// two native longs, on every target: a 64-bit-time build on the 32-bit CPU
// would otherwise use the newer options (SO_*TIMEO_NEW), which qemu-user
// passes to the host unconverted, so that the emulated agent's waits never
// end. They are short durations; a native long holds them.
struct KernelTimeout {
    long seconds;
    long microseconds;
};

int kernelOption(int option)
{
#if defined(SO_RCVTIMEO_OLD)
    return option == SO_RCVTIMEO ? SO_RCVTIMEO_OLD : SO_SNDTIMEO_OLD;
#else
    // A C library without the split (musl on a 64-bit target): its options
    // take the two-long record already.
    return option;
#endif
}

// Sets a kernel time-out option (SO_RCVTIMEO, SO_SNDTIMEO); 0 clears it.
int setTimeout(int fd, int option, int ms)
{
    const KernelTimeout tv{ms / 1000, (ms % 1000) * 1000L};
    return setsockopt(fd, SOL_SOCKET, kernelOption(option), &tv, sizeof tv);
}

std::atomic<int> g_receiveWaitMs{kReceiveWaitMs};

thread_local char t_connectFailure[192];

// The words a person reading the log expects for the usual errors.
const char* connectErrorText(int error)
{
    switch (error) {
        case ECONNREFUSED:
            return "connection refused";
        case ETIMEDOUT:
            return "timed out";
        default:
            return std::strerror(error);
    }
}

// Options every connection needs; failing on a connected socket is not a
// situation the agent can recover from.
void setConnectedOptions(int fd)
{
    const int on = 1;
    TARQ_FATAL_ASSERT(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0);
    TARQ_FATAL_ASSERT(setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0);
    // A service that stops reading while its connection stays up would hold
    // a writer in send for ever, and with it the connection's write lock,
    // which the close after a silent receive wait needs: no blocking call on
    // the socket waits longer than the receive wait without progress.
    setSocketTimeouts(fd, g_receiveWaitMs.load());
}

// Milliseconds left before the deadline, at least 0, rounded up so that a
// wait does not end just short of it and spin.
int msLeft(int64_t deadlineNs)
{
    const int64_t left = deadlineNs - monotonicNs();
    return left <= 0 ? 0 : int((left + 999999) / 1000000);
}

// Connects to one address by the deadline; the descriptor, in blocking mode,
// or -1 with *error set (ETIMEDOUT at the deadline). Close-on-exec: a
// firmware command the agent starts must not hold the cloud connection open
// after the agent closes it.
int connectBefore(const addrinfo* ai, int64_t deadlineNs, int* error)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd == -1) {
        *error = errno;
        return -1;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == -1 && (errno == EINPROGRESS || errno == EINTR)) {
        if (waitFor(fd, POLLOUT, msLeft(deadlineNs)) == 1) {
            int soError = 0;
            socklen_t len = sizeof soError;
            rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0 ? 0 : -1;
            errno = soError ? soError : errno;
        } else {
            errno = ETIMEDOUT;
        }
    }
    const int flags = rc == 0 ? fcntl(fd, F_GETFL) : -1;
    if (rc != 0 || flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *error = errno;
        close(fd);
        fd = -1;
    }
    return fd;
}

// Tries the resolved addresses in order, all within one connect wait; the
// first that connects wins. A server whose SYNs are dropped would otherwise
// hold the attempt for the kernel's retries, minutes.
int connectFirst(const addrinfo* list)
{
    const int64_t deadline = monotonicNs() + int64_t(kConnectWaitMs) * 1'000'000;
    int lastError = ENOENT;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        const int fd = connectBefore(ai, deadline, &lastError);
        if (fd != -1) return fd;
        if (lastError == ETIMEDOUT) break;
    }
    setConnectFailure("%s", connectErrorText(lastError));
    return -1;
}

}  // namespace

const char* lastConnectFailure()
{
    return t_connectFailure;
}

void setConnectFailure(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_connectFailure, sizeof t_connectFailure, format, args);
    va_end(args);
}

void setReceiveWaitMs(int ms)
{
    g_receiveWaitMs.store(ms > 0 ? ms : kReceiveWaitMs);
}
int receiveWaitMs()
{
    return g_receiveWaitMs.load();
}

int connectSocket(const char* host, int port)
{
    t_connectFailure[0] = '\0';
    if (host == nullptr) return -1;
    // The simulated site refuses while the switch's configuration cannot
    // reach the cloud through it.
    if (const std::string cutOff = siteCutOffReason(); !cutOff.empty()) {
        setConnectFailure("%s", cutOff.c_str());
        return -1;
    }
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int resolved = getaddrinfo(host, portText, &hints, &list);
    if (resolved != 0) {
        setConnectFailure("cannot resolve %s: %s", host, gai_strerror(resolved));
        return -1;
    }
    const int fd = connectFirst(list);
    freeaddrinfo(list);
    if (fd != -1) {
        setConnectedOptions(fd);
        trackSiteSocket(fd);
    }
    return fd;
}

int closeSocket(int fd)
{
    if (fd == -1) return -1;
    untrackSiteSocket(fd);
    return close(fd);
}

void shutdownSocket(int fd)
{
    if (fd != -1) shutdown(fd, SHUT_RDWR);
}

void stopSocketReads(int fd)
{
    if (fd != -1) shutdown(fd, SHUT_RD);
}

void setSocketTimeouts(int fd, int ms)
{
    TARQ_FATAL_ASSERT(setTimeout(fd, SO_RCVTIMEO, ms) == 0);
    TARQ_FATAL_ASSERT(setTimeout(fd, SO_SNDTIMEO, ms) == 0);
}

void setSendTimeout(int fd, int ms)
{
    (void)setTimeout(fd, SO_SNDTIMEO, ms);
}

int waitSocketReadable(int fd)
{
    if (fd < 0) return -1;  // poll would ignore it and sleep out the whole wait
    return waitFor(fd, POLLIN, g_receiveWaitMs.load());
}

namespace {

// Reads at least min and at most max bytes. One blocking recv per piece:
// the socket's receive time-out (SO_RCVTIMEO, set when it was connected or
// accepted) bounds the wait, and ends it with EAGAIN, so a read that finds
// nothing costs one system call, not a recv that would block, a poll and
// the recv again.
ssize_t readRange(int fd, unsigned char* bytes, size_t min, size_t n)
{
    if (fd < 0) return -1;
    size_t total = 0;
    while (total < min) {
        const ssize_t got = recv(fd, bytes + total, n - total, 0);
        if (got == -1 && errno == EINTR) continue;
        if (got == -1) return -1;  // the receive time-out (EAGAIN) or an error
        if (got == 0) break;
        total += size_t(got);
    }
    return ssize_t(total);
}

}  // namespace

ssize_t readSocket(int fd, void* buf, size_t n)
{
    return readRange(fd, static_cast<unsigned char*>(buf), n, n);
}

ssize_t readSocketSome(int fd, void* buf, size_t n)
{
    return n == 0 ? 0 : readRange(fd, static_cast<unsigned char*>(buf), 1, n);
}

namespace {

// Waits until fd can take more bytes, for at most its send time-out (none
// set: for ever). 1 when it can, -1 on time-out or error. A blocking send
// would return a partial count when the time-out struck after it had taken
// a few bytes, and the next send would wait a whole time-out again; waiting
// here bounds every stretch without progress by one time-out.
int waitSocketWritable(int fd)
{
    KernelTimeout tv{};
    socklen_t size = sizeof tv;
    int waitMs = -1;
    if (getsockopt(fd, SOL_SOCKET, kernelOption(SO_SNDTIMEO), &tv, &size) == 0 &&
        (tv.seconds > 0 || tv.microseconds > 0))
        waitMs = int(tv.seconds * 1000 + tv.microseconds / 1000);
    return waitFor(fd, POLLOUT, waitMs);
}

}  // namespace

ssize_t writeSocket(int fd, const void* buf, size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    size_t sent = 0;
    while (sent < n) {
        const ssize_t put = send(fd, bytes + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put == -1 && errno == EINTR) continue;
        if (put == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitSocketWritable(fd) != 1) return -1;
            continue;
        }
        if (put == -1) return -1;
        sent += size_t(put);
    }
    return ssize_t(n);
}

int listenSocket(const char* host, int port)
{
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, portText, &hints, &list) != 0) return -1;
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    const int on = 1;
    if (fd != -1 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                     bind(fd, list->ai_addr, list->ai_addrlen) != 0 || listen(fd, 16) != 0)) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

int socketLocalPort(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

int acceptSocket(int listenFd)
{
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // readSocket waits on the kernel's receive time-out: without one it
        // would wait for ever on a silent peer.
        if (fd != -1) setSocketTimeouts(fd, g_receiveWaitMs.load());
        if (fd != -1 || errno != EINTR) return fd;
    }
}

namespace {

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isHostName(std::string_view host)
{
    constexpr size_t kNameMax = 253;
    if (host.empty() || host.size() > kNameMax) return false;
    size_t label = 0;
    bool allNumeric = true;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!isNameChar(c)) return false;
        ++label;
        if (c < '0' || c > '9') allNumeric = false;
    }
    // Digits and dots that are not a dotted quad ("127.1", "1.2.3.999") are
    // no name: the resolver would read some of them as an address.
    return label != 0 && !allNumeric;
}

}  // namespace

HostKind urlHostKind(std::string_view host)
{
    constexpr size_t kLiteralMax = 64;  // longer than any address text
    if (host.empty() || host.size() > kLiteralMax)
        return isHostName(host) ? HostKind::Name : HostKind::Invalid;
    unsigned char addr[16];
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return HostKind::Invalid;
        const std::string bare(host.substr(1, host.size() - 2));
        return inet_pton(AF_INET6, bare.c_str(), addr) == 1 ? HostKind::Ipv6 : HostKind::Invalid;
    }
    const std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), addr) == 1) return HostKind::Ipv4;
    return isHostName(host) ? HostKind::Name : HostKind::Invalid;
}

int parsePortText(std::string_view text)
{
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= kPortMax ? value : -1;
}

int connectSocketBefore(const char* address, int port, int64_t deadlineNs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    addrinfo* list = nullptr;
    if (!address || getaddrinfo(address, portText, &hints, &list) != 0) return -1;
    int error = 0;
    const int fd = connectBefore(list, deadlineNs, &error);
    freeaddrinfo(list);
    return fd;
}

ssize_t readSocketBefore(int fd, void* buf, size_t n, int64_t deadlineNs)
{
    for (;;) {
        if (waitFor(fd, POLLIN, msLeft(deadlineNs)) != 1) return -1;
        const ssize_t got = recv(fd, buf, n, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

ssize_t writeSocketBefore(int fd, const void* buf, size_t n, int64_t deadlineNs)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    size_t sent = 0;
    while (sent < n) {
        if (waitFor(fd, POLLOUT, msLeft(deadlineNs)) != 1) return -1;
        const ssize_t put = send(fd, bytes + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (put == -1) return -1;
        sent += size_t(put);
    }
    return ssize_t(n);
}

bool socketLocalAddress(int fd, char* out, size_t size)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    const void* raw = addr.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
    return inet_ntop(addr.ss_family, raw, out, socklen_t(size)) != nullptr;
}
