#include "app/signal_thread.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/handlers.h"
#include "linux/log.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "sdk/tarq_sdk.h"
#include "sdk/upnp_helper.h"

Semaphore pidFileWritten;
std::atomic<bool> signalWaiterRunning{false};
Semaphore connectorStored;
std::atomic<bool> urlChangeRequested{false};

void postConnectorStored()
{
    postSemaphore(&connectorStored);
}

void stopAgent(int signo)
{
    logLine(LogLevel::Info, "Stopping on %s", signo == SIGINT ? "SIGINT" : "SIGTERM");
    removeFirmwareLeftovers();
    // A forwarding left on the gateway would keep the web interface open to
    // the Internet after the agent that would close it is gone.
    removeAllForwardings();
    constexpr unsigned CLOSE_ANSWER_WAIT_MS = 1000;
    if (!closeConnectionForStop(CLOSE_ANSWER_WAIT_MS)) {
        logLine(LogLevel::Warn, "The service did not answer the close within a second");
    }
    osExitNow(0);
}

void* tarq_update(void* arg)
{
    const sigset_t* set = static_cast<const sigset_t*>(arg);
    signalWaiterRunning = true;
    // Without the pid file dxSetCloudServerUrl still answers success but
    // cannot reach this process, so the move it announces never happens:
    // whoever reads the output must see why.
    const std::string pidPath = devicePath("/tmp/pid.tarq");
    // Replaced, never written through: a link planted there must not carry
    // the pid into another file.
    const bool written = replaceFile(pidPath, std::to_string(getpid()));
    if (!written)
        logLine(LogLevel::Error, "Cannot write the pid file %s: %s", pidPath.c_str(), std::strerror(errno));
    postSemaphore(&pidFileWritten);
    waitSemaphore(&connectorStored);
    ThreadHandle serverChange{};
    bool started = false;
    for (;;) {
        const int signo = waitForSignal(set);
        if (signo == SIGTERM || signo == SIGINT) stopAgent(signo);
        if (signo != SIGUSR1) continue;
        // At most one server change exists: the previous one is cancelled
        // and joined, whether it is still connecting or long finished.
        if (started) {
            cancelThread(serverChange);
            waitForThreadExit(serverChange);
        }
        static constexpr ServerChangeCause kRequest = ServerChangeCause::Request;
        static constexpr ServerChangeCause kSignal = ServerChangeCause::Signal;
        const ServerChangeCause* cause = urlChangeRequested.exchange(false) ? &kRequest : &kSignal;
        started =
            initThread(UrlUpdateAndReconnect, const_cast<ServerChangeCause*>(cause), &serverChange) == 0;
        TARQ_DIAG_ASSERT(started);
    }
    return nullptr;
}
