// One HTTP exchange with a UPnP gateway on the LAN (its device description,
// a SOAP action), bounded in time and size: any LAN host can answer
// discovery, and the command thread waits for the answer, so a peer that
// trickles or never ends its answer must not hold the agent or its memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most one exchange may make the agent hold (head and body together).
constexpr size_t kUpnpMaxResponseBytes = 1 << 20;

struct UpnpResponse {
    int status = 0;              // HTTP status code; 0 when no complete answer came
    std::string body;            // de-chunked
    char localAddress[64] = {};  // this side's address of the connection
};

// GET (body empty) or POST (body and a SOAPAction header) to url, which must
// be "http://ADDRESS[:PORT]/path" with a numeric address. Returns true with
// the response when a whole answer within the size bound came before the
// deadline (on monotonicNs()); false otherwise.
bool upnpExchange(std::string_view url, std::string_view soapAction, std::string_view body,
                  int64_t deadlineNs, UpnpResponse* out);

// Splits an http:// URL; false for anything else. Exposed for tests.
bool splitHttpUrl(std::string_view url, std::string* host, int* port, std::string* path);
