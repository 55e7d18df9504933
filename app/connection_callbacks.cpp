#include "app/connection_callbacks.h"

#include "app/pending_change.h"
#include "linux/log.h"
#include "linux/platform_api.h"
#include "platform/platform.h"

void ackPing()
{
    logLine(LogLevel::Frames, "ACK ping.");
}
void ackClose()
{
    logLine(LogLevel::Frames, "ACK close.");
}
void ackReconnect()
{
    logLine(LogLevel::Frames, "ACK reconnection.");
}

void vdUpdateLastActive()
{
    sal_tarq_LastActive_set();
    notePendingActivity();
}
