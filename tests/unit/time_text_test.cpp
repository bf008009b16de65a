// The per-second local time text that stamps log lines.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "misc.h"

namespace {

std::string formatted(const char *format, time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char out[64];
    size_t n = strftime(out, sizeof out, format, &local);
    return std::string(out, n);
}

}  // namespace

// The text follows the second and the format it is asked for, whatever the
// cache held before: across a second, a minute, a day and a year, and back.
TEST(TimeText, FollowsTheSecondAndTheFormat) {
    TimeText cache;
    const char *general = "%Y %m %d %H:%M:%S";
    const char *extended = "[%d/%b/%Y:%H:%M:%S]";
    const time_t base = 1797206399;  // a second before midnight UTC, 2026-12-13
    for (time_t t : {base, base, base + 1, base + 61, base - 1, base + 86400 * 19}) {
        for (const char *format : {general, general, extended, general}) {
            const TimeText &got = localtime_text(cache, format, t);
            EXPECT_EQ(formatted(format, t), std::string(got.text, got.len)) << t << " " << format;
            EXPECT_EQ(got.len, strlen(got.text));
        }
    }
}
