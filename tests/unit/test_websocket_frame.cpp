// The frame decoder on bytes in memory: what it judges each frame to be, and
// how much of the buffer the frame takes. The reader's I/O around it (pongs
// sent, close frames answered) is tested in test_websocket_client.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "sdk/websocket_frame.h"
#include "tests/unit/transport_test_support.h"

using transport_test::serverFrame;

namespace {

// Copying by iterator range keeps NUL bytes inside a frame, such as the one in "b\0n".
std::vector<unsigned char> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

// A header declaring length in the 64-bit form, with no payload after it.
std::string header64(unsigned char first, uint64_t length)
{
    // 127 in the second byte announces an eight-byte length and leaves the mask bit clear.
    std::string h{char(first), char(127)};
    // Most significant byte first: 2^63 comes out as 0x80 followed by seven zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
        h.push_back(char(length >> shift));
    return h;
}

}  // namespace

TEST(WebsocketFrameDecoder, Verdicts)
{
    using A = WbsFrameAction;
    const std::string hello = serverFrame(0x81, "hello");
    const struct {
        std::string name, bytes;
        unsigned limit;
        A action;
        // 1002 is expected only for the control frame longer than 125 bytes; the other refusals
        // expect 0.
        uint16_t status;
        // Taken from the first two payload bytes of a close frame, high byte first: 0x03 0xE9 is
        // 1001. A payload too short to hold a code, such as "x", gives 1005.
        int closeCode;
        std::string reason, payload;
        // A frame taken whole counts header, mask key and payload, so the masked binary row is 2 +
        // 4 + 3 = 9. A frame refused from its header counts the header alone, while the refused
        // fragment still counts its four payload bytes.
        size_t used;
    } cases[] = {
        {"text", hello + "next", 100, A::Message, 0, 0, "", "hello", hello.size()},
        {"masked binary", serverFrame(0x82, std::string("b\0n", 3), true), 100, A::Message, 0, 0, "",
         std::string("b\0n", 3), 9},
        {"at the limit", serverFrame(0x81, "12345"), 5, A::Message, 0, 0, "", "12345", 7},
        {"over the limit: header only taken", serverFrame(0x81, "123456"), 5, A::Refuse, 0, 0,
         "message longer than the receive buffer", "", 2},
        {"2^63 declared", header64(0x82, uint64_t(1) << 63), UINT_MAX, A::Refuse, 0, 0,
         "message longer than the receive buffer", "", 10},
        {"limit capped at INT_MAX", header64(0x82, uint64_t(INT_MAX) + 1), UINT_MAX, A::Refuse, 0, 0,
         "message longer than the receive buffer", "", 10},
        {"fragment", serverFrame(0x01, "part"), 100, A::Refuse, 0, 0, "fragmented message", "part", 6},
        {"ping", serverFrame(0x89, "abc", true), 100, A::Ping, 0, 0, "", "abc", 9},
        {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')), 1000, A::Refuse, 1002, 0,
         "control frame longer than 125 bytes", "", 4},
        {"pong over the limit of 1", serverFrame(0x8A, "pong"), 1, A::Refuse, 0, 0,
         "message longer than the receive buffer", "", 2},
        {"masked close with code",
         serverFrame(0x88,
                     "\x03\xe9"
                     "bye",
                     true),
         100, A::Close, 0, 1001, "",
         "\x03\xe9"
         "bye",
         11},
        {"close without code", serverFrame(0x88, "x"), 100, A::Close, 0, 1005, "", "x", 3},
        {"pong", serverFrame(0x8A, "p"), 100, A::Skip, 0, 0, "", "p", 3},
        {"continuation", serverFrame(0x80, "zz"), 100, A::Skip, 0, 0, "", "zz", 4},
        {"opcode 3", serverFrame(0x83, ""), 100, A::Skip, 0, 0, "", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> buf = bytesOf(c.bytes);
        const WbsDecodedFrame f = decodeWebsocketFrame(buf.data(), buf.size(), c.limit);
        EXPECT_EQ(f.verdict.action, c.action);
        EXPECT_EQ(f.verdict.status, c.status);
        EXPECT_EQ(f.verdict.closeCode, c.closeCode);
        EXPECT_STREQ(f.verdict.reason, c.reason.c_str());
        EXPECT_EQ(f.used, c.used);
        // Rows refused from the header expect "" although their header declares a non-zero length,
        // so they pass only if the decoder leaves payload null.
        if (f.payload) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(f.payload), size_t(f.header.length)), c.payload);
        }
    }
}

// Until the whole header, and for a frame that passes its check the whole
// payload, is in the buffer, the decoder takes nothing.
TEST(WebsocketFrameDecoder, EveryShorterBufferIsIncomplete)
{
    // One frame for each length form: 2 + 2 + 4 + 300 = 308 bytes, 2 + 4 + 4 = 10 and 2 + 8 + 3 =
    // 13.
    for (const std::string& frame : {serverFrame(0x81, std::string(300, 'm'), true),
                                     serverFrame(0x89, "ping", true), header64(0x81, 3) + "abc"}) {
        std::vector<unsigned char> buf = bytesOf(frame);
        // Starts at size 0, where data() of the empty vector may be null.
        for (size_t size = 0; size < buf.size(); ++size) {
            // A separate copy of just the prefix, so the decoder cannot find the missing bytes
            // behind the size it was given.
            std::vector<unsigned char> part(buf.begin(), buf.begin() + long(size));
            const WbsDecodedFrame f = decodeWebsocketFrame(part.data(), part.size(), 1000);
            EXPECT_EQ(f.verdict.action, WbsFrameAction::Incomplete) << size;
            EXPECT_EQ(f.used, 0u);
        }
        // The counter-check: with the last byte present the same frame must be judged, so the loop
        // above ended exactly one byte short.
        EXPECT_NE(decodeWebsocketFrame(buf.data(), buf.size(), 1000).verdict.action,
                  WbsFrameAction::Incomplete);
    }
}

// Whole words and the bytes after them, from any alignment, into another
// buffer and in place (as the decoder unmasks).
TEST(WebsocketFrameMask, EveryLengthAndAlignment)
{
    const unsigned char key[4] = {0x12, 0x34, 0xab, 0xcd};
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n < 20; ++n) {
            std::vector<unsigned char> in(offset + n), out(offset + n), expected(n);
            for (size_t i = 0; i < n; ++i) {
                in[offset + i] = static_cast<unsigned char>(i * 37 + 1);
                expected[i] = in[offset + i] ^ key[i % 4];
            }
            maskWebsocketPayload(in.data() + offset, out.data() + offset, n, key);
            EXPECT_EQ(std::vector<unsigned char>(out.begin() + long(offset), out.end()), expected) << n;
            maskWebsocketPayload(in.data() + offset, in.data() + offset, n, key);
            EXPECT_EQ(std::vector<unsigned char>(in.begin() + long(offset), in.end()), expected) << n;
        }
    }
}
