/*
 * Unit tests of cookie handling: CookieHeader parsing and rebuilding, the CookieSection filter
 * that keeps or removes a cookie by allow and deny rules, the header serialiser that drops refused
 * cookie lines, and the page that lists a connection's cookies. A fixture loads the bundled
 * section file, then builds the section from generated XML for each case and checks it against one
 * connection whose profiles and bypass flags change between calls. Tests that go through the
 * serialiser point the global cookie_section at the fixture's section, and TearDown clears it
 * before deleting the section.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "config_helpers.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "header.h"
#include "socket.h"

namespace {

// Builds a path into the conf directory of the source tree named by the build-time
// source-directory macro.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// Joins the pairs as name=value separated by |, the form used by the pairs column of kParse. It is
// empty when there are no pairs.
std::string pairs_of(const CookieHeader &c) {
    std::string out;
    for (const auto &p : c.pairs) out += (out.empty() ? "" : "|") + p.first + "=" + p.second;
    return out;
}

// Joins the flags with |, giving the form used by the flags column.
std::string flags_of(const CookieHeader &c) {
    std::string out;
    for (const std::string &f : c.flags) out += (out.empty() ? "" : "|") + f;
    return out;
}

// One parse row: the header value, then the pairs, domain, path, version, expiry year and flags
// expected after parsing, and the text Build must return.
struct ParseCase {
    const char *value;
    const char *pairs;   // "name=value|..."
    const char *domain;
    const char *path;
    int version;
    int year;            // tm_year of the expiry, -1: no expiry
    const char *flags;
    const char *built;
};

// The rows show these rules. Path, Domain, Version and Expires are matched without regard to case,
// with or without a $ prefix, and are taken out of the pairs. Build writes the pairs, then domain,
// path, version and expires in lower case, then the flags, and returns empty whenever there are no
// pairs. A quoted version reads as 0, but a quoted path keeps its quotes. A two-digit expiry year
// 34 becomes 2034 and 99 becomes 1999. A date Build cannot read stays an ordinary pair.
const ParseCase kParse[] = {
    {"a=1; b=2; Path=/x; Domain=.d; Version=1", "a=1|b=2", ".d", "/x", 1, -1, "",
     "a=1; b=2; domain=.d; path=/x; version=1"},
    {"$Version=1; $Path=/", "", "", "/", 1, -1, "", ""},
    {"$Version=\"1\"; id=7; $Path=\"/\"", "id=7", "", "\"/\"", 0, -1, "", "id=7; path=\"/\""},
    {"a=1; expires=Sun, 01-Jan-2034 10:20:30 GMT", "a=1", "", "", 0, 134, "",
     "a=1; expires=Sun, 01-Jan-2034 10:20:30 GMT"},
    {"a=1; Expires=Sun, 01-Jan-34 10:20:30 GMT", "a=1", "", "", 0, 134, "",
     "a=1; expires=Sun, 01-Jan-2034 10:20:30 GMT"},
    {"a=1; EXPIRES=Sun, 01 Jan 2034 10:20:30 GMT", "a=1", "", "", 0, 134, "",
     "a=1; expires=Sun, 01-Jan-2034 10:20:30 GMT"},
    {"a=1; Expires=Fri, 31-Dec-99 23:59:59 GMT", "a=1", "", "", 0, 99, "",
     "a=1; expires=Fri, 31-Dec-1999 23:59:59 GMT"},
    {"a=1; Expires=tomorrow", "a=1|Expires=tomorrow", "", "", 0, -1, "",
     "a=1; Expires=tomorrow"},
    {"a=1; Expires=Sun, 01 Jan 34 10:20:30 GMT", "a=1|Expires=Sun, 01 Jan 34 10:20:30 GMT", "",
     "", 0, -1, "", "a=1; Expires=Sun, 01 Jan 34 10:20:30 GMT"},
    {"lonely; a=; b=2", "b=2", "", "", 0, -1, "lonely", "b=2; lonely"},
    {"id=1; Path=/; Secure; HttpOnly", "id=1", "", "/", 0, -1, "Secure|HttpOnly",
     "id=1; path=/; Secure; HttpOnly"},
    {"session=; Path=/; HttpOnly", "", "", "/", 0, -1, "HttpOnly", ""},
    {";;  a=1 ;; ;", "a=1 ", "", "", 0, -1, "", "a=1 "},
    {"tok=x=y==; n =v", "tok=x=y==|n =v", "", "", 0, -1, "", "tok=x=y==; n =v"},
    {"a=1\r\nX-Evil: 1; b=2", "b=2", "", "", 0, -1, "", "b=2"},
    {"a=\x7f; b=\t2", "b=\t2", "", "", 0, -1, "", "b=\t2"},
    {"a=1; version=99999999999", "a=1", "", "", INT_MAX, -1, "", "a=1; version=2147483647"},
    {"a=1; version=x", "a=1", "", "", 0, -1, "", "a=1"},
    {"", "", "", "", 0, -1, "", ""},
    {"   ", "", "", "", 0, -1, "", ""},
};

// Further rules from the table: a word without = becomes a flag, a pair with an empty value is
// dropped, and a pair holding CR, LF or DEL is dropped while a tab is kept. A version too large
// for an int saturates at INT_MAX, and a version that is not a number gives 0.
TEST(CookieHeader, ParsesAndRebuildsTable) {
    testcfg::log_reset();
    for (const ParseCase &tc : kParse) {
        SCOPED_TRACE(tc.value);
        CookieHeader c(tc.value);
        EXPECT_EQ(tc.pairs, pairs_of(c));
        EXPECT_EQ(tc.domain, c.domain);
        EXPECT_EQ(tc.path, c.path);
        EXPECT_EQ(tc.version, c.version);
        // A year of -1 in the table means no expiry may be recorded.
        EXPECT_EQ(tc.year >= 0, c.has_expiry);
        if (tc.year >= 0) {
            EXPECT_EQ(tc.year, c.expiry.tm_year);
        }
        EXPECT_EQ(tc.flags, flags_of(c));
        // Build is compared last, after every field it is rebuilt from has been checked.
        EXPECT_EQ(tc.built, c.Build());
    }
}

// tm_mon counts from 0, so Mar gives 2; tm_wday 3 is Wednesday, matching the text.
TEST(CookieHeader, ExpiryFieldsAndUnparsableDateWarning) {
    testcfg::log_reset();
    CookieHeader c("a=1; expires=Wed, 15-Mar-2034 07:08:09 GMT");
    ASSERT_TRUE(c.has_expiry);
    EXPECT_EQ(2, c.expiry.tm_mon);
    EXPECT_EQ(15, c.expiry.tm_mday);
    EXPECT_EQ(3, c.expiry.tm_wday);
    EXPECT_EQ(7, c.expiry.tm_hour);
    EXPECT_EQ(8, c.expiry.tm_min);
    EXPECT_FALSE(testcfg::logged("failed to parse cookie expiry time"));

    // An unreadable expiry leaves has_expiry false and logs a warning that ends with the rejected
    // text.
    CookieHeader bad("a=1; expires=soon");
    EXPECT_FALSE(bad.has_expiry);
    EXPECT_TRUE(testcfg::logged("failed to parse cookie expiry time: soon"));
}

// Parse on an existing header resets version and expiry but keeps the earlier pairs, so a=1 is
// followed by b=2.
TEST(CookieHeader, ParseResetsVersionAndExpiry) {
    CookieHeader c("a=1; version=2; expires=Sun, 01-Jan-2034 10:20:30 GMT");
    ASSERT_TRUE(c.has_expiry);
    c.Parse("b=2");
    EXPECT_EQ(0, c.version);
    EXPECT_FALSE(c.has_expiry);
    EXPECT_EQ("a=1|b=2", pairs_of(c));
}

// The input is COOKIE_VALUE_MAX bytes plus its 13-byte prefix, so nothing is parsed, not even the
// leading a=1 or the path.
TEST(CookieHeader, OverlongValueIsNotParsed) {
    std::string value = "a=1; path=/; " + std::string(COOKIE_VALUE_MAX, 'x');
    CookieHeader c(value);
    EXPECT_TRUE(c.pairs.empty());
    EXPECT_TRUE(c.path.empty());
    EXPECT_EQ("", c.Build());
    // a= plus COOKIE_VALUE_MAX - 2 characters is exactly COOKIE_VALUE_MAX long, so a value at the
    // limit still parses and rebuilds unchanged.
    std::string limit = "a=" + std::string(COOKIE_VALUE_MAX - 2, 'y');
    EXPECT_EQ(limit, CookieHeader(limit).Build());
}

// A default header builds as empty. Filled by hand, it builds pairs, then path, then the expiry in
// day-month-year form with dashes.
TEST(CookieHeader, BuiltFromFieldsAsTheLoginDoes) {
    CookieHeader c;
    EXPECT_EQ("", c.Build());
    c.pairs.emplace_back("login", "0123abcd");
    c.path = "/";
    time_t when = 2000000000;  // Wed, 18 May 2033 03:33:20 GMT
    gmtime_r(&when, &c.expiry);
    c.has_expiry = true;
    EXPECT_EQ("login=0123abcd; path=/; expires=Wed, 18-May-2033 03:33:20 GMT", c.Build());
    // And it reads back the same.
    CookieHeader back(c.Build());
    EXPECT_EQ(c.Build(), back.Build());
}

// The bundled section file, the cookie section built from it, and one
// connection.
class CookieRules : public testcfg::ConfigTest {
protected:
    // The section file must load before the section and connection are made. The assertion stops
    // the test on a load error and reports its message.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        section = new CookieSection;
        conn = connection_new();
    }
    // cookie_section is cleared before the section is deleted, so the global never points at a
    // freed section. The tests attach parsed headers to the connection, so they are freed here and
    // the pointers cleared before connection_free.
    void TearDown() override {
        cookie_section = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        connection_free(conn);
        delete section;
        ConfigTest::TearDown();
    }
    // Loads the section: each rule a run of field elements, the defaults
    // after them filling what it leaves out.
    void rules(bool enabled, bool policy, std::initializer_list<std::string> allow,
               std::initializer_list<std::string> deny) {
        // Defaults for every rule: enabled, direction 2 (which the tables show covers both
        // Set-Cookie and Cookie), and timemode true, which makes the time windows recurring.
        const std::string tail =
            "<enabled>true</enabled><direction>2</direction><timemode>true</timemode>";
        std::string text = std::string("<velkaro><cookies-filtering><enabled>") +
                           (enabled ? "true" : "false") + "</enabled><policy>" +
                           (policy ? "true" : "false") + "</policy>";
        for (const std::string &r : allow) text += "<allow>" + r + tail + "</allow>";
        for (const std::string &r : deny) text += "<deny>" + r + tail + "</deny>";
        text += "</cookies-filtering></velkaro>";
        // Each call reloads the same section. The table test relies on each load replacing the
        // rules of the one before.
        section->load(config_doc(text), 1);
    }
    // Returns 1 to keep the cookie and 0 to remove it. Direction 0 is a Set-Cookie on a response
    // and 1 is a Cookie on a request.
    int check(int direction, const char *value) {
        CookieHeader c(value);
        return section->check(direction, conn, c);
    }
    CookieSection *section = nullptr;
    CONNECTION_T *conn = nullptr;
};

// k2034 and k2029 differ only in expiry year, so they fall inside and outside the 2030 to 2040
// window. kSession has no expiry, and kOther has another domain and path.
const char *const k2034 = "a=1; domain=.ads.example; path=/t; expires=Sun, 01-Jan-2034 10:20:30 GMT";
const char *const k2029 = "a=1; domain=.ads.example; path=/t; expires=Mon, 01-Jan-2029 10:20:30 GMT";
const char *const kJan2031 = "a=1; expires=Wed, 15-Jan-2031 10:20:30 GMT";
const char *const kSession = "a=1; domain=.ads.example; path=/t";
const char *const kOther = "a=1; domain=.news.example; path=/";

// allow and deny each hold the field XML of one rule, or null for no rule. An empty string gives a
// rule with only the defaults, which matches every cookie.
struct CheckCase {
    const char *what;
    bool policy;
    const char *allow;  // one rule, or null
    const char *deny;
    int direction;
    const char *value;
    int keep;
};

// Under policy true a cookie is kept only when an allow rule matches and no deny rule does. Under
// policy false it is removed when a deny rule matches, unless an allow rule also matches. Domain
// patterns ignore case, so ADS\.example$ matches .ads.example. A pattern that does not compile is
// dropped, leaving a rule that matches.
const CheckCase kChecks[] = {
    {"policy 1 without rules removes Set-Cookie", true, nullptr, nullptr, 0, kOther, 0},
    {"policy 1 without rules removes Cookie", true, nullptr, nullptr, 1, "a=1", 0},
    {"policy 0 without rules keeps", false, nullptr, nullptr, 0, kOther, 1},
    {"policy 1 allow matches", true, "<domain>news</domain>", nullptr, 0, kOther, 1},
    {"policy 1 allow and deny match", true, "<domain>news</domain>", "", 0, kOther, 0},
    {"policy 1 allow misses", true, "<domain>news</domain>", nullptr, 0, k2034, 0},
    {"policy 0 deny matches", false, nullptr, "<domain>ADS\\.example$</domain>", 0, k2034, 0},
    {"policy 0 deny and allow match", false, "<path>^/t</path>", "<domain>ads</domain>", 0, k2034, 1},
    {"policy 0 deny misses", false, nullptr, "<domain>ads</domain>", 0, kOther, 1},
    {"deny by path", false, nullptr, "<path>^/t$</path>", 0, k2034, 0},
    {"deny on other path", false, nullptr, "<path>^/x</path>", 0, k2034, 1},
    {"disabled rule", false, nullptr, "<enabled>false</enabled>", 0, kOther, 1},
    {"unusable pattern is no condition", false, nullptr, "<domain>(</domain>", 0, kOther, 0},
    {"deny of Set-Cookie leaves Cookie", false, nullptr, "<direction>0</direction>", 1, "a=1", 1},
    {"deny of Set-Cookie", false, nullptr, "<direction>0</direction>", 0, kOther, 0},
    {"deny of Cookie leaves Set-Cookie", false, nullptr, "<direction>1</direction>", 0, kOther, 1},
    {"Cookie ignores domain pattern", false, nullptr,
     "<direction>1</direction><domain>nowhere</domain>", 1, "a=1; $Domain=x", 0},
    {"Cookie ignores window", false, nullptr,
     "<direction>1</direction><year active=\"true\">2030,2040</year>", 1, "a=1", 0},
    {"year window holds", false, nullptr, "<year active=\"true\">2030,2040</year>", 0, k2034, 0},
    {"year window misses", false, nullptr, "<year active=\"true\">2030,2040</year>", 0, k2029, 1},
    {"window never holds without expiry", false, nullptr,
     "<year active=\"true\">1970,9999</year>", 0, kSession, 1},
    {"inactive window ignored", false, nullptr, "<year active=\"false\">2030,2040</year>", 0,
     kSession, 0},
    {"absolute span across a year end", false, nullptr,
     "<timemode>false</timemode><year active=\"true\">2030,2031</year>"
     "<month active=\"true\">6,2</month>",
     0, kJan2031, 0},
    {"recurring months out of order hold never", false, nullptr,
     "<year active=\"true\">2030,2031</year><month active=\"true\">6,2</month>", 0, kJan2031, 1},
    {"recurring weekday and hour", false, nullptr,
     "<weekday active=\"true\">3,3</weekday><hour active=\"true\">10,10</hour>", 0, kJan2031, 0},
    {"recurring day outside", false, nullptr, "<day active=\"true\">16,31</day>", 0, kJan2031, 1},
};

// For a Cookie (direction 1), domain patterns and time windows are ignored. A window never holds
// for a cookie without expiry, and an inactive window is skipped. In absolute mode, months 6 to 2
// across 2030 to 2031 include January 2031. In recurring mode the same reversed months hold never.
// Weekday 3 and hour 10 match Wed 10:20, and days 16 to 31 miss the 15th.
TEST_F(CookieRules, PolicyRulesAndConditionsTable) {
    for (const CheckCase &tc : kChecks) {
        SCOPED_TRACE(tc.what);
        std::initializer_list<std::string> none = {};
        // No rule is passed as an empty list, not as a list holding a null string, which is why
        // there are four branches.
        if (tc.allow != nullptr && tc.deny != nullptr)
            rules(true, tc.policy, {tc.allow}, {tc.deny});
        else if (tc.allow != nullptr)
            rules(true, tc.policy, {tc.allow}, none);
        else if (tc.deny != nullptr)
            rules(true, tc.policy, none, {tc.deny});
        else
            rules(true, tc.policy, none, none);
        EXPECT_EQ(tc.keep, check(tc.direction, tc.value));
    }
}

// BYPASS_COOKIE_FILTER keeps cookies in both directions and BYPASS_REDIRECT does not. A disabled
// section keeps everything, even with policy true and a deny rule that matches all.
TEST_F(CookieRules, BypassAndDisabledSectionKeepEverything) {
    rules(true, true, {}, {""});
    EXPECT_EQ(0, check(0, kOther));
    conn->bypass = BYPASS_COOKIE_FILTER;
    EXPECT_EQ(1, check(0, kOther));
    EXPECT_EQ(1, check(1, "a=1"));
    conn->bypass = BYPASS_REDIRECT;
    EXPECT_EQ(0, check(1, "a=1"));
    conn->bypass = 0;
    rules(false, true, {}, {""});
    EXPECT_EQ(1, check(0, kOther));
    EXPECT_EQ(1, check(1, "a=1"));
}

// A rule with profiles applies only to connections that have one of them. With no profile neither
// rule applies and policy false keeps the cookie. With kids the deny rule removes it. With both
// profiles the allow rule wins under policy false.
TEST_F(CookieRules, ProfilesChooseTheRules) {
    rules(true, false, {"<profiles>staff</profiles>"}, {"<profiles>kids</profiles>"});
    EXPECT_EQ(1, check(1, "a=1"));
    conn->profiles = {"kids"};
    EXPECT_EQ(0, check(1, "a=1"));
    conn->profiles = {"kids", "staff"};
    EXPECT_EQ(1, check(1, "a=1"));
}

// A disabled rule is still loaded and keeps its place: a2 stays second with enabled 0. The read
// guard stays in place while the lists are inspected.
TEST_F(CookieRules, UpdateKeepsDisabledItemsInOrder) {
    rules(true, false, {"<comment>a1</comment>", "<comment>a2</comment><enabled>false</enabled>"},
          {"<comment>d1</comment><domain>x</domain>"});
    SectionReadGuard g(*section);
    ASSERT_EQ(2u, section->allow.size());
    EXPECT_EQ("a1", section->allow.front().comment);
    EXPECT_EQ(0, section->allow.back().enabled);
    ASSERT_EQ(1u, section->deny.size());
    EXPECT_EQ("d1", section->deny.front().comment);
    // A copied rule keeps its patterns.
    Cookie copy(section->deny.front());
    EXPECT_TRUE(copy.domain_re.present());
    EXPECT_FALSE(copy.path_re.present());
}

// Years are stored in tm_year form (2030 gives 130, 2040 gives 140). The inactive month range
// leaves start.mon unset, and hours 8 to 17 fill start.hour and end.hour.
TEST_F(CookieRules, RuleWindowFromRanges) {
    rules(true, false, {}, {"<year active=\"true\">2030,2040</year><month active=\"false\">3,4</month>"
                            "<hour active=\"true\">8,17</hour><domain>x</domain>"});
    SectionReadGuard g(*section);
    const Cookie &c = section->deny.front();
    EXPECT_TRUE(c.start.year.set);
    EXPECT_EQ(130, c.start.year.value);
    EXPECT_EQ(140, c.end.year.value);
    EXPECT_FALSE(c.start.mon.set);
    EXPECT_EQ(8, c.start.hour.value);
    EXPECT_EQ(17, c.end.hour.value);
    EXPECT_TRUE(c.domain_re.present());
    EXPECT_FALSE(c.path_re.present());
}

// The serialiser drops refused lines and writes kept ones rebuilt.
TEST_F(CookieRules, SerialiserDropsOrKeepsWholeLines) {
    // The serialiser filters through the global section, so it must point at the fixture's
    // section. TearDown clears it again.
    cookie_section = section;
    // The first rule removes Set-Cookie lines whose domain matches ads. The second removes Cookie
    // lines only for connections with the quiet profile.
    rules(true, false, {}, {"<direction>0</direction><domain>ads</domain>", "<direction>1</direction>"
                                                                           "<profiles>quiet</profiles>"});
    conn->keepalive_client = 1;
    // Three Set-Cookie lines with differing name case. Only the first carries a domain that
    // matches ads.
    conn->response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Domain=.ads.example\r\n"
        "set-cookie: b=2; Path=/; HttpOnly\r\nSet-Cookie: $Version=1\r\n\r\n");
    ASSERT_NE(nullptr, conn->response);
    // The host is set so that the blocked message can name it.
    header_set(&conn->response->host, "www.ads.example");
    Filebuf out;
    ASSERT_EQ(1, header_send_filebuf(&out, conn->response, conn, 2));
    std::string text(out.data, static_cast<size_t>(out.size));
    EXPECT_EQ(std::string::npos, text.find("a=1")) << text;
    // Kept lines are expected exactly as received, including the header name case. The $Version
    // line is kept even though it holds no pairs.
    EXPECT_NE(std::string::npos, text.find("set-cookie: b=2; Path=/; HttpOnly\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Set-Cookie: $Version=1\r\n")) << text;
    EXPECT_TRUE(testcfg::logged("blocked: incoming from www.ads.example"));

    // This connection has no profile yet, so the Cookie rule does not apply and both request lines
    // pass unchanged.
    conn->request = http_header_parse_request(
        "GET http://www.ads.example/ HTTP/1.1\r\nCookie: a=1; b=2\r\nCookie2: $Version=1\r\n\r\n");
    ASSERT_NE(nullptr, conn->request);
    Filebuf req;
    ASSERT_EQ(1, header_send_filebuf(&req, conn->request, conn, 0));
    text.assign(req.data, static_cast<size_t>(req.size));
    EXPECT_NE(std::string::npos, text.find("Cookie: a=1; b=2\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Cookie2: $Version=1\r\n")) << text;

    // With quiet set, the Cookie and Cookie2 lines are both removed; searching for Cookie would
    // find either of them.
    conn->profiles = {"quiet"};
    Filebuf quiet;
    ASSERT_EQ(1, header_send_filebuf(&quiet, conn->request, conn, 0));
    text.assign(quiet.data, static_cast<size_t>(quiet.size));
    EXPECT_EQ(std::string::npos, text.find("Cookie")) << text;
    EXPECT_TRUE(testcfg::logged("blocked: outgoing to www.ads.example"));
}

// The "cookies" page: what the request sent and the response set, every
// text from them escaped.
TEST_F(CookieRules, PageShowsSentAndReceivedCookies) {
    // The target holds <b> to test escaping in the title. The lowercase cookie line must not
    // appear, each shown header gets its own Sent cookie table, and the $Path attribute is not
    // listed as a row.
    conn->request = http_header_parse_request(
        "GET http://www.example/a<b> HTTP/1.1\r\nCookie: id=7; $Path=/\r\ncookie: not=shown\r\n"
        "Cookie2: x=<i>\r\n\r\n");
    ASSERT_NE(nullptr, conn->request);
    Filebuf page;
    ASSERT_EQ(1, cookie_page_build(conn, &page));
    // Opening rows of each sent-cookie table.
    const std::string sent =
        "<tr><td align=\"center\"><table class=\"dialog\">\n"
        "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Sent cookie</td></tr>\n";
    // Closes one cookie table and adds a spacer row.
    const std::string close = "</table></td></tr> <tr><td><br></td></tr>\n";
    EXPECT_EQ("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
              "<html><head><title>Cookies for www.example/a&lt;b&gt;</title></head><body>\n"
              "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n" +
                  sent + "<tr><td>id</td><td>7</td></tr>\n" + close + sent +
                  "<tr><td>x</td><td>&lt;i&gt;</td></tr>\n" + close + "</table></body></html>\n",
              std::string(page.data, static_cast<size_t>(page.size)));

    // For a Set-Cookie, Expires, Domain and Path rows come before the pairs, and quotes are
    // escaped as &quot;. The lowercase set-cookie line is left out.
    conn->response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Domain=.example; Path=/p; "
        "Expires=Sun, 01-Jan-2034 10:20:30 GMT\r\nSet-Cookie2: t=\"q\"\r\nset-cookie: no=1\r\n\r\n");
    ASSERT_NE(nullptr, conn->response);
    Filebuf both;
    ASSERT_EQ(1, cookie_page_build(conn, &both));
    const std::string text(both.data, static_cast<size_t>(both.size));
    const std::string received =
        "<tr><td align=\"center\"><table class=\"dialog\">\n"
        "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Received cookie</td></tr>\n";
    // find is used because the sent tables from the request come before the received ones.
    EXPECT_NE(std::string::npos,
              text.find(received + "<tr><td>Expires</td><td>Sun, 01-Jan-2034 10:20:30 GMT</td></tr>\n"
                                   "<tr><td>Domain</td><td>.example</td></tr>\n"
                                   "<tr><td>Path</td><td>/p</td></tr>\n"
                                   "<tr><td>s</td><td>1</td></tr>\n" + close + received +
                        "<tr><td>t</td><td>&quot;q&quot;</td></tr>\n" + close +
                        "</table></body></html>\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("<td>no</td>")) << text;
}

// The page goes out as a complete HTTP response on the client socket. A socketpair lets the test
// read back what was written.
TEST_F(CookieRules, PageIsSentAsTheWholeResponse) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    conn->client = new Socket(fds[0]);
    conn->keepalive_client = 1;
    conn->request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\nCookie: a=1\r\n\r\n");
    ASSERT_NE(nullptr, conn->request);
    EXPECT_EQ(1, interface_cookies_show(conn));
    std::string got;
    char buf[4096];
    // Reads without blocking until no data is left. The bound of 1000 ends the loop even if data
    // keeps arriving.
    for (int i = 0; i < 1000; i++) {
        ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    delete conn->client;
    conn->client = nullptr;
    close(fds[1]);
    // The response must begin with the status line at offset 0.
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(std::string::npos, got.find("Content-Type: text/html; charset=UTF-8\r\n")) << got;
    EXPECT_NE(std::string::npos, got.find("<tr><td>a</td><td>1</td></tr>")) << got;
    // Sending the page also records its status and MIME type in the connection log.
    EXPECT_EQ(200, conn->log.status);
    EXPECT_EQ("text/html", conn->log.mime);
}

}  // namespace
