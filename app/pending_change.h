// Changes that must be confirmed: a set request that changes what the
// switch's management connection depends on (its address, gateway, DHCP use,
// DNS servers and management VLAN, its VLANs, link aggregation and port
// settings) becomes a pending change. When the switch then cannot reach its
// service (app/change_policy), the command loop restores the settings as they
// were before the first pending change, through the same platform calls the
// set requests make, saves them, logs the rollback and writes it to the
// system log; the connection manager then reconnects as after every drop.
//
// Who owns what: the pending change (the policy, the "before" of each area
// and its file, "/mnt/pending-change.tarq", which survives a restart) belongs
// to the pending-change thread, which also carries out the rollback: after a
// restart with a cut-off configuration the command loop never runs, since
// the agent only enters it once a first connection is made. The connection
// threads and the command loop post events to it, under a lock that nobody
// sleeps or calls the platform under. A set request being applied and a
// rollback exclude each other through an atomic hand-off, not a lock: the
// rollback waits for the request to finish, a request that arrives during a
// rollback waits for it to end.
#pragma once
#include <cJSON.h>

#include <string>

#include "sdk/websocket_client.h"

// The areas whose "before" a rollback restores, in the order it restores
// them (the uplink's port and group first, the management address last).
enum class ChangeArea : uint8_t { Ports, Groups, Vlans, Management };
constexpr size_t CHANGE_AREAS = 4;
// "ports", "groups", "vlans", "management": the file's member names.
const char* changeAreaKey(ChangeArea area);
// What the log says of it: "port settings", "link aggregation", ...
const char* changeAreaText(ChangeArea area);

// The area a set method changes, or false for a method whose changes cannot
// cut the switch off.
bool changeAreaOf(const char* method, ChangeArea* area);

// Command loop, around the handler of a method changeAreaOf names: the area
// as it stands before, then after; a request that changed it becomes (or
// joins) the pending change.
struct WatchedChange {
    bool watched = false;
    ChangeArea area = ChangeArea::Ports;
    std::string before;  // the captured area as JSON text; empty when it could not be read
};
WatchedChange watchChange(const char* method);
void finishWatchedChange(const WatchedChange& watched);

// The connection's callbacks (app/connection_log, app/connection_callbacks).
void notePendingConnectionEvent(const WbsLogEvent& event);
void notePendingActivity();

// Main, before connecting: reads a pending change left by the last run and
// starts the pending-change thread.
void startPendingChanges();
