// The one reader of HTTP dates (Expires, Date, Last-Modified): its three
// forms, what it refuses, and its independence of the local time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "main.h"
#include "misc.h"

namespace {

// Sets TZ for the life of the object.
class Zone {
public:
    explicit Zone(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~Zone() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

constexpr time_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
    struct Case {
        const char *text;
        bool valid;
        time_t when;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, kNov1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, kNov1994},
        {"Sun Nov  6 08:49:37 1994", true, kNov1994},
        {"Sun Nov 16 08:49:37 1994", true, kNov1994 + 10 * 86400},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", true, kNov1994},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Wed, 31 Dec 2008 23:59:60 GMT", true, 1230768000},  // a leap second
        {"Tue, 29 Feb 2000 12:00:00 GMT", true, 951825600},
        // Two-digit years: more than 50 years ahead is the century before.
        {"Tuesday, 01-Jan-30 00:00:00 GMT", true, 1893456000},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 AEST", false, 0},
        {"Sun, 06 Nov 1994 08:49:37", false, 0},
        {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:61 GMT", false, 0},
        {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {"Mon, 29 Feb 1900 08:49:37 GMT", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", false, 0},
        {"Sun, 06 November 1994 08:49:37 GMT", false, 0},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
        {"Sun Nov 6 08:49:37 1994", false, 0},
        {"0", false, 0},
        {"-1", false, 0},
        {"", false, 0},
    };
    const int saved = gmtoffset;
    gmtoffset = 0;
    for (const char *zone : {"UTC", "Australia/Sydney", "America/New_York"}) {
        Zone z(zone);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.text);
            time_t when = 12345;
            EXPECT_EQ(c.valid, http_date_read(c.text, &when));
            EXPECT_EQ(c.valid ? c.when : 12345, when);
        }
    }
    time_t when = 12345;
    EXPECT_FALSE(http_date_read(nullptr, &when));
    gmtoffset = saved;
}

// Dates land on the clock the cache compares them with: the real moment
// plus gmtoffset.
TEST(HttpDate, GivesTimesOnTheCacheClock) {
    const int saved = gmtoffset;
    gmtoffset = -36000;
    time_t when = 0;
    ASSERT_TRUE(http_date_read("Sun, 06 Nov 1994 08:49:37 GMT", &when));
    EXPECT_EQ(kNov1994 - 36000, when);
    gmtoffset = saved;
}

}  // namespace
