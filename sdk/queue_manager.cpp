#include "sdk/queue_manager.h"

#include <cstdlib>

#include "linux/platform_api.h"

int32_t Tarq_writerQueueSize = 10;
int32_t Tarq_readerQueueSize[3] = {10, 10, 10};
ObjectQueue writerQueue;
ObjectQueue readerQueue[3];

void initQueue(ObjectQueue* queue, int32_t capacity)
{
    queue->slots = static_cast<cJSON**>(std::calloc(static_cast<size_t>(capacity), sizeof(cJSON*)));
    queue->tags = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(uint32_t)));
    TARQ_FATAL_ASSERT(queue->slots != nullptr && queue->tags != nullptr);
    queue->capacity = capacity;
    initSemaphore(&queue->freeSlots, static_cast<unsigned>(capacity));
    initSemaphore(&queue->filled, 0);
    initMutex(&queue->indexLock);
    queue->writeIndex = 0;
    queue->readIndex = 0;
    queue->unfinished = 0;
}

int produceObject(ObjectQueue* queue, cJSON* tree, ProduceMode mode, uint32_t tag)
{
    if (mode == PRODUCE_WAIT)
        waitSemaphore(&queue->freeSlots);
    else if (!trywaitSemaphore(&queue->freeSlots))
        return 0;
    {
        MutexGuard guard(&queue->indexLock);
        int32_t slot = queue->writeIndex;
        queue->writeIndex = (queue->writeIndex + 1) % queue->capacity;
        queue->slots[slot] = tree;
        queue->tags[slot] = tag;
    }
    ++queue->unfinished;
    postSemaphore(&queue->filled);
    return 1;
}

// Hands over the oldest tree and its tag; the caller holds indexLock and
// has taken its unit of `filled`, and posts `freeSlots` after the lock.
static void takeSlot(ObjectQueue* queue, cJSON** tree, uint32_t* tag)
{
    int32_t slot = queue->readIndex;
    queue->readIndex = (queue->readIndex + 1) % queue->capacity;
    *tree = queue->slots[slot];
    if (tag) *tag = queue->tags[slot];
    queue->slots[slot] = nullptr;
    queue->tags[slot] = 0;
}

static void takeObject(ObjectQueue* queue, cJSON** tree, uint32_t* tag)
{
    {
        MutexGuard guard(&queue->indexLock);
        takeSlot(queue, tree, tag);
    }
    postSemaphore(&queue->freeSlots);
}

void consumeObject(ObjectQueue* queue, cJSON** tree, uint32_t* tag)
{
    waitSemaphore(&queue->filled);
    takeObject(queue, tree, tag);
}

bool takeStaleObject(ObjectQueue* queue, uint32_t current, cJSON** tree)
{
    {
        MutexGuard guard(&queue->indexLock);
        const uint32_t tag = queue->tags[queue->readIndex];
        if (tag == 0 || tag == current) return false;
        // A unit of `filled` proves an entry nobody has claimed yet; a
        // consumer that claimed one before takes the entry after this one,
        // which is as good to it as the front.
        if (!trywaitSemaphore(&queue->filled)) return false;
        takeSlot(queue, tree, nullptr);
    }
    postSemaphore(&queue->freeSlots);
    return true;
}

void finishObject(ObjectQueue* queue)
{
    --queue->unfinished;
}

// Command loop only.
static uint32_t takenGeneration = 0;
static CommandIntake intake{};

void setCommandIntake(const CommandIntake& hooks)
{
    intake = hooks;
}

void readJsonCommand(cJSON** request)
{
    if (intake.handlingEnds) intake.handlingEnds();
    for (;;) {
        if (!intake.readOwn || !intake.readOwn(request, &takenGeneration)) {
            // The printed copies of the frames handled so far, and the answers
            // held back, go out before the loop sleeps; while requests keep
            // coming they go out together.
            if (!trywaitSemaphore(&writerQueue.filled)) {
                flushFramePrints();
                if (intake.beforeSleep) intake.beforeSleep();
                if (intake.sleeping) intake.sleeping(true);
                waitSemaphore(&writerQueue.filled);
                if (intake.sleeping) intake.sleeping(false);
            }
            takeObject(&writerQueue, request, &takenGeneration);
        }
        if (takenGeneration == 0 || !intake.serverGeneration ||
            takenGeneration == intake.serverGeneration->load()) {
            if (intake.handlingBegins) intake.handlingBegins();
            return;
        }
        intake.dropStale(*request);
    }
}

uint32_t answerGeneration()
{
    return takenGeneration;
}

int writeJsonReply(cJSON* tree)
{
    return produceObject(&readerQueue[0], tree, PRODUCE_WAIT, takenGeneration);
}
int writeJsonReplyTagged(cJSON* tree, uint32_t tag)
{
    return produceObject(&readerQueue[0], tree, PRODUCE_WAIT, tag);
}
int writeJsonNotice(cJSON* tree)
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
