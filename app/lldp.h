// The LLDP neighbour table: one JSON object per neighbour the front ports
// have heard, for swxGetMIB and the status report.
#pragma once
#include <cJSON.h>

#include <cstddef>

// Appends the neighbour objects of every front port to array, in the order
// port, then neighbour index (at most five per port). Reports no error: a
// neighbour the platform cannot give is left out. Works only on its own stack
// buffers and the array, so the main and status threads may run it at once.
void vdGenLldpMibJson(cJSON* array);

// Copies source into dest (destSize bytes, which the caller has zeroed),
// each character below 32, the character 127 and every byte of 128 or more
// replaced by a space. Writes at most destSize - 1 characters and never the
// terminator. Returns 0.
int _json_validstr_conv(const char* source, char* dest, size_t destSize);

// 1 when text holds only the digits 0 to 9 (the empty text included), 0 when
// it holds anything else or is null.
int remote_port_id_isString(const char* text);
