#include "sdk/queue_manager.h"

#include <cstdlib>

#include "linux/platform_api.h"
#include "sdk/tarq_sdk.h"

int32_t Tarq_writerQueueSize = 10;
int32_t Tarq_readerQueueSize[3] = {10, 10, 10};
ObjectQueue writerQueue;
ObjectQueue readerQueue[3];

void initQueue(ObjectQueue* queue, int32_t capacity)
{
    queue->slots = static_cast<cJSON**>(std::calloc(static_cast<size_t>(capacity), sizeof(cJSON*)));
    TARQ_FATAL_ASSERT(queue->slots != nullptr);
    queue->capacity = capacity;
    initSemaphore(&queue->freeSlots, static_cast<unsigned>(capacity));
    initSemaphore(&queue->filled, 0);
    initMutex(&queue->indexLock);
    queue->writeIndex = 0;
    queue->readIndex = 0;
    queue->unfinished = 0;
}

int produceObject(ObjectQueue* queue, cJSON* tree, int mode)
{
    if (mode == PRODUCE_WAIT) {
        waitSemaphore(&queue->freeSlots);
    } else if (!trywaitSemaphore(&queue->freeSlots)) {
        cJSON_Delete(tree);
        return 0;
    }
    {
        MutexGuard guard(&queue->indexLock);
        int32_t slot = queue->writeIndex;
        queue->writeIndex = (queue->writeIndex + 1) % queue->capacity;
        queue->slots[slot] = tree;
    }
    ++queue->unfinished;
    postSemaphore(&queue->filled);
    return 1;
}

// Hands over the oldest tree; the caller has taken its unit of `filled`.
static void takeObject(ObjectQueue* queue, cJSON** tree)
{
    {
        MutexGuard guard(&queue->indexLock);
        int32_t slot = queue->readIndex;
        queue->readIndex = (queue->readIndex + 1) % queue->capacity;
        *tree = queue->slots[slot];
        queue->slots[slot] = nullptr;
    }
    postSemaphore(&queue->freeSlots);
}

void consumeObject(ObjectQueue* queue, cJSON** tree)
{
    waitSemaphore(&queue->filled);
    takeObject(queue, tree);
}

void finishObject(ObjectQueue* queue)
{
    --queue->unfinished;
}

void readJsonCommand(cJSON** request)
{
    // The printed copies of the frames handled so far, and the answers held
    // back, go out before the loop sleeps; while requests keep coming they go
    // out together.
    if (!trywaitSemaphore(&writerQueue.filled)) {
        flushFramePrints();
        sendHeldReplies();
        waitSemaphore(&writerQueue.filled);
    }
    takeObject(&writerQueue, request);
}
int writeJsonReply(cJSON* tree)
{
    return produceObject(&readerQueue[0], tree, PRODUCE_WAIT);
}
int writeJsonStatus(cJSON* tree)
{
    return produceObject(&readerQueue[1], tree, PRODUCE_WAIT);
}
int writeJsonEvent(cJSON* tree)
{
    return produceObject(&readerQueue[2], tree, PRODUCE_WAIT);
}
