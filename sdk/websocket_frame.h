// WebSocket frames (RFC 6455, 5.2) as the agent receives them, decoded from
// bytes in memory with no I/O: the header and its three length forms, the
// server's optional mask, the control frames' 125-byte limit, fragmentation,
// and every refusal with its close code and log reason. readWebsocketFrame
// (sdk/websocket_client) reads the bytes and carries out what the decoder
// judges: it hands a message over, answers a ping, closes.
//
// The steps in the reader's order: websocketFrameHeaderSize on the first two
// bytes, decodeWebsocketFrameHeader on the whole header, checkWebsocketFrame
// before any payload is read (a refusal leaves the payload unread), then
// takeWebsocketFramePayload on the payload. decodeWebsocketFrame runs the
// same steps over one buffer.
#pragma once
#include <cstddef>
#include <cstdint>

// Frame opcodes (RFC 6455, 5.2). 8 and above are control frames.
enum WbsOpcode : uint8_t {
    kOpContinuation = 0x0,
    kOpText = 0x1,
    kOpBinary = 0x2,
    kOpClose = 0x8,
    kOpPing = 0x9,
    kOpPong = 0xA,
};
constexpr uint8_t kOpFirstControl = kOpClose;

// The longest payload of a control frame (opcodes 8 to 15).
constexpr unsigned kWbsControlPayloadMax = 125;
// The longest frame header: 2 bytes, an 8-byte length, a 4-byte mask key.
constexpr size_t kWbsFrameHeaderMax = 14;

// Close codes (RFC 6455, 7.4.1). 1005 and 1006 are never sent: they stand
// in the log for a close frame without a code and for a connection that
// ended without a close frame.
constexpr uint16_t kWbsCloseProtocolError = 1002;
constexpr uint16_t kWbsCloseNoStatus = 1005;
constexpr uint16_t kWbsCloseAbnormal = 1006;

struct WbsFrameHeader {
    bool fin;
    uint8_t opcode;
    bool masked;
    uint64_t length;  // as declared, up to 2^64 - 1
    unsigned char maskKey[4];
};

// What the reader does with a frame.
enum class WbsFrameAction : uint8_t {
    Incomplete,   // decodeWebsocketFrame only: the buffer ends inside the frame
    ReadPayload,  // checkWebsocketFrame only: the header passes; read the payload
    Message,      // a whole text or binary message: hand it over
    Ping,         // answer with a pong of the same payload
    Close,        // the service closes: answer with our close frame
    Skip,         // pong, continuation or unassigned opcode: read the next frame
    Refuse,       // close the connection, with status as our close frame's code
};

struct WbsFrameVerdict {
    WbsFrameAction action;
    uint16_t status = 0;      // Refuse: the code our close frame carries; 0 for none
    int closeCode = 0;        // Close: the service's code, kWbsCloseNoStatus when it sent none
    const char* reason = "";  // Refuse: why, for the connection's log line
};

// The whole header's size (2 to 14) from its first two bytes.
size_t websocketFrameHeaderSize(const unsigned char* first);
// Decodes a header of websocketFrameHeaderSize(bytes) bytes.
void decodeWebsocketFrameHeader(const unsigned char* bytes, WbsFrameHeader* h);
// Judges a header before its payload is read: ReadPayload or Refuse. limit is
// the caller's buffer (capped at INT_MAX); a longer frame is refused.
WbsFrameVerdict checkWebsocketFrame(const WbsFrameHeader& h, unsigned limit);
// Unmasks the payload (h.length bytes, already checked) in place and judges
// the frame: Message, Ping, Close, Skip, or Refuse for a fragmented message
// (not supported).
WbsFrameVerdict takeWebsocketFramePayload(const WbsFrameHeader& h, unsigned char* payload);

// XORs n bytes with the 4-byte key, from in to out (which may be in).
void maskWebsocketPayload(const unsigned char* in, unsigned char* out, size_t n, const unsigned char* key);

// One frame decoded from data[0..size): the steps above over one buffer.
struct WbsDecodedFrame {
    WbsFrameVerdict verdict;
    WbsFrameHeader header;
    unsigned char* payload;  // into data, unmasked; header.length bytes for Message, Ping and Close
    size_t used;             // bytes the frame took; a refusal takes the header only
};
// Decodes the frame at the start of data, unmasking its payload in place.
// Incomplete (used 0) when the header, or the payload of a frame that passed
// its check, runs past size.
WbsDecodedFrame decodeWebsocketFrame(unsigned char* data, size_t size, unsigned limit);
