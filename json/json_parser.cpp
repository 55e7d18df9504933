#include "json/json_parser.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "json/json_arena.h"
#include "linux/platform_api.h"

// The library keeps texts NUL-terminated, so a "\u0000" escape would cut a
// name or a value short without a trace. The parser marks such nodes in bits
// of the type word the library never looks at (it tests the low byte and
// bits 8 and 9 only); these marks are what jsonNameHoldsNul and
// jsonHoldsNul read.
static constexpr int NAME_HOLDS_NUL = 1 << 12;
static constexpr int TEXT_HOLDS_NUL = 1 << 13;

namespace {

// Before main: every tree the agent makes lives in the arena.
[[maybe_unused]] const bool arenaInstalled = installJsonArena();

// Walks the string tokens of a text the library accepted, in their order.
struct NulScanner {
    const char* p;

    // Whether the next string token holds an escaped NUL.
    bool next()
    {
        while (*p && *p != '"')
            ++p;
        if (!*p) return false;
        bool nul = false;
        for (++p; *p && *p != '"'; ++p) {
            if (*p != '\\') continue;
            if (p[1] == 'u' && std::strncmp(p + 2, "0000", 4) == 0) nul = true;
            if (p[1]) ++p;  // the escaped character, so \" does not end the token
        }
        if (*p) ++p;
        return nul;
    }
};

// The library builds each member in text order, name before value, so a
// walk in that order meets the nodes' texts in the order of the tokens.
void markNuls(cJSON* node, NulScanner& scanner, bool named)
{
    if (named && scanner.next()) node->type |= NAME_HOLDS_NUL;
    if (cJSON_IsString(node) && scanner.next()) node->type |= TEXT_HOLDS_NUL;
    const bool object = cJSON_IsObject(node);
    for (cJSON* child = node->child; child; child = child->next)
        markNuls(child, scanner, object);
}

}  // namespace

cJSON* parseJsonString(const char* text)
{
    if (!text) return nullptr;
    // Trailing text after the value makes the message invalid, as it would
    // for any JSON reader.
    cJSON* root = cJSON_ParseWithOpts(text, nullptr, 1);
    if (root && std::strstr(text, "\\u0000")) {
        NulScanner scanner{text};
        markNuls(root, scanner, false);
    }
    return root;
}

bool jsonNameHoldsNul(const cJSON* node)
{
    return node && (node->type & NAME_HOLDS_NUL) != 0;
}

bool jsonHoldsNul(const cJSON* node)
{
    if (!node) return false;
    if (node->type & TEXT_HOLDS_NUL) return true;
    for (const cJSON* child = node->child; child; child = child->next)
        if (jsonNameHoldsNul(child) || jsonHoldsNul(child)) return true;
    return false;
}

cJSON* getJsonObjectForKey(const cJSON* node, const char* key)
{
    if (!node || !key) return nullptr;
    return cJSON_GetObjectItem(node, key);  // letter case ignored
}

const char* getJsonStringValueForKey(const cJSON* node, const char* key)
{
    const cJSON* item = getJsonObjectForKey(node, key);
    // A text holding a NUL cannot be handed on whole: it counts as no string.
    if (!cJSON_IsString(item) || (item->type & TEXT_HOLDS_NUL)) return nullptr;
    return item->valuestring;
}

int getJsonObjectIntValue(const cJSON* node)
{
    if (cJSON_IsTrue(node)) return 1;
    if (!cJSON_IsNumber(node)) return 0;
    double d = node->valuedouble;
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);  // truncates toward zero
}

int getJsonIntValueForKey(const cJSON* node, const char* key)
{
    return getJsonObjectIntValue(getJsonObjectForKey(node, key));
}

// Whether a member is absent or null: the one case the checking readers leave
// to the plain ones without a question.
static bool absentOrNull(const cJSON* item)
{
    return !item || cJSON_IsNull(item);
}

bool getJsonIntegerForKey(const cJSON* node, const char* key, int* value)
{
    const cJSON* item = getJsonObjectForKey(node, key);
    if (!absentOrNull(item)) {
        if (!cJSON_IsNumber(item)) return false;
        const double d = item->valuedouble;
        if (!std::isfinite(d) || std::trunc(d) != d) return false;
    }
    *value = getJsonObjectIntValue(item);
    return true;
}

bool getJsonTextForKey(const cJSON* node, const char* key, const char** text)
{
    const cJSON* item = getJsonObjectForKey(node, key);
    *text = getJsonStringValueForKey(node, key);
    return *text || absentOrNull(item);
}

bool getJsonNumberForKey(const cJSON* node, const char* key, int* value)
{
    const cJSON* item = getJsonObjectForKey(node, key);
    *value = getJsonObjectIntValue(item);
    return absentOrNull(item) || cJSON_IsNumber(item) || cJSON_IsBool(item);
}

