// Start-up and the command loop.
#include <cstdio>

#include "app/tarq_client.h"
#include "linux/platform_api.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "sdk/queue_manager.h"
#include "sdk/tarq_sdk.h"

int main(int argc, char** argv)
{
    // Frames and acknowledgements are read by people and tests as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // SIGUSR1 is blocked before any thread exists, so every thread inherits
    // the block and only the signal-waiting thread ever takes it.
    static sigset_t urlChangeSignal;
    blockSignal(SIGUSR1, &urlChangeSignal);
    deviceInit();

    ThreadHandle signalWaiter;
    initSemaphore(&pidFileWritten, 0);
    const bool waiterStarted = initThread(tarq_update, &urlChangeSignal, &signalWaiter) == 0;
    TARQ_DIAG_ASSERT(waiterStarted);
    if (waiterStarted) waitSemaphore(&pidFileWritten);

    if (argc != 3) {
        std::printf("Usage: %s device_server_url mac_address\n", argv[0]);
        return -1;
    }
    macAddress = argv[2];

    WbsConnector connector{argv[1], argv[2], ackPing, ackClose, ackReconnect};
    initConnection(&connector);

    for (;;) {
        cJSON* request = nullptr;
        readJsonCommand(&request);
        genericCommandHandler(request);
    }
}
