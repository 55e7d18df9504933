// The event thread over a system log: the line parser and the backward search
// for the last handled line. The input holds up to three parts separated by
// NUL bytes: the text of tmp/last_log (absent when the input has no NUL), the
// log of the first pass, and what the second pass sees. The first byte's low
// bit picks whether the second log is the first one grown by the third part
// (the forward path) or the third part alone (a rotated or replaced log).
#include <cstdio>
#include <cstring>
#include <string>

#include "app/events.h"
#include "fuzz/fuzz_support.h"
#include "sim/sim.h"

namespace {

void writeText(const char* relative, const std::string& text)
{
    fuzz::writeDeviceFile(relative, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        fuzz::deviceRoot();
        fuzz::ensureQueues();
        sim::setLastContactAgo(0);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const bool grow = (data[0] & 1) != 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    const size_t firstNul = input.find('\0');
    std::string lastLog, firstLog, rest;
    bool haveLastLog = firstNul != std::string::npos;
    if (!haveLastLog) {
        firstLog = input;
    } else {
        lastLog = input.substr(0, firstNul);
        const size_t secondNul = input.find('\0', firstNul + 1);
        firstLog = input.substr(
            firstNul + 1, secondNul == std::string::npos ? std::string::npos : secondNul - firstNul - 1);
        if (secondNul != std::string::npos) rest = input.substr(secondNul + 1);
    }

    std::remove((fuzz::deviceRoot() + "/tmp/last_log").c_str());
    if (haveLastLog) writeText("tmp/last_log", lastLog);
    writeText("var/log/ram.log", firstLog);

    EventThreadState state;
    eventThreadStart(&state);
    state.lastModified = 0;
    eventThreadPass(&state);
    writeText("var/log/ram.log", grow ? firstLog + rest : rest);
    // The copy is rewritten within the same second: take off the
    // unchanged-file shortcut, as the component tests do.
    state.lastModified = 0;
    eventThreadPass(&state);
    pendingClear(&state.pending);
    fuzz::drainQueues();
    return 0;
}
