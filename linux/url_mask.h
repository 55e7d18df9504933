// URLs with credentials ("https://user:secret@host/fw.bin") in printed and
// journaled text: the password becomes asterisks wherever the agent or the
// simulated switch shows such a URL, as the administrator password does.
#pragma once
#include <string>
#include <string_view>

// text with the password of every URL in it replaced by "********"; the user
// name and the rest stay, so the line still says where the request went.
std::string maskUrlPasswords(std::string_view text);

// False for text that cannot hold a URL with credentials (no '@').
inline bool mayHoldUrlPassword(std::string_view text)
{
    return text.find('@') != std::string_view::npos;
}
