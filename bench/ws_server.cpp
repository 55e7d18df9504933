#include "bench/ws_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/err.h>

#include "linux/socket.h"
#include "sdk/handshake.h"

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A client frame larger than this is taken as broken framing.
constexpr uint64_t kMaxPayload = 16u << 20;

// 1 when fd is readable within timeoutMs, 0 on time-out, -1 on error.
int waitReadable(int fd, int timeoutMs)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, timeoutMs);
        if (rc >= 0) return rc > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// As readMore, over TLS: a record may carry no application data (a ticket,
// a key update), so wait for the socket until data came or time is up.
int readMoreTls(WsPeer* peer, int timeoutMs)
{
    const int64_t until = nowNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
        if (SSL_pending(peer->ssl) == 0) {
            const int64_t left = (until - nowNs()) / 1000000;
            const int ready = left <= 0 ? 0 : waitReadable(peer->fd, int(left));
            if (ready != 1) return ready;
        }
        const int got = SSL_read(peer->ssl, peer->buf.data() + peer->end, int(peer->buf.size() - peer->end));
        if (got > 0) {
            peer->end += size_t(got);
            return 1;
        }
        const int err = SSL_get_error(peer->ssl, got);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
    }
}

// Writes all of data on the peer's connection; false when it failed.
bool writeAll(WsPeer* peer, const void* data, size_t size)
{
    if (!peer->ssl) return writeSocket(peer->fd, data, size) == ssize_t(size);
    return SSL_write(peer->ssl, data, int(size)) == int(size);
}

