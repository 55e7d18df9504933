// Why a request's parameters were refused: the text a -32602 answer carries
// in its "data", naming the member and the rule it broke
// ("settings[2].name: longer than 127 characters", "port: not a number from
// 1 to 65535"). A check records it where it finds the fault and returns the
// code; sendError takes it with the answer. Items of a list are named by
// their index from 0, as the service's JSON library counts them.
//
// One record per thread: a check and the sendError of its answer run on the
// same thread (the command loop), so nothing is shared.
#pragma once
#include <string>

// Records "member: rule" (printf-style) and returns RPC_INVALID_PARAMS, so a
// check reads `return paramError("frequency: not from 0 to %d", MAX);`.
[[gnu::format(printf, 1, 2)]] int paramError(const char* format, ...);

// Passes ret on; when it is RPC_INVALID_PARAMS, the recorded text is put
// under list[index] ("number: ..." becomes "settings[3].number: ...").
int inListItem(const char* list, int index, int ret);

// The same for an answer with another code, whose text goes with that code
// only: an address part outside 0 to 255 answers -1 and says which member
// and which part in "data".
[[gnu::format(printf, 2, 3)]] int codeError(int code, const char* format, ...);

// The recorded text, now forgotten; empty when none was recorded.
std::string takeParamError();
// The text recorded for code, empty when none was or when it was recorded
// for another code; forgotten either way.
std::string takeErrorData(int code);
