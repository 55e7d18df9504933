// The cloud configuration record: the server the agent connects to and the
// status period, read and written through the platform.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Reads the record into a zeroed buffer; 0 or the call's code.
int readCloudConfig(unsigned char (&record)[TARQ_CONFIG_SIZE]);
// Read-modify-write of the record's URL and port; 0 or the failing call's
// code. url must fit the record (shorter than tarqcfg::URL_SIZE).
int storeCloudServer(const char* url, uint32_t port);

// The stored server URL and port, for the connection manager and
// `tarq-agent --stored-server`; false when the record cannot be read.
bool readStoredServer(char* url, size_t size, uint32_t* port);
// Writes URL and port into it (the connection manager's return to the last
// good server); false when the URL does not fit or the record cannot be
// read or written.
bool writeStoredServer(const char* url, uint32_t port);
