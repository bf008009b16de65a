// Cookie rules through the real binary between a raw client and a scripted
// origin: lines removed in both directions, kept lines passed on as they
// came, and the "cookies" URL-command page.
#include <gtest/gtest.h>

#include <string>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// One rule of list ("allow" or "deny") with the given fields first.
std::string rule(const std::string &list, const std::string &fields) {
    return "<" + list + ">" + fields +
           "<enabled>true</enabled><direction>2</direction><timemode>true</timemode></" + list +
           ">";
}

std::string cookie_config(bool policy, const std::string &rules) {
    return harness::with_section(harness::bundled_config(), "cookies-filtering",
                                 std::string("<cookies-filtering><enabled>true</enabled><policy>") +
                                     (policy ? "true" : "false") + "</policy>" + rules +
                                     "</cookies-filtering>");
}

// The origin sets three cookies and shows which Cookie lines it got.
origin::Reply setter(const origin::Request &r) {
    return origin::Reply(origin::response(
        200, "cookie=[" + origin::header_value(r.head, "Cookie") + "]",
        "Set-Cookie: track=1; Domain=.ads.example; Path=/\r\n"
        "Set-Cookie: keep=2; Path=/; Secure; HttpOnly\r\n"
        "Set-Cookie: old=3; expires=Sun, 01 Jan 2034 10:20:30 GMT\r\n"));
}

// All Set-Cookie values of a response head, in order, joined by " | ".
std::string set_cookies(const std::string &head) {
    std::string out;
    size_t at = 0;
    while ((at = head.find("\r\nSet-Cookie: ", at)) != std::string::npos) {
        at += 14;
        out += (out.empty() ? "" : " | ") + head.substr(at, head.find("\r\n", at) - at);
    }
    return out;
}

TEST(Cookies, RulesRemoveLinesBothWays) {
    origin::Origin o(setter);
    const std::string url = "http://127.0.0.1:" + std::to_string(o.port()) + "/";
    struct Case {
        const char *what;
        bool policy;
        std::string rules;
        std::string received;  // Set-Cookie lines the client gets
        std::string sent;      // Cookie line the origin gets
    };
    const Case cases[] = {
        {"bundled rules keep everything", false, "",
         "track=1; Domain=.ads.example; Path=/ | keep=2; Path=/; Secure; HttpOnly | "
         "old=3; expires=Sun, 01 Jan 2034 10:20:30 GMT",
         "a=1; b=2"},
        {"servers' cookies for a domain", false,
         rule("deny", "<direction>0</direction><domain>ads\\.example$</domain>"),
         "keep=2; Path=/; Secure; HttpOnly | old=3; expires=Sun, 01 Jan 2034 10:20:30 GMT",
         "a=1; b=2"},
        {"expiring in a window", false,
         rule("deny", "<direction>0</direction><year active=\"true\">2030,2040</year>"),
         "track=1; Domain=.ads.example; Path=/ | keep=2; Path=/; Secure; HttpOnly", "a=1; b=2"},
        {"only allowed ones", true, rule("allow", "<direction>0</direction><path>^/$</path>"),
         "track=1; Domain=.ads.example; Path=/ | keep=2; Path=/; Secure; HttpOnly", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Proxy proxy(cookie_config(c.policy, c.rules));
        ASSERT_TRUE(proxy.ready());
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(url, "Cookie: a=1; b=2\r\n")));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_EQ(c.received, set_cookies(r.head));
        EXPECT_EQ("cookie=[" + c.sent + "]", r.body);
    }
}

// A kept line goes on byte for byte: quoting, empty values, pieces
// without "=" and names that look like attributes are the cookies' own
// business, and a rebuilt Set-Cookie that lost "sid=" would make the
// browser store a cookie named after the next attribute.
TEST(Cookies, KeptLinesPassAsReceived) {
    struct Case {
        const char *sent;  // Cookie value the client sends
        const char *set;   // Set-Cookie value the origin answers
    };
    static const Case cases[] = {
        {"a=1; b=\"x;y\"; c", "sid=; Max-Age=0; Path=/"},
        {"a=1; flag; b=", "theme=dark; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT; HttpOnly"},
        {"path=/x; Domain=d; expires=soon; Version=1; z=2",
         "pref=\"a;b\"; path=/p; domain=.example.test; Max-Age=60; SameSite=Lax"},
        {"$Version=1; lang=en; $Path=/", "n=v;Path=/;Secure"},
    };
    origin::Origin o([](const origin::Request &r) {
        size_t i = (size_t)atoi(r.line().c_str() + r.line().find("/c") + 2);
        std::string set = i < sizeof cases / sizeof cases[0] ? cases[i].set : "";
        return origin::Reply(origin::response(200, "ok", "Set-Cookie: " + set + "\r\n"));
    });
    // The filter at work, with a rule that matches nothing.
    Proxy proxy(cookie_config(false, rule("deny", "<direction>0</direction><domain>^nowhere$</domain>")));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.sent);
        std::string url = "http://127.0.0.1:" + std::to_string(o.port()) + "/c" + std::to_string(i);
        ASSERT_TRUE(client.send(road::get(url, std::string("Cookie: ") + c.sent + "\r\n")));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.set, set_cookies(r.head));
        ASSERT_TRUE(o.wait_requests(i + 1));
        EXPECT_EQ(c.sent, origin::header_value(o.requests()[i].head, "Cookie"));
    }
}

TEST(Cookies, RemovedLinesAreLogged) {
    origin::Origin o(setter);
    Proxy proxy(cookie_config(true, ""));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    ASSERT_TRUE(client.send(
        road::get("http://127.0.0.1:" + std::to_string(o.port()) + "/", "Cookie: a=1\r\n")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ("", set_cookies(r.head));
    EXPECT_EQ("cookie=[]", r.body);
    EXPECT_TRUE(proxy.wait_log("cookie filter: blocked: outgoing to 127.0.0.1"));
    EXPECT_TRUE(proxy.wait_log("cookie filter: blocked: incoming from 127.0.0.1", 5000, 3));
}

TEST(Cookies, CommandPageShowsWhatWasSentAndSet) {
    origin::Origin o(setter);
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get("http://xx--cookies.127.0.0.1:" + std::to_string(o.port()) +
                                          "/p",
                                      "Cookie: sid=<7>\r\n")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(200, r.status) << r.head;
    EXPECT_EQ("text/html; charset=UTF-8", r.header("Content-Type"));
    EXPECT_EQ("", set_cookies(r.head));
    EXPECT_NE(std::string::npos, r.body.find("<title>Cookies for 127.0.0.1/p</title>")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("Sent cookie</td></tr>\n<tr><td>sid</td><td>&lt;7&gt;"))
        << r.body;
    EXPECT_NE(std::string::npos,
              r.body.find("Received cookie</td></tr>\n<tr><td>Domain</td><td>.ads.example</td>"))
        << r.body;
    EXPECT_NE(std::string::npos,
              r.body.find("<tr><td>Expires</td><td>Sun, 01-Jan-2034 10:20:30 GMT</td></tr>\n"
                          "<tr><td>old</td><td>3</td></tr>"))
        << r.body;
}

}  // namespace
