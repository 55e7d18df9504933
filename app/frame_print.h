// The printed copies of frames: every received and every sent frame is
// printed, with the value of every "adminPassword" member and the password of
// every URL with credentials masked.
#pragma once
#include <string>
#include <string_view>

// Copy of a frame's text for printing, with the value of every
// "adminPassword" member replaced by asterisks, and the password of every URL
// in a string (maskUrlPasswords) too. A name counts when the
// request reader's lookup would find it: escapes decoded, letter case
// ignored, and the name ending at an escaped NUL as the parsed name does.
// The frame itself is unchanged.
std::string maskAdminPassword(std::string_view text);

// Prints text (up to its first NUL) under its header line, masked, into the
// output buffer; the connection manager flushes it (flushFramePrints).
void printFrameMasked(std::string_view header, const char* text);
