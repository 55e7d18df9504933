// Queues and thread primitives. These also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "json/json_parser.h"
#include "linux/mutex.h"
#include "linux/platform_api.h"
#include "linux/sem.h"
#include "linux/thread.h"
#include "sdk/queue_manager.h"
#include "tests/unit/harness.h"

static cJSON* numbered(int n)
{
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "n", n);
    return obj;
}

// Queues live for the process in the agent; a test's own queue is taken
// apart here, with whatever it still holds.
struct TestQueue {
    explicit TestQueue(int capacity) { initQueue(&q, capacity); }
    ~TestQueue()
    {
        for (int i = 0; i < q.capacity; ++i)
            cJSON_Delete(q.slots[i]);
        std::free(q.slots);
        std::free(q.tags);
        deleteSemaphore(&q.freeSlots);
        deleteSemaphore(&q.filled);
        deleteMutex(&q.indexLock);
    }
    ObjectQueue q;
};

static int numberOf(cJSON* tree)
{
    int n = cJSON_GetObjectItem(tree, "n")->valueint;
    cJSON_Delete(tree);
    return n;
}

TEST(QueueTest, FirstInFirstOutAndWrapsAtCapacity)
{
    TestQueue tq(10);
    ObjectQueue& q = tq.q;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(produceObject(&q, numbered(i), PRODUCE_WAIT), 1);
        for (int i = 0; i < 10; ++i) {
            cJSON* t = nullptr;
            consumeObject(&q, &t);
            EXPECT_EQ(numberOf(t), i);
        }
        EXPECT_EQ(q.writeIndex, 0);
        EXPECT_EQ(q.readIndex, 0);
    }
    // The eleventh tree overall goes to slot 0.
    produceObject(&q, numbered(11), PRODUCE_WAIT);
    EXPECT_EQ(q.writeIndex, 1);
    EXPECT_EQ(numberOf(q.slots[0]), 11);
    q.slots[0] = nullptr;
}

TEST(QueueTest, FullQueueRefusesWithoutWaitingInMode0)
{
    TestQueue tq(10);
    ObjectQueue& q = tq.q;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(produceObject(&q, numbered(i), PRODUCE_TRY), 1);
    cJSON* refused = numbered(10);
    EXPECT_EQ(produceObject(&q, refused, PRODUCE_TRY), 0);
    EXPECT_EQ(numberOf(refused), 10);  // still the caller's, to be answered
    for (int i = 0; i < 10; ++i) {
        cJSON* t = nullptr;
        consumeObject(&q, &t);
        EXPECT_EQ(numberOf(t), i);
    }
}

// A server change takes the old server's requests off the front of the
// queue; the new server's, and untagged ones, stay where they are.
TEST(QueueTest, StaleObjectsAreTakenOffTheFrontOnly)
{
    TestQueue tq(4);
    ObjectQueue& q = tq.q;
    const uint32_t tags[] = {1, 1, 2, 0};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(produceObject(&q, numbered(i), PRODUCE_WAIT, tags[i]), 1);
    std::vector<int> taken;
    for (cJSON* t = nullptr; takeStaleObject(&q, 2, &t);)
        taken.push_back(numberOf(t));
    EXPECT_EQ(taken, (std::vector<int>{0, 1}));
    for (int i = 2; i < 4; ++i) {
        cJSON* t = nullptr;
        uint32_t tag = 99;
        consumeObject(&q, &t, &tag);
        EXPECT_EQ(numberOf(t), i);
        EXPECT_EQ(tag, tags[i]);
        EXPECT_FALSE(takeStaleObject(&q, 2, &t));  // the untagged one, then an empty queue
    }
}

TEST(QueueTest, NullEntriesPassThrough)
{
    TestQueue tq(2);
    ObjectQueue& q = tq.q;
    produceObject(&q, nullptr, PRODUCE_TRY);
    cJSON sentinel{};
    cJSON* t = &sentinel;
    consumeObject(&q, &t);
    EXPECT_EQ(t, nullptr);
}

TEST(QueueTest, WaitingConsumerGetsTheFirstPut)
{
    TestQueue tq(10);
    ObjectQueue& q = tq.q;
    std::atomic<int> got{-1};
    std::thread consumer([&] {
        cJSON* t = nullptr;
        consumeObject(&q, &t);
        got = numberOf(t);
    });
    produceObject(&q, numbered(42), PRODUCE_WAIT);
    consumer.join();
    EXPECT_EQ(got, 42);
}

