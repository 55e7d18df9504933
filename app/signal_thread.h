// The signal-waiting thread: the pid file, server changes on SIGUSR1, a
// re-read of the stored server on SIGHUP, the agent's stop on SIGTERM and
// SIGINT, SIGUSR2 and SIGALRM ignored with a line (no signal handler exists
// anywhere).
#pragma once
#include <signal.h>

#include <atomic>

#include "linux/sem.h"

// Routine of the signal-waiting thread; arg is the sigset_t of kAgentSignals.
void* tarq_update(void* arg);
// The signals the agent blocks in every thread and takes on that thread
// alone: SIGUSR1 (move to the stored server), SIGHUP (move only when the
// stored server differs from the one in use), SIGTERM and SIGINT (stop:
// stopAgent), SIGUSR2 and SIGALRM (ignored, so that they cannot end it).
constexpr int kAgentSignals[] = {SIGUSR1, SIGHUP, SIGTERM, SIGINT, SIGUSR2, SIGALRM};
// Ends the agent for signal signo: the connection closes with 1001, the
// service's answer is awaited for at most a second, and the process ends
// with status 0. The pid file stays.
[[noreturn]] void stopAgent(int signo);
// Posted by tarq_update once it has written the pid file (or failed to).
// main waits for it before connecting: a dxSetCloudServerUrl served before
// the file exists would find no pid to signal, and the move would be lost.
extern Semaphore pidFileWritten;
// True once tarq_update runs: from then on the agent's SIGUSR1 is blocked in
// every thread and taken by that thread alone. Before (and in a process
// without it) a SIGUSR1 to the own process would end it.
extern std::atomic<bool> signalWaiterRunning;
// Posted once initConnection has stored the connector (its onConfigured):
// tarq_update takes no signal before it, since a server change started
// earlier (a SIGUSR1 from a local process) would read the connection
// manager's settings while main is still writing them. The signal stays
// pending meanwhile. Not later than that: the first attempt may wait for a
// server change (an unusable URL on the command line).
extern Semaphore connectorStored;
void postConnectorStored();
// Set by dxSetCloudServerUrl just before it signals the change, so that the
// server change it starts is logged as a request rather than a signal.
extern std::atomic<bool> urlChangeRequested;
