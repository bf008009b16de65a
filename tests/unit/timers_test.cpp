/*
 * Tests the timer list mainly through the _at_for_test calls, which take the current time as an
 * argument, so due times and checks are exact numbers. TimersFixture makes a fresh list for each
 * test, then removes every remaining entry by id before deleting it. Each callback appends its
 * label to g_runs, whose order shows the firing order. Only the last test uses timers_add and
 * timers_check on the monotonic clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timers.h"

namespace {
// Each callback appends its argument (a label) to the run log.
std::vector<std::string> g_runs;
// arg must point to a NUL-terminated label that lives as long as the timer; the tests use local
// char arrays.
void record(void *arg) { g_runs.push_back(static_cast<const char *>(arg)); }

struct TimersFixture : ::testing::Test {
    TIMERS *t = timers_init();
    void SetUp() override { g_runs.clear(); }
    void TearDown() override {
        while (t->head != nullptr) timers_remove(t, t->head->id);
        delete t;
    }
    int count() const {
        int n = 0;
        for (TIMERS_LIST *p = t->head; p != nullptr; p = p->next) n++;
        return n;
    }
};
using Timers = TimersFixture;
}  // namespace

TEST_F(Timers, SameDueTimeFiresInOrderAdded) {
    char a[] = "a", b[] = "b", c[] = "c";
    // Ids start at 0 and rise by one per add. b and c become due at 105 (100 + 5), a at 102.
    EXPECT_EQ(0, timers_add_at_for_test(t, 100, 5, TIMER_REPEAT, record, b));
    EXPECT_EQ(1, timers_add_at_for_test(t, 100, 5, TIMER_REPEAT, record, c));
    EXPECT_EQ(2, timers_add_at_for_test(t, 100, 2, 0, record, a));
    timers_check_at_for_test(t, 104);  // one second before b and c are due
    EXPECT_EQ((std::vector<std::string>{"a"}), g_runs);
    timers_check_at_for_test(t, 105);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), g_runs);
    // The repeating b and c were rescheduled from 105 to 110 and still fire in the order they were
    // added.
    timers_check_at_for_test(t, 110);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "b", "c"}), g_runs);
}

TEST_F(Timers, RepeatRescheduling) {
    struct Case {
        const char *name;
        int interval;
        std::vector<time_t> checks;  // check times, in order
        int runs;                    // callback runs over all checks
        time_t next_due;             // due time afterwards
    };
    // For interval 0, due 100: the first check at 100 runs it and sets due 101, and the second
    // check at 100 does nothing. The same happens at 101, and 102 runs it a third time, leaving
    // due 103. In the last case the due time 120 is long past at 145, so it runs once and becomes
    // due at 146, not at 130.
    const Case kCases[] = {
        {"interval 0 fires once per second", 0, {100, 100, 101, 101, 102}, 3, 103},
        {"first run a whole interval after adding", 3, {102, 103}, 1, 106},
        // The check at 101 started the run; a callback that took 5 s makes
        // the next check 106, which runs it once more and not twice.
        {"overrun is due one second after the check", 1, {101, 106, 106}, 2, 107},
        {"missed periods are not caught up", 10, {110, 145}, 2, 146},
    };
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        g_runs.clear();
        char label[] = "r";
        int id = timers_add_at_for_test(t, 100, tc.interval, TIMER_REPEAT, record, label);
        for (time_t now : tc.checks) timers_check_at_for_test(t, now);
        EXPECT_EQ(tc.runs, (int)g_runs.size());
        // Each case adds one timer to an empty list, so head is that timer.
        ASSERT_NE(nullptr, t->head);
        EXPECT_EQ(tc.next_due, t->head->due);
        EXPECT_TRUE(timers_remove(t, id));
    }
}

TEST_F(Timers, OneShotIsFreedAndRemoveOfUnknownIdChangesNothing) {
    char x[] = "x", y[] = "y";
    timers_add_at_for_test(t, 50, 1, 0, record, x);
    int keep = timers_add_at_for_test(t, 50, 30, TIMER_REPEAT, record, y);
    // x runs at 51 and is freed; y is due at 80 and stays.
    timers_check_at_for_test(t, 51);
    timers_check_at_for_test(t, 52);
    EXPECT_EQ((std::vector<std::string>{"x"}), g_runs);
    EXPECT_EQ(1, count());
    EXPECT_FALSE(timers_remove(t, 999));
    EXPECT_EQ(1, count());
    EXPECT_EQ(keep, t->head->id);
    EXPECT_TRUE(timers_remove(t, keep));
    // A second remove of the same id finds nothing and returns false.
    EXPECT_FALSE(timers_remove(t, keep));
    EXPECT_EQ(nullptr, t->head);
}

TEST_F(Timers, RemoveKeepsTheListLinked) {
    char l[] = "l";
    int ids[4];
    // One-shot timers due at 1 to 4; no check is made, so none of them fires.
    for (int i = 0; i < 4; i++) ids[i] = timers_add_at_for_test(t, 0, i + 1, 0, record, l);
    EXPECT_TRUE(timers_remove(t, ids[1]));  // middle
    EXPECT_TRUE(timers_remove(t, ids[0]));  // head
    EXPECT_TRUE(timers_remove(t, ids[3]));  // tail
    ASSERT_NE(nullptr, t->head);
    EXPECT_EQ(ids[2], t->head->id);
    // Both links of the survivor are null, so the removals patched its neighbours' prev and next.
    EXPECT_EQ(nullptr, t->head->prev);
    EXPECT_EQ(nullptr, t->head->next);
}

TEST_F(Timers, DueTimesUseTheMonotonicClock) {
    char m[] = "m";
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    timers_add(t, 60, TIMER_REPEAT, record, m);
    clock_gettime(CLOCK_MONOTONIC, &after);
    ASSERT_NE(nullptr, t->head);
    // The due time is the add time plus 60 on CLOCK_MONOTONIC, so it lies between the clock
    // readings taken before and after the add.
    EXPECT_GE(t->head->due, before.tv_sec + 60);
    EXPECT_LE(t->head->due, after.tv_sec + 60);
    // Nothing is due for a minute on that clock, so no callback runs.
    timers_check(t);  // not due for a minute on the same clock
    EXPECT_TRUE(g_runs.empty());
}
