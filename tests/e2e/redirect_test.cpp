// Redirect rules through the real binary: requests answered with a 302,
// rewritten in place and fetched from the new target, servers' Locations
// rewritten, and results that would carry a line break refused.
#include <gtest/gtest.h>

#include <string>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// One redirect rule with the given fields first; the defaults fill the rest.
std::string rule(const std::string &fields) {
    // The given fields come before the defaults, so a rule that sets answer302, options or
    // appliesto lists that tag twice. The tests expect the earlier value to take effect.
    return "<rule>" + fields +
           "<enabled>true</enabled><port>-1</port><answer302>false</answer302><options>0</options>"
           "<appliesto>1</appliesto></rule>";
}

// Replaces the bundled redirect section with an enabled one that holds the given rules in their
// order.
std::string redirect_config(const std::string &rules) {
    return harness::with_section(harness::bundled_config(), "redirect",
                                 "<redirect><enabled>true</enabled>" + rules + "</redirect>");
}

TEST(Redirect, RequestsAnsweredWith302CarryTheirCommands) {
    Proxy proxy(redirect_config(
        rule("<pattern>^http://127\\.0\\.0\\.1/moved/(.*)$</pattern>"
             "<replacement>http://127.0.0.1/new/$1</replacement><answer302>true</answer302>")));
    ASSERT_TRUE(proxy.ready());
    // Nothing listens on this free port, so each 302 must come from the proxy itself.
    const std::string port = std::to_string(harness::free_port());
    struct Case {
        const char *what;
        std::string url;
        std::string location;
    };
    // The log line below shows that the pattern is matched against the URL without its port, so
    // the Location carries none. The xx--nofilter prefix on the host survives into the Location.
    const Case cases[] = {
        {"plain", "http://127.0.0.1:" + port + "/moved/a?b=1", "http://127.0.0.1/new/a?b=1"},
        {"with URL commands", "http://xx--nofilter.127.0.0.1:" + port + "/moved/c",
         "http://xx--nofilter.127.0.0.1/new/c"},
    };
    // Both cases share one connection: each 302 has an empty body and keeps the connection alive,
    // so the second request follows on it.
    Client client(proxy.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.send(road::get(c.url)));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(302, r.status) << r.head;
        EXPECT_EQ(c.location, r.header("Location"));
        EXPECT_EQ("0", r.header("Content-Length"));
        EXPECT_EQ("keep-alive", r.header("Connection"));
    }
    EXPECT_TRUE(proxy.wait_log("redirect: sent 302 redirect for request for "
                               "http://127.0.0.1/moved/a?b=1 to http://127.0.0.1/new/a?b=1"));
}

TEST(Redirect, RewrittenRequestsAndRefusedLineBreaks) {
    Proxy proxy(redirect_config(
        rule("<pattern>/inplace/(\\w+)$</pattern><replacement>/elsewhere/$1</replacement>") +
        rule("<pattern>/q/(.*)$</pattern><replacement>http://127.0.0.1/$1</replacement>"
             "<answer302>true</answer302><options>2</options>")));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());

    // The first rule rewrites the path in place without a 302. The response is whatever the proxy
    // gives for the unreachable port, and only the log shows the rewrite.
    ASSERT_TRUE(client.send(road::get(road::quiet_url("/inplace/x"))));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_NE(302, r.status) << r.head;
    EXPECT_TRUE(proxy.wait_log("redirect: request for http://127.0.0.1/inplace/x to "
                               "http://127.0.0.1/elsewhere/x"));

    // Decoded, the request would put a header line of its own into the
    // Location: nothing is sent, and the request goes on unchanged.
    Client other(proxy.port());
    ASSERT_TRUE(other.send(road::get(road::quiet_url("/q/x%0d%0aSet-Cookie:%20evil=1"))));
    r = other.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_NE(302, r.status) << r.head;
    // The injected header name must appear nowhere in the head of the response.
    EXPECT_EQ(std::string::npos, r.head.find("evil")) << r.head;
    EXPECT_TRUE(proxy.wait_log("is empty or holds control characters"));
}

// The origin answers every request with its own request line, and a 302
// for /go.
origin::Reply echo(const origin::Request &r) {
    if (r.line().find(" /go ") != std::string::npos)
        return origin::Reply(origin::response(
            302, "", "Location: http://127.0.0.1:" + origin::header_value(r.head, "Host").substr(10) +
                         "/login\r\n"));
    // Echoing the request line in the body lets a test see the path the proxy actually asked for.
    return origin::Reply(origin::response(200, r.line()));
}

