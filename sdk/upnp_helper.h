// UPnP port forwarding to the switch's web interface: forwardings opened on
// the site's Internet gateway, the list of those the agent opened and the
// lease thread that removes each one when its lifetime has passed. The
// gateway is given the lifetime as the mapping's lease too, so that a
// forwarding ends even when the agent that would remove it crashed or
// restarted; only a forwarding without a lifetime is permanent.
#pragma once
#include <cstdint>

#include "linux/mutex.h"
#include "linux/thread.h"

// One active forwarding.
struct FwdNode {
    int inPort;         // internal port on the switch: 80 or 443
    int exPort;         // external port on the gateway, 49152 to 65535
    int leaseDuration;  // seconds; 0: no expiry
    // Seconds on the monotonic clock (forwardingClockSeconds): setting the
    // switch's clock neither keeps a forwarding open past its lifetime nor
    // ends it early.
    int64_t createdAt;
    FwdNode* next;
};

extern FwdNode* fwdList;  // newest first; at most one record per inPort
extern Mutex fwdListMutex;
extern ThreadHandle fwdingThread;

// Every UPnP operation (one discovery, the exchanges that follow, release)
// ends within this time whatever the gateway does, well inside the
// service's 40-second silence limit, so the command thread keeps answering.
constexpr int kUpnpOperationMs = 20000;

// The gateway as the forwarding code uses it, one discovery slot per thread
// (0 the command thread, 1 the lease thread, 2 the stop) so the threads never
// share state. The default finds the gateway through miniupnpc and talks to it
// through bounded exchanges (sdk/upnp_exchange.h); tests install a gateway of
// their own.
struct UpnpGatewayOps {
    int (*discover)(int slot);  // 0 found, -1 none; starts the operation's time
    void (*release)(int slot);
    int (*externalIp)(int slot, char* ipOut16);  // 0 and the address text
    // leaseSeconds: "0" permanent, else the gateway removes the mapping then.
    int (*addMapping)(int slot, const char* exPort, const char* inPort, const char* description,
                      const char* leaseSeconds);
    // 0 when the gateway has the mapping and it leads to inPort on this switch.
    int (*readMapping)(int slot, const char* exPort, const char* inPort);
    int (*deleteMapping)(int slot, const char* exPort);
};
extern const UpnpGatewayOps miniupnpcGateway;
extern const UpnpGatewayOps* upnpGateway;

// Creates the list lock and starts the lease thread, once per process; the
// thread makes a pass every periodSeconds (0: 60; a simulated switch may
// shorten it for tests). Later calls change nothing.
int initUPnPService(unsigned periodSeconds = 0);
// 0 success (outputs filled); -1 no UPnP gateway found; -2 the gateway did
// not carry out the request or gave no valid external IPv4 address. Replaces
// an earlier forwarding of inPort. A mapping the gateway accepted but did not
// read back as asked is removed again.
int addPortForwarding(int inPort, int leaseDuration, const char* description, char* ipOut, int* portOut);
// The result of deletePortForwarding for a port the agent did not open: the
// gateway is not asked (the mapping may be another host's).
constexpr int kNotOurForwarding = -3;
// Removes the agent's own forwarding and forgets the record (even when the
// gateway refused); kNotOurForwarding, or the gateway's answer.
int deletePortForwarding(int exPort);
int deletePortForwardingInternal(int exPort, int slot);
// Removes every forwarding the agent opened, for a clean stop. It ends the
// lease thread first and waits for a pass in progress (at most one
// operation), whose records are out of the list while it talks to the
// gateway: the process must not end while they are still open.
void removeAllForwardings();
// The gateway lease asked for a lifetime: 0 (permanent) only for 0, at least
// one second for a lifetime already over.
int gatewayLeaseSeconds(int leaseDuration);
// True for a dotted-quad IPv4 address ("203.0.113.7") and nothing else.
bool isDottedQuad(const char* text);
// The clock of the lifetimes: monotonic seconds.
int64_t forwardingClockSeconds();
// One pass of the lease thread: takes the records whose lifetime ended
// before now (strictly) out of the list, then asks the gateway to remove
// them without holding the list's lock, so that an enable or disable never
// waits behind a slow gateway. Returns how many it took.
int expireForwardings(int64_t now);
void* fwdingThreadMain(void* arg);
