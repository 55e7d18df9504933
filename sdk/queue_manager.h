// Bounded FIFO queues of JSON trees between the connection threads and the
// rest of the agent. A tree handed to a queue belongs to the queue until it
// is taken; a tree the queue refuses is freed by the queue.
#pragma once
#include <cJSON.h>

#include <atomic>
#include <cstdint>

#include "linux/mutex.h"
#include "linux/sem.h"

struct ObjectQueue {
    cJSON** slots;        // ring of queued trees, one per entry of capacity
    Semaphore freeSlots;  // slots that may be filled
    Semaphore filled;     // trees waiting to be taken
    Mutex indexLock;      // guards the two indexes (and nothing else)
    int32_t capacity;
    int32_t writeIndex;  // next slot to fill
    int32_t readIndex;   // next slot to take
    // Trees queued and not yet finished by their consumer (finishObject):
    // counted before a tree becomes visible, so zero means nothing is left
    // to take and nothing taken is still being worked on.
    std::atomic<int32_t> unfinished;
};

extern int32_t Tarq_writerQueueSize;
extern int32_t Tarq_readerQueueSize[3];
// The names read backwards from the socket's side: writerQueue is what the
// connection writes into the agent, readerQueue what it reads out of it.
// writerQueue carries INBOUND requests: frame reader -> command loop.
extern ObjectQueue writerQueue;
// readerQueue carries OUTBOUND messages to their frame writers: 0 replies and
// error objects, 1 status updates, 2 events.
extern ObjectQueue readerQueue[3];

void initQueue(ObjectQueue* queue, int32_t capacity);

// What produceObject does when the queue is full.
enum ProduceMode : int {
    PRODUCE_DROP = 0,  // frees the tree and returns 0 (the frame reader: an 11th waiting request is lost)
    PRODUCE_WAIT = 1,  // waits for a free slot (answers and notifications are never dropped)
};
// 1 when the tree was queued; 0 when it was dropped (PRODUCE_DROP only).
int produceObject(ObjectQueue* queue, cJSON* tree, int mode);
// Waits for the oldest tree and hands it over (it may be null: a message
// that did not parse is queued as an empty entry).
void consumeObject(ObjectQueue* queue, cJSON** tree);
// The consumer is done with a tree it took (the frame writers: it is sent).
void finishObject(ObjectQueue* queue);

void readJsonCommand(cJSON** request);
int writeJsonReply(cJSON* tree);
int writeJsonStatus(cJSON* tree);
int writeJsonEvent(cJSON* tree);
