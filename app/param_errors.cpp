#include "app/param_errors.h"

#include <cstdarg>
#include <cstdio>

#include "app/rpc_errors.h"

// The texts are short; a longer one is cut, never overrun.
static constexpr size_t TEXT_SIZE = 200;

static thread_local std::string recorded;

int paramError(const char* format, ...)
{
    char text[TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    recorded = text;
    return RPC_INVALID_PARAMS;
}

int inListItem(const char* list, int index, int ret)
{
    if (ret != RPC_INVALID_PARAMS) return ret;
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
    std::string text;
    text.swap(recorded);
    return text;
}
