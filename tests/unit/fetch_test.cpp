// The internal HTTP fetch and the configuration loaded from a URL, against
// a scripted origin on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../e2e/origin.h"
#include "config_helpers.h"
#include "fetch.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "performance.h"
#include "serverpool.h"
#include "stats.h"
#include "sync.h"
#include "url.h"

namespace {

std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

using Response = std::unique_ptr<HTTPRESPONSE, decltype(&httpresponse_free)>;

// A loopback port that nothing listens on a moment later.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 &&
        getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The bundled sections, a server pool and the process's statistics, as
// the program has them when it loads its configuration.
class Fetch : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        general_section = general_ = new GeneralSection;
        ASSERT_EQ(1, config_load(3, conf("velkaro.xml").c_str()));
        if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
        globalstats_init();
        saved_pool_ = global->serverpool;
        pool_ = std::make_unique<ServerPool>();
        global->serverpool = pool_.get();
    }
    void TearDown() override {
        global->serverpool = saved_pool_;
        pool_.reset();
        general_section = saved_general_;
        ConfigTest::TearDown();
    }
    static URL *url_of(int port, const char *path, const char *user = nullptr,
                       const char *password = nullptr) {
        std::string text = "http://127.0.0.1:" + std::to_string(port) + path;
        URL *u = url_parse(text.c_str());
        EXPECT_NE(nullptr, u) << text;
        if (u != nullptr && user != nullptr) u->user = strdup(user);
        if (u != nullptr && password != nullptr) u->password = strdup(password);
        return u;
    }
    static Response fetch(URL *url) {
        Response r(http_fetch(url, nullptr), httpresponse_free);
        url_free(url);
        return r;
    }
    static std::string body(const Response &r) {
        return r == nullptr ? "<none>" : std::string(r->body->data != nullptr ? r->body->data : "", r->body->size);
    }
    GeneralSection *general_ = nullptr;

private:
    GeneralSection *saved_general_ = nullptr;
    ServerPool *saved_pool_ = nullptr;
    std::unique_ptr<ServerPool> pool_;
};

// The request is a plain GET in origin form with the one User-Agent line
// besides what the serialiser adds.
TEST_F(Fetch, DefaultRequest) {
    origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "doc")); });
    Response r = fetch(url_of(o.port(), "/a/b?c"));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(200, r->header->code);
    EXPECT_EQ("doc", body(r));
    ASSERT_TRUE(o.wait_requests(1));
    EXPECT_EQ("GET /a/b?c HTTP/1.1\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)\r\n"
              "Host: 127.0.0.1:" + std::to_string(o.port()) + "\r\n"
              "Connection: keep-alive\r\n\r\n",
              o.requests()[0].head);
}

// The URL's credentials go as Basic Authorization; an absent password
// counts as empty.
TEST_F(Fetch, UrlCredentialsSendBasicAuthorization) {
    struct Case {
        const char *user;
        const char *password;
        const char *want;
    };
    const Case cases[] = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        {"user", nullptr, "Basic dXNlcjo="},
        {nullptr, nullptr, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.want);
        origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "x")); });
        Response r = fetch(url_of(o.port(), "/", tc.user, tc.password));
        ASSERT_NE(nullptr, r);
        ASSERT_TRUE(o.wait_requests(1));
        EXPECT_EQ(tc.want, origin::header_value(o.requests()[0].head, "Authorization"));
    }
}

// Whatever status comes back is returned; bodies come whole by length, in
// chunks or until close, and an answer without a body has an empty one.
TEST_F(Fetch, ResponsesAreReturnedWhole) {
    struct Case {
        const char *name;
        origin::Reply reply;
        int code;
        const char *body;
    };
    const Case cases[] = {
        {"not found", origin::Reply(origin::response(404, "gone")), 404, "gone"},
        {"redirect", origin::Reply(origin::response(302, "", "Location: /elsewhere\r\n")), 302, ""},
        {"not modified", origin::Reply("HTTP/1.1 304 Not Modified\r\n\r\n"), 304, ""},
        {"chunked", origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  origin::chunked({"con", "fig"})),
         200, "config"},
        {"until close", origin::Reply("HTTP/1.0 200 OK\r\n\r\nclosed", true), 200, "closed"},
        {"interim first", origin::Reply("HTTP/1.1 100 Continue\r\n\r\n" + origin::response(200, "after")),
         200, "after"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        origin::Origin o([&](const origin::Request &) { return tc.reply; });
        Response r = fetch(url_of(o.port(), "/"));
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(tc.code, r->header->code);
        EXPECT_EQ(tc.body, body(r));
    }
}

