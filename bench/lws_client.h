// A WebSocket client on libwebsockets, the way the agents of other devices
// use it: one context, one connection, the library's event loop on one
// thread. The peer agent and the libwebsockets echo of the benchmark share it,
// so that they differ only in what they answer.
#pragma once
#include <string>
#include <string_view>

// Called with each whole message received; returns the text to send back
// (empty: nothing).
using LwsAnswer = std::string (*)(std::string_view message, const char* deviceId);

// Connects to url (ws:// or wss://, trusting $SSL_CERT_FILE when set) and
// answers every message with answer() until the connection ends. Returns the
// process's exit status.
int runLwsClient(const char* url, const char* deviceId, LwsAnswer answer);
