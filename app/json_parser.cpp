/*
 * Wraps the cJSON library for reading requests and building replies. Parsing yields a tree that
 * the lookups read without changing, turning missing or wrongly typed members into null or 0.
 * Building starts at a create function and hands each child to its parent, so deleting the root
 * frees the whole tree. Printed text is a separate allocation, released with freeJsonText.
 */
#include "app/json_parser.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "linux/platform_api.h"

cJSON* parseJsonString(const char* text)
{
    if (!text) return nullptr;
    // Trailing text after the value makes the message invalid, as it would
    // for any JSON reader.
    return cJSON_ParseWithOpts(text, nullptr, 1);
}

cJSON* getJsonObjectForKey(const cJSON* node, const char* key)
{
    if (!node || !key) return nullptr;
    // When a name occurs twice, the first match is returned. The item still belongs to node.
    return cJSON_GetObjectItem(node, key);  // letter case ignored
}

const char* getJsonStringValueForKey(const cJSON* node, const char* key)
{
    const cJSON* item = getJsonObjectForKey(node, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// False, null, strings and a missing item all give 0, so a caller that must tell them from a real
// 0 has to look at the item itself.
int getJsonObjectIntValue(const cJSON* node)
{
    if (cJSON_IsTrue(node)) return 1;
    if (!cJSON_IsNumber(node)) return 0;
    double d = node->valuedouble;
    if (std::isnan(d)) return 0;
    // Clamped before the cast, since converting a double outside int's range is undefined: 3e9
    // gives INT_MAX, while -2.7 passes through and becomes -2.
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);  // truncates toward zero
}

int getJsonIntValueForKey(const cJSON* node, const char* key)
{
    return getJsonObjectIntValue(getJsonObjectForKey(node, key));
}

int getJsonBoolValueForKey(const cJSON* node, const char* key)
{
    // The number is not reduced to 0 or 1: a member holding 5 returns 5.
    return getJsonIntValueForKey(node, key);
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

// Takes ownership of child in every case; with no node to hold it, child is freed here. An
// existing member of the same name is not replaced.
void addJsonObject(cJSON* node, const char* key, cJSON* child)
{
    if (!node || !child) {
        cJSON_Delete(child);
        return;
    }
    cJSON_AddItemToObject(node, key, child);
}

void addJsonObjectStringItem(cJSON* node, const char* key, const char* text)
{
    addJsonObject(node, key, checked(cJSON_CreateString(text ? text : "")));
}

// Numbers are kept as pre-formatted raw text: the library's own number
// printing differs from the forms the service expects.
static void addRawNumber(cJSON* node, const char* key, const char* text)
{
    // A raw item is not a number to the library, so getJsonObjectIntValue reads 0 from it until
    // the tree is printed and parsed again.
    addJsonObject(node, key, checked(cJSON_CreateRaw(text)));
}

// Whole values print without a fraction (42.0 as 42, 3e9 as 3000000000), others with one decimal
// (2.54 as 2.5), and very small or large fractions with an exponent. The range test comes before
// the int cast it protects.
char* formatJsonNumber(double d, char* buf, size_t size)
{
    if (std::isnan(d) || std::isinf(d)) {
        std::snprintf(buf, size, "null");  // JSON has no form for these
    } else if (d <= INT_MAX && d >= INT_MIN &&
               std::fabs(static_cast<double>(static_cast<int>(d)) - d) <= DBL_EPSILON) {
        std::snprintf(buf, size, "%d", static_cast<int>(d));
    } else if (std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1.0e60) {
        // The limit keeps this form to 60 digits and a sign, which fits the 80-byte buffer of
        // addJsonObjectDoubleItem.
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
    // A missing or non-text member adds nothing to dest, but an empty text is copied.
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
