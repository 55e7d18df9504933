// Port settings: the seam component tests use to skip the pause after a change.
#pragma once
#include <cstdint>

// The wire word of a platform link speed code (0 10Mbps, 1 100Mbps, 2 1Gbps,
// 4 AUTO, 5 DISABLED), or null for a code outside the table.
const char* speedCodeWord(uint32_t code);

// Seconds swxSetCurrentPortSettings waits before answering (1 unless a test
// sets it), so the ports have taken their new link settings when the service
// hears back. Main thread only.
void setPortSettingsPause(unsigned seconds);
