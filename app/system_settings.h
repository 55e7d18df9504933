// System settings (swxGetSystemSettings, swxSetSystemSettings).
#pragma once

// swxSetSystemSettings waits this many seconds (2 unless changed) between its
// success reply and the first change, so the reply can leave before a new
// address cuts the connection. Component tests set 0; the agent never
// changes it. Main thread only.
void setSystemSettingsApplyDelay(unsigned seconds);
