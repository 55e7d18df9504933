// The WebSocket frame decoder on bytes a server sends: the first input byte
// picks the caller's buffer limit (so the too-long path is reached), the rest
// is decoded frame after frame, as the reader takes them, until a frame
// closes the connection or the bytes run out.
#include <climits>
#include <cstring>
#include <vector>

#include "sdk/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const unsigned kLimits[] = {0, 1, 125, 126, 65535, 65536, 4096, UINT_MAX};
    const unsigned limit = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
    // A copy of its own, so that ASan sees a read past the input's end.
    std::vector<unsigned char> bytes(data + 1, data + size);
    size_t at = 0;
    for (;;) {
        const WbsDecodedFrame f = decodeWebsocketFrame(bytes.data() + at, bytes.size() - at, limit);
        if (f.verdict.action == WbsFrameAction::Incomplete) break;
        if (f.used == 0 || f.used > bytes.size() - at) __builtin_trap();
        at += f.used;
        if (f.verdict.action == WbsFrameAction::Message &&
            (f.header.length > limit || f.header.length > INT_MAX))
            __builtin_trap();
        if (f.verdict.action == WbsFrameAction::Ping && f.header.length > kWbsControlPayloadMax)
            __builtin_trap();
        if (f.verdict.action == WbsFrameAction::Close || f.verdict.action == WbsFrameAction::Refuse) break;
    }
    return 0;
}
