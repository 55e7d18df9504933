// Start-up and the command loop.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/connection_log.h"
#include "app/events.h"
#include "app/frame_print.h"
#include "app/status.h"
#include "app/tarq_client.h"
#include "linux/platform_api.h"
#include "linux/ssl.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "sdk/queue_manager.h"
#include "sdk/tarq_sdk.h"
#include "sdk/upnp_helper.h"
#include "tarq_version.h"

static void printHelp(const char* program)
{
    printLine(
        "Usage: %s device_server_url mac_address\n"
        "\n"
        "Keeps the switch's connection to its cloud-management service, answers its\n"
        "requests and reconnects after every drop. Runs in the foreground and logs to\n"
        "standard output.\n"
        "\n"
        "  device_server_url  ws://host[:port][/path] or wss://host[:port][/path]\n"
        "  mac_address        the switch's MAC address, its device id in every message\n"
        "  --help             this text\n"
        "  --version          the agent's version\n"
        "\n"
        "SIGUSR1: connect to the server stored in the cloud configuration record.\n"
        "SIGTERM, SIGINT: close the connection (code 1001) and stop with status 0.\n"
        "The simulated switch keeps its files under $TARQ_ROOT (default: the working\n"
        "directory); wss:// trusts OpenSSL's default authorities ($SSL_CERT_FILE).\n",
        program);
}

int main(int argc, char** argv)
{
    // Printed frames are written out in batches (flushFramePrints); every
    // other line is flushed as it is printed (printLine).
    static char outputBuffer[16384];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

    // The command line first: a mistyped start beside a running agent must
    // not touch that agent's pid file or device root.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        printHelp(argv[0]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        printLine(*TARQ_GIT_REVISION ? "tarq-agent %s (%s)\n" : "tarq-agent %s\n", TARQ_VERSION,
                  TARQ_GIT_REVISION);
        return 0;
    }
    if (argc != 3) {
        printLine("Usage: %s device_server_url mac_address\n", argv[0]);
        return -1;
    }
    const std::string rootProblem = checkDeviceRoot();
    if (!rootProblem.empty()) {
        printErrorLine("%s: %s\n", argv[0], rootProblem.c_str());
        return 1;
    }
    macAddress = argv[2];

    // The agent's signals are blocked before any thread exists, so every
    // thread inherits the block and only the signal-waiting thread ever takes
    // them: no signal handler runs anywhere.
    static sigset_t agentSignals;
    static const int kAgentSignals[] = {SIGUSR1, SIGTERM, SIGINT};
    blockSignals(kAgentSignals, 3, &agentSignals);
    deviceInit();
    setWebsocketLogHook(logConnectionEvent);
    setCertificateClock(deviceClock);

    ThreadHandle signalWaiter;
    initSemaphore(&pidFileWritten, 0);
    initSemaphore(&connectorStored, 0);
    const bool waiterStarted = initThread(tarq_update, &agentSignals, &signalWaiter) == 0;
    TARQ_DIAG_ASSERT(waiterStarted);
    if (waiterStarted) waitSemaphore(&pidFileWritten);

    WbsConnector connector{argv[1],          argv[2],          ackPing,
                           ackClose,         ackReconnect,     vdUpdateLastActive,
                           readStoredServer, printFrameMasked, postConnectorStored};
    fwdingPeriodSeconds = forwardingCheckPeriod();
    initConnection(&connector);

    // The notification threads run for the life of the agent; each ends on
    // its own only after reporting a platform failure.
    ThreadHandle statusThread, eventThread;
    TARQ_DIAG_ASSERT(initThread(dsLogStatusUpdatesHandler, nullptr, &statusThread) == 0);
    TARQ_DIAG_ASSERT(initThread(dsEventNotificationsHandler, nullptr, &eventThread) == 0);

    for (;;) {
        cJSON* request = nullptr;
        readJsonCommand(&request);
        genericCommandHandler(request);
    }
}
