#include "app/param_errors.h"

#include <cstdarg>
#include <cstdio>

#include "app/rpc_errors.h"

// The texts are short; a longer one is cut, never overrun.
static constexpr size_t TEXT_SIZE = 200;

static thread_local std::string recorded;
static thread_local int recordedFor = RPC_INVALID_PARAMS;  // the code the text goes with

static void record(int code, const char* format, va_list args)
{
    char text[TEXT_SIZE];
    std::vsnprintf(text, sizeof text, format, args);
    recorded = text;
    recordedFor = code;
}

int paramError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(RPC_INVALID_PARAMS, format, args);
    va_end(args);
    return RPC_INVALID_PARAMS;
}

int codeError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(code, format, args);
    va_end(args);
    return code;
}

int inListItem(const char* list, int index, int ret)
{
    if (ret != RPC_INVALID_PARAMS || recordedFor != RPC_INVALID_PARAMS) return ret;
    char prefix[TEXT_SIZE];
    // An item's own text starts with a member name, or with "[" for a list
    // of plain values; either follows the index directly or after a dot.
    const bool member = !recorded.empty() && recorded.front() != '[' && recorded.front() != ':';
    std::snprintf(prefix, sizeof prefix, "%s[%d]%s", list, index, member ? "." : "");
    recorded.insert(0, prefix);
    return ret;
}

std::string takeParamError()
{
    return takeErrorData(RPC_INVALID_PARAMS);
}

std::string takeErrorData(int code)
{
    std::string text;
    text.swap(recorded);
    const bool forCode = recordedFor == code;
    recordedFor = RPC_INVALID_PARAMS;
    return forCode ? text : std::string();
}
