// Dotted-decimal address texts as the platform writes them.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

// The platform's address-to-text conversion writes at most IP_TEXT_SIZE bytes.
using AddressText = char[IP_TEXT_SIZE];

// Turns an address into text; 0 or the call's code. The text is always
// terminated, even when the platform misbehaves.
inline int addressToText(uint32_t address, AddressText& text)
{
    std::memset(text, 0, sizeof text);
    int ret = sys_util_ip2Str(address, text);
    text[sizeof text - 1] = '\0';
    return ret;
}
