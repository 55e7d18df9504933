// The pending list of the two notification threads: the elements built while
// the service has been silent, oldest first, of which only the newest ten are
// kept so that a long idle period costs bounded memory.
#pragma once
#include <cJSON.h>

#include "json/json_parser.h"

inline constexpr int PENDING_MAX = 10;
// Seconds of silence after which the service is taken to be away and the
// threads hold their elements instead of sending them.
inline constexpr uint32_t SILENCE_SECONDS = 24;

struct PendingList {
    cJSON* items[PENDING_MAX] = {};
    int count = 0;
};

// Takes ownership of item; when the list is full the oldest is freed.
inline void pendingAdd(PendingList* list, cJSON* item)
{
    if (list->count == PENDING_MAX) {
        deleteJsonObject(list->items[0]);
        for (int i = 1; i < PENDING_MAX; ++i)
            list->items[i - 1] = list->items[i];
        list->count = PENDING_MAX - 1;
    }
    list->items[list->count++] = item;
}

// Moves every pending item, in order, into array and empties the list.
inline void pendingMoveTo(PendingList* list, cJSON* array)
{
    for (int i = 0; i < list->count; ++i) {
        addJsonArrayItem(array, list->items[i]);
        list->items[i] = nullptr;
    }
    list->count = 0;
}

inline void pendingClear(PendingList* list)
{
    for (int i = 0; i < list->count; ++i)
        deleteJsonObject(list->items[i]);
    list->count = 0;
}
