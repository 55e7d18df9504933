// The server side of one WebSocket connection, as small and cheap as it can
// be, so that the load generator is never what a benchmark measures: one
// thread, one read() per burst of incoming bytes, one write per frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WsPeer {
    int fd = -1;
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

// Reads the client's opening request, checks it is a version 13 upgrade and
// answers 101 with the Sec-WebSocket-Accept value computed from its key.
// Returns false (and says why on stderr) when the request is unusable.
bool answerOpeningHandshake(WsPeer* peer, int timeoutMs);

// Next frame from the client, waiting up to timeoutMs for data. Returns 1 with
// *frame filled, 0 on time-out, -1 when the client closed or broke the framing
// (client frames must be masked).
int nextFrame(WsPeer* peer, WsFrame* frame, int timeoutMs);

// Whether a whole frame is already buffered (nextFrame would not wait).
bool frameBuffered(const WsPeer& peer);

// Sends one frame with FIN set, masked with a fixed key when masked is true
// (a client accepts both). False when the write failed.
bool sendFrame(int fd, uint8_t opcode, std::string_view payload, bool masked);

// Monotonic clock in nanoseconds.
int64_t nowNs();
