/*
 * Tests the limits section, which turns XML limit rules into per-connection download and upload
 * allowances, client write throttling, 404 block pages and per-rule counters that are reset when a
 * rule's time window closes. Each test gets a fresh LimitSection, installed as the global
 * limit_section, and an empty TemplateSection. It also gets a connection whose client socket is
 * one end of a Unix socket pair, so a test can read back any page the check writes. A test loads
 * rules with configure(). Then it runs check_and_block_at, then sets the byte counts and runs
 * update_at, all at a fixed struct tm. Block pages are drained from the peer with written().
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atom.h"
#include "config_helpers.h"
#include "connection.h"
#include "header.h"
#include "limits_section.h"
#include "socket.h"
#include "templates.h"

namespace {

// VELKARO_SOURCE_DIR is a compile-time macro, so the bundled files are read from the source tree
// and not from the working directory.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// One rule as field elements; the switches after them fill what a rule
// leaves out (the first element of a name counts).
std::string rule(const std::string &fields) {
    // The switches come after the caller's fields, and since the first element of a name counts, a
    // given field overrides its switch. For example, rule("<maxdownload>100</maxdownload>") yields
    // a quota of 100 rather than the later 0.
    return "<limit>" + fields +
           "<enabled>true</enabled><timelimit>false</timelimit><timemode>true</timemode>"
           "<flags>0</flags><maxdownload>0</maxdownload><maxupload>0</maxupload>"
           "<maxrequests>0</maxrequests><rate>0</rate></limit>";
}

// Wednesday 12 March 2025, hour and minute as given.
struct tm at(int hour, int minute = 30, int mon = 2, int mday = 12, int wday = 3) {
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 are 2025 and March. Nothing
    // normalises the struct, so a caller that changes the date must pass the matching weekday
    // itself, as the Sunday case does with 16 March and 0.
    t.tm_year = 125;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// The bundled section file, the templates and limits sections built from
// it, and a connection whose client is the near end of a socket pair.
class Limits : public testcfg::ConfigTest {
protected:
    // The base setup runs first. The global template section is kept aside and replaced, so each
    // test starts from an empty template section, and TearDown puts the saved one back.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_templates_ = template_section;
        template_section = new TemplateSection;
        section = limit_section = new LimitSection;
        conn = open_connection(&peer);
        now = at(10);
    }
    // The extra connections and their peers are closed before the main one. limit_section is
    // cleared before the section is deleted, so the global never points at freed memory.
    void TearDown() override {
        for (size_t i = 0; i < extra_.size(); i++) {
            close_connection(extra_[i]);
            close(extra_peers_[i]);
        }
        close_connection(conn);
        close(peer);
        limit_section = nullptr;
        delete section;
        delete template_section;
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    // The client wraps fds[0] and the test keeps fds[1] to read what is sent. EXPECT is used
    // instead of ASSERT because gtest's ASSERT cannot return from a function that returns a value.
    CONNECTION_T *open_connection(int *far_end) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        CONNECTION_T *c = connection_new();
        c->client = new Socket(fds[0]);
        *far_end = fds[1];
        c->request = http_header_parse_request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
        EXPECT_NE(nullptr, c->request);
        return c;
    }
    // A second connection, closed at the end.
    CONNECTION_T *another() {
        int far_end = -1;
        extra_.push_back(open_connection(&far_end));
        extra_peers_.push_back(far_end);
        return extra_.back();
    }
    // The client and the parsed request are released here and their pointers nulled, so
    // connection_free is handed a connection holding neither.
    static void close_connection(CONNECTION_T *c) {
        delete c->client;
        c->client = nullptr;
        http_header_free(c->request);
        c->request = nullptr;
        connection_free(c);
    }
    // Each call loads a whole new configuration into the same section. For example, configure({},
    // false) loads "<velkaro><limits><enabled>false</enabled></limits></velkaro>" and leaves no
    // rules.
    void configure(const std::vector<std::string> &rules, bool enabled = true) {
        std::string text = std::string("<velkaro><limits><enabled>") + (enabled ? "true" : "false") +
                           "</enabled>";
        for (const std::string &r : rules) text += r;
        text += "</limits></velkaro>";
        section->load(config_doc(text), 1);
    }
    // No bounds check is made, so n must be below the number of loaded rules.
    Limit &nth(int n) {
        auto it = section->rules.begin();
        std::advance(it, n);
        return *it;
    }
    // MSG_DONTWAIT makes recv return -1 once the peer's buffer is empty, ending the loop instead
    // of blocking. The iteration cap bounds a runaway sender. Calling it also empties the peer, so
    // a later case never sees an earlier page.
    std::string written() {
        std::string out;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, (size_t)r);
        }
        return out;
    }
    // "(unset)" lets a test tell a missing variable from one set to an empty string.
    std::string variable(const char *name) {
        auto it = conn->variables.find(name);
        return it == conn->variables.end() ? "(unset)" : it->second;
    }
    // One whole request: the check, then the count of what it moved.
    int request(int64_t down = 0, int64_t up = 0) {
        int blocked = section->check_and_block_at(conn, &now);
        conn->download_bytes = down;
        conn->upload_bytes = up;
        section->update_at(conn, &now);
        return blocked;
    }
    LimitSection *section = nullptr;
    CONNECTION_T *conn = nullptr;
    int peer = -1;
    // SetUp sets this to 10:30 on the default date.
    struct tm now {};

private:
    TemplateSection *saved_templates_ = nullptr;
    std::vector<CONNECTION_T *> extra_;
    std::vector<int> extra_peers_;
};

TEST_F(Limits, NoApplicableRuleLeavesNoLimitAndTheSocketAlone) {
    configure({rule("<profiles>staff</profiles><maxdownload>100</maxdownload><rate>400</rate>")});
    // SetRate gives the group to the socket's write side, and Release then drops the local
    // reference. The check must leave this earlier group in place when no rule applies.
    LimitGroup *before = std::make_unique<LimitGroup>(1000).release();
    conn->client->SetRate(nullptr, before);
    LimitGroup::Release(before);
    conn->download_limit = conn->upload_limit = 5;
    conn->download_bytes = conn->upload_bytes = 9;

    EXPECT_EQ(0, section->check_and_block_at(conn, &now));
    EXPECT_EQ(CONN_NO_LIMIT, conn->download_limit);
    EXPECT_EQ(CONN_NO_LIMIT, conn->upload_limit);
    EXPECT_EQ(0, conn->download_bytes);
    EXPECT_EQ(0, conn->upload_bytes);
    EXPECT_EQ(before, conn->client->write_limit);
    EXPECT_FALSE(testcfg::logged("transfer download limit"));
}

// Expected allowances and DOWNLOADLIMIT/UPLOADLIMIT variables after one check; the variables show
// the chosen rule's whole quota, not what is left of it.
struct AllowanceCase {
    const char *what;
    std::vector<std::string> rules;
    uint64_t downloaded;  // already counted by the first rule
    uint64_t uploaded;
    uint32_t bypass;
    bool enabled;
    uint32_t download_limit;
    uint32_t upload_limit;
    const char *download_var;
    const char *upload_var;
};

// Worked numbers: 100 with 30 spent leaves 70, under 80, and the variable still reads 100. 250
// spent of 100 gives 0, not a wrapped value. 2K is 2048, so 48 spent leaves 2000. 1M spent of
// 1048576 leaves 0. 300 with 100 spent leaves 200.
TEST_F(Limits, AllowancesComeFromTheSmallestQuotaLeft) {
    const AllowanceCase cases[] = {
        {"two download quotas", {rule("<maxdownload>100</maxdownload>"), rule("<maxdownload>50</maxdownload>")},
         0, 0, 0, true, 50, CONN_NO_LIMIT, "50", "(unset)"},
        {"what is left of a quota", {rule("<maxdownload>100</maxdownload>"), rule("<maxdownload>80</maxdownload>")},
         30, 0, 0, true, 70, CONN_NO_LIMIT, "100", "(unset)"},
        {"a spent quota gives 0, not a block", {rule("<maxdownload>100</maxdownload>")}, 250, 0, 0, true, 0,
         CONN_NO_LIMIT, "100", "(unset)"},
        {"sizes with units", {rule("<maxdownload>2K</maxdownload><maxupload>1M</maxupload>")}, 48, 1048576, 0,
         true, 2000, 0, "2048", "1048576"},
        {"upload only", {rule("<maxupload>300</maxupload>")}, 0, 100, 0, true, CONN_NO_LIMIT, 200, "(unset)",
         "300"},
        {"no quota", {rule("<maxdownload>0</maxdownload>")}, 0, 0, 0, true, CONN_NO_LIMIT, CONN_NO_LIMIT,
         "(unset)", "(unset)"},
        {"bypassed", {rule("<maxdownload>100</maxdownload>")}, 0, 0, BYPASS_LIMITS, true, CONN_NO_LIMIT,
         CONN_NO_LIMIT, "(unset)", "(unset)"},
        {"section disabled", {rule("<maxdownload>100</maxdownload>")}, 0, 0, 0, false, CONN_NO_LIMIT,
         CONN_NO_LIMIT, "(unset)", "(unset)"},
        {"disabled rule", {rule("<enabled>false</enabled><maxdownload>100</maxdownload>")}, 0, 0, 0,
         true, CONN_NO_LIMIT, CONN_NO_LIMIT, "(unset)", "(unset)"},
    };
    for (const AllowanceCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.rules, tc.enabled);
        // Only the first rule gets counts; the second rule of a case stays untouched.
        nth(0).downloaded = tc.downloaded;
        nth(0).uploaded = tc.uploaded;
        conn->variables.clear();
        conn->bypass = tc.bypass;
        // Setting 7 first proves each expected value is written by the check and not left over.
        conn->download_limit = conn->upload_limit = 7;
        EXPECT_EQ(0, section->check_and_block_at(conn, &now));
        EXPECT_EQ(tc.download_limit, conn->download_limit);
        EXPECT_EQ(tc.upload_limit, conn->upload_limit);
        EXPECT_EQ(tc.download_var, variable("DOWNLOADLIMIT"));
        EXPECT_EQ(tc.upload_var, variable("UPLOADLIMIT"));
    }
}

TEST_F(Limits, AllowancesAreLogged) {
    configure({rule("<maxdownload>100</maxdownload><rate>800</rate>")});
    EXPECT_EQ(0, section->check_and_block_at(conn, &now));
    EXPECT_TRUE(testcfg::logged("transfer download limit: 100\n"));
    EXPECT_TRUE(testcfg::logged("transfer upload limit: 4294967295\n"));
    EXPECT_TRUE(testcfg::logged("transfer download rate: 800\n"));
}

struct BlockCase {
    const char *what;
    std::vector<std::string> rules;
    uint64_t requests;  // already counted by the last rule
    const char *page;   // text the page must hold
    const char *type;
    const char *reason;
    bool logged;
};

// 3 of 3 requests already blocks, and so does an overrun to 9. A rule's template picks the page
// but not the type or reason. Only time-limit blocks write the "blocked" log line.
TEST_F(Limits, TimeLimitAndSpentRequestQuotaBlock) {
    const BlockCase cases[] = {
        {"time limit", {rule("<timelimit>true</timelimit>")}, 0, "Page Blocked", "Time Limits",
         "time limit restrictions", true},
        {"request quota spent", {rule("<maxrequests>3</maxrequests>")}, 3, "Request limit exceeded",
         "Max Requests", "max-requests restrictions", false},
        {"request quota overrun", {rule("<maxrequests>3</maxrequests>")}, 9, "Request limit exceeded",
         "Max Requests", "max-requests restrictions", false},
        {"the rule's own page", {rule("<timelimit>true</timelimit><template>maxrequests</template>")}, 0,
         "Request limit exceeded", "Time Limits", "time limit restrictions", true},
    };
    for (const BlockCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        testcfg::log_reset();
        conn->log.Reset();
        conn->variables.clear();
        configure(tc.rules);
        // Each case has a single rule, so the last rule is also the first.
        section->rules.back().requests = tc.requests;
        EXPECT_EQ(1, section->check_and_block_at(conn, &now));
        const std::string out = written();
        // Position 0 means the page starts with the 404 status line.
        EXPECT_EQ(0u, out.find("HTTP/1.1 404 ")) << out;
        EXPECT_NE(std::string::npos, out.find(tc.page)) << out;
        EXPECT_EQ("User Limits", variable("FILTER"));
        EXPECT_EQ(tc.type, variable("LIMIT_TYPE"));
        EXPECT_EQ("limit-section", conn->log.filter);
        EXPECT_EQ(tc.reason, conn->log.reason);
        EXPECT_EQ(tc.logged, testcfg::logged("blocked: time limit restrictions"));
    }
}

// The first rule's limit and rate stay in force. The third rule, after the blocking one, is never
// applied, since its 10 and 100 are not seen. No allowance is logged for a blocked request.
TEST_F(Limits, BlockKeepsWhatEarlierRulesSet) {
    configure({rule("<maxdownload>100</maxdownload><rate>500</rate>"), rule("<timelimit>true</timelimit>"),
               rule("<maxdownload>10</maxdownload><rate>100</rate>")});
    EXPECT_EQ(1, section->check_and_block_at(conn, &now));
    EXPECT_EQ(100u, conn->download_limit);
    ASSERT_NE(nullptr, conn->client->write_limit);
    EXPECT_EQ(500u, conn->client->write_limit->rate);
    EXPECT_FALSE(testcfg::logged("transfer download limit"));
}

// With no page to send the request is still refused and nothing reaches the client.
TEST_F(Limits, MissingPageStillBlocks) {
    configure({rule("<timelimit>true</timelimit><template>no-such-page</template>")});
    EXPECT_EQ(1, section->check_and_block_at(conn, &now));
    EXPECT_EQ("", written());
}

// The window is hour 10 and now is 10:30. A reset at 10:59 is still inside the window and keeps
// the count. At 11:00 the window has closed and the count goes to 0, after which the fourth
// request passes.
TEST_F(Limits, FourthRequestOfTheWindowIsRefusedUntilItCloses) {
    configure({rule("<maxrequests>3</maxrequests><hour active=\"true\">10,10</hour>")});
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, request());
    }
    EXPECT_EQ(1, request());
    EXPECT_EQ(0u, written().find("HTTP/1.1 404 "));
    // Counting goes on past the quota; only the reset ends the refusals.
    EXPECT_EQ(4u, nth(0).requests);

    const struct tm late = at(10, 59);
    section->reset_at(&late);
    EXPECT_EQ(4u, nth(0).requests);
    const struct tm closed = at(11, 0);
    section->reset_at(&closed);
    EXPECT_EQ(0u, nth(0).requests);
    EXPECT_EQ(0, request());
}

struct CountCase {
    const char *what;
    std::string rule;
    uint32_t conn_flags;
    bool cached;  // the request has a cache object
    uint32_t bypass;
    bool enabled;
    int hour;
    uint64_t downloaded, uploaded, requests;
};

// Cache rules as the cases show: a cache hit counts upload and the request but not download,
// unless flag 1 is set or the connection is storing into the cache (CONN_CACHING). Flag 2 counts
// nothing. A closed window, a missing profile, a bypass or a disabled section stop all counting.
TEST_F(Limits, CountsWhatRulesAskFor) {
    const std::string all = "<maxdownload>1M</maxdownload><maxupload>1M</maxupload><maxrequests>10</maxrequests>";
    const CountCase cases[] = {
        {"everything", all, 0, false, 0, true, 10, 1000, 200, 1},
        {"only the quotas it has", "<maxupload>1M</maxupload>", 0, false, 0, true, 10, 0, 200, 0},
        {"flag 2 counts nothing", all + "<flags>2</flags>", 0, false, 0, true, 10, 0, 0, 0},
        {"served from the cache", all, 0, true, 0, true, 10, 0, 200, 1},
        {"served from the cache, flag 1", all + "<flags>1</flags>", 0, true, 0, true, 10, 1000, 200, 1},
        {"stored into the cache", all, CONN_CACHING, true, 0, true, 10, 1000, 200, 1},
        {"bypassed", all, 0, false, BYPASS_LIMITS, true, 10, 0, 0, 0},
        {"section disabled", all, 0, false, 0, false, 10, 0, 0, 0},
        {"outside the window", all + "<hour active=\"true\">8,9</hour>", 0, false, 0, true, 10, 0, 0, 0},
        {"profile not held", all + "<profiles>staff</profiles>", 0, false, 0, true, 10, 0, 0, 0},
    };
    for (const CountCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure({rule(tc.rule)}, tc.enabled);
        conn->flags = tc.conn_flags;
        // Only whether there is an object counts; it is never looked into.
        conn->cachemap = tc.cached ? reinterpret_cast<CACHEMAP *>(&now) : nullptr;
        conn->bypass = tc.bypass;
        conn->download_bytes = 1000;
        conn->upload_bytes = 200;
        const struct tm when = at(tc.hour);
        section->update_at(conn, &when);
        // The fake pointer is cleared at once, so no later code, TearDown included, sees it.
        conn->cachemap = nullptr;
        EXPECT_EQ(tc.downloaded, nth(0).downloaded);
        EXPECT_EQ(tc.uploaded, nth(0).uploaded);
        EXPECT_EQ(tc.requests, nth(0).requests);
    }
}

// Flag 2 stops counting but not limiting: two 5000-byte requests pass with the limit still 100. A
// request count forced to the quota of 1 then blocks.
TEST_F(Limits, FlagTwoStillBlocksAndLimits) {
    configure({rule("<maxdownload>100</maxdownload><maxrequests>1</maxrequests><flags>2</flags>")});
    EXPECT_EQ(0, request(5000));
    EXPECT_EQ(100u, conn->download_limit);
    EXPECT_EQ(0, request(5000));
    nth(0).requests = 1;
    EXPECT_EQ(1, request());
}

// 3 GiB is 3221225472. After one such request 4294967295 - 3221225472 = 1073741823 is left. After
// two, the 6442450944 bytes counted exceed the quota, so the allowance is 0, not a wrapped
// remainder. The 64-bit counter holds the whole sum.
TEST_F(Limits, LargeTransfersDoNotWrapTheQuota) {
    // The largest quota there is: 4 GiB - 1 ("4G" does not fit and is cut).
    configure({rule("<maxdownload>4G</maxdownload>")});
    ASSERT_EQ(0xFFFFFFFFu, nth(0).max_download);
    const int64_t three_gib = 3LL << 30;
    EXPECT_EQ(0, request(three_gib));
    EXPECT_EQ(0xFFFFFFFFu, conn->download_limit);
    EXPECT_EQ(0, request(three_gib));
    EXPECT_EQ(0xFFFFFFFFu - (uint32_t)three_gib, conn->download_limit);
    EXPECT_EQ(0, request());
    EXPECT_EQ(0u, conn->download_limit);
    EXPECT_EQ(2 * (uint64_t)three_gib, nth(0).downloaded);
}

// Each worker has its own connection but shares the rule. 4 x 500 requests of 100 bytes must give
// exactly 2000 requests and 200000 bytes, so any lost increment shows.
TEST_F(Limits, ConcurrentWorkersLoseNoCount) {
    configure({rule("<maxrequests>1000000</maxrequests><maxdownload>1G</maxdownload>")});
    constexpr int kWorkers = 4;
    constexpr int kRequests = 500;
    std::vector<CONNECTION_T *> conns;
    for (int i = 0; i < kWorkers; i++) conns.push_back(another());
    std::vector<std::thread> workers;
    for (CONNECTION_T *c : conns)
        workers.emplace_back([this, c] {
            for (int i = 0; i < kRequests; i++) {
                section->check_and_block_at(c, &now);
                c->download_bytes = 100;
                section->update_at(c, &now);
            }
        });
    for (std::thread &t : workers) t.join();
    EXPECT_EQ((uint64_t)kWorkers * kRequests, nth(0).requests);
    EXPECT_EQ((uint64_t)kWorkers * kRequests * 100, nth(0).downloaded);
}

struct WindowCase {
    const char *what;
    std::string window;
    int timemode;
    struct tm when;
    bool holds;
};

// Recurring mode (timemode 1) checks each field's range on its own: months 0-5 include January and
// June but not July; weekday 1-5 with hours 8-17 holds at 17:59 and not at 18:00 or on Sunday.
// Absolute mode reads month 2, day 10 to month 3, day 5 as one span from 10 March to 5 April.
// Recurring, a day range from 10 to 5 holds on no day.
TEST_F(Limits, TimeWindows) {
    const std::string months = "<month active=\"true\">0,5</month>";
    const std::string office = "<weekday active=\"true\">1,5</weekday><hour active=\"true\">8,17</hour>";
    const std::string span = "<month active=\"true\">2,3</month><day active=\"true\">10,5</day>";
    const WindowCase cases[] = {
        {"no window holds always", "", 1, at(3), true},
        {"January in months 0-5", months, 1, at(10, 0, 0, 1), true},
        {"June in months 0-5", months, 1, at(10, 0, 5, 30), true},
        {"July outside months 0-5", months, 1, at(10, 0, 6, 1), false},
        {"office hours on Wednesday", office, 1, at(17, 59), true},
        {"after office hours", office, 1, at(18, 0), false},
        {"Sunday", office, 1, at(10, 0, 2, 16, 0), false},
        {"absolute span: inside", span, 0, at(10, 0, 3, 1), true},
        {"absolute span: first day", span, 0, at(0, 0, 2, 10), true},
        {"absolute span: before", span, 0, at(23, 59, 2, 9), false},
        {"absolute span: after", span, 0, at(0, 0, 3, 6), false},
        {"the same span recurring holds nowhere", span, 1, at(10, 0, 3, 1), false},
    };
    for (const WindowCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure({rule("<timelimit>true</timelimit>" + tc.window + "<timemode>" +
                        (tc.timemode ? "true" : "false") + "</timemode>")});
        // With timelimit on, the check blocks exactly when the window holds.
        EXPECT_EQ(tc.holds ? 1 : 0, section->check_and_block_at(conn, &tc.when));
        written();
    }
}

// At 12:00 the hour-10 window has closed, so all three counters of the first rule are zeroed. With
// the section disabled, nothing is reset.
TEST_F(Limits, ResetZeroesOnlyClosedWindows) {
    configure({rule("<maxrequests>5</maxrequests><hour active=\"true\">10,10</hour>"),
               rule("<maxrequests>5</maxrequests>"),
               rule("<enabled>false</enabled><maxrequests>5</maxrequests><hour active=\"true\">10,10</hour>")});
    for (Limit &r : section->rules) r.requests = r.downloaded = r.uploaded = 2;
    const struct tm later = at(12);
    section->reset_at(&later);
    EXPECT_EQ(0u, nth(0).requests);
    EXPECT_EQ(0u, nth(0).downloaded);
    EXPECT_EQ(0u, nth(0).uploaded);
    EXPECT_EQ(2u, nth(1).requests);  // its window always holds
    EXPECT_EQ(2u, nth(2).requests);  // disabled rules are left alone

    configure({rule("<maxrequests>5</maxrequests><hour active=\"true\">10,10</hour>")}, false);
    nth(0).requests = 2;
    section->reset_at(&later);
    EXPECT_EQ(2u, nth(0).requests);
}

TEST_F(Limits, TimerCallbackResetsAtTheCurrentTime) {
    const time_t t = time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    // A month six away from now can never be the current one, so the window is surely closed when
    // limits_reset reads the clock. It acts on the section that SetUp installed as limit_section.
    const int other = (local.tm_mon + 6) % 12;
    configure({rule("<maxrequests>5</maxrequests><month active=\"true\">" + std::to_string(other) + "," +
                    std::to_string(other) + "</month>")});
    nth(0).requests = 3;
    limits_reset(nullptr);
    EXPECT_EQ(0u, nth(0).requests);
}

// Rates 800 and 400 and the shared 400 compete and 0 sets no rate. The smallest wins, and between
// the equal 400s the earlier, per-connection one is taken. Only writes are throttled, and a count
// of 1 means the socket alone holds the group.
TEST_F(Limits, SmallestRateThrottlesTheClientWrites) {
    configure({rule("<rate>800</rate>"), rule("<rate>400</rate>"), rule("<rate>0</rate>"),
               rule("<rate>400</rate><flags>4</flags>")});
    EXPECT_EQ(0, section->check_and_block_at(conn, &now));
    LimitGroup *g = conn->client->write_limit;
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(400u, g->rate);
    EXPECT_EQ(nullptr, conn->client->read_limit);
    // The first of equal rates wins, and its group belongs to the socket alone.
    EXPECT_NE(nth(3).group, g);
    EXPECT_EQ(1, g->count);

    // A later request of the connection gets a group of its own again.
    EXPECT_EQ(0, section->check_and_block_at(conn, &now));
    EXPECT_EQ(1, conn->client->write_limit->count);
}

// Without a client socket nothing can be throttled, but the download allowance is still set.
TEST_F(Limits, RequestWithoutClientIsNotThrottled) {
    configure({rule("<rate>400</rate><maxdownload>100</maxdownload>")});
    delete conn->client;
    conn->client = nullptr;
    EXPECT_EQ(0, section->check_and_block_at(conn, &now));
    EXPECT_EQ(100u, conn->download_limit);
}

// One group serves both connections. Its count of 3 drops to 2 when reconfiguring removes the
// rule, and the sockets keep a working group with rate 1000.
TEST_F(Limits, SharedRateIsOneGroupForAllConnections) {
    configure({rule("<rate>1000</rate><flags>4</flags>")});
    CONNECTION_T *second = another();
    EXPECT_EQ(0, section->check_and_block_at(conn, &now));
    EXPECT_EQ(0, section->check_and_block_at(second, &now));
    LimitGroup *shared = nth(0).group;
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(shared, conn->client->write_limit);
    EXPECT_EQ(shared, second->client->write_limit);
    EXPECT_EQ(3, shared->count);  // the rule and both sockets

    // A new configuration drops the rule's reference; the sockets keep theirs.
    configure({});
    EXPECT_EQ(2, shared->count);
    EXPECT_EQ(1000u, conn->client->write_limit->rate);
}

// Copying a rule copies its counters and takes another reference to the same group, which the
// copy's destructor gives back.
TEST_F(Limits, CopiedRuleSharesItsGroup) {
    configure({rule("<rate>1000</rate><flags>4</flags>")});
    nth(0).requests = 4;
    {
        Limit copy(nth(0));
        EXPECT_EQ(nth(0).group, copy.group);
        EXPECT_EQ(2, copy.group->count);
        EXPECT_EQ(4u, copy.requests);
    }
    EXPECT_EQ(1, nth(0).group->count);
}

TEST_F(Limits, ThrottledTransferTakesAtLeastItsTime) {
    // 100000 bytes per second in 100 ms windows of 10000 bytes: 100000 bytes
    // need ten windows after the first, so at least 0.9 s; only a lower
    // bound with room to spare is checked, a slow machine is never wrong.
    configure({rule("<rate>100000</rate>")});
    ASSERT_EQ(0, section->check_and_block_at(conn, &now));
    const std::string payload(110000, 'x');
    struct timespec t0 {}, t1 {};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_GE(conn->client->Write(payload.data(), (int)payload.size()), 0);
    ASSERT_EQ(0, conn->client->Flush());
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // CLOCK_MONOTONIC is used so a wall-clock change cannot shorten or stretch the measured time.
    const double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(seconds, 0.7);
    EXPECT_EQ(payload.size(), written().size());
}

// The bundled configuration must load one rule that, even for a connection with the workhours
// profile, sets no allowance, no throttle and no count.
TEST_F(Limits, BundledRulesLimitNothing) {
    ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
    ASSERT_EQ(1u, section->rules.size());
    conn->profiles.push_back("workhours");
    EXPECT_EQ(0, request(1000));
    EXPECT_EQ(CONN_NO_LIMIT, conn->download_limit);
    EXPECT_EQ(nullptr, conn->client->write_limit);
    EXPECT_EQ(0u, nth(0).downloaded);
}

}  // namespace
