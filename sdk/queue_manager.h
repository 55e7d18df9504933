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
    uint32_t* tags;       // beside each slot: the server generation its tree belongs to, 0 for none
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
    PRODUCE_TRY = 0,   // returns 0, the tree still the caller's (the frame reader answers it 10001)
    PRODUCE_WAIT = 1,  // waits for a free slot (answers and notifications are never dropped)
};
// 1 when the tree was queued with its tag (a server generation, see
// tarq_sdk.h; 0 for none); 0 when the queue is full (PRODUCE_TRY only).
int produceObject(ObjectQueue* queue, cJSON* tree, ProduceMode mode, uint32_t tag = 0);
// Waits for the oldest tree and hands it over (it may be null: a message
// that did not parse is queued as an empty entry), and its tag when asked.
void consumeObject(ObjectQueue* queue, cJSON** tree, uint32_t* tag = nullptr);
// Takes the oldest tree when it is there and its tag is neither 0 nor
// current: true, and it is the caller's. Trees are queued in the order of
// their generations, so repeated calls take the stale ones off the front.
bool takeStaleObject(ObjectQueue* queue, uint32_t current, cJSON** tree);
// The consumer is done with a tree it took (the frame writers: it is sent).
void finishObject(ObjectQueue* queue);

// What the command loop's read needs from the connection manager, which
// sits above the queues: set once by initConnection (connectCommandIntake)
// before the command loop runs. Until then nothing is stale and nothing is
// sent before the loop sleeps.
struct CommandIntake {
    void (*beforeSleep)();  // sends the answers held back for a batch (sendHeldReplies)
    // The current server generation (tarq_sdk.h): a request tagged with
    // another (not 0) is of a server the agent has moved away from...
    const std::atomic<uint32_t>* serverGeneration;
    void (*dropStale)(cJSON* request);  // ...and goes here instead, which frees it
    // While the command loop holds the connection's reading role (tarq_sdk.cpp
    // says when), it reads its next request off the socket itself: true with
    // the request and its generation; false when the role is the frame
    // reader's, and the request comes through the queue. May be null.
    bool (*readOwn)(cJSON** request, uint32_t* generation);
    void (*sleeping)(bool sleeps);  // around the wait on an empty queue; may be null
    // Around the handling of each request the loop returns: begins before it
    // returns one, ends when it is asked for the next. May be null.
    void (*handlingBegins)();
    void (*handlingEnds)();
};
void setCommandIntake(const CommandIntake& intake);

// The command loop's next request, from the inbound queue or, while the
// loop holds the reading role, from the socket (CommandIntake::readOwn). A request of a server the agent has
// moved away from (its tag no longer serverGeneration) is dropped with a line on the log instead: it must not
// be carried out, nor answered on the new server. The request's tag becomes the one its answers carry.
void readJsonCommand(cJSON** request);
// The server generation of the request the command loop took last: its
// answers go out only on a connection of that generation.
uint32_t answerGeneration();
// Queues an answer to the request the command loop is handling (tagged with
// answerGeneration()).
int writeJsonReply(cJSON* tree);
// Queues an answer with the given tag (held answers whose send failed).
int writeJsonReplyTagged(cJSON* tree, uint32_t tag);
// Queues an error object that answers no request (the notification
// threads'): untagged, it goes to whichever server is connected.
int writeJsonNotice(cJSON* tree);
int writeJsonStatus(cJSON* tree);
int writeJsonEvent(cJSON* tree);
