// The server side of one WebSocket connection, as small and cheap as it can
// be, so that the load generator is never what a benchmark measures: one
// thread, one read() per burst of incoming bytes, one write per frame.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WsPeer {
    int fd = -1;
    SSL* ssl = nullptr;  // the TLS connection over fd, for wss:// (null: plain ws://)
    // Received bytes not yet taken as frames: [start, end) of buf.
    std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 16);
    size_t start = 0;
    size_t end = 0;
    int receiveTimeoutMs = 0;  // the kernel receive time-out last set on fd (0: none)
};

struct WsFrame {
    uint8_t opcode = 0;
    bool fin = false;
    // Unmasked payload; valid until the next nextFrame on the same peer.
    std::string_view payload;
};

// Waits up to timeoutMs for a client on listenFd and accepts it; -1 when none came.
int acceptClient(int listenFd, int timeoutMs);

// A TLS server context with the certificate chain and key from PEM files.
// Without resumption the server neither issues tickets nor caches sessions,
// so every handshake is a full one. Null (and a message) on failure.
SSL_CTX* serverTlsContext(const std::string& certFile, const std::string& keyFile, bool resumption);

// Runs the TLS server handshake on peer->fd; false when it fails or takes
// longer than timeoutMs.
bool acceptTls(WsPeer* peer, SSL_CTX* ctx, int timeoutMs);

// Whether the peer's TLS handshake resumed an earlier session.
bool tlsResumed(const WsPeer& peer);

// Ends the connection without a WebSocket close (TLS close notification
// first, when there is TLS), as a server that drops its clients would.
void dropPeer(WsPeer* peer);

// Reads the client's opening request, checks it is a version 13 upgrade and
// answers 101 with the Sec-WebSocket-Accept value computed from its key.
// Returns false (and says why on stderr) when the request is unusable.
bool answerOpeningHandshake(WsPeer* peer, int timeoutMs);

// Next frame from the client, waiting up to timeoutMs for data. Returns 1 with
// *frame filled, 0 on time-out, -1 when the client closed or broke the framing
// (client frames must be masked).
int nextFrame(WsPeer* peer, WsFrame* frame, int timeoutMs);

// Sends one frame with FIN set, masked with a fixed key when masked is true
// (a client accepts both). False when the write failed.
bool sendFrame(WsPeer* peer, uint8_t opcode, std::string_view payload, bool masked);

// Monotonic clock in nanoseconds.
int64_t nowNs();
