// The request road through the real binary: what a client sees and what
// the log says for refused, malformed and admitted requests.
#include <gtest/gtest.h>

#include <string>

#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// Header text of n bytes in lines of at most 1000.
std::string filler_lines(size_t n) {
    std::string out;
    for (int i = 0; out.size() < n; i++) out += "X-Filler-" + std::to_string(i) + ": " +
                                                std::string(980, 'a') + "\r\n";
    return out;
}

TEST(Road, MalformedAndOversizedRequestsGetBadRequest) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const std::string url = road::quiet_url();
    struct Case {
        const char *what;
        std::string request;
    };
    const Case cases[] = {
        {"no request line", "HELLO\r\n\r\n"},
        {"method that is no token", "GE(T " + url + " HTTP/1.1\r\n\r\n"},
        {"control byte in the target", "GET " + url + "a\x01z HTTP/1.1\r\n\r\n"},
        {"transfer coding other than chunked",
         "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"two lengths", "POST " + url + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx"},
        {"target past its limit", "GET " + url + std::string(3000, 'p') + " HTTP/1.1\r\n\r\n"},
        {"header line past its limit",
         "GET " + url + " HTTP/1.1\r\nX-Long: " + std::string(5000, 'v') + "\r\n\r\n"},
        {"header block past its limit", "GET " + url + " HTTP/1.1\r\n" + filler_lines(66000) + "\r\n"},
        {"host with a blank", "GET http://exa%20mple/ HTTP/1.1\r\n\r\n"},
    };
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        EXPECT_TRUE(r.complete) << r.head;
        EXPECT_EQ(400, r.status) << r.head;
        EXPECT_EQ("close", r.header("Connection"));
        EXPECT_NE(std::string::npos, r.body.find("Bad Request"));
        EXPECT_TRUE(client.closed_by_peer());
        refused++;
        EXPECT_TRUE(proxy.wait_log("warning: request: invalid header re", 5000, refused));
    }
    EXPECT_EQ(refused, proxy.occurrences("invalid header recieved from 127.0.0.1") +
                           proxy.occurrences("invalid header received from 127.0.0.1"));
}

// A client whose first request never comes is closed after the general
// time-out with one warning.
TEST(Road, FirstRequestThatNeverComesTimesOut) {
    Proxy proxy(road::config_with({{"<timeout>60</timeout>", "<timeout>1</timeout>"}}));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    // An empty line wakes a worker, which then waits for the request line.
    ASSERT_TRUE(client.send("\r\n"));
    EXPECT_TRUE(client.closed_by_peer(10000));
    EXPECT_TRUE(client.extra().empty()) << client.extra();
    EXPECT_TRUE(proxy.wait_log("warning: request: timeout waiting for header from 127.0.0.1"));
    EXPECT_TRUE(proxy.wait_log("127.0.0.1 disconnected after making 0 requests"));
    // One line per connection (the start-up probe's too).
    EXPECT_EQ(proxy.occurrences("disconnected after making 0 requests"),
              proxy.occurrences("timeout waiting for header"));
}

TEST(Road, RefusalsSendTheirPagesAndLogTheirLines) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char *what;
        std::string request;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"CONNECT to a port outside the range", "CONNECT 127.0.0.1:25 HTTP/1.1\r\n\r\n", 404,
         "security: denied CONNECT request from 127.0.0.1 to port 25"},
        {"path-only request without Host", "GET /index.html HTTP/1.1\r\n\r\n", 404,
         "security: Blocked Security Breach: 127.0.0.1 tried to make a malformatted request"},
        {"path-only request to the proxy itself",
         "GET /index.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 404,
         "security: Blocked Security Breach: 127.0.0.1 tried to make a request to website on " +
             std::to_string(proxy.port())},
        {"Host that names no port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n", 400,
         "warning: request: invalid header received from 127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        EXPECT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_EQ("close", r.header("Connection"));
        EXPECT_TRUE(client.closed_by_peer());
        EXPECT_TRUE(proxy.wait_log(c.line)) << proxy.log();
    }
}

// An admitted request goes on to the dispatch, which answers with a complete
// page; a HEAD request gets the header alone.
TEST(Road, AdmittedRequestsAreAnsweredAndLogged) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *method;
        bool body;
    };
    const Case cases[] = {{"GET", true}, {"HEAD", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(std::string(c.method) + " " + road::quiet_url("/page") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Response r = client.read_response(5000, !c.body);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_NE(400, r.status);
        EXPECT_NE(404, r.status);
        EXPECT_EQ("keep-alive", r.header("Connection"));
        EXPECT_FALSE(r.header("Content-Length").empty());
        if (c.body) {
            EXPECT_FALSE(r.body.empty());
        } else {
            // Nothing follows the header of a HEAD answer.
            EXPECT_FALSE(client.closed_by_peer(300));
            EXPECT_TRUE(client.extra().empty()) << client.extra();
        }
    }
    EXPECT_TRUE(proxy.wait_log("network: fd: "));
    EXPECT_TRUE(proxy.wait_log(" allowed connect from 127.0.0.1 on port " +
                               std::to_string(proxy.port()) + " \n"));
}

}  // namespace
