/*
 * Tests the Processors stage registry and the Hooks registry on local instances. The callbacks
 * append their names to a shared trace string, so each test can check which callbacks ran, in what
 * order, and what Execute returned.
 */
#include <gtest/gtest.h>

#include <string>

#include "processors.h"

namespace {

std::string trace;

int first_yes(CONNECTION_T *, Filebuf *) { trace += "first,"; return 1; }
int second_no(CONNECTION_T *, Filebuf *) { trace += "second,"; return 0; }
int third_no(CONNECTION_T *, Filebuf *) { trace += "third,"; return 0; }
int echo_args(CONNECTION_T *c, Filebuf *b) {
    trace += (c != nullptr && b != nullptr) ? "args," : "null,";
    return 0;
}

// Stages 0, 1, 2, 4 and 7 stop at the first callback that answers 1, while stages 3, 5 and 6 run
// every callback. In both cases Execute returns the answer of the last callback that ran.
TEST(Processors, StopRuleByStage) {
    struct Case {
        int stage;
        bool stops;
    };
    const Case cases[] = {{0, true},  {1, true}, {2, true}, {3, false},
                          {4, true}, {5, false}, {6, false}, {7, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stage);
        Processors p;
        ASSERT_EQ(1, p.Add(first_yes, c.stage));
        ASSERT_EQ(1, p.Add(second_no, c.stage));
        trace.clear();
        int result = p.Execute(c.stage, nullptr, nullptr);
        EXPECT_EQ(c.stops ? "first," : "first,second,", trace);
        // The result is the last callback's that ran.
        EXPECT_EQ(c.stops ? 1 : 0, result);
    }
}

// Only callbacks of the requested stage run, in registration order, and they receive the
// connection and buffer pointers unchanged. A stage with no callbacks returns 0.
TEST(Processors, RunsOnlyTheStageInRegistrationOrder) {
    Processors p;
    ASSERT_EQ(1, p.Add(second_no, STAGE_RESPONSE_CHECK));
    ASSERT_EQ(1, p.Add(echo_args, STAGE_REQUEST_CHECK));
    ASSERT_EQ(1, p.Add(third_no, STAGE_RESPONSE_CHECK));
    ASSERT_EQ(1, p.Add(first_yes, STAGE_RAW_REQUEST));
    trace.clear();
    EXPECT_EQ(0, p.Execute(STAGE_RESPONSE_CHECK, nullptr, nullptr));
    EXPECT_EQ("second,third,", trace);
    trace.clear();
    int conn = 0, buf = 0;
    p.Execute(STAGE_REQUEST_CHECK, reinterpret_cast<CONNECTION_T *>(&conn),
              reinterpret_cast<Filebuf *>(&buf));
    EXPECT_EQ("args,", trace);
    trace.clear();
    EXPECT_EQ(0, p.Execute(STAGE_REQUEST_MODIFY, nullptr, nullptr));
    EXPECT_EQ("", trace);
}

// A callback holds at most one registration across all stages: adding it to a second stage returns
// 0 and registers nothing. After Remove, it can be added again.
TEST(Processors, OneRegistrationPerCallback) {
    Processors p;
    EXPECT_EQ(1, p.Add(first_yes, STAGE_REQUEST_CHECK));
    EXPECT_EQ(0, p.Add(first_yes, STAGE_RESPONSE_CHECK));
    trace.clear();
    EXPECT_EQ(0, p.Execute(STAGE_RESPONSE_CHECK, nullptr, nullptr));
    EXPECT_EQ("", trace);
    EXPECT_EQ(1, p.Remove(first_yes));
    EXPECT_EQ(0, p.Remove(first_yes));
    EXPECT_EQ(0, p.Execute(STAGE_REQUEST_CHECK, nullptr, nullptr));
    EXPECT_EQ(1, p.Add(first_yes, STAGE_RESPONSE_CHECK));
}

int hook_no(void *a, void *b) {
    trace += (a == b) ? "no-same," : "no,";
    return 0;
}
int hook_yes(void *, void *) { trace += "yes,"; return 1; }
int hook_last(void *, void *) { trace += "last,"; return 0; }

// Each hook id stops at the first hook that returns nonzero, and that value is returned. The
// second Add of hook_last under another id is refused as a duplicate. Once hook_yes is removed,
// the chain runs to its end and hook_no sees both null arguments as equal.
TEST(Hooks, StopAtFirstOneForEveryId) {
    for (int id : {HOOK_STARTED, HOOK_BEFORE_FILTER, HOOK_AFTER_FILTER}) {
        SCOPED_TRACE(id);
        Hooks h;
        ASSERT_EQ(1, h.Add(hook_no, id));
        ASSERT_EQ(1, h.Add(hook_yes, id));
        ASSERT_EQ(1, h.Add(hook_last, id));
        ASSERT_EQ(0, h.Add(hook_last, id == 0 ? 1 : 0));
        trace.clear();
        int x = 0, y = 0;
        EXPECT_EQ(1, h.Execute(id, &x, &y));
        EXPECT_EQ("no,yes,", trace);
        trace.clear();
        EXPECT_EQ(0, h.Execute(id == 0 ? 1 : 0, nullptr, nullptr));
        EXPECT_EQ("", trace);
        EXPECT_EQ(1, h.Remove(hook_yes));
        trace.clear();
        EXPECT_EQ(0, h.Execute(id, nullptr, nullptr));
        EXPECT_EQ("no-same,last,", trace);
    }
}

}  // namespace