// Appends whatever the socket has (at least one byte) to the buffer, growing
// it when full. 1 on data, 0 on time-out, -1 when the peer closed or failed.
int readMore(WsPeer* peer, int timeoutMs)
{
    if (peer->start > 0 && peer->start == peer->end) peer->start = peer->end = 0;
    if (peer->end == peer->buf.size()) {
        if (peer->start > 0) {
            std::memmove(peer->buf.data(), peer->buf.data() + peer->start, peer->end - peer->start);
            peer->end -= peer->start;
            peer->start = 0;
        } else {
            peer->buf.resize(peer->buf.size() * 2);
        }
    }
    timeoutMs = timeoutMs < 1 ? 1 : timeoutMs;
    if (peer->ssl) return readMoreTls(peer, timeoutMs);
    // A blocking read under the kernel's receive time-out costs one system
    // call per burst instead of a poll and a read.
    if (peer->receiveTimeoutMs != timeoutMs) {
        setSocketTimeouts(peer->fd, timeoutMs);
        peer->receiveTimeoutMs = timeoutMs;
    }
    for (;;) {
        const ssize_t got = read(peer->fd, peer->buf.data() + peer->end, peer->buf.size() - peer->end);
        if (got > 0) {
            peer->end += size_t(got);
            return 1;
        }
        if (got == -1 && errno == EINTR) continue;
        return got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

struct Header {
    size_t size;      // header bytes, masking key included
    uint64_t length;  // payload bytes
    bool masked;
};

// Parses the header at p (avail bytes). False when it is not all there yet.
bool parseHeader(const unsigned char* p, size_t avail, Header* h)
{
    if (avail < 2) return false;
    const unsigned len7 = p[1] & 0x7F;
    const size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    h->masked = (p[1] & 0x80) != 0;
    h->size = 2 + lengthBytes + (h->masked ? 4 : 0);
    if (avail < h->size) return false;
    h->length = len7;
    if (lengthBytes > 0) {
        h->length = 0;
        for (size_t i = 0; i < lengthBytes; ++i)
            h->length = (h->length << 8) | p[2 + i];
    }
    return true;
}

// The value of the header line name (compared without case) in request, or empty.
std::string headerValue(std::string_view request, std::string_view name)
{
    size_t pos = 0;
    while ((pos = request.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        if (request.size() - pos < name.size() + 1) break;
        if (strncasecmp(request.data() + pos, name.data(), name.size()) != 0 ||
            request[pos + name.size()] != ':')
            continue;
        size_t value = pos + name.size() + 1;
        while (value < request.size() && request[value] == ' ')
            ++value;
        const size_t lineEnd = request.find("\r\n", value);
        return std::string(request.substr(value, lineEnd - value));
    }
    return {};
}

// Sec-WebSocket-Accept for key: Base64 of the SHA-1 of key and the fixed GUID.
std::string acceptValue(const std::string& key)
{
    const std::string joined = key + kAcceptGuid;
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), int(joined.size()), digest);
    char encoded[32];
    if (base64EncodeString(digest, sizeof digest, encoded, sizeof encoded) != 28) return {};
    return encoded;
}

}  // namespace

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int acceptClient(int listenFd, int timeoutMs)
{
    if (waitReadable(listenFd, timeoutMs) != 1) return -1;
    const int fd = acceptSocket(listenFd);
    // Each frame goes out at once, as the client's do: without this, Nagle's
    // algorithm holds a request back behind an unacknowledged one and the
    // benchmark measures the delayed-ACK timer.
    const int on = 1;
    if (fd != -1) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool answerOpeningHandshake(WsPeer* peer, int timeoutMs)
{
    size_t headEnd;
    for (;;) {
        const std::string_view seen(reinterpret_cast<const char*>(peer->buf.data()), peer->end);
        headEnd = seen.find("\r\n\r\n");
        if (headEnd != std::string_view::npos) break;
        if (readMore(peer, timeoutMs) != 1) {
            std::fprintf(stderr, "bench: no complete opening request from the client\n");
            return false;
        }
    }
    const std::string_view request(reinterpret_cast<const char*>(peer->buf.data()), headEnd + 2);
    const std::string key = headerValue(request, "Sec-WebSocket-Key");
    if (request.substr(0, 4) != "GET " || key.empty() ||
        headerValue(request, "Sec-WebSocket-Version") != "13") {
        std::fprintf(stderr, "bench: not a version 13 upgrade request:\n%.*s\n", int(request.size()),
                     request.data());
        return false;
    }
    // Frames never follow the request before our answer, but keep any that do.
    peer->start = headEnd + 4;
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptValue(key) + "\r\nSec-WebSocket-Protocol: tarq-protocol\r\n\r\n";
    return writeAll(peer, reply.data(), reply.size());
}

int nextFrame(WsPeer* peer, WsFrame* frame, int timeoutMs)
{
    for (;;) {
        unsigned char* p = peer->buf.data() + peer->start;
        const size_t avail = peer->end - peer->start;
        Header h;
        if (parseHeader(p, avail, &h)) {
            if (!h.masked || h.length > kMaxPayload) return -1;
            if (avail - h.size >= h.length) {
                unsigned char* payload = p + h.size;
                const unsigned char* key = payload - 4;
                for (size_t i = 0; i < h.length; ++i)
                    payload[i] ^= key[i & 3];
                frame->fin = (p[0] & 0x80) != 0;
                frame->opcode = p[0] & 0x0F;
                frame->payload = std::string_view(reinterpret_cast<const char*>(payload), size_t(h.length));
                peer->start += h.size + size_t(h.length);
                return 1;
            }
        }
        const int got = readMore(peer, timeoutMs);
        if (got != 1) return got;
    }
}

bool sendFrame(WsPeer* peer, uint8_t opcode, std::string_view payload, bool masked)
{
    static constexpr unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame += char(0x80 | (opcode & 0x0F));
    const unsigned char maskBit = masked ? 0x80 : 0;
    if (payload.size() <= 125) {
        frame += char(maskBit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += char(maskBit | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size());
    } else {
        frame += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char(uint64_t(payload.size()) >> shift);
    }
    if (!masked) {
        frame += payload;
    } else {
        frame.append(reinterpret_cast<const char*>(kKey), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            frame += char(payload[i] ^ kKey[i & 3]);
    }
    return writeAll(peer, frame.data(), frame.size());
}

SSL_CTX* serverTlsContext(const std::string& certFile, const std::string& keyFile, bool resumption)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx && SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1) {
        if (!resumption) {
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx, 0);
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }
        return ctx;
    }
    std::fprintf(stderr, "bench: cannot load %s / %s:\n", certFile.c_str(), keyFile.c_str());
    ERR_print_errors_fp(stderr);
    SSL_CTX_free(ctx);
    return nullptr;
}

bool acceptTls(WsPeer* peer, SSL_CTX* ctx, int timeoutMs)
{
    setSocketTimeouts(peer->fd, timeoutMs);
    peer->receiveTimeoutMs = timeoutMs;
    peer->ssl = SSL_new(ctx);
    if (peer->ssl && SSL_set_fd(peer->ssl, peer->fd) == 1 && SSL_accept(peer->ssl) == 1) return true;
    std::fprintf(stderr, "bench: TLS handshake with the client failed\n");
    ERR_print_errors_fp(stderr);
    return false;
}

bool tlsResumed(const WsPeer& peer)
{
    return peer.ssl && SSL_session_reused(peer.ssl) == 1;
}

void dropPeer(WsPeer* peer)
{
    if (peer->ssl) {
        SSL_shutdown(peer->ssl);
        SSL_free(peer->ssl);
        peer->ssl = nullptr;
    }
    if (peer->fd != -1) closeSocket(peer->fd);
    peer->fd = -1;
    peer->start = peer->end = 0;
    peer->receiveTimeoutMs = 0;
}
