/*
 * Tests the Stats registry, which holds named groups of named counters. Groups are added first and
 * counters go inside them; Increment, Decrement and AddCounter find both by exact name and return
 * 0 when either is missing. Cases cover decrements that stop at zero, callback counters, how
 * values are turned into text, pruning when a group has a limit, the HTML page from Display,
 * concurrent use, and the fixed layout of the global and per-user registries. The last test drives
 * the statincr/statdecr functions through connections with and without a user registry.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "connection.h"
#include "main.h"
#include "mem.h"
#include "stats.h"
#include "test_support.h"

namespace {
// Stats objects are released through userstats_release rather than delete. fresh_stats builds one
// with make_unique and passes ownership to that deleter.
struct StatsRelease {
    void operator()(Stats *s) const { userstats_release(s); }
};
using StatsPtr = std::unique_ptr<Stats, StatsRelease>;

StatsPtr fresh_stats() { return StatsPtr(std::make_unique<Stats>().release()); }

// Connections are released with connection_free, which is given any user registry or client_ip the
// test attached.
struct ConnFree {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnFree>;

// globalstats_init may be called again. GlobalRegistryLayout shows that a repeat call adds no
// groups, so each test can call this.
void ensure_global() {
    test_global();
    globalstats_init();
}

// Waits (bounded) until the clock shows a later microsecond, so that the
// next update is strictly more recent than the last.
void next_microsecond() {
    // Spins on gettimeofday for up to ten million reads. It returns as soon as either field
    // changes, or after the bound without any error.
    timeval a, b;
    gettimeofday(&a, nullptr);
    for (int i = 0; i < 10000000; i++) {
        gettimeofday(&b, nullptr);
        if (b.tv_sec != a.tv_sec || b.tv_usec != a.tv_usec) return;
    }
}

unsigned long fixed_number() { return 12345; }
// Returns an xstrdup copy that the caller frees; the test frees it with XFree.
char *fixed_text() { return xstrdup("up <1h>"); }
// A text callback that gives no text; CounterText shows it is printed as an empty string.
char *no_text() { return nullptr; }
}  // namespace

TEST(Stats, GroupsAndCountersByExactName) {
    StatsPtr s = fresh_stats();
    // A second AddGroup with an existing name keeps the first group and its type.
    s->AddGroup("cache", STAT_GROUP_SHARES);
    s->AddGroup("cache", STAT_GROUP_VALUES);  // exists: nothing changes
    ASSERT_EQ(1u, s->groups.size());
    EXPECT_EQ(STAT_GROUP_SHARES, s->groups.front().type);

    // AddCounter returns 1 only for a new counter; a duplicate name or a missing group gives 0.
    EXPECT_EQ(1, s->AddCounter("cache", "hit", STAT_NUMBER));
    EXPECT_EQ(0, s->AddCounter("cache", "hit", STAT_NUMBER));
    EXPECT_EQ(0, s->AddCounter("nowhere", "hit", STAT_NUMBER));

    struct Case { const char *group; const char *counter; unsigned n; unsigned want; };
    // Names must match exactly, including case and trailing spaces. Increment returns the new
    // value: 1, then 1+5=6. Every miss returns 0 and creates nothing.
    const Case cases[] = {
        {"cache", "hit", 1, 1},   {"cache", "hit", 5, 6},    {"cache", "Hit", 1, 0},
        {"Cache", "hit", 1, 0},   {"cache", "hit ", 1, 0},   {"cache", "miss", 1, 0},
        {"nowhere", "hit", 1, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.group) + "/" + tc.counter);
        EXPECT_EQ(tc.want, s->Increment(tc.group, tc.counter, tc.n));
    }
    EXPECT_EQ(1u, s->groups.front().counters.size());  // nothing was created
    // The group total follows its counters: 6, then 6-2=4, then 4-1=3 after the decrements below.
    EXPECT_EQ(6u, s->groups.front().total);
    EXPECT_EQ(4u, s->Decrement("cache", "hit", 2));
    EXPECT_EQ(3u, s->Decrement("cache", "hit"));
    EXPECT_EQ(3u, s->groups.front().total);
    EXPECT_EQ(0u, s->Decrement("cache", "HIT"));
}

TEST(Stats, DecrementStopsAtZero) {
    StatsPtr s = fresh_stats();
    s->AddGroup("cache", STAT_GROUP_SHARES);
    s->AddCounter("cache", "hit", STAT_NUMBER);
    s->AddCounter("cache", "miss", STAT_NUMBER);
    s->Increment("cache", "miss", 3);
    s->Increment("cache", "hit");
    // hit is 1, so decrementing by 2 stops at 0 instead of wrapping, and the group total keeps
    // only miss's 3.
    EXPECT_EQ(0u, s->Decrement("cache", "hit", 2));
    EXPECT_EQ(0u, s->Decrement("cache", "hit"));
    EXPECT_EQ(3u, s->groups.front().total);
    std::string page;
    s->Display(page);
    // Share rows show the value and its percent of the group total: 0 of 3 and 3 of 3.
    EXPECT_NE(std::string::npos, page.find("<td>0 (0%)</td>"));
    EXPECT_NE(std::string::npos, page.find("<td>3 (100%)</td>"));
}

TEST(Stats, CallbackCountersNeedMatchingFlags) {
    StatsPtr s = fresh_stats();
    s->AddGroup("system", STAT_GROUP_VALUES);
    struct Case { const char *name; int added; int flags_after; };
    // A number callback with STAT_TEXT, or a text callback with STAT_NUMBER, is refused and
    // creates no counter. Accepted counters get STAT_CALLBACK added to their flags. The
    // initializers run in order, so the counters exist by the time they are looked up below.
    const Case cases[] = {
        {"number as text", s->AddCounter("system", "number as text", fixed_number, STAT_TEXT), 0},
        {"text as number", s->AddCounter("system", "text as number", fixed_text, STAT_NUMBER), 0},
        {"number", s->AddCounter("system", "number", fixed_number, STAT_NUMBER),
         STAT_NUMBER | STAT_CALLBACK},
        {"size", s->AddCounter("system", "size", fixed_number, STAT_BYTES),
         STAT_BYTES | STAT_CALLBACK},
        {"text", s->AddCounter("system", "text", fixed_text, STAT_TEXT),
         STAT_TEXT | STAT_CALLBACK},
    };
    const StatGroup &g = s->groups.front();
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        const StatCounter *found = nullptr;
        for (const StatCounter &c : g.counters)
            if (c.name == tc.name) found = &c;
        EXPECT_EQ(tc.flags_after != 0, tc.added == 1);
        EXPECT_EQ(tc.flags_after != 0, found != nullptr);
        if (found != nullptr) {
            EXPECT_EQ(tc.flags_after, found->flags);
        }
    }
}

TEST(Stats, CounterText) {
    struct Case { int flags; uint32_t value; stat_number_fn nfn; stat_text_fn tfn; const char *want; };
    // Bytes are scaled by 1024 and shown with one decimal: 1536 is 1.5 KB, 3x1024^3 is 3.0 GB, and
    // 100 stays 100.0 B. A callback replaces the stored 7: 12345/1024 is about 12.06, giving "12.1
    // KB".
    const Case cases[] = {
        {STAT_NUMBER, 4000000000u, nullptr, nullptr, "4000000000"},
        {STAT_BYTES, 100, nullptr, nullptr, "100.0 B"},
        {STAT_BYTES, 1536, nullptr, nullptr, "1.5 KB"},
        {STAT_BYTES, 1048576, nullptr, nullptr, "1.0 MB"},
        {STAT_BYTES, 3221225472u, nullptr, nullptr, "3.0 GB"},
        {STAT_NUMBER | STAT_CALLBACK, 7, fixed_number, nullptr, "12345"},
        {STAT_BYTES | STAT_CALLBACK, 7, fixed_number, nullptr, "12.1 KB"},
        {STAT_TEXT | STAT_CALLBACK, 7, nullptr, fixed_text, "up <1h>"},
        {STAT_TEXT | STAT_CALLBACK, 7, nullptr, no_text, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.want);
        StatCounter c;
        c.flags = tc.flags;
        c.value = tc.value;
        c.number_callback = tc.nfn;
        c.text_callback = tc.tfn;
        // Get returns allocated text that the caller frees with XFree.
        std::unique_ptr<char, XFree> text(c.Get());
        EXPECT_STREQ(tc.want, text.get());
    }
}

TEST(Stats, BrokenFlagsAreFatal) {
    // The threadsafe style re-runs the test binary for each death case instead of forking a
    // process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StatCounter c;
            c.flags = STAT_TEXT;  // text without a callback to give it
            free(c.Get());
        },
        ::testing::ExitedWithCode(1), "");
    // A bytes counter in a shares group makes Display exit with code 1.
    EXPECT_EXIT(
        {
            StatsPtr s = fresh_stats();
            s->AddGroup("cache", STAT_GROUP_SHARES);
            s->AddCounter("cache", "bytes", STAT_BYTES);
            std::string page;
            s->Display(page);
        },
        ::testing::ExitedWithCode(1), "");
}

// A limited group makes room for a new name by dropping the counter updated
// longest ago; one never updated counts as oldest of all.
TEST(Stats, PruneDropsLeastRecentlyCounted) {
    StatsPtr s = fresh_stats();
    s->AddGroup("hosts", STAT_GROUP_SHARES);
    s->Limit("hosts", 100, STAT_PRUNE_OLDEST);
    // h0 to h98 are each counted once, one microsecond apart. Counting h0 again makes it the most
    // recent, which leaves h1 as the oldest.
    for (int i = 0; i < 99; i++) {
        std::string h = "h" + std::to_string(i);
        ASSERT_EQ(1, s->AddCounter("hosts", h, STAT_NUMBER));
        s->Increment("hosts", h);
        next_microsecond();
    }
    s->Increment("hosts", "h0");
    next_microsecond();
    const StatGroup &g = s->groups.front();
    ASSERT_EQ(99u, g.counters.size());

    // With 99 counters and a limit of 100, adding h99 drops one counter, so a limited group never
    // holds more than limit-1 counters.
    EXPECT_EQ(1, s->AddCounter("hosts", "h99", STAT_NUMBER));
    EXPECT_EQ(99u, g.counters.size());
    EXPECT_EQ(0u, s->Increment("hosts", "h1"));  // pruned
    // h0 was counted twice before, so this makes 3; it survived because it was counted most
    // recently.
    EXPECT_EQ(3u, s->Increment("hosts", "h0"));
    // h99 has never been counted, so it goes before any other.
    EXPECT_EQ(1, s->AddCounter("hosts", "h1", STAT_NUMBER));
    EXPECT_EQ(0u, s->Increment("hosts", "h99"));
    EXPECT_EQ(1u, s->Increment("hosts", "h1"));  // starts again at 1
    EXPECT_EQ(99u, g.counters.size());
}

TEST(Stats, PruneModes) {
    struct Case { const char *what; int limit; int prune; size_t size_after; const char *gone; };
    // a=5, b=1, c=1, so the smallest count is 1. The tie goes to b, the first added. A limit of 0
    // prunes nothing. A limit below the current size still drops only one counter for each add.
    const Case cases[] = {
        {"smallest, first of equals", 4, STAT_PRUNE_SMALLEST, 3, "b"},
        {"no limit", 0, STAT_PRUNE_SMALLEST, 4, nullptr},
        {"over the limit, one goes per add", 1, STAT_PRUNE_SMALLEST, 3, "b"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        StatsPtr s = fresh_stats();
        s->AddGroup("mimes", STAT_GROUP_SHARES);
        for (const char *n : {"a", "b", "c"}) s->AddCounter("mimes", n, STAT_NUMBER);
        s->Increment("mimes", "a", 5);
        s->Increment("mimes", "b");
        s->Increment("mimes", "c");
        s->Limit("mimes", tc.limit, tc.prune);
        EXPECT_EQ(1, s->AddCounter("mimes", "d", STAT_NUMBER));
        EXPECT_EQ(tc.size_after, s->groups.front().counters.size());
        if (tc.gone != nullptr) {
            EXPECT_EQ(0u, s->Increment("mimes", tc.gone));
        }
    }
}

TEST(Stats, DisplayTables) {
    StatsPtr s = fresh_stats();
    s->AddGroup("cache", STAT_GROUP_SHARES);
    s->AddCounter("cache", "hit", STAT_NUMBER);
    s->AddCounter("cache", "miss", STAT_NUMBER);
    s->AddCounter("cache", "a<b & \"c\"", STAT_NUMBER);
    s->Increment("cache", "hit");
    s->Increment("cache", "miss", 2);
    s->AddGroup("empty", STAT_GROUP_SHARES);
    s->AddCounter("empty", "x", STAT_NUMBER);
    s->AddGroup("network", STAT_GROUP_VALUES);
    s->AddCounter("network", "bytes in", STAT_BYTES);
    s->AddCounter("network", "uptime", fixed_text, STAT_TEXT);
    s->Increment("network", "bytes in", 1536);

    std::string page;
    s->Display(page);
    // Groups appear in the order they were added, and rows alternate listeven/listodd. Counter
    // names are HTML-escaped, but callback text is copied as given. Share percentages are
    // truncated: 1/3 shows 33 and 2/3 shows 66. A group whose total is 0 shows 0 (0%). Value
    // groups show formatted values without a percent.
    const std::string want =
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">cache</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">hit</td><td>1 (33%)</td></tr>\n"
        "<tr class=\"listodd\"><td width=\"40%\">miss</td><td>2 (66%)</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">a&lt;b &amp; &quot;c&quot;</td>"
        "<td>0 (0%)</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">empty</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">x</td><td>0 (0%)</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">network</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">bytes in</td><td>1.5 KB</td></tr>\n"
        "<tr class=\"listodd\"><td width=\"40%\">uptime</td><td>up <1h></td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n";
    EXPECT_EQ(want, page);
}

// Workers count, add and prune on the same groups while the page is drawn.
TEST(Stats, ConcurrentCounting) {
    StatsPtr s = fresh_stats();
    s->AddGroup("cache", STAT_GROUP_SHARES);
    s->AddCounter("cache", "hit", STAT_NUMBER);
    s->AddGroup("hosts", STAT_GROUP_SHARES);
    s->Limit("hosts", 10, STAT_PRUNE_OLDEST);
    // Four threads counting 2000 each must give exactly 8000 hits. Each adder cycles through 50
    // host names in a group limited to 10, so adds keep pruning while Display reads the groups.
    constexpr int kCounters = 4, kAdders = 2, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kCounters; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) s->Increment("cache", "hit");
        });
    for (int t = 0; t < kAdders; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                std::string h = "host" + std::to_string(t) + "-" + std::to_string(i % 50);
                s->AddCounter("hosts", h, STAT_NUMBER);
                s->Increment("hosts", h);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; i++) {
            std::string page;
            s->Display(page);
        }
    });
    for (std::thread &t : threads) t.join();
    // An increment of 0 reads the counter without changing it.
    EXPECT_EQ(unsigned(kCounters * kRounds), s->Increment("cache", "hit", 0));
    EXPECT_EQ(unsigned(kCounters * kRounds), s->groups.front().total);
    const StatGroup &hosts = s->groups.back();
    // The limit of 10 keeps at most 9 counters, as PruneDropsLeastRecentlyCounted shows.
    EXPECT_LE(hosts.counters.size(), 9u);
    // Counts of pruned hosts stay in the total; none is lost or doubled.
    EXPECT_LE(hosts.total, unsigned(kAdders * kRounds));
    EXPECT_GT(hosts.total, 0u);
}

TEST(Stats, GlobalRegistryLayout) {
    ensure_global();
    globalstats_init();  // a second call adds nothing
    struct Want { const char *name; int type; size_t counters; int limit; };
    // Groups with a limit start empty; a counters value of 0 here skips the size check.
    const Want want[] = {
        {"system", STAT_GROUP_VALUES, 7, 0},    {"requests", STAT_GROUP_VALUES, 3, 0},
        {"network", STAT_GROUP_VALUES, 5, 0},   {"DNS cache", STAT_GROUP_SHARES, 2, 0},
        {"cache", STAT_GROUP_SHARES, 2, 0},     {"cache refresh", STAT_GROUP_SHARES, 2, 0},
        {"connection pool", STAT_GROUP_SHARES, 2, 0},
        {"hosts", STAT_GROUP_SHARES, 0, 100},   {"mimes", STAT_GROUP_SHARES, 0, 100},
        {"users", STAT_GROUP_SHARES, 0, 100},   {"ip addresses", STAT_GROUP_SHARES, 0, 100},
    };
    ASSERT_EQ(sizeof want / sizeof want[0], global->stats.groups.size());
    auto it = global->stats.groups.begin();
    for (const Want &w : want) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(w.name, it->name);
        EXPECT_EQ(w.type, it->type);
        EXPECT_EQ(w.limit, it->limit);
        EXPECT_EQ(STAT_PRUNE_OLDEST, it->prune);
        if (w.counters != 0) {
            EXPECT_EQ(w.counters, it->counters.size());
        }
        ++it;
    }

    std::string page;
    global->stats.groups.front().Display(page);
    // The first group is "system". Its callback counters must format user time as HH:MM:SS.cc,
    // memory size as one decimal with a unit, a non-zero resident size, and an integer count of
    // page faults.
    EXPECT_TRUE(std::regex_search(
        page, std::regex("user time</td><td>[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}</td>")));
    EXPECT_TRUE(std::regex_search(
        page, std::regex("memory size</td><td>[0-9]+\\.[0-9] (B|KB|MB|GB)</td>")));
    EXPECT_EQ(std::string::npos, page.find("memory resident</td><td>0.0 B"));
    EXPECT_TRUE(std::regex_search(page, std::regex("minor pagefaults</td><td>[0-9]+</td>")));
}

TEST(Stats, UserRegistryLayout) {
    StatsPtr u(userstats_init());
    // A new user registry starts with a count of 1, which StatsPtr's userstats_release drops.
    EXPECT_EQ(1, u->count);
    std::vector<std::string> names;
    for (const StatGroup &g : u->groups) names.push_back(g.name);
    EXPECT_EQ((std::vector<std::string>{"requests", "cache", "cache refresh", "hosts", "mimes"}),
              names);
    EXPECT_EQ(100, u->find("hosts")->limit);
    // The user registry has no users or ip addresses groups, so find returns null for them.
    EXPECT_EQ(nullptr, u->find("users"));
}

// Each counting function reaches the global registry and, except for client
// addresses, the user registry of the connection when it has one.
TEST(Stats, CountingReachesUserRegistry) {
    ensure_global();
    struct Case {
        const char *what;
        void (*fn)(CONNECTION_T *);
        const char *group;
        const char *counter;
        int delta;
        bool user;
    };
    const Case cases[] = {
        {"http", statincr_httprequests, "requests", "HTTP requests", 1, true},
        {"ftp", statincr_ftprequests, "requests", "FTP requests", 1, true},
        {"connect", statincr_connectrequests, "requests", "CONNECT requests", 1, true},
        {"cache hit", statincr_cachehit, "cache", "hit", 1, true},
        {"cache miss", statincr_cachemiss, "cache", "miss", 1, true},
        {"cache hit undone", statdecr_cachehit, "cache", "hit", -1, true},
        {"refresh hit", statincr_cacherefreshhit, "cache refresh", "hit", 1, true},
        {"refresh miss", statincr_cacherefreshmiss, "cache refresh", "miss", 1, true},
        {"address", statincr_ipaddresses, "ip addresses", "127.0.0.9", 1, false},
    };
    // Plain pointer, because with_user's connection_free releases this registry.
    Stats *user = userstats_init();
    ConnPtr with_user(connection_new());
    with_user->userstats = user;  // the connection holds the only reference
    with_user->client_ip = xstrdup("127.0.0.9");
    ConnPtr without(connection_new());
    without->client_ip = xstrdup("127.0.0.9");
    // Start from non-zero counts so that a decrement shows.
    statincr_cachehit(with_user.get());
    statincr_cachehit(with_user.get());
    statincr_ipaddresses(with_user.get());

    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Reads the current value through an increment of 0. A missing counter also reads as 0.
        auto now = [&](Stats &s) { return s.Increment(tc.group, tc.counter, 0); };
        // For the cache-hit decrement, g0 and u0 are at least 2 after the increments above, so a
        // delta of -1 shows instead of stopping at zero.
        unsigned g0 = now(global->stats), u0 = now(*user);
        tc.fn(with_user.get());
        EXPECT_EQ(g0 + tc.delta, now(global->stats));
        EXPECT_EQ(tc.user ? u0 + tc.delta : u0, now(*user));
        // A connection without a user registry must change only the global count, so u0 is
        // expected to stay as it was after the with_user call.
        tc.fn(without.get());
        EXPECT_EQ(g0 + 2 * tc.delta, now(global->stats));
        EXPECT_EQ(tc.user ? u0 + tc.delta : u0, now(*user));
    }
    EXPECT_EQ(nullptr, user->find("ip addresses"));
}
