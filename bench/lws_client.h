/* A WebSocket client on libwebsockets, the way the agents of other devices
 * use it: one context, one connection, the library's event loop on one
 * thread. The peer agent and the libwebsockets echo of the benchmark share it,
 * so that they differ only in what they answer. In C, as those agents are:
 * no C++ runtime is loaded. */
#pragma once
#include <stddef.h>

/* Called with each whole message received; writes the answer into out (room
 * bytes) and returns its length, 0 for none. */
typedef size_t (*LwsAnswer)(const char* message, size_t length, const char* deviceId, char* out, size_t room);

/* Connects to url (ws:// or wss://, trusting $SSL_CERT_FILE when set) and
 * answers every message with answer() until the connection ends. Returns the
 * process's exit status. */
int runLwsClient(const char* url, const char* deviceId, LwsAnswer answer);
