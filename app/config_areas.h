// The set requests of the areas a change to the management path touches, as
// typed values: each request is decoded and checked whole (decode*), and only
// then applied (apply*), so a request with a bad item changes nothing and a
// rollback restores the same shape it would send. A platform failure while
// applying stops the request where it happens; what came before stays.
//
// capture* reads the area as it stands into the value that would set it back,
// restore* sets it back; both go through the platform's calls only. Main
// thread (the command loop) only.
#pragma once
#include <cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/records.h"

// ---- VLANs (vlan.cpp) ---------------------------------------------------------
enum class VlanRole : uint8_t { Access, Trunk, Custom, None };
struct VlanPortRole {
    uint32_t port;  // logical port, below the request's portCount
    VlanRole role;
};
struct VlanChange {
    uint32_t id = 0;
    bool remove = false;              // "delete": "YES"
    char name[VLAN_NAME_SIZE] = {};   // the platform's copy of "name" (updates only)
    std::vector<VlanPortRole> ports;  // updates only, in request order
};
struct VlanRequest {
    uint32_t defaultVid = 0;
    uint32_t portCount = 0;
    std::vector<VlanChange> changes;
};
// params: the request's params (its "settings" list). 0 or the code to answer.
int decodeVlanRequest(const cJSON* params, VlanRequest& request);
int applyVlanRequest(const VlanRequest& request);
// The settings list that gives every VLAN its name and every logical port
// its role in it; 0 or the failing read's code.
int captureVlans(cJSON* settings);
// Sets the VLANs back to a captured list: each listed VLAN gets its name and
// roles back, VLANs created since are deleted. 0 or the failing call's code.
int restoreVlans(const cJSON* settings);

// ---- Link aggregation (link_aggregation.cpp) ------------------------------------
// Each group as [kind, member word 0, 1, 2] (kind: 0 none, 1 LACP, 2 static).
int captureGroups(cJSON* groups);
int restoreGroups(const cJSON* groups);

// ---- Port settings (ports.cpp) ---------------------------------------------------
// The settings list of swxSetCurrentPortSettings for every front port.
int capturePorts(cJSON* settings);
int restorePorts(const cJSON* settings);

// ---- Management address and VLAN (network.cpp) -------------------------------------
// Address, mask, gateway, DHCP use, static DNS servers and management VLAN.
int captureManagement(cJSON* management);
int restoreManagement(const cJSON* management);
