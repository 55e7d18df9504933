// The count of queued trees that their consumer has not finished with, which
// a server change waits on so that replies reach the server that asked.
#include <gtest/gtest.h>

#include "sdk/queue_manager.h"

TEST(QueueUnfinished, CountsFromProduceUntilFinishNotUntilConsume)
{
    ObjectQueue q;
    initQueue(&q, 2);
    EXPECT_EQ(q.unfinished, 0);
    ASSERT_EQ(produceObject(&q, cJSON_CreateObject(), 1), 1);
    ASSERT_EQ(produceObject(&q, cJSON_CreateObject(), 1), 1);
    EXPECT_EQ(produceObject(&q, cJSON_CreateObject(), 0), 0);  // refused: nothing to finish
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
