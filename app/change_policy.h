// When a change to what the management connection depends on is confirmed
// and when it is rolled back, as a pure function of time and connection
// events (app/pending_change applies it on its own thread).
//
// A change is confirmed once the agent has been connected, without a drop,
// for the confirmation time since the later of the change and the
// connection's handshake, and then hears from its service. Once the
// connection is lost while a change is pending, the rollback window starts;
// it is not restarted by a connection that drops again before confirming,
// so a link that comes up and falls again cannot hold a change for ever.
// When the window has passed and the agent is not connected, the change is
// rolled back. Later changes before a confirmation join the pending one and
// roll back with it.
#pragma once
#include <cstdint>

// 2 minutes and 10 minutes on the switch (pendingChangeTimes()).
struct ChangeTimes {
    int64_t confirmNs;
    int64_t rollbackNs;
};

enum class ChangeEvent : uint8_t {
    Change,      // a change was applied (a first one starts a pending change)
    Restarted,   // the agent started with a pending change on record, not connected
    Connected,   // a server completed a handshake
    Heard,       // something arrived from the service
    Lost,        // the connection closed or an attempt failed
    Tick,        // time passed (the owner's wait ran out)
    RolledBack,  // the rollback was carried out (or failed): the change is over
};

enum class ChangeVerdict : uint8_t { None, Confirm, RollBack };

struct ChangePolicy {
    bool pending = false;
    bool rollingBack = false;  // a rollback was asked for and has not finished
    bool connected = false;
    int64_t countsFromNs = 0;  // since when the connection counts towards confirming
    bool windowOpen = false;   // the connection was lost since the change
    int64_t lostAtNs = 0;      // when the window opened
};

// Applies one event at nowNs (monotonic) and says what to do now.
ChangeVerdict stepChangePolicy(ChangePolicy* policy, ChangeEvent event, int64_t nowNs,
                               const ChangeTimes& times);

// When a Tick may next give a verdict (monotonic ns), or -1 when only an
// event can: the owner sleeps until then.
int64_t nextChangeDeadline(const ChangePolicy& policy, const ChangeTimes& times);