int getJsonArraySize(const cJSON* array)
{
    return cJSON_IsArray(array) ? cJSON_GetArraySize(array) : 0;
}

cJSON* getJsonArrayItem(const cJSON* array, int index)
{
    if (!cJSON_IsArray(array) || index < 0) return nullptr;
    return cJSON_GetArrayItem(array, index);
}

static cJSON* checked(cJSON* node)
{
    TARQ_FATAL_ASSERT(node != nullptr);
    return node;
}

cJSON* createJsonObject()
{
    return checked(cJSON_CreateObject());
}
cJSON* createJsonArray()
{
    return checked(cJSON_CreateArray());
}

void addJsonObject(cJSON* node, const char* key, cJSON* child)
{
    if (!node || !child) {
        cJSON_Delete(child);
        return;
    }
    cJSON_AddItemToObject(node, key, child);
}

// Length of the well-formed UTF-8 sequence at s, or 0 when the bytes there
// are not one (overlong forms, surrogates and code points above U+10FFFF
// included).
static size_t utf8SequenceLength(const unsigned char* s)
{
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

// Every text a reply or notification carries passes here, including the
// platform's (names, descriptions, neighbour data). A text frame must be
// UTF-8 or the service fails the connection, and the answer is then lost for
// good; so each byte that starts no well-formed sequence becomes U+FFFD.
void addJsonObjectStringItem(cJSON* node, const char* key, const char* text)
{
    if (!text) text = "";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (bytes[i] && utf8SequenceLength(bytes + i) != 0)
        i += utf8SequenceLength(bytes + i);
    if (!bytes[i]) {
        addJsonObject(node, key, checked(cJSON_CreateString(text)));
        return;
    }
    std::string clean(text, i);
    while (bytes[i]) {
        const size_t n = utf8SequenceLength(bytes + i);
        if (n == 0) {
            clean += "\xEF\xBF\xBD";
            ++i;
        } else {
            clean.append(text + i, n);
            i += n;
        }
    }
    addJsonObject(node, key, checked(cJSON_CreateString(clean.c_str())));
}

// Numbers are kept as pre-formatted raw text: the library's own number
// printing differs from the forms the service expects.
static void addRawNumber(cJSON* node, const char* key, const char* text)
{
    addJsonObject(node, key, checked(cJSON_CreateRaw(text)));
}

char* formatJsonNumber(double d, char* buf, size_t size)
{
    if (std::isnan(d) || std::isinf(d)) {
        std::snprintf(buf, size, "null");  // JSON has no form for these
    } else if (d <= INT_MAX && d >= INT_MIN &&
               std::fabs(static_cast<double>(static_cast<int>(d)) - d) <= DBL_EPSILON) {
        std::snprintf(buf, size, "%d", static_cast<int>(d));
    } else if (std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1.0e60) {
        std::snprintf(buf, size, "%.0f", d);
    } else if (std::fabs(d) < 1.0e-6 || std::fabs(d) > 1.0e9) {
        std::snprintf(buf, size, "%e", d);
    } else {
        std::snprintf(buf, size, "%.1f", d);
    }
    return buf;
}

void addJsonObjectIntItem(cJSON* node, const char* key, int32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    addRawNumber(node, key, buf);
}

void addJsonObjectDoubleItem(cJSON* node, const char* key, double value)
{
    char buf[80];
    addRawNumber(node, key, formatJsonNumber(value, buf, sizeof buf));
}

void addJsonObjectLongLongUintItem(cJSON* node, const char* key, unsigned long long value)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llu", value);
    addRawNumber(node, key, buf);
}

void addJsonObjectBoolItem(cJSON* node, const char* key, int flag)
{
    addJsonObject(node, key, checked(cJSON_CreateBool(flag != 0)));
}

void addJsonArrayItem(cJSON* array, cJSON* child)
{
    if (!array || !child) {
        cJSON_Delete(child);
        return;
    }
    cJSON_AddItemToArray(array, child);
}

void deleteJsonObject(cJSON* node)
{
    cJSON_Delete(node);
}

cJSON* initJsonRpcObject()
{
    cJSON* obj = createJsonObject();
    addJsonObjectStringItem(obj, "jsonrpc", "2.0");
    return obj;
}

void copyJsonStringItem(const cJSON* source, cJSON* dest, const char* key)
{
    // A member whose name held a NUL is another member: "id\u0000x" is no id.
    if (jsonNameHoldsNul(getJsonObjectForKey(source, key))) return;
    const char* text = getJsonStringValueForKey(source, key);
    if (text) addJsonObjectStringItem(dest, key, text);
}

char* printJsonUnformatted(const cJSON* node)
{
    return node ? cJSON_PrintUnformatted(node) : nullptr;
}
char* printJsonFormatted(const cJSON* node)
{
    return node ? cJSON_Print(node) : nullptr;
}
void freeJsonText(char* text)
{
    cJSON_free(text);
}