TEST(QueueTest, SeveralProducersLoseAndDuplicateNothing)
{
    TestQueue tq(10);
    ObjectQueue& q = tq.q;
    constexpr int producers = 3, perProducer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < perProducer; ++i)
                produceObject(&q, numbered(p * perProducer + i), PRODUCE_WAIT);
        });
    std::multiset<int> seen;
    for (int i = 0; i < producers * perProducer; ++i) {
        cJSON* t = nullptr;
        consumeObject(&q, &t);
        seen.insert(numberOf(t));
    }
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(producers * perProducer));
    int expected = 0;
    for (int n : seen)
        EXPECT_EQ(n, expected++);
}

// The count of queued trees that their consumer has not finished with, which
// a server change waits on so that replies reach the server that asked.
TEST(QueueTest, UnfinishedCountsFromProduceUntilFinishNotUntilConsume)
{
    TestQueue tq(2);
    ObjectQueue& q = tq.q;
    EXPECT_EQ(q.unfinished, 0);
    ASSERT_EQ(produceObject(&q, cJSON_CreateObject(), PRODUCE_WAIT), 1);
    ASSERT_EQ(produceObject(&q, cJSON_CreateObject(), PRODUCE_WAIT), 1);
    JsonPtr refused(cJSON_CreateObject());
    EXPECT_EQ(produceObject(&q, refused.get(), PRODUCE_TRY), 0);  // refused: nothing to finish
    EXPECT_EQ(q.unfinished, 2);

    cJSON* tree = nullptr;
    consumeObject(&q, &tree);
    EXPECT_EQ(q.unfinished, 2);  // taken, still being sent
    cJSON_Delete(tree);
    finishObject(&q);
    EXPECT_EQ(q.unfinished, 1);

    consumeObject(&q, &tree);
    cJSON_Delete(tree);
    finishObject(&q);
    EXPECT_EQ(q.unfinished, 0);
}

// The command loop watches the queue for a while after a quick request and
// sleeps after a slow one; either way every request comes out once, in order.
TEST(QueueTest, CommandLoopTakesQuickAndSlowRequestsInOrder)
{
    ensureQueues();
    constexpr int count = 300;
    std::thread reader([] {
        for (int i = 0; i < count; ++i) {
            if (i % 50 == 49)
                osSleepMs(1);  // beyond the watching time
            else if (i % 3 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            ASSERT_EQ(produceObject(&writerQueue, numbered(i), PRODUCE_WAIT), 1);
        }
    });
    for (int i = 0; i < count; ++i) {
        cJSON* t = nullptr;
        readJsonCommand(&t);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(numberOf(t), i);
    }
    reader.join();
    EXPECT_EQ(trywaitSemaphore(&writerQueue.filled), 0);
}

TEST(ThreadPrimitives, TrywaitNeverBlocks)
{
    Semaphore s;
    initSemaphore(&s, 0);
    EXPECT_EQ(trywaitSemaphore(&s), 0);
    postSemaphore(&s);
    EXPECT_EQ(trywaitSemaphore(&s), 1);
    EXPECT_EQ(trywaitSemaphore(&s), 0);
    deleteSemaphore(&s);
}

TEST(ThreadPrimitives, TimedwaitTakesAPostedUnitAndOtherwiseTimesOut)
{
    Semaphore s;
    initSemaphore(&s, 0);
    EXPECT_EQ(timedwaitSemaphore(&s, 20), 0);
    std::thread poster([&] { postSemaphore(&s); });
    // Long enough that only a post can end it within the test's time.
    EXPECT_EQ(timedwaitSemaphore(&s, 60000), 1);
    poster.join();
    EXPECT_EQ(trywaitSemaphore(&s), 0);
    deleteSemaphore(&s);
}

TEST(ThreadPrimitives, MutexIsRecursiveAndReleasedWhenUnlocksMatch)
{
    Mutex m;
    initMutex(&m);
    lockMutex(&m);
    lockMutex(&m);  // the same thread may lock again
    std::atomic<bool> otherGotIt{false};
    std::atomic<bool> released{false};
    std::thread other([&] {
        lockMutex(&m);
        otherGotIt = true;
        EXPECT_TRUE(released.load());
        unlockMutex(&m);
    });
    unlockMutex(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherGotIt.load());  // one unlock is not enough
    released = true;
    unlockMutex(&m);
    other.join();
    EXPECT_TRUE(otherGotIt.load());
    deleteMutex(&m);
}

static void* storeArg(void* arg)
{
    *static_cast<int*>(arg) = 7;
    return nullptr;
}

TEST(ThreadPrimitives, ThreadRunsAndJoins)
{
    int value = 0;
    ThreadHandle h;
    ASSERT_EQ(initThread(storeArg, &value, &h), 0);
    waitForThreadExit(h);
    EXPECT_EQ(value, 7);
}
