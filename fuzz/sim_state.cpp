// The simulator's state-file reader: the input is the text of
// sim/state.json. A state it accepts must come back unchanged through the
// writer and the reader again, since the simulator rewrites the file after
// every change it makes.
#include <string>

#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The default switch is made once: building it settles every port's
    // link and PoE budget, more work than a copy, and no part of the reader.
    static const sim::State kDefault = sim::defaultState();
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::State state = kDefault;
    std::string error;
    if (!sim::stateFromJson(text, &state, &error)) return 0;
    const std::string written = sim::stateToJson(state);
    sim::State again = kDefault;
    if (!sim::stateFromJson(written, &again, &error)) __builtin_trap();
    if (sim::stateToJson(again) != written) __builtin_trap();
    return 0;
}
