/*
 * Tests for the URL filter section: a fixture installs a fresh FilterSection as the global
 * filter_section, loads it from XML built out of allow and deny rule fragments, and runs the check
 * the way a real request does. A first check may set lookup.wanted and return early. The host is
 * then resolved with the lock released, and the check runs again with the address filled in. The
 * tests cover how policy and lists decide, address ranges, how many look-ups a check costs (read
 * from the performance log's DNS counters), the block reply and log, the check page, reloads
 * racing with checks, rule copies, and the allow/deny switch every filter section shares.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "filters_helpers.h"
#include "hash.h"
#include "network.h"
#include "performance.h"
#include "processors.h"
#include "urlfilter.h"

namespace {

class UrlFilter : public testfilters::FilterTest {
protected:
    // The DNS cache and performance log are created only when absent and are not freed in
    // TearDown, so they persist from test to test; lookups() reads this log's counters.
    void SetUp() override {
        FilterTest::SetUp();
        if (global->dnscache == nullptr) global->dnscache = hash_create(DNSCACHE_BUCKETS);
        if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
        // The global pointer is saved so TearDown can restore it; section and filter_section name
        // the same new object, so code reading the global sees the rules configure() loads.
        saved_ = filter_section;
        section = filter_section = new FilterSection;
    }
    void TearDown() override {
        // The section is deleted before the saved global is restored, so no later test sees a
        // dangling filter_section.
        delete section;
        filter_section = saved_;
        FilterTest::TearDown();
    }
    // Loads the section: each rule a run of field elements (the first
    // element of a name counts, so the flag after them only fills a gap).
    void configure(int policy, const std::vector<std::string> &allow,
                   const std::vector<std::string> &deny, const std::string &page = "",
                   bool enabled = true) {
        // For configure(1, {"<host>x</host>"}, {}) the text holds
        // <policy>1</policy><template></template><allow><host>x</host><enabled>true</enabled></allow>;
        // an empty page leaves the template element empty.
        std::string text = "<velkaro><url-filtering><enabled>" + std::string(enabled ? "true" : "false") +
                           "</enabled><policy>" + std::to_string(policy) + "</policy><template>" + page +
                           "</template>";
        for (const std::string &r : allow) text += "<allow>" + r + "<enabled>true</enabled></allow>";
        for (const std::string &r : deny) text += "<deny>" + r + "<enabled>true</enabled></deny>";
        text += "</url-filtering></velkaro>";
        section->load(config_doc(text), 1);
    }
    // The deciding rule's comment, "default" for the policy's own refusal,
    // or "pass"; resolves the host between two walks as a real check does.
    std::string decision() {
        FilterLookup lookup;
        section->read_lock();
        const Filter *rule = section->check(conn, lookup);
        // The lock is dropped before filter_lookup so the section is not held during resolution;
        // the rule from the first walk is discarded and the second walk decides.
        if (lookup.wanted) {
            section->unlock();
            filter_lookup(conn, lookup);
            section->read_lock();
            rule = section->check(conn, lookup);
        }
        // The default rule is recognised by address, not by its comment.
        std::string out = rule == nullptr                 ? "pass"
                          : rule == &section->default_rule ? "default"
                                                           : rule->comment;
        section->unlock();
        return out;
    }
    // A hit, a miss and a failure each count, so any resolve attempt raises the sum by one
    // whatever its outcome.
    static uint64_t lookups() {
        return performance_log->get_dns_hit() + performance_log->get_dns_miss() +
               performance_log->get_dns_fail();
    }
    FilterSection *section = nullptr;

private:
    FilterSection *saved_ = nullptr;
};

// Expecting 0 relies on filter_reqcheck already being registered at the request-check stage before
// this test runs.
TEST_F(UrlFilter, RegistersItsRequestCheck) {
    // A second registration of the same callback is refused.
    EXPECT_EQ(0, processors.Add(filter_reqcheck, STAGE_REQUEST_CHECK));
}

// expected is the deciding rule's comment, "default" or "pass", as decision() returns it.
struct PolicyCase {
    const char *what;
    int policy;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    const char *expected;
};

TEST_F(UrlFilter, PolicyAndListsDecide) {
    const PolicyCase cases[] = {
        {"allow policy, no rules", 0, {}, {}, "pass"},
        {"deny policy, no rules", 1, {}, {}, "default"},
        {"deny rule matches", 0, {}, {"<comment>d</comment><host>example</host>"}, "d"},
        {"deny rule misses", 0, {}, {"<comment>d</comment><host>example\\.org</host>"}, "pass"},
        {"allow rule overrides deny", 0, {"<path>^/shop/</path>"}, {"<comment>d</comment>"}, "pass"},
        {"allow rule admits", 1, {"<host>www\\.example\\.com</host>"}, {}, "pass"},
        {"allow rule misses", 1, {"<host>example\\.org</host>"}, {}, "default"},
        {"deny overrides allow", 1, {"<host>example</host>"}, {"<comment>d</comment><path>cart</path>"}, "d"},
        {"first matching deny counts", 0, {}, {"<comment>first</comment>", "<comment>second</comment>"}, "first"},
        {"disabled deny is skipped", 0, {},
         {"<comment>off</comment><enabled>false</enabled>", "<comment>on</comment>"}, "on"},
        {"disabled allow is skipped", 1, {"<enabled>false</enabled>"}, {}, "default"},
        {"profile not held", 0, {}, {"<comment>d</comment><profiles>staff</profiles>"}, "pass"},
        {"profile absent", 0, {}, {"<comment>d</comment><profiles>!staff</profiles>"}, "d"},
        {"host ignores case", 0, {}, {"<comment>d</comment><host>EXAMPLE\\.COM</host>"}, "d"},
        {"path unanchored", 0, {}, {"<comment>d</comment><path>cart</path>"}, "d"},
        {"host pattern does not see the path", 0, {}, {"<comment>d</comment><host>shop</host>"}, "pass"},
        {"broken pattern counts as absent", 0, {}, {"<comment>d</comment><host>(</host>"}, "d"},
    };
    // Each configure() reloads the same section, so a case sees only its own rules.
    for (const PolicyCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.policy, tc.allow, tc.deny);
        EXPECT_EQ(tc.expected, decision());
    }
    // The "(" host pattern fails to compile once; the message is checked after the loop because
    // only that case logs it.
    EXPECT_TRUE(testcfg::logged("failed to compile regular expression: ("));
}

// Both checks would refuse and both reach an address condition, yet neither resolves the host: a
// disabled section and a bypassed connection pass before any rule is walked.
TEST_F(UrlFilter, DisabledOrBypassedPassesWithoutLookup) {
    request("GET http://localhost/ HTTP/1.1\r\n\r\n");
    configure(1, {}, {"<ip>127.0.0.1</ip>"}, "", false);
    const uint64_t before = lookups();
    EXPECT_EQ("pass", decision());
    configure(1, {}, {"<ip>127.0.0.1</ip>"});
    conn->bypass = BYPASS_URL_FILTER;
    EXPECT_EQ("pass", decision());
    // check_and_block returns 0 for a pass and sends no reply, which the empty head below
    // confirms.
    EXPECT_EQ(0, section->check_and_block(conn));
    EXPECT_EQ(before, lookups());
    EXPECT_FALSE(testcfg::logged("blocked:"));
    EXPECT_EQ("", reply().head);
}

// ranges is a comma-separated list of single addresses or from-to ranges; offline sets
// CONN_OFFLINE on the connection.
struct RangeCase {
    const char *what;
    const char *host;
    const char *ranges;
    bool offline;
    const char *expected;
};

TEST_F(UrlFilter, AddressConditions) {
    // A host that cannot be resolved, or an offline connection, makes the address condition hold,
    // so the deny rule still refuses.
    const RangeCase cases[] = {
        {"address inside", "127.0.0.1", "10.0.0.0-10.255.255.255,127.0.0.0-127.255.255.255", false, "d"},
        {"address outside", "127.0.0.1", "10.0.0.0-10.255.255.255", false, "pass"},
        {"name resolved from the hosts file", "localhost", "127.0.0.1", false, "d"},
        {"name resolved outside", "localhost", "10.0.0.1", false, "pass"},
        {"host that does not resolve counts as inside", "999.1.1.1", "10.0.0.1", false, "d"},
        {"offline: no look-up, condition holds", "localhost", "10.0.0.1", true, "d"},
    };
    for (const RangeCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        request(std::string("GET http://") + tc.host + "/ HTTP/1.1\r\n\r\n");
        // flags is assigned whole, so an offline case cannot leak CONN_OFFLINE into the next one.
        conn->flags = tc.offline ? (uint32_t)CONN_OFFLINE : 0u;
        configure(0, {}, {std::string("<comment>d</comment><ip>") + tc.ranges + "</ip>"});
        const uint64_t before = lookups();
        EXPECT_EQ(tc.expected, decision());
        // Only the offline case pins the counters; an online case may resolve.
        if (tc.offline) {
            EXPECT_EQ(before, lookups());
        }
    }
}

TEST_F(UrlFilter, AllowRuleWithRangesAdmitsUnresolvableHost) {
    // Under policy 1 the allow rule's range counts as matched for an unresolvable host, so the
    // request is admitted.
    request("GET http://999.1.1.1/ HTTP/1.1\r\n\r\n");
    configure(1, {"<ip>10.0.0.1</ip>"}, {});
    EXPECT_EQ("pass", decision());
}

TEST_F(UrlFilter, OneLookupPerCheck) {
    request("GET http://localhost/ HTTP/1.1\r\n\r\n");
    // Both lists reach their address conditions: the deny rules first, the
    // allow rule after them.
    configure(0, {"<host>^localhost$</host><ip>10.0.0.1</ip>"},
              {"<comment>a</comment><ip>10.0.0.1</ip>", "<comment>b</comment><ip>127.0.0.1</ip>"});
    const uint64_t before = lookups();
    EXPECT_EQ(1, section->check_and_block(conn));
    // One more than before proves the resolved address was reused by every later condition.
    EXPECT_EQ(before + 1, lookups());
}

TEST_F(UrlFilter, WalkStopsWhenTheAddressIsWanted) {
    request("GET http://localhost/ HTTP/1.1\r\n\r\n");
    configure(0, {}, {"<comment>a</comment><host>nomatch</host><ip>127.0.0.1</ip>",
                      "<comment>b</comment><ip>127.0.0.1</ip>"});
    // check is driven by hand here: the test fills in the lookup that filter_lookup would produce.
    FilterLookup lookup;
    SectionReadGuard g(*section);
    // The first rule fails on its host before it reaches the address; the
    // second wants it.
    EXPECT_EQ(nullptr, section->check(conn, lookup));
    EXPECT_TRUE(lookup.wanted);
    lookup.state = FilterLookup::RESOLVED;
    // snprintf stays inside the fixed address buffer.
    snprintf(lookup.address, sizeof lookup.address, "127.0.0.1");
    const Filter *rule = section->check(conn, lookup);
    ASSERT_NE(nullptr, rule);
    EXPECT_EQ("b", rule->comment);
    EXPECT_FALSE(lookup.wanted);
}

// section_page names the section's template; body is a substring the sent page must contain.
struct BlockCase {
    const char *what;
    int policy;
    std::vector<std::string> deny;
    const char *section_page;
    const char *request;
    int status;
    const char *body;  // part of the page sent
};

TEST_F(UrlFilter, BlockSendsPageAndFillsLog) {
    // In the expected bodies @FILTER@ becomes "URL Filter", the same text the FILTER variable
    // gets.
    page_template("rulepage", "rule page @FILTER@");
    page_template("sectionpage", "section page @FILTER@");
    const char *get = "GET http://www.example.com/shop/cart.html HTTP/1.1\r\n\r\n";
    // A rule's own template is used before the section's; a rule without one falls back to the
    // section page; a CONNECT request gets 404 instead of 200.
    const BlockCase cases[] = {
        {"built-in page", 1, {}, "", get, 200, "http://www.example.com:80/shop/cart.html is blocked"},
        {"CONNECT gets 404", 1, {}, "", "CONNECT www.example.com:443 HTTP/1.1\r\n\r\n", 404, "is blocked"},
        {"section page", 1, {}, "sectionpage", get, 200, "section page URL Filter"},
        {"rule page wins", 0, {"<template>rulepage</template>"}, "sectionpage", get, 200, "rule page URL Filter"},
        {"rule without page", 0, {"<path>cart</path>"}, "sectionpage", get, 200, "section page URL Filter"},
    };
    for (const BlockCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        request(tc.request);
        conn->variables["URL"] = conn->request->url != nullptr ? conn->request->url : "";
        // The log is reset so each case's filter and reason come from its own block alone.
        conn->log.Reset();
        configure(tc.policy, {}, tc.deny, tc.section_page);
        EXPECT_EQ(1, section->check_and_block(conn));
        testfilters::Reply r = reply();
        EXPECT_EQ(tc.status, r.status) << r.head;
        EXPECT_NE(std::string::npos, r.body.find(tc.body)) << r.body;
        EXPECT_EQ("URL Filter", conn->variables["FILTER"]);
        EXPECT_EQ("url-filter", conn->log.filter);
        EXPECT_EQ("-", conn->log.reason);
    }
    // The logged target is host and path without scheme or port.
    EXPECT_TRUE(testcfg::logged("blocked: www.example.com/shop/cart.html"));
}

TEST_F(UrlFilter, PassingRequestSendsNothing) {
    configure(0, {}, {"<host>example\\.org</host>"});
    // Called the way the request-check stage calls it; 0 means pass, and the log filter keeps its
    // "-".
    EXPECT_EQ(0, filter_reqcheck(conn, nullptr));
    EXPECT_EQ("", reply().head);
    EXPECT_EQ("-", conn->log.filter);
}

// A template that does not exist still refuses (returns 1) and fills the log, but no reply head is
// sent.
TEST_F(UrlFilter, BlockWithMissingTemplateStillRefuses) {
    configure(1, {}, {}, "no-such-page");
    EXPECT_EQ(1, filter_reqcheck(conn, nullptr));
    EXPECT_EQ("", reply().head);
    EXPECT_EQ("url-filter", conn->log.filter);
}

// The page names the deciding deny rule and links to its deny dialog.
TEST_F(UrlFilter, CheckPageShowsDecidingRule) {
    configure(0, {}, {"<comment>No shops</comment><path>^/shop/</path>"});
    std::unique_ptr<Filebuf> page = section->check_page(conn);
    std::string text(page->data, page->size);
    EXPECT_NE(std::string::npos,
              text.find("<title>URL filter match for www.example.com/shop/cart.html</title>"));
    EXPECT_NE(std::string::npos, text.find("<td width=\"20%\">Comment</td><td>No shops</td>"));
    EXPECT_NE(std::string::npos, text.find("config?section=url-filtering&amp;subsection=deny&amp;dialog=show"));
    EXPECT_EQ(std::string::npos, text.find("direction=up"));
    EXPECT_EQ(std::string::npos, text.find(">None<"));
    // The closing tags must end the page: rfind must land exactly at size minus their length.
    EXPECT_EQ(text.size() - strlen("</table></td></tr></table></body></html>\n"),
              text.rfind("</table></td></tr></table></body></html>\n"));

    // With no rules under policy 0 the page shows "None"; under policy 1 it names the policy as
    // the refuser.
    configure(0, {}, {});
    page = section->check_page(conn);
    text.assign(page->data, page->size);
    EXPECT_NE(std::string::npos, text.find("<tr><td align=\"center\" colspan=\"2\">None</td></tr>"));

    configure(1, {}, {});
    page = section->check_page(conn);
    text.assign(page->data, page->size);
    EXPECT_NE(std::string::npos, text.find("Policy: no allow rule matches"));
}

// The request target reaches the page only escaped, so the literal <b> must not appear.
TEST_F(UrlFilter, CheckPageEscapesTheRequest) {
    request("GET http://www.example.com/<b>x</b> HTTP/1.1\r\n\r\n");
    configure(0, {}, {});
    std::unique_ptr<Filebuf> page = section->check_page(conn);
    std::string text(page->data, page->size);
    EXPECT_EQ(std::string::npos, text.find("<b>"));
    EXPECT_NE(std::string::npos, text.find("/&lt;b&gt;x&lt;/b&gt;"));
}

// check_show wraps the check page in a 200 text/html reply and records status and type in the log.
TEST_F(UrlFilter, CheckShowSendsThePage) {
    configure(0, {}, {});
    EXPECT_EQ(1, section->check_show(conn));
    testfilters::Reply r = reply();
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.head.find("Content-Type: text/html"));
    EXPECT_NE(std::string::npos, r.body.find("URL filter match for"));
    EXPECT_EQ(200, conn->log.status);
    EXPECT_EQ("text/html", conn->log.mime);
}

TEST_F(UrlFilter, ReloadBetweenTheTwoWalksIsSafe) {
    // Each check of this request resolves the host between two walks, with
    // the lock released; reloads land there too.
    const std::vector<std::string> configs[] = {{"<comment>a</comment><ip>127.0.0.1</ip>"},
                                                {"<comment>b</comment><ip>127.0.0.0-127.0.0.9</ip>"}};
    configure(0, {}, configs[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; t++) {
        workers.emplace_back([&] {
            CONNECTION_T *c = connection_new();
            c->request = http_header_parse_request("GET http://127.0.0.1/x HTTP/1.1\r\n\r\n");
            // stop is read on each pass, so workers quit once the reloads finish, even before 2000
            // pages.
            for (int i = 0; i < 2000 && !stop; i++) {
                std::unique_ptr<Filebuf> page = section->check_page(c);
                const std::string text(page->data, page->size);
                if (text.find("<td>a</td>") == std::string::npos &&
                    text.find("<td>b</td>") == std::string::npos)
                    odd++;
            }
            // The request is freed and cleared before connection_free.
            http_header_free(c->request);
            c->request = nullptr;
            connection_free(c);
        });
    }
    for (int i = 0; i < 200; i++) configure(0, {}, configs[i % 2]);
    stop = true;
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(0, odd.load());
}

TEST_F(UrlFilter, RuleCopyKeepsItemAndOutlivesItsSource) {
    // The copy taken under the read lock must keep the source's item and working compiled patterns
    // after a reload destroys the source rule.
    configure(0, {}, {"<host>example</host><path>cart</path>"});
    std::unique_ptr<Filter> copy;
    {
        SectionReadGuard g(*section);
        copy = std::make_unique<Filter>(section->deny.front());
        EXPECT_EQ(section->deny.front().item, copy->item);
    }
    configure(0, {}, {});  // the rule the copy came from is gone
    // The host pattern matches regardless of case; "cart" does not match "/shop/basket".
    EXPECT_TRUE(copy->host_re.matches("www.EXAMPLE.com"));
    EXPECT_FALSE(copy->path_re.matches("/shop/basket"));
}

// The allow/deny switch every filter section shares: the outcome, the rule
// named for it, and which lists were walked to reach it (a walk may cost a
// look-up, so none runs that cannot change the outcome).
TEST(FilterPolicy, SwitchTable) {
    // allow_walks and deny_walks are how often each list must be walked; refuser names the list or
    // "policy" whose refusal is expected.
    struct Case {
        int policy;
        bool allow_matches, deny_matches;
        const char *refuser;  // "deny", "policy" or null: admitted
        int allow_walks, deny_walks;
    };
    // For {0, false, true, "deny", 1, 1} the deny list matches, the allow list is walked once for
    // an override, finds none, and the deny rule refuses. For {1, false, false, "policy", 1, 0}
    // the allow list misses, so the policy refuses and the deny list is never walked. Policy 7
    // gives the same answer as policy 1 for the same matches.
    const Case cases[] = {
        {0, false, false, nullptr, 0, 1},  {0, true, false, nullptr, 0, 1},
        {0, false, true, "deny", 1, 1},    {0, true, true, nullptr, 1, 1},
        {1, false, false, "policy", 1, 0}, {1, false, true, "policy", 1, 0},
        {1, true, false, nullptr, 1, 1},   {1, true, true, "deny", 1, 1},
        {7, true, true, "deny", 1, 1},
    };
    // The two lists are told apart by address in first(), so each must be a distinct object.
    const std::list<std::string> allow = {"allow"};
    const std::list<std::string> deny = {"deny"};
    const std::string by_policy = "policy";
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.policy << tc.allow_matches << tc.deny_matches);
        int walks[2] = {0, 0};
        // first() counts its calls per list and returns that list's front string when the case
        // says the list matches.
        auto first = [&](const std::list<std::string> &list) -> const std::string * {
            const bool is_allow = &list == &allow;
            walks[is_allow ? 0 : 1]++;
            const bool hit = is_allow ? tc.allow_matches : tc.deny_matches;
            return hit ? &list.front() : nullptr;
        };
        // The result is the matching deny string, by_policy for a policy refusal, or null when
        // admitted.
        const std::string *rule = filter_policy_refuser(tc.policy, &by_policy, allow, deny, first);
        if (tc.refuser == nullptr)
            EXPECT_EQ(nullptr, rule);
        else
            EXPECT_EQ(tc.refuser, rule != nullptr ? *rule : "(admitted)");
        EXPECT_EQ(tc.allow_walks, walks[0]);
        EXPECT_EQ(tc.deny_walks, walks[1]);
        // Walks are checked before this call, since filter_policy_admits walks through first()
        // again. It must admit exactly when the refuser is null.
        EXPECT_EQ(tc.refuser == nullptr,
                  filter_policy_admits(tc.policy, [&] { return first(allow) != nullptr; },
                                       [&] { return first(deny) != nullptr; }));
    }
}

}  // namespace
