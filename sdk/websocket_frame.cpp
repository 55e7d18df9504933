/*
 * Turns received bytes into a verdict on each WebSocket frame and applies the XOR mask. The header
 * is sized, decoded and checked against the limit before any payload byte is touched; only then is
 * the payload unmasked and the opcode judged. Nothing is remembered between calls. Because
 * unmasking happens in place and a second XOR would mask the bytes again, a payload must pass
 * through takeWebsocketFramePayload only once.
 */
#include "sdk/websocket_frame.h"

#include <climits>
#include <cstring>

namespace {

uint64_t bigEndian(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

int lengthBytes(unsigned char second)
{
    const unsigned len7 = second & 0x7F;
    return len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
}

}  // namespace

size_t websocketFrameHeaderSize(const unsigned char* first)
{
    // A second byte of 0xFE has the mask bit set and a 7-bit length of 126, so the header takes 2
    // + 2 + 4 = 8 bytes.
    return 2 + size_t(lengthBytes(first[1])) + ((first[1] & 0x80) != 0 ? 4 : 0);
}

void decodeWebsocketFrameHeader(const unsigned char* bytes, WbsFrameHeader* h)
{
    h->fin = (bytes[0] & 0x80) != 0;
    h->opcode = bytes[0] & 0x0F;
    h->masked = (bytes[1] & 0x80) != 0;
    const int extended = lengthBytes(bytes[1]);
    // Extended lengths arrive most significant byte first: 0x01 0x00 after a 126 gives 256.
    h->length = extended == 0 ? bytes[1] & 0x7Fu : bigEndian(bytes + 2, extended);
    if (h->masked) std::memcpy(h->maskKey, bytes + 2 + extended, 4);
}

WbsFrameVerdict checkWebsocketFrame(const WbsFrameHeader& h, unsigned limit)
{
    // Compared in 64 bits, so a huge declared length cannot shrink to fit before the check.
    const uint64_t cap = limit > unsigned(INT_MAX) ? unsigned(INT_MAX) : limit;
    if (h.length > cap) return {WbsFrameAction::Refuse, 0, 0, "message longer than the receive buffer"};
    // Invalid from the header alone; answering such a ping with the same
    // payload would make our pong just as invalid.
    if (h.opcode >= kOpFirstControl && h.length > kWbsControlPayloadMax)
        return {WbsFrameAction::Refuse, kWbsCloseProtocolError, 0, "control frame longer than 125 bytes"};
    return {WbsFrameAction::ReadPayload};
}

WbsFrameVerdict takeWebsocketFramePayload(const WbsFrameHeader& h, unsigned char* payload)
{
    const auto length = size_t(h.length);
    // Must come before the switch, since the close code is read from the unmasked bytes: 0x03 0xE8
    // gives 1000.
    if (h.masked) maskWebsocketPayload(payload, payload, length, h.maskKey);
    switch (h.opcode) {
        case kOpText:
        case kOpBinary:
            if (!h.fin) return {WbsFrameAction::Refuse, 0, 0, "fragmented message"};
            return {WbsFrameAction::Message};
        case kOpPing:
            return {WbsFrameAction::Ping};
        case kOpClose:
            return {WbsFrameAction::Close, 0,
                    length >= 2 ? (payload[0] << 8) | payload[1] : kWbsCloseNoStatus};
        default:
            return {WbsFrameAction::Skip};
    }
}

void maskWebsocketPayload(const unsigned char* in, unsigned char* out, size_t n, const unsigned char* key)
{
    // Eight bytes at a time: every answer the agent sends is masked.
    const unsigned char twice[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    uint64_t mask;
    // Key and data are both loaded with memcpy, so the bytes pair up in either byte order and the
    // buffers need no alignment.
    std::memcpy(&mask, twice, sizeof mask);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        word ^= mask;
        std::memcpy(out + i, &word, sizeof word);
    }
    // i is a multiple of 8 here, so the key carries on in step: with n = 13, byte 8 uses key[0].
    for (; i < n; ++i)
        out[i] = in[i] ^ key[i % 4];
}

WbsDecodedFrame decodeWebsocketFrame(unsigned char* data, size_t size, unsigned limit)
{
    WbsDecodedFrame frame{{WbsFrameAction::Incomplete}, {}, nullptr, 0};
    if (size < 2) return frame;
    const size_t headerSize = websocketFrameHeaderSize(data);
    if (size < headerSize) return frame;
    decodeWebsocketFrameHeader(data, &frame.header);
    frame.verdict = checkWebsocketFrame(frame.header, limit);
    if (frame.verdict.action == WbsFrameAction::Refuse) {
        frame.used = headerSize;
        return frame;
    }
    // Checked against limit, so it fits size_t.
    if (size - headerSize < frame.header.length) {
        // The payload is still masked at this point, so the caller can decode again from the same
        // start once more bytes have arrived.
        frame.verdict = {WbsFrameAction::Incomplete};
        return frame;
    }
    frame.payload = data + headerSize;
    frame.verdict = takeWebsocketFramePayload(frame.header, frame.payload);
    frame.used = headerSize + size_t(frame.header.length);
    return frame;
}
