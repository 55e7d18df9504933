#include "app/connection_callbacks.h"

#include "linux/platform_api.h"
#include "platform/platform.h"

void ackPing()
{
    printLine("ACK ping.\n");
}
void ackClose()
{
    printLine("ACK close.\n");
}
void ackReconnect()
{
    printLine("ACK reconnection.\n");
}

void vdUpdateLastActive()
{
    sal_tarq_LastActive_set();
}
