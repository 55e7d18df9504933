// Request handlers, one file per area. Each takes the whole request tree,
// answers with one reply or one error object (a few set requests answer first
// and add an error object with the same id when applying fails afterwards)
// and never frees the request.
#pragma once
#include <cJSON.h>

// Device identity, server URL, status period (about.cpp)
void dxGetAboutHandler(cJSON* request);
void dxSetCloudServerUrlHandler(cJSON* request);
void dxGetStatusUpdateFrequencyHandler(cJSON* request);
void dxSetStatusUpdateFrequencyHandler(cJSON* request);
// Network settings (network.cpp)
void dxGetNetworkSettingsHandler(cJSON* request);
void dxSetNetworkSettingsHandler(cJSON* request);
// Time settings (time_settings.cpp)
void dxGetTimeSettingsHandler(cJSON* request);
void dxSetTimeSettingsHandler(cJSON* request);
// Reset and firmware (firmware.cpp)
void dxResetDeviceHandler(cJSON* request);
void dxUpdateFirmwareHandler(cJSON* request);
// Removes what an interrupted or refused update leaves (the partial download,
// the second copy of the image): at start and on a clean stop. On a switch
// they sit in RAM, up to 64 MiB each.
void removeFirmwareLeftovers();
// Remote web UI access (remote_access.cpp)
void dxEnableRemoteWebUiAccessHandler(cJSON* request);
void dxDisableRemoteWebUiAccessHandler(cJSON* request);
// VLANs (vlan.cpp)
void swxGetVlanSettingsHandle(cJSON* request);
void swxSetVlanSettingsHandle(cJSON* request);
// Link aggregation (link_aggregation.cpp)
void swxGetLinkAggregationSettingsHandle(cJSON* request);
void swxSetLinkAggregationSettingsHandle(cJSON* request);
// PoE (poe.cpp)
void swxGetPoeSettingsHandle(cJSON* request);
void swxSetPoeSettingsHandle(cJSON* request);
void swxCyclePowerHandle(cJSON* request);
// Ports (ports.cpp)
void swxGetCurrentPortSettingsHandle(cJSON* request);
void swxSetCurrentPortSettingsHandle(cJSON* request);
// LLDP (lldp.cpp)
void swxGetMibHandle(cJSON* request);
// MAC table and counters (mac_table.cpp)
void swxGetMacTableHandle(cJSON* request);
void swxGetDetailedPortStatisticsHandle(cJSON* request);
// Status (status.cpp)
void swxGetStatusHandle(cJSON* request);
// System settings (system_settings.cpp)
void swxGetSystemSettingsHandle(cJSON* request);
void swxSetSystemSettingsHandle(cJSON* request);
