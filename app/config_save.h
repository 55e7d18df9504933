// The configuration save after every request that changes the configuration.
#pragma once

// Prints the running configuration, copies it to the startup configuration,
// clears the first-login mark and backs the configuration up. Command loop only.
void vdTarqSave();
