/*
 * Holds the optional gate and the list of open sockets, which is filled only while a gate is set.
 */
#include "linux/site_link.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "linux/socket.h"

namespace {
std::atomic<SiteGate> gate{nullptr};
std::mutex socketsLock;  // guards sockets; nothing else is taken under it
std::vector<int> sockets;
}  // namespace

void setSiteGate(SiteGate newGate)
{
    gate = newGate;
}

std::string siteCutOffReason()
{
    // Loaded once, so the null check and the call use the same pointer.
    const SiteGate current = gate.load();
    return current ? current() : std::string();
}

void trackSiteSocket(int fd)
{
    if (!gate.load()) return;
    std::lock_guard<std::mutex> guard(socketsLock);
    sockets.push_back(fd);
}

void untrackSiteSocket(int fd)
{
    std::lock_guard<std::mutex> guard(socketsLock);
    std::erase(sockets, fd);
}

void dropSiteConnections()
{
    // Held throughout: closeSocket untracks before it closes, so no listed number can be reused
    // meanwhile.
    std::lock_guard<std::mutex> guard(socketsLock);
    for (int fd : sockets)
        shutdownSocket(fd);
}
