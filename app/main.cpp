// Start-up and the command loop.
#include <cstdio>

#include "app/events.h"
#include "app/frame_print.h"
#include "app/status.h"
#include "app/tarq_client.h"
#include "linux/platform_api.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "sdk/queue_manager.h"
#include "sdk/tarq_sdk.h"
#include "sdk/upnp_helper.h"

int main(int argc, char** argv)
{
    // Printed frames are written out in batches (flushFramePrints); every
    // other line is flushed as it is printed (printLine).
    static char outputBuffer[16384];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

    // SIGUSR1 is blocked before any thread exists, so every thread inherits
    // the block and only the signal-waiting thread ever takes it.
    static sigset_t urlChangeSignal;
    blockSignal(SIGUSR1, &urlChangeSignal);
    deviceInit();

    ThreadHandle signalWaiter;
    initSemaphore(&pidFileWritten, 0);
    initSemaphore(&connectorStored, 0);
    const bool waiterStarted = initThread(tarq_update, &urlChangeSignal, &signalWaiter) == 0;
    TARQ_DIAG_ASSERT(waiterStarted);
    if (waiterStarted) waitSemaphore(&pidFileWritten);

    if (argc != 3) {
        printLine("Usage: %s device_server_url mac_address\n", argv[0]);
        return -1;
    }
    macAddress = argv[2];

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
