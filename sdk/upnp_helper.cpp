#include "sdk/upnp_helper.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "linux/platform_api.h"
#include "linux/sem.h"
#include "sdk/handshake.h"
#include "sdk/upnp_exchange.h"

FwdNode* fwdList = nullptr;
Mutex fwdListMutex;
ThreadHandle fwdingThread;

namespace {

constexpr int kSlots = 3;
constexpr int kStopSlot = 2;
// Discovery answers beyond these are not asked for their description.
constexpr int kMaxDevicesTried = 8;

// State of one gateway session per slot, filled by discoverGateway. These arrays have no lock, so
// a slot may serve only one operation at a time.
UPNPDev* devlist[kSlots];
UPNPUrls urls[kSlots];
IGDdatas data[kSlots];
char lanaddr[kSlots][64];
int64_t deadlineNs[kSlots];

// The device description is fetched here rather than by the library, whose
// reads have neither an overall time limit nor a size limit. The first
// device that describes a WAN connection service is the gateway.
int discoverGateway(int slot)
{
    // Set once per discovery and used by each later soapCall on the slot, so the search, the
    // descriptions and the actions draw on one budget of kUpnpOperationMs.
    deadlineNs[slot] = monotonicNs() + int64_t(kUpnpOperationMs) * 1000000;
    int error = 0;
    devlist[slot] = upnpDiscover(2000, nullptr, nullptr, 0, 0, 2, &error);
    if (!devlist[slot]) return -1;
    std::memset(&urls[slot], 0, sizeof urls[slot]);
    int tried = 0;
    for (UPNPDev* dev = devlist[slot]; dev && tried < kMaxDevicesTried; dev = dev->pNext, ++tried) {
        UpnpResponse answer;
        if (!upnpExchange(dev->descURL, "", "", deadlineNs[slot], &answer) || answer.status != 200) continue;
        std::memset(&data[slot], 0, sizeof data[slot]);
        parserootdesc(answer.body.data(), int(answer.body.size()), &data[slot]);
        // soapCall needs both: the service type names the action and the control URL is where it
        // is posted.
        if (!data[slot].first.servicetype[0] || !data[slot].first.controlurl[0]) continue;
        GetUPNPUrls(&urls[slot], &data[slot], dev->descURL, dev->scope_id);
        // This host's address as seen on the connection to the gateway becomes the target of new
        // mappings, which suits hosts with several interfaces.
        std::snprintf(lanaddr[slot], sizeof lanaddr[slot], "%s", answer.localAddress);
        // Success leaves the URLs and the device list allocated until releaseGateway. Failure
        // frees them here, so a caller must not release after a nonzero result.
        if (urls[slot].controlURL) return 0;
        FreeUPNPUrls(&urls[slot]);
    }
    freeUPNPDevlist(devlist[slot]);
    devlist[slot] = nullptr;
    return -1;
}

void releaseGateway(int slot)
{
    FreeUPNPUrls(&urls[slot]);
    freeUPNPDevlist(devlist[slot]);
    devlist[slot] = nullptr;
}

// Covers element text and double-quoted attributes, the two places soapCall puts values.
std::string xmlEscaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A SOAP answer's named values, released with the answer.
struct SoapReply {
    NameValueParserData values{};
    SoapReply() = default;
    // A copy would share the list, and both destructors would free it.
    SoapReply(const SoapReply&) = delete;
    SoapReply& operator=(const SoapReply&) = delete;
    ~SoapReply() { ClearNameValueList(&values); }
    // The pointer belongs to the parsed list and is valid only while this reply lives.
    const char* get(const char* name) { return GetValueFromNameValueList(&values, name); }
};

using SoapArgs = std::initializer_list<std::pair<const char*, std::string_view>>;

// One action on the slot's WAN connection service: 0 when the gateway
// carried it out, -1 when it refused or no whole answer came in time.
int soapCall(int slot, const char* action, SoapArgs args, SoapReply* reply)
{
    const std::string service = data[slot].first.servicetype;
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        std::string(action) + " xmlns:u=\"" + xmlEscaped(service) + "\">";
    for (const auto& [name, value] : args)
        body += std::string("<") + name + ">" + xmlEscaped(value) + "</" + name + ">";
    body += std::string("</u:") + action + "></s:Body></s:Envelope>\r\n";
    UpnpResponse answer;
    if (!upnpExchange(urls[slot].controlURL, service + "#" + action, body, deadlineNs[slot], &answer))
        return -1;
    ParseNameValue(answer.body.data(), int(answer.body.size()), &reply->values);
    // A gateway may report a refusal by HTTP status or by an errorCode element, so both are
    // checked.
    return answer.status == 200 && !reply->get("errorCode") ? 0 : -1;
}

int externalIp(int slot, char* ipOut)
{
    SoapReply reply;
    if (soapCall(slot, "GetExternalIPAddress", {}, &reply) != 0) return -1;
    const char* ip = reply.get("NewExternalIPAddress");
    if (!ip || std::strlen(ip) > 15) return -1;
    std::strcpy(ipOut, ip);
    return 0;
}

int addMapping(int slot, const char* exPort, const char* inPort, const char* description, const char* lease)
{
    SoapReply reply;
    return soapCall(slot, "AddPortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", exPort},
                     {"NewProtocol", "TCP"},
                     {"NewInternalPort", inPort},
                     {"NewInternalClient", lanaddr[slot]},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", description},
                     {"NewLeaseDuration", lease}},
                    &reply);
}

