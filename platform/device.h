// Three of the four seams where the device build and the simulated build
// differ (device paths, firmware commands, the clock); the fourth is the
// platform libraries themselves (platform/platform.h). Nothing in app/ or sdk/ asks
// which build it is in; it calls these.
#pragma once
#include <ctime>
#include <string>

// Every target keeps time in 64 bits (CMakeLists.txt: _TIME_BITS=64): with a
// 32-bit time_t the clock, certificate checks and log times end in January 2038.
static_assert(sizeof(time_t) == 8,
              "time_t must be 64 bits (build with _TIME_BITS=64 and _FILE_OFFSET_BITS=64)");

// Whether the device file system can hold the agent's files: empty when it
// can, else what is wrong, for the agent to refuse to start with. Creates
// and writes nothing (on the switch: always empty; in the simulation: the
// device root must be an existing, writable folder).
std::string checkDeviceRoot();

// Prepares the device file system for the agent (on the switch: nothing; in
// the simulation: the device root, its folders and the working directory).
void deviceInit();

// Where a fixed device path ("/tmp/pid.tarq") lives in this build. Relative
// paths ("tmp/test.bix") are relative to the working directory and pass
// through unchanged.
std::string devicePath(const char* path);

// Runs a firmware command (handler, cp, rm, reboot) with its arguments as
// separate words: no shell ever sees them, so data in an argument cannot
// change what runs. argv ends with nullptr. With background the call does not
// wait. Returns the command's exit status (0 for a background start), or -1
// when it could not be run.
int runFirmwareCommand(const char* const argv[], bool background);

// Sets the switch's clock (seconds since the epoch, UTC).
int setSystemClock(time_t when);

// The switch's clock (seconds since the epoch, UTC), which certificates are
// checked against: the system clock on the switch, the simulated switch's
// clock (which setSystemClock and its state move) here.
time_t deviceClock();

// The switch's own times, in seconds (the simulated switch lets a test
// shorten each through its environment variable below).
constexpr unsigned kForwardingCheckSeconds = 60;
constexpr unsigned kServerFallbackSeconds = 600;
constexpr unsigned kChangeConfirmSeconds = 120;
constexpr unsigned kChangeRollbackSeconds = 600;

// Seconds between the passes that remove expired port forwardings: 60 on the
// switch; the simulated switch lets a test shorten it
// (TARQ_SIM_LEASE_CHECK_SECONDS, 1 to 60).
unsigned forwardingCheckPeriod();

// Seconds a server change waits for the new server's handshake before the
// agent returns to the last server that completed one: 600 on the switch; the
// simulated switch lets a test shorten it (TARQ_SIM_FALLBACK_SECONDS, 1 to
// 600).
unsigned serverFallbackWindow();

// Seconds a change to what the management connection depends on waits, once
// the agent is connected again, before it counts as confirmed (120 on the
// switch), and seconds after the connection was lost before an unconfirmed
// change is rolled back (600 on the switch). The simulated switch lets a test
// shorten them (TARQ_SIM_CONFIRM_SECONDS, 1 to 120; TARQ_SIM_ROLLBACK_SECONDS,
// 1 to 600).
unsigned changeConfirmSeconds();
unsigned changeRollbackSeconds();

// Writes one line to the switch's system log (the log the event notifications
// are taken from), with a syslog severity (0 to 7) and a tag such as
// "%TARQ-4-ROLLBACK".
void writeSystemLog(int severity, const char* tag, const char* message);
