/*
 * Unit tests for the URL blacklist filter. They write category directories holding "domains" and
 * "urls" files into a temporary directory, load a URLBLSection from XML built as a string, and
 * check what check() decides for hand-made connections. The Urlbl fixture swaps its own
 * URLBLSection and TemplateSection into the globals urlbl_section and template_section for each
 * test and restores the saved pointers in TearDown, so each test must call configure() before it
 * checks anything. The block tests put the client on one end of a Unix socket pair and read the
 * page that was sent from the other end.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config_helpers.h"
#include "connection.h"
#include "header.h"
#include "processors.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"
#include "urlbl.h"

namespace {

// Builds a path under the source tree's conf directory; SetUp uses it to reach section.xml.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// A rule of list ("allow" or "deny").
std::string rule(const char *list, const std::string &comment, const std::string &categories,
                 const std::string &profiles = "", const std::string &page = "",
                 bool enabled = true) {
    // Values are pasted in without escaping, so a comment, profile or category holding markup
    // would change the document. For example, rule("deny", "D", "K") gives
    // "<deny><enabled>true</enabled><comment>D</comment><profiles></profiles><categories>K</categories><template></template></deny>".
    return std::string("<") + list + "><enabled>" + (enabled ? "true" : "false") +
           "</enabled><comment>" + comment + "</comment><profiles>" + profiles +
           "</profiles><categories>" + categories + "</categories><template>" + page +
           "</template></" + list + ">";
}

// A request for host and path on a connection of its own.
struct Conn {
    // The connection is created by the member initializer, before the constructor body fills in
    // its request header.
    CONNECTION_T *c = connection_new();
    Conn(const char *host, const char *path, int type = HEADER_REQUEST) {
        c->request = header_new();
        c->request->type = type;
        header_set(&c->request->host, host);
        header_set(&c->request->path, path);
    }
    // Frees the client, then both headers, then the connection, nulling each pointer first so that
    // connection_free is handed a connection with no client or headers left.
    ~Conn() {
        delete c->client;
        c->client = nullptr;
        http_header_free(c->request);
        http_header_free(c->response);
        c->request = c->response = nullptr;
        connection_free(c);
    }
    // Copying is deleted because two copies would free the same connection twice.
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

class Urlbl : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        test_global();
        std::string error;
        // If section.xml fails to load, ASSERT_TRUE ends the test and prints the loader's error
        // text.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The global pointers are saved before they are pointed at sections owned by the fixture.
        // TearDown puts them back before those unique_ptrs are destroyed, so the globals never
        // point at a freed section after a test.
        saved_urlbl_ = urlbl_section;
        saved_templates_ = template_section;
        templates_ = std::make_unique<TemplateSection>();
        urlbl_ = std::make_unique<URLBLSection>();
        urlbl_section = urlbl_.get();
        template_section = templates_.get();
    }
    void TearDown() override {
        urlbl_section = saved_urlbl_;
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    // Writes text into the file name of category (created as needed).
    void list(const std::string &category, const std::string &name, const std::string &text) {
        // The result of mkdir is ignored, so writing a second file into the same category reuses
        // the directory that already exists.
        mkdir(dir_.file(category).c_str(), 0755);
        testcfg::write_file(dir_.file(category + "/" + name), text);
    }
    // Loads the settings and rules, then the blacklist directory.
    // A null directory is the test's own.
    void configure(int order, const std::string &rules, const std::string &page = "",
                   int enabled = 1, const char *directory = nullptr) {
        // The second, argument-less load() is what reads the blacklist directory.
        // UpdateKeepsTheCategories calls only the XML load and keeps the categories it already
        // had.
        urlbl_->load(config_doc("<velkaro><urlblacklist><enabled>" + std::to_string(enabled) +
                                "</enabled><order>" + std::to_string(order) +
                                "</order><directory>" +
                                (directory == nullptr ? dir_.path() : directory) +
                                "</directory><template>" + page + "</template>" + rules +
                                "</urlblacklist></velkaro>"),
                     1);
        urlbl_->load();
    }
    // What check() decides: "pass", "default" or the deciding rule's comment.
    std::string decision(CONNECTION_T *c) {
        // The read guard stays held while the returned rule is dereferenced, and the comment is
        // copied into the returned string before the guard is released.
        SectionReadGuard g(*urlbl_);
        const URLBL *r = urlbl_->check(c);
        if (r == nullptr) return "pass";
        // The default rule is recognised by its address and not by its contents.
        if (r == &urlbl_->default_rule) return "default";
        return r->comment;
    }
    // The prefixes of domain in category, "whole" when listed whole, "-"
    // when not listed.
    std::string entry(const std::string &category, const std::string &domain) {
        // Prefixes {"/banner", "/ads/", "/banner"} print as "[/banner /ads/ /banner]". An empty
        // prefix list means the domain is listed whole. A list holding one empty prefix prints as
        // "[]", because the empty string adds nothing between the brackets.
        SectionReadGuard g(*urlbl_);
        auto cat = urlbl_->category_map.find(category);
        if (cat == urlbl_->category_map.end()) return "-";
        auto found = cat->second.domains.find(domain);
        if (found == cat->second.domains.end()) return "-";
        if (found->second.empty()) return "whole";
        std::string out;
        for (const std::string &p : found->second) out += (out.empty() ? "" : " ") + p;
        return "[" + out + "]";
    }
    std::unique_ptr<TemplateSection> templates_;
    std::unique_ptr<URLBLSection> urlbl_;
    testcfg::TempDir dir_;

private:
    URLBLSection *saved_urlbl_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
};

// What the client of a socket pair received, once the sender is gone.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

}  // namespace

// Candidates are the host's whole-label suffixes, and empty labels are dropped: "a..b" gives "b"
// then "a.b", and ".x.y." gives "y" then "x.y". Empty and null hosts give no candidates.
TEST(UrlblCandidates, AreWholeLabelSuffixesShortestFirst) {
    struct Case {
        const char *host;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"x.y.z", {"z", "y.z", "x.y.z"}},
        {"host", {"host"}},
        {"a..b", {"b", "a.b"}},
        {".x.y.", {"y", "x.y"}},
        {"", {}},
        {nullptr, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.host != nullptr ? tc.host : "(null)");
        EXPECT_EQ(tc.expect, urlbl_candidates(tc.host));
    }
}

// Every subdirectory counts as a category, even an empty one, while the plain README file does
// not. That makes three categories. Domain lines are stored as written, so case and a trailing
// "\r" are kept, and the blank last line stores an empty domain. Url lines split at the first '/',
// keep duplicates, and read a final line that has no newline.
TEST_F(Urlbl, LoadReadsDomainsThenUrlsOfEveryCategory) {
    list("ads", "domains", "y.z\nUpper.Z\ncr.z\r\n\n");
    list("ads", "urls",
         "y.z/banner\np.q/banner\np.q/ads/\np.q/banner\nwhole.q\nwin.q/x\r\n"
         "last.q/tail");  // no newline at the end
    list("games", "urls", "g.example/play\n");
    mkdir(dir_.file("empty").c_str(), 0755);
    testcfg::write_file(dir_.file("README"), "not a category\n");
    configure(0, "");
    EXPECT_TRUE(testcfg::logged("URL blacklist: loaded 3 categories")) << testcfg::log_text();
    {
        SectionReadGuard g(*urlbl_);
        std::vector<std::string> names;
        for (const auto &c : urlbl_->category_map) names.push_back(c.first);
        // The names are expected in sorted order, which is the order category_map yields them in.
        EXPECT_EQ((std::vector<std::string>{"ads", "empty", "games"}), names);
        EXPECT_TRUE(urlbl_->category_map["empty"].domains.empty());
    }
    struct Case {
        const char *category, *domain, *expect;
    };
    const Case cases[] = {
        {"ads", "y.z", "whole"},  // "urls" changes nothing for a domain listed whole
        {"ads", "Upper.Z", "whole"},
        {"ads", "cr.z\r", "whole"},
        {"ads", "cr.z", "-"},
        {"ads", "", "whole"},
        {"ads", "p.q", "[/banner /ads/ /banner]"},
        {"ads", "whole.q", "[]"},  // the empty prefix
        {"ads", "win.q", "[/x\r]"},
        {"ads", "last.q", "[/tail]"},
        {"games", "g.example", "[/play]"},
        {"games", "y.z", "-"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.category) + " " + tc.domain);
        EXPECT_EQ(tc.expect, entry(tc.category, tc.domain));
    }
}

// Lines nobody could mean as one entry are skipped whole and named in the
// log; the lines around them still count.
TEST_F(Urlbl, MalformedLinesAreSkippedAndLogged) {
    // A line of exactly URLBL_LINE_MAX bytes is accepted, and one byte more rejects the line.
    const std::string longest(URLBL_LINE_MAX, 'b');
    const std::string too_long(URLBL_LINE_MAX + 1, 'a');
    // The NUL line is built with an explicit length of 11 so that the embedded NUL stays in the
    // string instead of ending a C literal.
    list("k", "domains",
         "before.z\n" + too_long + "\n" + std::string("nul\0byte.z\n", 11) + longest +
             "\nafter.z\n");
    // The same boundary applies to hosts in urls: URLBL_HOST_MAX + 1 characters rejects the line,
    // while exactly URLBL_HOST_MAX is kept with its "/y" prefix.
    list("k", "urls", std::string(URLBL_HOST_MAX + 1, 'h') + "/x\n" +
                          std::string(URLBL_HOST_MAX, 'h') + "/y\nok.z/p\n");
    configure(0, "");
    const std::string domains = dir_.file("k/domains");
    const std::string urls = dir_.file("k/urls");
    EXPECT_TRUE(testcfg::logged("warning: URL blacklist: line 2 of " + domains +
                                " is too long: skipped"))
        << testcfg::log_text();
    EXPECT_TRUE(testcfg::logged("line 3 of " + domains + " holds a NUL byte: skipped"))
        << testcfg::log_text();
    EXPECT_TRUE(testcfg::logged("line 1 of " + urls + " names too long a host: skipped"))
        << testcfg::log_text();
    EXPECT_FALSE(testcfg::logged("line 4 of ")) << testcfg::log_text();
    EXPECT_FALSE(testcfg::logged("line 2 of " + urls)) << testcfg::log_text();
    struct Case {
        std::string domain;
        const char *expect;
    };
    const Case cases[] = {
        {"before.z", "whole"},
        {"after.z", "whole"},
        {longest, "whole"},
        {"nul", "-"},
        {too_long.substr(0, URLBL_LINE_MAX), "-"},
        {std::string(URLBL_HOST_MAX, 'h'), "[/y]"},
        {std::string(URLBL_HOST_MAX, 'h') + "h", "-"},
        {"ok.z", "[/p]"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.domain.substr(0, 20));
        EXPECT_EQ(tc.expect, entry("k", tc.domain));
    }
}

// With URLBL_REPORT_MAX + 5 bad lines, the first URLBL_REPORT_MAX are logged by number and the
// remaining 5 appear in one summary line. The good line after them still loads.
TEST_F(Urlbl, ManyMalformedLinesAreCountedNotListed) {
    std::string text;
    for (int i = 0; i < URLBL_REPORT_MAX + 5; i++) text += std::string(URLBL_LINE_MAX + 1, 'x') + "\n";
    text += "good.z\n";
    list("k", "domains", text);
    configure(0, "");
    const std::string domains = dir_.file("k/domains");
    EXPECT_TRUE(testcfg::logged("line " + std::to_string(URLBL_REPORT_MAX) + " of " + domains))
        << testcfg::log_text();
    EXPECT_FALSE(testcfg::logged("line " + std::to_string(URLBL_REPORT_MAX + 1) + " of " + domains))
        << testcfg::log_text();
    EXPECT_TRUE(testcfg::logged("URL blacklist: 5 more malformed lines skipped in " + domains))
        << testcfg::log_text();
    EXPECT_EQ("whole", entry("k", "good.z"));
}

TEST_F(Urlbl, DirectoryThatCannotBeReadIsLogged) {
    testcfg::write_file(dir_.file("plain"), "x\n");
    const std::string missing = dir_.file("nowhere");
    const std::string plain = dir_.file("plain");
    // A missing path, a plain file and the empty string each fail the directory load.
    const char *cases[] = {missing.c_str(), plain.c_str(), ""};
    for (const char *directory : cases) {
        SCOPED_TRACE(directory);
        testcfg::log_reset();
        configure(1, "", "", 1, directory);
        // The "\n" in the expected text checks that the message ends right after the directory
        // name.
        EXPECT_TRUE(testcfg::logged("URL blacklist: failed to load URL blacklist from " +
                                    std::string(directory) + "\n"))
            << testcfg::log_text();
        EXPECT_FALSE(testcfg::logged("loaded")) << testcfg::log_text();
        SectionReadGuard g(*urlbl_);
        EXPECT_TRUE(urlbl_->category_map.empty());
    }
    // The order still refuses by default.
    Conn c("a.test", "/");
    // At order 1 with no categories loaded, nothing can be allowed, so the default rule refuses.
    EXPECT_EQ("default", decision(c.c));
}

TEST_F(Urlbl, RulesDecideByOrderCategoriesProfilesAndPaths) {
    list("K", "domains", "y.z\nUpper.Z\ncr.z\r\n");
    list("K", "urls", "p.q/banner\nwhole.q\nwin.q/x\r\n");
    list("Z", "domains", "y.z\nonly-z.test\n");
    struct Case {
        const char *what;
        int order;
        std::string rules;
        const char *host;
        const char *path;
        const char *profile;   // the connection's only profile, or null
        uint32_t bypass;
        const char *expect;    // decision
        const char *category;  // CATEGORY afterwards, "" for unset
    };
    const std::string deny_k = rule("deny", "D", "K");
    const Case cases[] = {
        {"listed whole, subdomain", 0, deny_k, "x.y.z", "/any", nullptr, 0, "D", "K"},
        {"listed whole, itself", 0, deny_k, "y.z", "/", nullptr, 0, "D", "K"},
        {"not listed", 0, deny_k, "other.z", "/", nullptr, 0, "pass", ""},
        {"prefix", 0, deny_k, "p.q", "/banner/1.gif", nullptr, 0, "D", "K"},
        {"prefix ignoring case", 0, deny_k, "p.q", "/BANNER", nullptr, 0, "D", "K"},
        {"prefix on a subdomain", 0, deny_k, "x.p.q", "/banner", nullptr, 0, "D", "K"},
        {"other path", 0, deny_k, "p.q", "/index.html", nullptr, 0, "pass", ""},
        {"shorter path", 0, deny_k, "p.q", "/ban", nullptr, 0, "pass", ""},
        {"urls line without a path", 0, deny_k, "whole.q", "/anything", nullptr, 0, "D", "K"},
        {"upper-case domain never matches", 0, deny_k, "upper.z", "/", nullptr, 0, "pass", ""},
        {"carriage return never matches", 0, deny_k, "cr.z", "/", nullptr, 0, "pass", ""},
        {"carriage return in a prefix", 0, deny_k, "win.q", "/x", nullptr, 0, "pass", ""},
        {"unknown category", 0, rule("deny", "D", "nosuch"), "y.z", "/", nullptr, 0, "pass", ""},
        {"disabled rule", 0, rule("deny", "D", "K", "", "", false) + rule("deny", "E", "K"),
         "y.z", "/", nullptr, 0, "E", "K"},
        {"first category by name", 0, rule("deny", "D", "Z,K"), "y.z", "/", nullptr, 0, "D",
         "K"},
        {"second category when the first fails", 0, rule("deny", "D", "Z,K"), "only-z.test", "/",
         nullptr, 0, "D", "Z"},
        {"profile condition fails", 0, rule("deny", "D", "K", "staff"), "y.z", "/", nullptr, 0,
         "pass", ""},
        {"profile condition holds", 0, rule("deny", "D", "K", "staff"), "y.z", "/", "staff", 0,
         "D", "K"},
        {"order 0, allowed too", 0, deny_k + rule("allow", "A", "K"), "y.z", "/", nullptr, 0,
         "pass", "K"},
        {"order 1, no allow rule", 1, deny_k, "y.z", "/", nullptr, 0, "default", ""},
        {"order 1, unlisted host", 1, rule("allow", "A", "K"), "free.test", "/", nullptr, 0,
         "default", ""},
        {"order 1, allowed", 1, rule("allow", "A", "K"), "y.z", "/", nullptr, 0, "pass", "K"},
        {"order 1, allowed and denied", 1, rule("allow", "A", "K") + rule("deny", "D", "Z"),
         "y.z", "/", nullptr, 0, "D", "Z"},
        {"bypass", 0, deny_k, "y.z", "/", nullptr, BYPASS_URL_BLACKLIST, "pass", ""},
        {"other bypass bits", 0, deny_k, "y.z", "/", nullptr, BYPASS_DNSBL, "D", "K"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.order, tc.rules);
        Conn c(tc.host, tc.path);
        // Only the BYPASS_URL_BLACKLIST bit skips the filter; other bypass bits leave it in force.
        c.c->bypass = tc.bypass;
        if (tc.profile != nullptr) c.c->profiles.push_back(tc.profile);
        // The log is reset just before the check, so logged() sees only the lines this check
        // wrote.
        testcfg::log_reset();
        EXPECT_EQ(tc.expect, decision(c.c));
        auto cat = c.c->variables.find("CATEGORY");
        EXPECT_EQ(tc.category, cat == c.c->variables.end() ? "" : cat->second);
        // A match also sets the FILTER variable and the log's filter and reason. Without a match,
        // the log filter stays "-".
        if (tc.category[0] != '\0') {
            EXPECT_EQ("URL BlackList", c.c->variables["FILTER"]);
            EXPECT_EQ("urlbl", c.c->log.filter);
            EXPECT_EQ(tc.category, c.c->log.reason);
            EXPECT_TRUE(testcfg::logged(std::string("URL blacklist: match found in ") +
                                        tc.category + " category"))
                << testcfg::log_text();
        } else {
            EXPECT_EQ("-", c.c->log.filter);
        }
    }
}

TEST_F(Urlbl, SwitchedOffLetsEverythingPass) {
    list("K", "domains", "y.z\n");
    // With enabled 0, even order 1 and a matching deny rule let the request pass, and
    // urlbl_reqcheck returns 0.
    configure(1, rule("deny", "D", "K"), "", 0);
    Conn c("y.z", "/");
    EXPECT_EQ("pass", decision(c.c));
    EXPECT_EQ(0, urlbl_reqcheck(c.c, nullptr));
}

// The page comes from the rule's template first, then the section's, then a built-in page. The
// default rule has no page of its own and takes the section's. A CONNECT request is answered with
// status 404 instead of 200.
TEST_F(Urlbl, BlockSendsTheTemplateOfRuleSectionOrDefault) {
    list("K", "domains", "y.z\n");
    struct Case {
        const char *what;
        int order;
        std::string rules;
        const char *section_page;
        int type;
        int status;
        const char *body;  // part of the page
    };
    const Case cases[] = {
        {"built-in page", 0, rule("deny", "D", "K"), "", HEADER_REQUEST, 200,
         "is in the blacklisted K category"},
        {"CONNECT", 0, rule("deny", "D", "K"), "", HEADER_CONNECT, 404,
         "is in the blacklisted K category"},
        {"section's page", 0, rule("deny", "D", "K"), "noaccess", HEADER_REQUEST, 200,
         "Access denied"},
        {"rule's page first", 0, rule("deny", "D", "K", "", "blocked"), "noaccess",
         HEADER_REQUEST, 200, "is blocked"},
        {"default rule takes the section's page", 1, "", "noaccess", HEADER_REQUEST, 200,
         "Access denied"},
        {"default rule, built-in page", 1, "", "", HEADER_REQUEST, 200, "Page blacklisted"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.order, tc.rules, tc.section_page);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        Conn c("x.y.z", "/a/b", tc.type);
        c.c->client = new Socket(fds[0]);
        testcfg::log_reset();
        // Blocking runs through the request-check stage of the processor chain, which returns 1
        // when the request was answered.
        EXPECT_EQ(1, processors.Execute(STAGE_REQUEST_CHECK, c.c, nullptr));
        // The client Socket is deleted before the peer end is drained, as drain expects the sender
        // to be gone.
        delete c.c->client;
        c.c->client = nullptr;
        std::string got = drain(fds[1]);
        close(fds[1]);
        // A position of 0 means the reply begins with the status line itself.
        EXPECT_EQ(0u, got.find("HTTP/1.1 " + std::to_string(tc.status) + " ")) << got;
        EXPECT_NE(std::string::npos, got.find(tc.body)) << got;
        EXPECT_TRUE(testcfg::logged("URL blacklist: blocked x.y.z/a/b")) << testcfg::log_text();
        EXPECT_EQ(tc.status, c.c->log.status);
    }
}

// A page that exists nowhere sends nothing, and the request is still refused.
TEST_F(Urlbl, MissingTemplateStillRefuses) {
    list("K", "domains", "y.z\n");
    configure(0, rule("deny", "D", "K", "", "no-such-page"));
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    Conn c("y.z", "/");
    c.c->client = new Socket(fds[0]);
    EXPECT_EQ(1, urlbl_reqcheck(c.c, nullptr));
    delete c.c->client;
    c.c->client = nullptr;
    // Nothing reaches the client, yet urlbl_reqcheck still returned 1.
    EXPECT_EQ("", drain(fds[1]));
    close(fds[1]);
}

// Rules edited after the load keep the categories read at start.
TEST_F(Urlbl, UpdateKeepsTheCategories) {
    list("K", "domains", "y.z\n");
    configure(0, rule("deny", "D", "K"));
    // This XML has no directory element and there is no argument-less load(). The deny rule K must
    // still find y.z in the categories read by configure().
    urlbl_->load(config_doc("<velkaro><urlblacklist><enabled>1</enabled><order>0</order>" +
                            rule("deny", "E", "K") + "</urlblacklist></velkaro>"),
                 1);
    Conn c("y.z", "/");
    EXPECT_EQ("E", decision(c.c));
}
