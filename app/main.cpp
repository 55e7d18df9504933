// Start-up and the command loop.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/agent_state.h"
#include "app/cloud_record.h"
#include "app/connection_callbacks.h"
#include "app/connection_log.h"
#include "app/events.h"
#include "app/frame_print.h"
#include "app/handlers.h"
#include "app/replies.h"
#include "app/signal_thread.h"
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

// The version and, for a build from git, its revision: "1.2.0 (abc1234)". A
// tarball's build has no revision.
static constexpr bool HAS_REVISION = *TARQ_GIT_REVISION != '\0';
static const std::string VERSION_STRING =
    std::string(TARQ_VERSION) + (HAS_REVISION ? std::string(" (") + TARQ_GIT_REVISION + ")" : "");
static const char* const VERSION_TEXT = VERSION_STRING.c_str();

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
        "  mac_address        the switch's MAC address, its device id in every message:\n"
        "                     six hex pairs joined by ':' or '-' (AA:BB:CC:DD:EE:01)\n"
        "  --help             this text\n"
        "  --version          the agent's version\n"
        "  --stored-server    print the server stored in the cloud configuration record\n"
        "                     (its URL with the port in use) and exit 0; exit 1 when\n"
        "                     none usable is stored (the start scripts use it)\n"
        "  --status           print what the agent running on this device root is doing\n"
        "                     ($TARQ_ROOT/tmp/state.tarq); exit 0 when it is connected,\n"
        "                     3 when not, 4 when no agent runs\n"
        "\n"
        "SIGUSR1: connect to the server stored in the cloud configuration record.\n"
        "SIGTERM, SIGINT: remove the UPnP forwardings the agent opened, close the\n"
        "connection (code 1001) and stop with status 0.\n"
        "\n"
        "TARQ_LOG_LEVEL: what the log on standard output holds, each line after a UTC\n"
        "time stamp: frames (the default: everything, with a copy of every frame\n"
        "received and sent), info (connections, server changes, firmware updates,\n"
        "notification threads stopping and resuming, warnings and errors) or warn\n"
        "(warnings and errors only).\n"
        "TARQ_LOG_SYSLOG=1: the log goes to syslog instead (facility daemon).\n"
        "The simulated switch keeps its files under $TARQ_ROOT (default: the working\n"
        "directory); wss:// trusts OpenSSL's default authorities ($SSL_CERT_FILE).\n",
        program);
}

// Six hex pairs joined by ':' or '-', the same throughout. The device id goes
// unchanged into the opening handshake's Origin header and every message:
// anything else could add a header or fill the handshake's buffer.
static bool isMacAddress(std::string_view text)
{
    constexpr size_t MAC_LENGTH = 17;
    if (text.size() != MAC_LENGTH || (text[2] != ':' && text[2] != '-')) return false;
    for (size_t i = 0; i < MAC_LENGTH; ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? text[i] != text[2] : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// The stored server as a start URL (its port written in it), for the start
// scripts: a switch the cloud moved must come back on the server it was
// moved to, not on the one its settings name. 0, or 1 when none usable is
// stored.
static int printStoredServer()
{
    deviceInit();
    char url[kStoredUrlSize];
    uint32_t port = 0;
    WbsUrl server;
    if (!readStoredServer(url, sizeof url, &port) || !storedServerParts(url, port, &server)) return 1;
    char text[kWbsUrlTextSize];
    formatWebsocketUrl(server.isSecure, server.host, server.port, server.path, text, sizeof text);
    printLine("%s\n", text);
    return 0;
}

int main(int argc, char** argv)
{
    // Printed frames are written out in batches (flushFramePrints); every
    // other line is flushed as it is printed (logLine, printLine).
    static char outputBuffer[16384];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

    // The command line first: a mistyped start beside a running agent must
    // not touch that agent's pid file or device root.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        printHelp(argv[0]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        printLine("tarq-agent %s\n", VERSION_TEXT);
        return 0;
    }
    // No device root is prepared for it: it only reads the state file.
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0) return printAgentStatus();
    const bool storedServer = argc == 2 && std::strcmp(argv[1], "--stored-server") == 0;
    if (!storedServer && (argc != 3 || !isMacAddress(argv[2]))) {
        printLine("Usage: %s device_server_url mac_address\n", argv[0]);
        return -1;
    }
    const std::string rootProblem = checkDeviceRoot();
    if (!rootProblem.empty()) {
        printErrorLine("%s: %s\n", argv[0], rootProblem.c_str());
        return 1;
    }
    if (storedServer) return printStoredServer();
    initLog();
    macAddress = argv[2];

    // The agent's signals are blocked before any thread exists, so every
    // thread inherits the block and only the signal-waiting thread ever takes
    // them: no signal handler runs anywhere.
    static sigset_t agentSignals;
    static const int kAgentSignals[] = {SIGUSR1, SIGTERM, SIGINT};
    blockSignals(kAgentSignals, 3, &agentSignals);
    deviceInit();
    removeFirmwareLeftovers();
    startAgentState(VERSION_TEXT);
    setCertificateClock(deviceClock);
    setDeviceCertificateFiles(devicePath(kDeviceCertificatePath), devicePath(kDeviceKeyPath));

    ThreadHandle signalWaiter;
    initSemaphore(&pidFileWritten, 0);
    initSemaphore(&connectorStored, 0);
    const bool waiterStarted = initThread(tarq_update, &agentSignals, &signalWaiter) == 0;
    TARQ_DIAG_ASSERT(waiterStarted);
    if (waiterStarted) waitSemaphore(&pidFileWritten);

    WbsConnector connector{argv[1],
                           argv[2],
                           ackPing,
                           ackClose,
                           ackReconnect,
                           vdUpdateLastActive,
                           readStoredServer,
                           printFrameMasked,
                           postConnectorStored,
                           writeStoredServer,
                           serverFallbackWindow(),
                           buildBusyAnswer,
                           logConnectionEvent,
                           forwardingCheckPeriod()};
    initConnection(&connector);

    // The notification threads run for the life of the agent, through
    // passing platform faults too.
    ThreadHandle statusThread, eventThread;
    TARQ_DIAG_ASSERT(initThread(dsLogStatusUpdatesHandler, nullptr, &statusThread) == 0);
    TARQ_DIAG_ASSERT(initThread(dsEventNotificationsHandler, nullptr, &eventThread) == 0);
    releaseFreeHeap();

    for (;;) {
        cJSON* request = nullptr;
        readJsonCommand(&request);
        genericCommandHandler(request);
    }
}