// Succeeds only when the gateway's entry leads to this host and to inPort. Both are compared as
// text, so the port must be written in plain decimal.
int readMapping(int slot, const char* exPort, const char* inPort)
{
    SoapReply reply;
    if (soapCall(slot, "GetSpecificPortMappingEntry",
                 {{"NewRemoteHost", ""}, {"NewExternalPort", exPort}, {"NewProtocol", "TCP"}}, &reply) != 0)
        return -1;
    const char* client = reply.get("NewInternalClient");
    const char* port = reply.get("NewInternalPort");
    return client && port && std::strcmp(client, lanaddr[slot]) == 0 && std::strcmp(port, inPort) == 0 ? 0
                                                                                                       : -1;
}

int deleteMapping(int slot, const char* exPort)
{
    SoapReply reply;
    return soapCall(slot, "DeletePortMapping",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", exPort}, {"NewProtocol", "TCP"}}, &reply);
}

// Unlinks and returns the first record matching; null when there is none.
// Caller holds fwdListMutex.
template <typename Match>
FwdNode* unlinkFirst(Match match)
{
    // link is the address of the pointer that leads to the node, so the head and a middle node are
    // unlinked the same way.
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

namespace {
std::atomic<bool> serviceStarted{false};
// Seconds between the lease thread's passes; set before the thread starts.
unsigned fwdingPeriodSeconds = 60;
// A day: longer pauses would not fit the wait's milliseconds.
constexpr unsigned kLongestPauseSeconds = 86400;
// The lease thread's pause, which the stop cuts short.
Semaphore leaseWake;
std::atomic<bool> leaseStopping{false};
bool leaseThreadRuns = false;  // set once, before any stop
}  // namespace

int initUPnPService(unsigned periodSeconds)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [periodSeconds] {
        if (periodSeconds != 0) fwdingPeriodSeconds = periodSeconds;
        initMutex(&fwdListMutex);
        initSemaphore(&leaseWake, 0);
        serviceStarted = true;
        const int ret = initThread(fwdingThreadMain, nullptr, &fwdingThread);
        if (ret != 0) TARQ_DIAG_LINE("0==ret");
        result = ret;
        leaseThreadRuns = result == 0;
    });
    return result;
}

int gatewayLeaseSeconds(int leaseDuration)
{
    // A negative lease is sent as 1 second, while 0 passes unchanged. The record keeps the
    // original number, which expireForwardings judges.
    return leaseDuration < 0 ? 1 : leaseDuration;
}

bool isDottedQuad(const char* text)
{
    // inet_pton takes exactly four decimal parts of 0 to 255, no leading zeros.
    in_addr address;
    return text && inet_pton(AF_INET, text, &address) == 1;
}

