#include "linux/url_mask.h"

#include <cctype>

std::string maskUrlPasswords(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        if (start < done) continue;
        size_t end = start;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               std::string_view("/?#\"'<>").find(text[end]) == std::string_view::npos)
            ++end;
        const std::string_view authority = text.substr(start, end - start);
        const size_t at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        const size_t colon = authority.find(':');
        if (colon == std::string_view::npos || colon > at) continue;
        out.append(text.substr(done, start + colon + 1 - done));
        out += "********";
        done = start + at;
    }
    out.append(text.substr(done));
    return out;
}
