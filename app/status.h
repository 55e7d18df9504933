// The status report: the summary of the switch's state that swxGetStatus
// answers with and that the status thread sends every status period as
// dsLogStatusUpdates.
#pragma once
#include <cJSON.h>

#include <cstdint>

#include "app/pending_list.h"
#include "app/replies.h"

enum class StatusUse { Notification, Reply };

// Fills object with the status members in their order (deviceId and
// mibChecksum by use). Returns 0, a failing platform call's code, or
// RPC_INVALID_PARAMS for a speed or duplex code the use does not know; the
// object is then incomplete and must be discarded.
int buildStatusObject(cJSON* object, StatusUse use);

// The checksum text of the LLDP neighbour table: the digest of "\"mib\":"
// followed by the formatted table. 0 or the digest call's code.
int neighbourTableChecksum(char (&digest)[64]);

// State of the status thread between wake-ups.
struct StatusThreadState {
    uint32_t slept = 0;  // seconds slept since the last status object
    PendingList pending;
    ThreadReports reports{"Status updates"};
};

// One wake-up of the status thread. Returns the seconds to sleep before the
// next one. A failed platform call ends the turn: the first failure of a run
// of them queues the error object (reportFailed), and the thread goes on at
// the next period (the next wake-up when the record itself cannot be read).
int statusThreadTurn(StatusThreadState* state);

// Routine of the status thread (argument unused); never returns.
void* dsLogStatusUpdatesHandler(void* arg);
