#include "app/frame_print.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "linux/log.h"
#include "linux/url_mask.h"

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Decodes a member name token the way the JSON library stores it, so that
// the mask hides exactly the members the request reader finds by the name:
// escapes resolved ("\u0050", "\n"), and the name ending at a NUL, where the
// library's text ends. Only ASCII can match the name compared with, so any
// other code point becomes one byte that matches nothing.
std::string decodeKey(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            switch (char e = raw[++i]) {
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u': {
                    unsigned value = 0x80;
                    if (i + 4 < raw.size())
                        std::sscanf(std::string(raw.substr(i + 1, 4)).c_str(), "%4x", &value);
                    i += 4;
                    c = value < 0x80 ? static_cast<char>(value) : '\x80';
                    break;
                }
                default:
                    c = e;
            }
        }
        if (c == '\0') break;
        out += c;
    }
    return out;
}

// The text of a JSON string token's inside as the JSON library reads it,
// in UTF-8 (a lone surrogate becomes '?').
std::string decodeString(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char e = raw[++i];
        if (e != 'u') {
            out += e == 'b'   ? '\b'
                   : e == 'f' ? '\f'
                   : e == 'n' ? '\n'
                   : e == 'r' ? '\r'
                   : e == 't' ? '\t'
                              : e;
            continue;
        }
        unsigned cp = '?';
        if (i + 4 < raw.size()) std::sscanf(std::string(raw.substr(i + 1, 4)).c_str(), "%4x", &cp);
        i += 4;
        if (cp >= 0xD800 && cp < 0xE000) cp = '?';
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// text as a JSON string token.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A string token holding a URL with credentials (escapes decoded, as the
// request reader sees it) comes back re-written with the password masked;
// any other token comes back as it was.
std::string maskedToken(std::string_view token)
{
    const std::string_view inside = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
    if (!mayHoldUrlPassword(inside) && inside.find("\\u") == std::string_view::npos)
        return std::string(token);
    const std::string decoded = decodeString(inside);
    if (!mayHoldUrlPassword(decoded)) return std::string(token);
    const std::string masked = maskUrlPasswords(decoded);
    return masked == decoded ? std::string(token) : quoted(masked);
}

// Returns the index just past a string token starting at text[i] == '"'.
size_t skipString(std::string_view text, size_t i)
{
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Returns the index just past the value starting at text[i].
size_t skipValue(std::string_view text, size_t i)
{
    if (i >= text.size()) return i;
    if (text[i] == '"') return skipString(text, i);
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        for (; i < text.size(); ++i) {
            if (text[i] == '"') {
                i = skipString(text, i) - 1;
            } else if (text[i] == '{' || text[i] == '[') {
                ++depth;
            } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return i;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Whether text holds "password" in any letter case. Every frame received or
// sent passes here, so it costs about one comparison per byte: OR-ing in
// 0x20 folds exactly the ASCII capitals onto the lower-case letters of the
// word, as tolower does in the C locale, and no other byte lands on them.
bool containsPasswordWord(std::string_view text)
{
    constexpr std::string_view WORD = "password";
    // Every printed frame passes here: the word can only start at a 'p' or a
    // 'P', which the library's character search finds many bytes at a time,
    // where a comparison at every byte cost a tenth of a request's
    // instructions.
    for (const char first : {'p', 'P'}) {
        for (size_t i = text.find(first); i != std::string_view::npos && i + WORD.size() <= text.size();
             i = text.find(first, i + 1)) {
            size_t k = 1;
            while (k < WORD.size() && (text[i + k] | 0x20) == WORD[k])
                ++k;
            if (k == WORD.size()) return true;
        }
    }
    return false;
}

// False for the frames that cannot name an adminPassword member nor hold a
// URL with credentials: neither the word, nor an '@', nor an escape that
// could spell either.
bool mayHoldAdminPassword(std::string_view text)
{
    return containsPasswordWord(text) || mayHoldUrlPassword(text) ||
           text.find("\\u") != std::string_view::npos;
}

}  // namespace

std::string maskAdminPassword(std::string_view text)
{
    constexpr std::string_view KEY = "adminPassword";
    // Fast path: most frames hold no password at all.
    if (!mayHoldAdminPassword(text)) return std::string(text);

    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        size_t end = skipString(text, i);
        out.append(maskedToken(text.substr(i, end - i)));
        size_t j = end;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        bool isKey = j < text.size() && text[j] == ':';
        if (!isKey || end - i < 2 || !equalsIgnoreCase(decodeKey(text.substr(i + 1, end - i - 2)), KEY)) {
            i = end;
            continue;
        }
        // Keep the colon and the white space, mask the whole value.
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        out.append(text.substr(end, j - end));
        size_t valueEnd = skipValue(text, j);
        out += (j < text.size() && text[j] == '"') ? "\"********\"" : "********";
        i = valueEnd;
    }
    return out;
}

void printFrameMasked(std::string_view header, const char* text)
{
    const std::string_view body(text);
    if (mayHoldAdminPassword(body))
        logFrame(header, maskAdminPassword(body));
    else
        logFrame(header, body);
}
