#include <gtest/gtest.h>

#include "worker.h"

// The keep-alive wait shrinks with the slot number and the overload factor.
TEST(Worker, KeepAliveWaitFollowsSlotAndLoad) {
    struct Case {
        int slot, maxthreads, pool_timeout, overload, wait;
    };
    const Case cases[] = {
        {1, 100, 10, 1, 9},       // 99 * 10 / 101
        {50, 100, 10, 1, 3},      // 50 * 10 / 150
        {50, 100, 10, 0, 3},      // a factor below 1 counts as 1
        {50, 100, 10, 4, 1},      // 500 / 300
        {1, 16384, 1, 1, 0},      // the defaults: a check without waiting
        {0, 16384, 1, 1, 1},
        {99, 100, 10, 1, 0},
        {100, 100, 10, 1, 0},     // never negative
        {1, 16384, 2000000, 1, 1999755},  // no overflow on the way
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " " << c.maxthreads << " "
                                        << c.pool_timeout << " " << c.overload);
        EXPECT_EQ(c.wait, worker_keepalive_wait(c.slot, c.maxthreads, c.pool_timeout, c.overload));
    }
}
