#include "sdk/upnp_helper.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "linux/platform_api.h"
#include "sdk/handshake.h"

FwdNode* fwdList = nullptr;
Mutex fwdListMutex;
ThreadHandle fwdingThread;
volatile int fwdingStop = 0;
unsigned fwdingPeriodSeconds = 60;

namespace {

constexpr int kSlots = 2;
UPNPDev* devlist[kSlots];
UPNPUrls urls[kSlots];
IGDdatas data[kSlots];
char lanaddr[kSlots][64];

int discoverGateway(int slot)
{
    int error = 0;
    devlist[slot] = upnpDiscover(2000, nullptr, nullptr, 0, 0, 2, &error);
    if (!devlist[slot]) return -1;
    std::memset(&urls[slot], 0, sizeof urls[slot]);
    std::memset(&data[slot], 0, sizeof data[slot]);
    if (UPNP_GetValidIGD(devlist[slot], &urls[slot], &data[slot], lanaddr[slot], sizeof lanaddr[slot]) == 0) {
        freeUPNPDevlist(devlist[slot]);
        devlist[slot] = nullptr;
        return -1;
    }
    return 0;
}

void releaseGateway(int slot)
{
    FreeUPNPUrls(&urls[slot]);
    freeUPNPDevlist(devlist[slot]);
    devlist[slot] = nullptr;
}

int externalIp(int slot, char* ipOut)
{
    return UPNP_GetExternalIPAddress(urls[slot].controlURL, data[slot].first.servicetype, ipOut);
}

int addMapping(int slot, const char* exPort, const char* inPort, const char* description)
{
    return UPNP_AddPortMapping(urls[slot].controlURL, data[slot].first.servicetype, exPort, inPort,
                               lanaddr[slot], description, "TCP", nullptr, "0");
}

int readMapping(int slot, const char* exPort)
{
    char client[16] = {}, port[6] = {}, desc[80] = {}, enabled[4] = {}, lease[16] = {};
    return UPNP_GetSpecificPortMappingEntry(urls[slot].controlURL, data[slot].first.servicetype, exPort,
                                            "TCP", nullptr, client, port, desc, enabled, lease);
}

int deleteMapping(int slot, const char* exPort)
{
    return UPNP_DeletePortMapping(urls[slot].controlURL, data[slot].first.servicetype, exPort, "TCP",
                                  nullptr);
}

// Unlinks and returns the first record matching; null when there is none.
// Caller holds fwdListMutex.
template <typename Match>
FwdNode* unlinkFirst(Match match)
{
    for (FwdNode** link = &fwdList; *link; link = &(*link)->next) {
        if (!match(**link)) continue;
        FwdNode* node = *link;
        *link = node->next;
        return node;
    }
    return nullptr;
}

}  // namespace

const UpnpGatewayOps miniupnpcGateway = {discoverGateway, releaseGateway, externalIp,
                                         addMapping,      readMapping,    deleteMapping};
const UpnpGatewayOps* upnpGateway = &miniupnpcGateway;

int initUPnPService()
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        initMutex(&fwdListMutex);
        result = initThread(fwdingThreadMain, nullptr, &fwdingThread);
        if (result != 0) TARQ_DIAG_LINE("0==ret");
    });
    return result;
}

int addPortForwarding(int inPort, int leaseDuration, const char* description, char* ipOut, int* portOut)
{
    lockMutex(&fwdListMutex);
    int oldExPort = -1;
    for (FwdNode* n = fwdList; n; n = n->next)
        if (n->inPort == inPort) {
            oldExPort = n->exPort;
            break;
        }
    unlockMutex(&fwdListMutex);
    if (oldExPort >= 0) deletePortForwarding(oldExPort);

    const UpnpGatewayOps* gw = upnpGateway;
    if (gw->discover(0) != 0) return -1;
    int result = -2;
    char ip[16] = {};
    if (gw->externalIp(0, ip) == 0) {
        std::memcpy(ipOut, ip, sizeof ip);
        ipOut[15] = '\0';
        char inText[8];
        std::snprintf(inText, sizeof inText, "%d", inPort);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int exPort = 49152 + int(random32Simple() & 0x3FFF);
            char exText[8];
            std::snprintf(exText, sizeof exText, "%u", unsigned(exPort));
            if (gw->addMapping(0, exText, inText, description) != 0) continue;
            if (gw->readMapping(0, exText) != 0) continue;
            result = 0;
            *portOut = exPort;
            break;
        }
    }
    if (result == 0) {
        FwdNode* node = static_cast<FwdNode*>(std::malloc(sizeof(FwdNode)));
        if (!node) {
            TARQ_DIAG_LINE("NULL != node");
            std::abort();
        }
        *node = FwdNode{inPort, *portOut, leaseDuration, time(nullptr), nullptr};
        lockMutex(&fwdListMutex);
        node->next = fwdList;
        fwdList = node;
        unlockMutex(&fwdListMutex);
    }
    gw->release(0);
    return result;
}

int deletePortForwardingInternal(int exPort, int slot)
{
    char exText[8];
    std::snprintf(exText, sizeof exText, "%d", exPort);
    const UpnpGatewayOps* gw = upnpGateway;
    if (gw->discover(slot) != 0) return -1;
    int result = gw->deleteMapping(slot, exText);
    gw->release(slot);
    return result;
}

int deletePortForwarding(int exPort)
{
    int result = deletePortForwardingInternal(exPort, 0);
    lockMutex(&fwdListMutex);
    FwdNode* node = unlinkFirst([exPort](const FwdNode& n) { return n.exPort == exPort; });
    unlockMutex(&fwdListMutex);
    if (!node) return 0;
    std::free(node);
    return result;
}

int expireForwardings(time_t now)
{
    int removed = 0;
    lockMutex(&fwdListMutex);
    // 64-bit sum: a lease near INT_MAX must not wrap into the past.
    auto expired = [now](const FwdNode& n) {
        return n.leaseDuration != 0 && int64_t(n.createdAt) + int64_t(n.leaseDuration) < int64_t(now);
    };
    while (FwdNode* node = unlinkFirst(expired)) {
        deletePortForwardingInternal(node->exPort, 1);
        std::free(node);
        ++removed;
    }
    unlockMutex(&fwdListMutex);
    return removed;
}

void* fwdingThreadMain(void*)
{
    while (!fwdingStop) {
        expireForwardings(time(nullptr));
        osSleep(fwdingPeriodSeconds);
    }
    return nullptr;
}