// With a bound, a longer body gives nothing and says so, however it is
// framed; a body of the bound's length comes whole.
TEST_F(Fetch, BodiesPastTheBoundGiveNothing) {
    struct Case {
        const char *name;
        origin::Reply reply;
        bool over;
    };
    const Case cases[] = {
        {"declared", origin::Reply(origin::response(200, "config")), false},
        {"declared over", origin::Reply(origin::response(200, "config!")), true},
        {"chunked", origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  origin::chunked({"con", "fig"})), false},
        {"chunked over", origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       origin::chunked({"con", "fig", "!"})), true},
        {"until close", origin::Reply("HTTP/1.0 200 OK\r\n\r\nconfig", true), false},
        {"until close over", origin::Reply("HTTP/1.0 200 OK\r\n\r\nconfig!", true), true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        origin::Origin o([&](const origin::Request &) { return tc.reply; });
        URL *url = url_of(o.port(), "/");
        bool over = !tc.over;
        Response r(http_fetch(url, nullptr, 6, &over), httpresponse_free);
        url_free(url);
        EXPECT_EQ(tc.over, over);
        EXPECT_EQ(tc.over ? "<none>" : "config", body(r));
    }
}

// A body cut short, a dead port or an unparsable answer give nothing.
TEST_F(Fetch, FailuresGiveNothing) {
    struct Case {
        const char *name;
        origin::Reply reply;
    };
    const Case cases[] = {
        {"cut by length", origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true)},
        {"cut chunks", origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true)},
        {"bad chunk size", origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", true)},
        {"no answer", origin::Reply("", true)},
        {"bad status", origin::Reply("HTTP/1.1 -5 No\r\n\r\n", true)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        origin::Origin o([&](const origin::Request &) { return tc.reply; });
        EXPECT_EQ(nullptr, fetch(url_of(o.port(), "/")));
    }
    EXPECT_EQ(nullptr, fetch(url_of(closed_port(), "/")));
}

// A kept connection serves the next fetch of the same server, and only a
// fetch with the same credentials.
TEST_F(Fetch, KeptConnectionIsReusedForTheSameIdentity) {
    origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "k")); });
    unsigned hits = global->stats.Increment("connection pool", "hit", 0);
    EXPECT_NE(nullptr, fetch(url_of(o.port(), "/1")));
    EXPECT_NE(nullptr, fetch(url_of(o.port(), "/2")));
    EXPECT_EQ(1, o.connections());
    EXPECT_EQ(hits + 1, global->stats.Increment("connection pool", "hit", 0));
    EXPECT_NE(nullptr, fetch(url_of(o.port(), "/3", "someone", "secret")));
    EXPECT_EQ(2, o.connections());
}

// A configuration named by a URL is fetched and taken in; a refusal or a
// document that does not parse changes nothing and says why.
TEST_F(Fetch, ConfigurationFromUrl) {
    std::string doc = testcfg::read_file(conf("velkaro.xml"));
    doc.replace(doc.find("<hostname>localhost</hostname>"), 30, "<hostname>remote.example</hostname>");
    struct Case {
        const char *name;
        origin::Reply reply;
        int result;
        const char *hostname;
        const char *line;
    };
    const Case cases[] = {
        {"refused", origin::Reply(origin::response(404, "no")), 0, "localhost",
         "not loaded: the server responded with 404"},
        {"not XML", origin::Reply(origin::response(200, "<velkaro>")), 0, "localhost", "not loaded: "},
        {"taken", origin::Reply(origin::response(200, doc)), 1, "remote.example", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        testcfg::log_reset();
        origin::Origin o([&](const origin::Request &) { return tc.reply; });
        std::string url = "http://127.0.0.1:" + std::to_string(o.port()) + "/velkaro.xml";
        EXPECT_EQ(tc.result, config_load(1, url.c_str()));
        EXPECT_EQ(tc.hostname, general_->hostname_copy());
        EXPECT_TRUE(testcfg::logged(tc.line)) << testcfg::log_text();
    }
    std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x.xml";
    EXPECT_EQ(0, config_load(1, dead.c_str()));
    EXPECT_TRUE(testcfg::logged("not loaded: no response"));
}

}  // namespace
