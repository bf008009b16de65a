// The request target as the filters, the cache and the server read it: one
// spelling whichever way the client wrote the path.  A client that asked
// to close is closed after a challenge too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;
using road::Client;
using road::Proxy;
using road::Response;

// An origin whose page is the target it was sent, kept for ten minutes.
Reply echo_target(const Request &r) {
    const std::string line = r.line();
    const size_t from = line.find(' ') + 1;
    const std::string target = line.substr(from, line.rfind(' ') - from);
    return Reply(origin::response(200, target, "Cache-Control: max-age=600\r\n"));
}

std::string url_filtering(const std::string &path) {
    return "<url-filtering><enabled>true</enabled><policy>0</policy><template></template>"
           "<deny><enabled>true</enabled><comment>ads</comment><profiles></profiles><host></host>"
           "<path>" + path + "</path><ip></ip><template></template></deny></url-filtering>";
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(Target, PathPatternsMeetEncodedLetters) {
    Origin o(echo_target);
    Proxy proxy(harness::with_section(harness::bundled_config(), "url-filtering",
                                      url_filtering("^/ads")));
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *path;
        bool blocked;
    };
    const Case cases[] = {
        {"/ads/x", true},
        {"/%61ds/x", true},
        {"/%61%64%73", true},
        {"/%2Fads", false},      // an encoded slash stays one
        {"/%2561ds/x", false},   // an encoded '%' stays one
        {"/x/ads", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url(c.path))));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.blocked, has(r.body, "is blocked")) << r.head << r.body;
    }
    // The origin saw only what passed, as it passed.
    std::vector<std::string> seen;
    for (const Request &r : o.requests()) seen.push_back(r.path());
    EXPECT_EQ((std::vector<std::string>{"/%2Fads", "/%2561ds/x", "/x/ads"}), seen);
}

// What the server is asked for names the resource the client asked for,
// in either form of the request.
TEST(Target, ServerGetsTheOneSpelling) {
    Origin o(echo_target);
    Proxy proxy;
    ASSERT_TRUE(proxy.ready());
    const std::string host = "127.0.0.1:" + std::to_string(o.port());
    struct Case {
        const char *sent;
        const char *seen;
    };
    const Case cases[] = {
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/q?n=\xe2\x82\xac&x=1", "/q?n=%E2%82%AC&x=1"},
        {"/a%2fb", "/a%2Fb"},
        {"/%7Ejoe/%41%2D", "/~joe/A-"},
    };
    for (bool absolute : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.sent) + (absolute ? " absolute" : " origin form"));
            Client client(proxy.port());
            std::string target = absolute ? "http://" + host + c.sent : c.sent;
            ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
            Response r = client.read_response();
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ(200, r.status) << r.head;
            EXPECT_EQ(c.seen, r.body);
        }
    }
}

// A path with bytes of 128 and more is another resource than the path
// without them, and its cached copy is found however the escapes are cased.
TEST(Target, NonAsciiPathIsCachedApart) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    Origin o(echo_target);
    harness::TempDir store;
    harness::ProxyOptions options;
    options.clocked = true;
    options.store = store.path();
    Proxy proxy(harness::bundled_config(), options);
    ASSERT_TRUE(proxy.ready());
    struct Step {
        const char *path;
        const char *body;
        bool hit;
    };
    const Step steps[] = {
        {"/caf", "/caf", false},
        {"/caf\xc3\xa9", "/caf%C3%A9", false},
        {"/caf\xc3\xa9", "/caf%C3%A9", true},
        {"/caf%c3%a9", "/caf%C3%A9", true},
        {"/caf", "/caf", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.path);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url(s.path))));
        Response r = client.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(s.body, r.body);
        EXPECT_EQ(s.hit, has(r.header("X-Cache"), "HIT")) << r.head;
    }
    EXPECT_EQ(2u, o.requests().size());
}

// A challenge answers a request that asked to close: it says so and the
// connection ends, whatever the entry that needs a password.
TEST(Challenge, ClientThatAskedToCloseIsClosed) {
    std::string config = harness::bundled_config();
    const std::string open = "<username></username>\n            <password></password>";
    size_t at = config.find(open);
    ASSERT_NE(std::string::npos, at);
    config.replace(at, open.size(), "<username>bob</username><password>secret</password>");
    Proxy proxy(config);
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        std::string request;
        int status;
    };
    const std::string quiet = road::quiet_url();
    const Case cases[] = {
        {"proxy request", road::get(quiet, "Connection: close\r\n"), 407},
        {"proxy request, old keep-alive header",
         road::get(quiet, "Proxy-Connection: close\r\n"), 407},
        {"HTTP/1.0 proxy request", road::get(quiet, "", "HTTP/1.0"), 407},
        {"path-only request",
         "GET / HTTP/1.1\r\nHost: " + quiet.substr(7, quiet.size() - 8) +
             "\r\nConnection: close\r\n\r\n",
         401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_EQ("close", r.header("Connection")) << r.head;
        EXPECT_TRUE(client.closed_by_peer()) << "the connection stayed open";
    }
}

}  // namespace
