// Whether the site the switch sits in lets it reach its cloud. On the switch
// the network decides and nothing here is set. The simulated switch sets a
// gate (setSiteGate) that tells, from its model of the site and the switch's
// own configuration, why the cloud cannot be reached now: connectSocket then
// fails with that reason, and the simulator drops every open cloud
// connection (dropSiteConnections) as a cut link would.
#pragma once
#include <string>

// The reason the cloud cannot be reached now, or empty. Called by
// connectSocket before every attempt, on the connecting thread, with no lock
// of ours held.
using SiteGate = std::string (*)();
void setSiteGate(SiteGate gate);
// The gate's answer; empty when no gate is set.
std::string siteCutOffReason();

// The sockets connectSocket made and closeSocket has not closed yet.
void trackSiteSocket(int fd);
void untrackSiteSocket(int fd);
// Ends both directions of every tracked socket (shutdownSocket): a reader
// wakes with end-of-file; the owner closes it as after any drop.
void dropSiteConnections();
