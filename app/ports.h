// Port settings: the seam component tests use to skip the pause after a change.
#pragma once

// Seconds swxSetCurrentPortSettings waits before answering (1 unless a test
// sets it), so the ports have taken their new link settings when the service
// hears back. Main thread only.
void setPortSettingsPause(unsigned seconds);
