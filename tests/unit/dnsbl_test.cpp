// The DNS blacklist check with a stub resolver in place of the system's:
// the query names it is asked and the answers it gives are the test's own,
// and no name ever reaches the machine's resolver.  The real look-up path
// is driven end to end in a private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat.h"
#include "config_helpers.h"
#include "connection.h"
#include "dnsbl.h"
#include "header.h"
#include "mem.h"
#include "processors.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"

namespace {

// Path of a file in the source tree's conf directory; SetUp loads section.xml from it before it
// builds the sections.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// The stub zone: query name to answer address; every query is recorded.
std::map<std::string, std::string> answers;
// Every name stub_resolve is asked, in call order; SetUp and each case clear it, so a case can
// compare it with the one name it expects, or with nothing.
std::vector<std::string> queries;

// A name missing from answers gives null, which is the "no answer" case; a known one gives a
// record allocated with xmalloc whose 4-byte address is the dotted text converted by inet_pton, so
// "b.c.z" yields the bytes of 127.0.0.2.
HOSTENT *stub_resolve(const char *name) {
    queries.push_back(name);
    auto found = answers.find(name);
    if (found == answers.end()) return nullptr;
    HOSTENT *h = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    h->address = static_cast<char *>(xmalloc(4));
    h->length = 4;
    struct in_addr a {};
    EXPECT_EQ(1, inet_pton(AF_INET, found->second.c_str(), &a));
    memcpy(h->address, &a, 4);
    return h;
}

// Owns one connection whose request header carries only a host and the path "/"; the destructor
// deletes any client socket still attached, frees both headers and then the connection, and
// copying is deleted so that happens once.
struct Conn {
    CONNECTION_T *c = connection_new();
    explicit Conn(const std::string &host) {
        c->request = header_new();
        c->request->type = HEADER_REQUEST;
        header_set(&c->request->host, host.c_str());
        header_set(&c->request->path, "/");
    }
    ~Conn() {
        delete c->client;
        c->client = nullptr;
        http_header_free(c->request);
        http_header_free(c->response);
        c->request = c->response = nullptr;
        connection_free(c);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

// Reads with MSG_DONTWAIT until recv returns zero or an error, so it returns only what the check
// has already written and never blocks; an empty result means nothing was sent. At most 1000 reads
// of 4096 bytes are made.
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

// Swaps fresh dnsbl and template sections into the globals and puts the stub in place of the
// system resolver for each test; TearDown puts the saved globals back.
class Dnsbl : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        test_global();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_dnsbl_ = dnsbl_section;
        saved_templates_ = template_section;
        templates_ = std::make_unique<TemplateSection>();
        dnsbl_ = std::make_unique<DnsblSection>();
        dnsbl_section = dnsbl_.get();
        template_section = templates_.get();
        dnsbl_resolver_set_for_test(stub_resolve);
        answers = {{"b.c.z", "127.0.0.2"}, {"near.c.z", "127.0.0.1"}, {"far.c.z", "127.0.1.2"}};
        queries.clear();
    }
    void TearDown() override {
        // The stub is unhooked before the saved sections return, so no later test resolves through
        // it.
        dnsbl_resolver_set_for_test(nullptr);
        dnsbl_section = saved_dnsbl_;
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    // Loads the fixture's section from a single dnsbl element; when page is empty the template
    // element stays empty.
    void configure(const std::string &enabled, const std::string &zone, const std::string &listed,
                   const std::string &page = "") {
        dnsbl_->load(config_doc("<velkaro><dnsbl><enabled>" + enabled + "</enabled><template>" +
                                page + "</template><zone>" + zone + "</zone><listed>" + listed +
                                "</listed></dnsbl></velkaro>"),
                     1);
    }
    std::unique_ptr<TemplateSection> templates_;
    std::unique_ptr<DnsblSection> dnsbl_;

private:
    DnsblSection *saved_dnsbl_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
};

}  // namespace

// The domain is the last two dot-separated labels, so "w.x.b.c" gives "b.c"; a host with fewer
// labels, ".c" and "" included, comes back unchanged, and null gives "".
TEST(DnsblDomain, IsTheLastTwoLabels) {
    struct Case {
        const char *host, *domain;
    };
    const Case cases[] = {
        {"a.b.c", "b.c"}, {"b.c", "b.c"}, {"c", "c"}, {"x.b.c", "b.c"},
        {"w.x.b.c", "b.c"}, {".c", ".c"}, {"", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.host);
        EXPECT_EQ(tc.domain, dnsbl_domain(tc.host));
    }
    EXPECT_EQ("", dnsbl_domain(nullptr));
}

TEST_F(Dnsbl, ListedAnswersRefuseTheRequest) {
    const std::string listed = "127.0.0.2-127.0.0.255";
    struct Case {
        const char *what;
        std::string enabled, zone, listed;
        std::string host;
        uint32_t bypass;
        const char *query;  // the one name asked, or null for none
        int result;
    };
    // The query is the domain, a dot and the zone, so "w.x.b.c" with zone "z" asks "b.c.z". A
    // switched-off check, an empty zone or range list, or the dnsbl bypass bit asks nothing; other
    // bypass bits do not stop the query.
    const Case cases[] = {
        {"listed", "1", "z", listed, "a.b.c", 0, "b.c.z", 1},
        {"listed, deeper host", "1", "z", listed, "w.x.b.c", 0, "b.c.z", 1},
        {"listed, the domain itself", "1", "z", listed, "b.c", 0, "b.c.z", 1},
        {"answer outside the ranges", "1", "z", listed, "near.c", 0, "near.c.z", 0},
        {"answer in another range", "1", "z", listed + ",127.0.1.0-127.0.1.255", "far.c", 0,
         "far.c.z", 1},
        {"no answer", "1", "z", listed, "a.other", 0, "a.other.z", 0},
        {"switched off", "0", "z", listed, "a.b.c", 0, nullptr, 0},
        {"any value but 1 is off", "2", "z", listed, "a.b.c", 0, nullptr, 0},
        {"no zone", "1", "", listed, "a.b.c", 0, nullptr, 0},
        {"no ranges", "1", "z", "", "a.b.c", 0, nullptr, 0},
        {"bypassed", "1", "z", listed, "a.b.c", BYPASS_DNSBL, nullptr, 0},
        {"other bypass bits", "1", "z", listed, "a.b.c", BYPASS_URL_BLACKLIST, "b.c.z", 1},
        // Cut to its room, the name would be asked outside the zone.
        {"query name too long", "1", "z", listed, "a." + std::string(DNSBL_QUERY_SIZE, 'b') + ".c",
         0, nullptr, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.enabled, tc.zone, tc.listed);
        queries.clear();
        testcfg::log_reset();
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        Conn c(tc.host);
        c.c->client = new Socket(fds[0]);
        c.c->bypass = tc.bypass;
        // Runs the whole request-check stage rather than calling the dnsbl function, so the result
        // is what the stage reports with the case's bypass bits in place.
        EXPECT_EQ(tc.result, processors.Execute(STAGE_REQUEST_CHECK, c.c, nullptr));
        delete c.c->client;
        c.c->client = nullptr;
        std::string got = drain(fds[1]);
        close(fds[1]);
        if (tc.query == nullptr) {
            EXPECT_TRUE(queries.empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{tc.query}, queries);
        }
        if (tc.result == 1) {
            // Every refusing case names a query, so this looks up an address the stub really gave.
            // The page, the FILTER and DNSBL_IP variables and the log's filter and reason are all
            // checked against it.
            const std::string ip = answers[tc.query];
            EXPECT_EQ(0u, got.find("HTTP/1.1 404 ")) << got;
            EXPECT_NE(std::string::npos, got.find("is blocked")) << got;
            EXPECT_EQ("URL BlackList", c.c->variables["FILTER"]);
            EXPECT_EQ(ip, c.c->variables["DNSBL_IP"]);
            EXPECT_EQ("dnsbl", c.c->log.filter);
            EXPECT_EQ(ip, c.c->log.reason);
            EXPECT_TRUE(testcfg::logged("dnsbl: domain " + tc.host + " is blacklisted"))
                << testcfg::log_text();
        } else {
            // A request that is let through gets nothing on the socket, keeps the log filter at
            // "-" and has no DNSBL_IP variable.
            EXPECT_EQ("", got);
            EXPECT_EQ("-", c.c->log.filter);
            EXPECT_EQ(0u, c.c->variables.count("DNSBL_IP"));
            EXPECT_FALSE(testcfg::logged("is blacklisted")) << testcfg::log_text();
        }
    }
}

TEST_F(Dnsbl, ConfiguredTemplateIsSentAndAMissingOneStillRefuses) {
    struct Case {
        const char *page;
        const char *body;  // "" when nothing is sent
    };
    const Case cases[] = {{"noaccess", "Access denied"}, {"no-such-page", ""}};
    // With a known template the listed request gets that page as a 404. With an unknown page name
    // the check still refuses and logs "dnsbl", but nothing reaches the client.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.page);
        configure("1", "z", "127.0.0.2", tc.page);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        Conn c("a.b.c");
        c.c->client = new Socket(fds[0]);
        EXPECT_EQ(1, dnsbl_reqcheck(c.c, nullptr));
        delete c.c->client;
        c.c->client = nullptr;
        std::string got = drain(fds[1]);
        close(fds[1]);
        if (tc.body[0] == '\0') {
            EXPECT_EQ("", got);
        } else {
            EXPECT_EQ(0u, got.find("HTTP/1.1 404 ")) << got;
            EXPECT_NE(std::string::npos, got.find(tc.body)) << got;
        }
        EXPECT_EQ("dnsbl", c.c->log.filter);
    }
}
