// UPnP port forwarding to the switch's web interface: forwardings opened on
// the site's Internet gateway, the list of those the agent opened and the
// lease thread that removes each one when its lifetime has passed. The
// gateway is asked for permanent mappings; the lifetime is the agent's alone.
#pragma once
#include <ctime>

#include "linux/mutex.h"
#include "linux/thread.h"

// One active forwarding.
struct FwdNode {
    int inPort;         // internal port on the switch: 80 or 443
    int exPort;         // external port on the gateway, 49152 to 65535
    int leaseDuration;  // seconds; 0: no expiry
    time_t createdAt;   // seconds since the epoch
    FwdNode* next;
};

extern FwdNode* fwdList;  // newest first; at most one record per inPort
extern Mutex fwdListMutex;
extern ThreadHandle fwdingThread;
extern volatile int fwdingStop;  // 0 while the lease thread shall run
// Seconds between the lease thread's passes (60; a simulated switch may
// shorten it for tests, set before initUPnPService).
extern unsigned fwdingPeriodSeconds;

// The gateway as the forwarding code uses it, one discovery slot per thread
// (0 the command thread, 1 the lease thread) so the two never share library
// state. The default talks to a real gateway through miniupnpc; tests install
// a gateway of their own.
struct UpnpGatewayOps {
    int (*discover)(int slot);  // 0 found, -1 none
    void (*release)(int slot);
    int (*externalIp)(int slot, char* ipOut16);  // 0 and the address text
    int (*addMapping)(int slot, const char* exPort, const char* inPort, const char* description);
    int (*readMapping)(int slot, const char* exPort);  // 0 when the gateway has it
    int (*deleteMapping)(int slot, const char* exPort);
};
extern const UpnpGatewayOps miniupnpcGateway;
extern const UpnpGatewayOps* upnpGateway;

// Creates the list lock and starts the lease thread, once per process.
int initUPnPService();
// 0 success (outputs filled); -1 no UPnP gateway found; -2 the gateway did
// not carry out the request. Replaces an earlier forwarding of inPort.
int addPortForwarding(int inPort, int leaseDuration, const char* description, char* ipOut, int* portOut);
// Removes the mapping and forgets the record (even when the gateway refused);
// 0 when the agent knew no such forwarding, else the gateway's answer.
int deletePortForwarding(int exPort);
int deletePortForwardingInternal(int exPort, int slot);
// One pass of the lease thread: removes the records whose lifetime ended
// before now (strictly). Returns how many it removed.
int expireForwardings(time_t now);
void* fwdingThreadMain(void* arg);
