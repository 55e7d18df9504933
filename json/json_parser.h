// JSON access functions. Every other module builds and prints JSON trees only
// through these, so that numbers are printed the agent's way and 64-bit
// counters are exact. Two readers test a member's type with cJSON's own
// predicates (app/poe.cpp, app/remote_access.cpp), which print nothing.
//
// Ownership: whoever holds a root owns the whole tree. add* functions copy
// texts into the tree; addJsonObject/addJsonArrayItem pass the child's
// ownership to the parent. A null node is accepted wherever a lookup result
// is passed on.
#pragma once
#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Parses a whole message (NUL-terminated); the root, or null when the text is
// not exactly one JSON value. Names and texts that hold an escaped NUL
// ("\u0000") are marked: the tree keeps only what comes before it.
cJSON* parseJsonString(const char* text);
// Whether the node's own member name held a NUL.
bool jsonNameHoldsNul(const cJSON* node);
// Whether the node's text, or any name or text inside it, held a NUL.
bool jsonHoldsNul(const cJSON* node);

cJSON* getJsonObjectForKey(const cJSON* node, const char* key);
// The member's text when it is a string; null when absent, not a string, or a
// text that held a NUL (it would be cut short).
const char* getJsonStringValueForKey(const cJSON* node, const char* key);
// The member's integer value: numbers truncated toward zero (saturated at the
// 32-bit limits), 1 for true; 0 when absent, false, a string or anything else.
int getJsonIntValueForKey(const cJSON* node, const char* key);
// For members that must be integers: false when the member is present and is
// anything but null or a number with an integral value (true and 1.5 are no
// integers); else *value gets getJsonIntValueForKey's value (0 when absent).
bool getJsonIntegerForKey(const cJSON* node, const char* key, int* value);
// For members whose absence has a meaning of its own (keep, none, off): the
// plain readers above would take a member of another kind for an absent one,
// or for 0. These answer false when the member is present, is not null, and
// is not of a kind its reader takes as sent; else they read it as the plain
// reader does.
// Text: a string without a NUL.
bool getJsonTextForKey(const cJSON* node, const char* key, const char** text);
// Number or flag: a number, true or false (getJsonIntValueForKey's value).
bool getJsonNumberForKey(const cJSON* node, const char* key, int* value);
int getJsonObjectIntValue(const cJSON* node);
int getJsonArraySize(const cJSON* array);
cJSON* getJsonArrayItem(const cJSON* array, int index);

cJSON* createJsonObject();
cJSON* createJsonArray();
void addJsonObject(cJSON* node, const char* key, cJSON* child);
// Bytes of text that are not well-formed UTF-8 are replaced with U+FFFD.
void addJsonObjectStringItem(cJSON* node, const char* key, const char* text);
void addJsonObjectIntItem(cJSON* node, const char* key, int32_t value);
void addJsonObjectBoolItem(cJSON* node, const char* key, int flag);
void addJsonObjectDoubleItem(cJSON* node, const char* key, double value);
void addJsonObjectLongLongUintItem(cJSON* node, const char* key, unsigned long long value);
void addJsonArrayItem(cJSON* array, cJSON* child);
void deleteJsonObject(cJSON* node);
// A new object whose first member is "jsonrpc": "2.0".
cJSON* initJsonRpcObject();
// Adds to dest a copy of source's string member key; nothing when there is none.
void copyJsonStringItem(const cJSON* source, cJSON* dest, const char* key);

// Text forms. The caller frees the result with freeJsonText.
char* printJsonUnformatted(const cJSON* node);
char* printJsonFormatted(const cJSON* node);
void freeJsonText(char* text);

// Writes a double in the agent's number form into buf (at least 64 bytes);
// returns buf.
char* formatJsonNumber(double value, char* buf, size_t size);

// Owner of a tree for the stretch where a handler may still stop early.
struct JsonDeleter {
    void operator()(cJSON* node) const { deleteJsonObject(node); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
