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

// The name of a signal the agent takes, for its log lines.
static const char* signalName(int signo)
{
    switch (signo) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGALRM:
            return "SIGALRM";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

void* tarq_update(void* arg)
{
    setThreadName("tarq-signals");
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
    // Every signal only tells the supervisor, or stops the agent: this thread
    // never waits for a connection, so a stop is taken within a second in
    // every state.
    for (;;) {
        const int signo = waitForSignal(set);
        switch (signo) {
            case SIGTERM:
            case SIGINT:
                stopAgent(signo);
            case SIGUSR1: {
                static constexpr ServerChangeCause kRequest = ServerChangeCause::Request;
                static constexpr ServerChangeCause kSignal = ServerChangeCause::Signal;
                const ServerChangeCause* cause = urlChangeRequested.exchange(false) ? &kRequest : &kSignal;
                UrlUpdateAndReconnect(const_cast<ServerChangeCause*>(cause));
                break;
            }
            case SIGHUP:
                logLine(LogLevel::Info, "SIGHUP: reading the stored server again");
                reloadStoredServer();
                break;
            default:
                // A terminal's timer or a stray user signal must not end the
                // switch's connection.
                logLine(LogLevel::Info, "Ignoring %s", signalName(signo));
                break;
        }
    }
    return nullptr;
}
