// The cloud configuration record: the server the agent connects to and the
// status period, read and written through the platform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "sdk/tarq_sdk.h"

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

// Beside the record, in the switch's own storage ("/mnt/tarq-server"): the
// last server that completed a handshake and the server the last move set
// the record to, one "last-good URL" and one "moved-to URL" line. Written
// whole through a temporary file, so a power cut leaves the old or the new.
constexpr const char* SERVER_MEMORY_PATH = "/mnt/tarq-server";
// The remembered URL of what ("ws://host:port/path"), or "" when none is.
std::string rememberedServer(ServerMemory what);
// The connector's readLastGoodServer and rememberServer.
bool readLastGoodServer(char* url, size_t size);
bool rememberServer(ServerMemory what, const char* url);
// The server a start should connect to, for the start scripts
// (`tarq-agent --start-server URL`): the stored server when the last move set
// the record to it, so that a restart keeps the cloud's move; url (the
// operator's setting) otherwise. why says which and why.
std::string startServer(const char* url, std::string* why);