int addPortForwarding(int inPort, int leaseDuration, const char* description, char* ipOut, int* portOut)
{
    const UpnpGatewayOps* gw = upnpGateway;
    if (gw->discover(0) != 0) return -1;

    FwdNode* old;
    {
        MutexGuard hold(&fwdListMutex);
        old = unlinkFirst([inPort](const FwdNode& n) { return n.inPort == inPort; });
    }
    if (old) {
        char oldText[8];
        std::snprintf(oldText, sizeof oldText, "%d", old->exPort);
        gw->deleteMapping(0, oldText);
        std::free(old);
    }

    int result = -2;
    char ip[16] = {};
    // The address goes to the cloud as the way in: only a well-formed one.
    if (gw->externalIp(0, ip) == 0 && isDottedQuad(ip)) {
        std::memcpy(ipOut, ip, sizeof ip);
        ipOut[15] = '\0';
        char inText[8], leaseText[16];
        std::snprintf(inText, sizeof inText, "%d", inPort);
        std::snprintf(leaseText, sizeof leaseText, "%d", gatewayLeaseSeconds(leaseDuration));
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int exPort = 49152 + int(random32Simple() & 0x3FFF);
            char exText[8];
            std::snprintf(exText, sizeof exText, "%u", unsigned(exPort));
            if (gw->addMapping(0, exText, inText, description, leaseText) != 0) continue;
            if (gw->readMapping(0, exText, inText) != 0) {
                // Accepted but not as asked (or not read back): it must not
                // stay open to the Internet with nobody to close it.
                gw->deleteMapping(0, exText);
                continue;
            }
            result = 0;
            *portOut = exPort;
            break;
        }
    }
    if (result == 0) {
        auto* node = static_cast<FwdNode*>(std::malloc(sizeof(FwdNode)));
        TARQ_FATAL_ASSERT(node != nullptr);
        MutexGuard hold(&fwdListMutex);
        *node = FwdNode{inPort, *portOut, leaseDuration, forwardingClockSeconds(), fwdList};
        fwdList = node;
    }
    gw->release(0);
    return result;
}

// Runs a whole session of its own on the slot and does not touch fwdList or its lock, so
// expireForwardings can call it with the lock held.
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
    FwdNode* node;
    {
        MutexGuard hold(&fwdListMutex);
        node = unlinkFirst([exPort](const FwdNode& n) { return n.exPort == exPort; });
    }
    // A port with no record is refused without contacting the gateway, so mappings made by other
    // programs or hosts are left alone.
    if (!node) return kNotOurForwarding;
    std::free(node);
    return deletePortForwardingInternal(exPort, 0);
}

namespace {

// Asks the gateway to remove the records of list, and frees them.
void removeAtGateway(FwdNode* list, int slot)
{
    if (!list) return;
    const UpnpGatewayOps* gw = upnpGateway;
    const bool found = gw->discover(slot) == 0;
    while (FwdNode* node = list) {
        list = node->next;
        char exText[8];
        std::snprintf(exText, sizeof exText, "%d", node->exPort);
        if (found) gw->deleteMapping(slot, exText);
        std::free(node);
    }
    if (found) gw->release(slot);
}

void stopLeaseThread()
{
    if (leaseStopping.exchange(true) || !leaseThreadRuns) return;
    postSemaphore(&leaseWake);
    waitForThreadExit(fwdingThread);
}

}  // namespace

void removeAllForwardings()
{
    if (!serviceStarted) return;  // a stop before the connection manager began
    stopLeaseThread();
    FwdNode* list;
    {
        MutexGuard hold(&fwdListMutex);
        list = std::exchange(fwdList, nullptr);
    }
    removeAtGateway(list, kStopSlot);
}

int64_t forwardingClockSeconds()
{
    return monotonicNs() / 1000000000;
}

int expireForwardings(int64_t now)
{
    int removed = 0;
    FwdNode* expiredList = nullptr;
    {
        MutexGuard hold(&fwdListMutex);
        // 64-bit sum: a lease near INT_MAX must not wrap into the past.
        auto expired = [now](const FwdNode& n) {
            return n.leaseDuration != 0 && n.createdAt + int64_t(n.leaseDuration) < now;
        };
        while (FwdNode* node = unlinkFirst(expired)) {
            node->next = expiredList;
            expiredList = node;
            ++removed;
        }
    }
    removeAtGateway(expiredList, 1);
    return removed;
}

void* fwdingThreadMain(void*)
{
    setThreadName("tarq-forwarding");
    // Nothing is open at the start: the first pass is one period later.
    for (;;) {
        timedwaitSemaphore(&leaseWake, std::min(fwdingPeriodSeconds, kLongestPauseSeconds) * 1000);
        if (leaseStopping) break;
        expireForwardings(forwardingClockSeconds());
    }
    return nullptr;
}
