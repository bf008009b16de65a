/*
 * Starts the proxy and waits up to 15 seconds for its performance log to hold three lines. It then
 * stops the proxy and checks the log line by line: each line needs exactly 30 commas, which means
 * 31 fields. The first line must be the legend that opens with the time-stamp column. The proxy's
 * own log must show no fatal marks.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "harness.h"

// The performance log gets its legend once and a line of 31 fields about
// every two seconds.
TEST(PerformanceLog, LegendThenLinesOf31Fields) {
    harness::Proxy p;
    ASSERT_TRUE(p.start()) << p.log();
    std::string path = p.dir.file("performance.log");
    ASSERT_TRUE(harness::wait_until(
        [&] {
            std::string t = harness::read_file(path);
            size_t lines = 0;
            for (char c : t) lines += c == '\n';
            // Three newlines mean the legend plus at least two data lines.
            return lines >= 3;
        },
        15000))
        << harness::read_file(path);
    EXPECT_EQ(0, p.stop());
    std::istringstream in(harness::read_file(path));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        size_t commas = 0;
        for (char c : line) commas += c == ',';
        EXPECT_EQ(30u, commas);
        if (n == 0) {
            EXPECT_EQ(0u, line.find("Time Stamp (YYYYMMDDhhmmss),"));
        }
        n++;
    }
    EXPECT_GE(n, 3);
    EXPECT_FALSE(harness::has_fatal_marks(p.log())) << p.log();
}
