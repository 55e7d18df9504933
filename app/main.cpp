// Start-up and the command loop.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "app/agent_state.h"
#include "app/cloud_record.h"
#include "app/connection_callbacks.h"
#include "app/connection_log.h"
#include "app/events.h"
#include "app/frame_print.h"
#include "app/handlers.h"
#include "app/pending_change.h"
#include "app/replies.h"
#include "app/signal_thread.h"
#include "app/status.h"
#include "app/tarq_client.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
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
        "                     none usable is stored (the reload of the start scripts)\n"
        "  --start-server URL print the server a start should connect to: the stored\n"
        "                     one when a move of the cloud set it, URL otherwise (the\n"
        "                     start scripts give TARQ_URL); the reason goes to stderr\n"
        "  --status           print what the agent running on this device root is doing\n"
        "                     ($TARQ_ROOT/tmp/state.tarq); exit 0 when it is connected,\n"
        "                     3 when not, 4 when no agent runs\n"
        "\n"
        "SIGUSR1: connect to the server stored in the cloud configuration record.\n"
        "SIGHUP: read the stored server again and move to it only when it is not the\n"
        "one in use (logged either way).\n"
        "SIGTERM, SIGINT: remove the UPnP forwardings the agent opened, close the\n"
        "connection (code 1001) and stop with status 0, within a second.\n"
        "SIGUSR2, SIGALRM: ignored, with a line on the log.\n"
        "One agent runs on a device root: a second one started on it exits with 1.\n"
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

// The server the start scripts start on, the reason on standard error (the
// unit's journal, the init script's log).
static int printStartServer(const char* url)
{
    deviceInit();
    std::string why;
    const std::string server = startServer(url, &why);
    printLine("%s\n", server.c_str());
    printErrorLine("tarq-agent: starting on %s: %s\n", server.c_str(), why.c_str());
    return 0;
}

// One agent on a device root: a second one would take over the pid file and
// the state file, so that signals and --status reach the wrong process. The
// lock lives as long as the process (its descriptor is never closed) and
// the kernel lets it go however the process ends. "" once held; otherwise
// the line that says why the agent does not start.
static std::string lockDeviceRoot()
{
    const std::string folder = devicePath("/tmp");
    mkdir(folder.c_str(), 0755);
    const std::string path = devicePath("/tmp/tarq.lock");
    const int fd = openNoFollow(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd == -1) return "cannot open the lock " + path + ": " + std::strerror(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return "";
    const int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) return "cannot lock " + path + ": " + std::strerror(error);
    char pid[32] = {};
    const int pidFd = openNoFollow(devicePath("/tmp/pid.tarq").c_str(), O_RDONLY | O_NONBLOCK);
    if (pidFd != -1) {
        const ssize_t got = read(pidFd, pid, sizeof pid - 1);
        close(pidFd);
        pid[got > 0 ? got : 0] = '\0';
        for (char* c = pid; *c; ++c)
            if (!std::isdigit(static_cast<unsigned char>(*c))) *c = '\0';
    }
    return std::string("another agent runs on this device root") +
           (*pid ? std::string(" (pid ") + pid + ")" : "") + "; not starting";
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
    const bool startServerOption = argc == 3 && std::strcmp(argv[1], "--start-server") == 0;
    if (!storedServer && !startServerOption && (argc != 3 || !isMacAddress(argv[2]))) {
        printLine("Usage: %s device_server_url mac_address\n", argv[0]);
        return -1;
    }
    const std::string rootProblem = checkDeviceRoot();
    if (!rootProblem.empty()) {
        printErrorLine("%s: %s\n", argv[0], rootProblem.c_str());
        return 1;
    }
    if (storedServer) return printStoredServer();
    if (startServerOption) return printStartServer(argv[2]);
    const std::string running = lockDeviceRoot();
    if (!running.empty()) {
        printErrorLine("%s: %s\n", argv[0], running.c_str());
        return 1;
    }
    initLog();
    macAddress = argv[2];

    // The agent's signals are blocked before any thread exists, so every
    // thread inherits the block and only the signal-waiting thread ever takes
    // them: no signal handler runs anywhere.
    static sigset_t agentSignals;
    blockSignals(kAgentSignals, int(std::size(kAgentSignals)), &agentSignals);
    deviceInit();
    removeFirmwareLeftovers();
    startAgentState(VERSION_TEXT);
    startPendingChanges();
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
                           forwardingCheckPeriod(),
                           readLastGoodServer,
                           rememberServer};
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
