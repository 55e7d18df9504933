// Port list text of a port set, shared by the MAC table and whoever shows
// port sets as text.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Appends to the NUL-terminated text (size bytes in all) the 1-based numbers
// of the logical ports in the set, 0 to sys_logic_port_num_ret() - 1, in
// ascending order: items separated by ",", a run of two or more consecutive
// ports written first-last ("1,3-5"). An empty set appends nothing. Only
// whole items are appended: when the next one would not fit, the text ends
// before it and the result is 1; else 0.
int Tarq_Bitmap2numstr(const uint32_t (&portSet)[PORT_SET_WORDS], char* text, size_t size);