TEST(Redirect, RewrittenRequestsAreFetchedFromTheNewTarget) {
    origin::Origin o(echo);
    const std::string port = std::to_string(o.port());
    // The first rule's replacement is only a path, so the request keeps its host and port. The
    // second gives a full URL without a port, and its port field supplies the origin's port.
    Proxy proxy(redirect_config(
        rule("<pattern>^http://127\\.0\\.0\\.1/old/(.*)$</pattern><replacement>/new/$1</replacement>") +
        rule("<pattern>^http://gone\\.example/(.*)$</pattern>"
             "<replacement>http://127.0.0.1/moved/$1</replacement><port>" + port + "</port>")));
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        std::string url;
        std::string seen;  // request line at the origin
        std::string host;  // its Host
    };
    const Case cases[] = {
        {"path", "http://127.0.0.1:" + port + "/old/page?x=1", "GET /new/page?x=1 HTTP/1.1",
         "127.0.0.1:" + port},
        // The name is never looked up: the rule gives host and port.
        {"host and port", "http://gone.example/a/b", "GET /moved/a/b HTTP/1.1", "127.0.0.1:" + port},
    };
    Client client(proxy.port());
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.send(road::get(c.url)));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_EQ(c.seen, r.body);
        // The origin's count grows by one per case, so its last request is the one this case
        // caused and carries the Host the proxy sent.
        ASSERT_TRUE(o.wait_requests(++n));
        EXPECT_EQ(c.host, origin::header_value(o.requests().back().head, "Host"));
    }
    EXPECT_TRUE(proxy.wait_log("redirect: request for http://gone.example/a/b to "
                               "http://127.0.0.1/moved/a/b"));
}

// A Location rule never touches requests, a request rule never touches
// Locations, though both patterns match both texts.
TEST(Redirect, ServerLocationsAreRewritten) {
    origin::Origin o(echo);
    const std::string port = std::to_string(o.port());
    // Both rules match /login. appliesto 0 makes the first a Location rule, and the default of 1
    // keeps the second for requests.
    Proxy proxy(redirect_config(
        rule("<pattern>/login$</pattern><replacement>https://secure.example/login</replacement>"
             "<appliesto>0</appliesto>") +
        rule("<pattern>/login$</pattern><replacement>/never</replacement>")));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get("http://127.0.0.1:" + port + "/go")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(302, r.status) << r.head;
    // The origin's 302 to its own /login gets its Location rewritten by the Location rule, and the
    // request rule leaves it alone.
    EXPECT_EQ("https://secure.example/login", r.header("Location"));
    EXPECT_TRUE(proxy.wait_log("redirect: 302 redirect for http://127.0.0.1:" + port +
                               "/login to https://secure.example/login"));

    // A direct request for /login hits the request rule and is rewritten in place to /never, which
    // the echoing origin reports in its body.
    ASSERT_TRUE(client.send(road::get("http://127.0.0.1:" + port + "/login")));
    r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ("GET /never HTTP/1.1", r.body);
}

TEST(Redirect, LocationsNeverGainLineBreaks) {
    origin::Origin o([](const origin::Request &) {
        return origin::Reply(origin::response(
            302, "", "Location: http://127.0.0.1/a%0d%0aSet-Cookie:%20evil=1\r\n"));
    });
    // A Location rule that copies any text with options 4. The decoded copy would hold a line
    // break, so the rewrite is refused and logged, and the server's Location passes through with
    // its escapes intact.
    Proxy proxy(redirect_config(rule("<pattern>^(.*)$</pattern><replacement>$1</replacement>"
                                     "<options>4</options><appliesto>0</appliesto>")));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get("http://127.0.0.1:" + std::to_string(o.port()) + "/")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(302, r.status) << r.head;
    EXPECT_EQ("http://127.0.0.1/a%0d%0aSet-Cookie:%20evil=1", r.header("Location"));
    // The escaped text must not become a header line of its own.
    EXPECT_EQ("", r.header("Set-Cookie"));
    EXPECT_TRUE(proxy.wait_log("is empty or holds control characters"));
}

}  // namespace
