// The dispatcher: the table of methods and the routine that checks a
// request's envelope and runs its handler. Command loop only.
#pragma once
#include <cJSON.h>

#include <span>

typedef void (*CommandHandler)(cJSON* request);

// What a request does, which decides what the dispatcher does around it.
enum MethodKind : int {
    METHOD_READS,    // reads the live configuration: its answer may wait to go out with the next ones
    METHOD_CHANGES,  // changes the configuration: vdTarqSave after the handler, whatever it did
    METHOD_ACTS,     // acts outside it (restart, download, connection): may take long or end the process
};

struct MethodEntry {
    const char* name;
    CommandHandler handler;
    MethodKind kind;
};

// The dispatcher's method table, in the order it is searched. docs/api.md
// lists the same table for the service's engineers; a unit test holds the two
// together.
std::span<const MethodEntry> dispatchTable();

// Checks the envelope, runs the handler, saves after set requests and frees
// the request. request may be null (a message that did not parse).
void genericCommandHandler(cJSON* request);
