// The diagnostic pages of URL commands through the real binary between a raw
// client and a scripted origin: each page answers in place of the origin's
// page and shows what the client and the origin sent, escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// The origin's page puts <, >, & and " in both its body and an X-Origin header, so every command
// page has something it must escape.
origin::Reply marked(const origin::Request &) {
    return origin::Reply(origin::response(200, "<i>hi</i> & bye", "X-Origin: <b>&\"\r\n"));
}

TEST(ViewsRoad, CommandPagesShowEscapedValues) {
    origin::Origin o(marked);
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const std::string target = "127.0.0.1:" + std::to_string(o.port()) + "/p";
    struct Case {
        const char *command;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"headers",
         {"<title>HTTP headers to/from 127.0.0.1/p</title>", "X-Client: &lt;c&gt;&amp;",
          "X-Origin: &lt;b&gt;&amp;&quot;"},
         {"<b>", "<c>"}},
        {"variables",
         {"<title>Variables for 127.0.0.1/p</title>",
          "<td>SERVER[x-origin]</td><td>&lt;b&gt;&amp;&quot;</td>"},
         {"<b>"}},
        {"limits", {"<tr><td>Download limit</td><td>4.0 GB</td></tr>"}, {}},
        {"htmltree",
         {"<title>HTML tree for 127.0.0.1/p</title>", "<td width=\"0\"></td><td>i </td>",
          "&amp;&nbsp;bye\""},
         {"<i>"}},
        {"cache", {">Cache information for http://127.0.0.1:" + std::to_string(o.port()) + "/p</td>"}, {}},
        {"raw", {"<pre>&lt;i&gt;hi&lt;/i&gt; &amp; bye</pre>"}, {"<i>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Client client(proxy.port());
        // The command goes in front of the host as "xx--<command>." and the client adds an
        // X-Client header holding <c>&, which the headers page must show escaped.
        ASSERT_TRUE(client.send(road::get(std::string("http://xx--") + c.command + "." + target,
                                          "X-Client: <c>&\r\n")));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_EQ("text/html; charset=UTF-8", r.header("Content-Type"));
        EXPECT_EQ("no-store", r.header("Cache-Control"));
        // An empty X-Origin shows that the diagnostic page answers in place of the origin's
        // response rather than passing its headers on.
        EXPECT_EQ("", r.header("X-Origin"));
        // Each present string must appear, and each absent one, a raw tag, must not; together they
        // prove the values were escaped.
        for (const std::string &p : c.present) EXPECT_NE(std::string::npos, r.body.find(p)) << p << "\n" << r.body;
        for (const std::string &a : c.absent) EXPECT_EQ(std::string::npos, r.body.find(a)) << a << "\n" << r.body;
    }
}

}  // namespace
