// Links of a page a client fetches are fetched ahead by the prefetcher,
// from an origin on loopback.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "origin.h"

namespace {

using origin::Client;
using origin::Origin;
using origin::Reply;
using origin::Request;

// The prefetch section put into the bundled configuration. It has one worker thread and a single
// rule that follows the href of a tags, with an empty pattern, no size limit and a depth of 1.
const char kRule[] =
    "<prefetch>\n"
    "        <enabled>true</enabled>\n"
    "        <threads>1</threads>\n"
    "        <queuesize>100</queuesize>\n"
    "        <hostlimit>0</hostlimit>\n"
    "        <rule>\n"
    "            <enabled>true</enabled>\n"
    "            <comment>Links</comment>\n"
    "            <profiles></profiles>\n"
    "            <tag>a</tag>\n"
    "            <attribute>href</attribute>\n"
    "            <pattern></pattern>\n"
    "            <maxsize>0</maxsize>\n"
    "            <maxdepth>1</maxdepth>\n"
    "        </rule>\n"
    "    </prefetch>";

TEST(Prefetch, LinkOfAClientsPageIsFetchedAhead) {
    // The origin links /dir/a.html to b.html and every other page to c.html, so the second request
    // it sees shows which link was taken. The link is relative and resolves against /dir/.
    Origin o([](const Request &r) {
        const char *link = r.line().find("/dir/a.html") != std::string::npos ? "b.html" : "c.html";
        return Reply(origin::response(200, std::string("<html><a href=\"") + link + "\">x</a></html>",
                                      "Content-Type: text/html\r\n"));
    });
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(harness::with_section(harness::bundled_config(), "prefetch", kRule)))
        << proxy.log();
    const std::string there = "127.0.0.1:" + std::to_string(o.port());
    {
        Client c(proxy.port);
        ASSERT_TRUE(c.send("GET http://" + there + "/dir/a.html HTTP/1.1\r\nHost: " + there +
                           "\r\n\r\n"));
        std::string resp = c.response();
        EXPECT_EQ(0u, resp.find("HTTP/1.1 200 ")) << resp;
    }
    // Request 0 is the client's own fetch of a.html through the proxy, and request 1 must come
    // from the prefetcher.
    ASSERT_TRUE(o.wait_requests(2)) << proxy.log();
    const Request fetched = o.requests()[1];
    EXPECT_EQ(0u, fetched.line().find("GET /dir/b.html ")) << fetched.head;
    // The expected Referer is the prefetched URL itself, not a.html, the page that held the link.
    EXPECT_TRUE(fetched.has("Referer: http://" + there + "/dir/b.html")) << fetched.head;
    EXPECT_TRUE(fetched.has("User-Agent: Mozilla/4.0 (compatible; MSIE 5.5")) << fetched.head;
    proxy.stop();
    EXPECT_FALSE(harness::has_fatal_marks(proxy.log())) << proxy.log();
}

}  // namespace
