/*
 * Checks that the built binary, run with -v, finishes without timing out.
 */
#include <gtest/gtest.h>

#include "harness.h"

TEST(Smoke, BinaryRuns) {
    harness::RunResult r = harness::run({harness::velkaro_bin(), "-v"});
    EXPECT_FALSE(r.timed_out);
}
