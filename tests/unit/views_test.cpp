/*
 * Tests for the diagnostic HTML views: transfer limits, profiles, variables, headers, keyword
 * score, proxy test, raw body, HTML tree and cache information. The Views fixture gives a
 * connection whose request target and header hold HTML-special characters. serve() hands the view
 * one end of a socketpair as its client and returns whatever arrived at the other end. The tests
 * check each page's common frame, the escaping of every figure taken from the request or response,
 * and the logged status and type. ViewsCache loads the bundled section file and installs its own
 * CacheSection as the global one. It configures it memory-only or with a store directory, stores
 * objects and reads them back through cache_show.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../e2e/origin.h"
#include "cache.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "mem.h"
#include "network.h"
#include "performance.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"
#include "views.h"

namespace {

std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// One connection with a socketpair client; serve() runs a view and returns
// what the client received.
class Views : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, a write to a closed socket end returns an error instead of ending
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        conn = connection_new();
        // Every view shows this target, so each title must carry it escaped as kEscapedTarget.
        conn->request = http_header_parse_request(
            "GET http://www.example/a<b>?q=\"x\" HTTP/1.1\r\nX-Probe: <script>&\r\n\r\n");
        ASSERT_NE(nullptr, conn->request);
    }
    void TearDown() override {
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        delete conn->htmlstream;
        conn->htmlstream = nullptr;
        connection_free(conn);
    }
    // The view writes into fds[0]. The other end is drained with non-blocking reads, so only bytes
    // already buffered when the view returns are collected. The loop stops at the first empty read
    // or error, or after 10000 reads.
    std::string serve(const std::function<int()> &view, int expect = 1) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn->client = new Socket(fds[0]);
        EXPECT_EQ(expect, view());
        std::string got;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        delete conn->client;
        conn->client = nullptr;
        // The test's own end is closed here; the view's end goes with its Socket.
        close(fds[1]);
        return got;
    }
    CONNECTION_T *conn = nullptr;
};

// The scheme is not part of the escaped target the views show.
const char kEscapedTarget[] = "www.example/a&lt;b&gt;?q=&quot;x&quot;";

// present and absent are substrings the page must and must not contain.
struct ViewCase {
    const char *what;
    std::function<int(CONNECTION_T *)> view;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(Views, PagesShowTheirFiguresEscaped) {
    // "<staff>" and the HOST value give the profile and variable views text that must be escaped.
    conn->profiles = StringList("kids,<staff>", ',');
    conn->variables["zeta"] = "last";
    conn->variables["HOST"] = "<b> x\ny";
    conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\nX-Server: \"<i>\"\r\n\r\n");
    ASSERT_NE(nullptr, conn->response);
    const std::string t = kEscapedTarget;
    // The cases share one connection, so limits set in one case stay set for the cases after it.
    const ViewCase cases[] = {
        {"limits without allowances", [](CONNECTION_T *c) { return limits_show(c); },
         {"<title>Transfer limits for " + t + "</title>", "<table class=\"bigdialog\">",
          "<tr><td>Download limit</td><td>4.0 GB</td></tr>",
          "<tr><td>Upload limit</td><td>4.0 GB</td></tr>"},
         {}},
        {"limits with allowances",
         [](CONNECTION_T *c) {
             // 2048 bytes show as "2.0 KB"; 3u << 20 is 3145728 bytes, shown as "3.0 MB".
             c->download_limit = 2048;
             c->upload_limit = 3u << 20;
             return limits_show(c);
         },
         {"<tr><td>Download limit</td><td>2.0 KB</td></tr>",
          "<tr><td>Upload limit</td><td>3.0 MB</td></tr>"},
         {}},
        {"profiles in list order", [](CONNECTION_T *c) { return show_profiles(c); },
         {"<title>Active profiles for " + t + "</title>",
          "<tr class=\"listeven\"><td>kids</td></tr>\n<tr class=\"listodd\"><td>&lt;staff&gt;</td></tr>"},
         {"<staff>"}},
        {"variables in name order", [](CONNECTION_T *c) { return show_variables(c); },
         {"<title>Variables for " + t + "</title>",
          "<tr class=\"listhead\"><td>Name</td><td>Value</td></tr>\n"
          "<tr class=\"listeven\"><td>HOST</td><td>&lt;b&gt;&nbsp;x<br>y</td></tr>\n"
          "<tr class=\"listodd\"><td>zeta</td><td>last</td></tr>"},
         {"<b>"}},
        {"headers of both sides", [](CONNECTION_T *c) { return show_headers(c); },
         {"<title>HTTP headers to/from " + t + "</title>", ">Client header</td></tr>",
          "X-Probe: &lt;script&gt;&amp;", ">Server header</td></tr>",
          "X-Server: &quot;&lt;i&gt;&quot;"},
         {"<script>", "<i>"}},
        {"score", [](CONNECTION_T *c) { return score_show(c, -42); },
         {"<title>Keyword score for " + t + "</title>",
          ">Keyword score for " + t + "</td></tr>\n<tr><td align=\"center\">-42</td></tr>"},
         {}},
        {"proxytest going direct",
         [](CONNECTION_T *c) {
             c->forward_type = FORWARD_DIRECT;
             return show_proxytest(c);
         },
         {"<title>Proxy test for " + t + "</title>", "<table class=\"centerdialog\">\n"
          "<tr><td align=\"center\">Not forwarding through HTTP proxy</td></tr>\n</table>"},
         {"failed"}},
        {"proxytest through a parent that cannot be asked",
         [](CONNECTION_T *c) {
             c->forward_type = FORWARD_HTTP_PROXY;
             // The copy is freed after the loop, not in the lambda, because the shared connection
             // keeps pointing at it.
             c->proxy_host = xstrdup("parent<1>");
             c->proxy_port = 3128;
             return show_proxytest(c);
         },
         {"<tr><td align=\"center\">parent&lt;1&gt;:3128 failed to connect back</td></tr>"},
         {"Not forwarding"}},
    };
    for (const ViewCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string got = serve([&] { return tc.view(conn); });
        // The status line must start the reply, at offset 0.
        EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
        EXPECT_NE(std::string::npos, got.find("Content-Type: text/html; charset=UTF-8\r\n")) << got;
        // The document type first; the character set and the stylesheet in
        // the head.
        EXPECT_NE(std::string::npos,
                  got.find("\r\n\r\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                           "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
                           "<title>"))
            << got;
        // A stylesheet is optional, but when present it must sit inside the head.
        if (got.find("<style") != std::string::npos) {
            EXPECT_LT(got.find("<style"), got.find("</head>")) << got;
        }
        EXPECT_NE(std::string::npos,
                  got.find("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">"
                           "<tr><td align=\"center\">\n"))
            << got;
        // The closing tags must end the reply: rfind must land exactly at size minus their length.
        EXPECT_EQ(got.size() - strlen("</td></tr></table></body></html>\n"),
                  got.rfind("</td></tr></table></body></html>\n"))
            << got;
        for (const std::string &p : tc.present) EXPECT_NE(std::string::npos, got.find(p)) << p << "\n" << got;
        for (const std::string &a : tc.absent) EXPECT_EQ(std::string::npos, got.find(a)) << a << "\n" << got;
        EXPECT_EQ(200, conn->log.status);
        EXPECT_EQ("text/html", conn->log.mime);
    }
    free(conn->proxy_host);
    conn->proxy_host = nullptr;
}

TEST_F(Views, RawBodyIsShownAsTextAndLeftUnchanged) {
    // The text is 22 bytes with a NUL at index 17; the page drops the NUL but keeps "tail" after
    // it.
    const std::string body_text("<b>bold</b> & \"q\"\0tail", 22);
    Filebuf body;
    ASSERT_EQ(1, body.Add(body_text.data(), static_cast<int>(body_text.size())));
    // The capacity is recorded to show that show_filebuf neither grows nor rewrites the buffer.
    const int capacity = body.capacity;
    std::string got = serve([&] { return show_filebuf(conn, &body); });
    EXPECT_NE(std::string::npos,
              got.find("<title>Raw contents of " + std::string(kEscapedTarget) + "</title>"))
        << got;
    // Nothing after the NUL byte is lost.
    EXPECT_NE(std::string::npos,
              got.find("<pre>&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;tail</pre>\n"))
        << got;
    EXPECT_EQ(std::string::npos, got.find("<b>bold")) << got;
    EXPECT_EQ(body_text, std::string(body.data, static_cast<size_t>(body.size)));
    EXPECT_EQ(capacity, body.capacity);

    // A null buffer still gives a page, with an empty pre block.
    got = serve([&] { return show_filebuf(conn, nullptr); });
    EXPECT_NE(std::string::npos, got.find("<pre></pre>\n")) << got;
}

TEST_F(Views, HtmlTreeIndentsEachLevelAndEscapesServerText) {
    conn->htmlstream = new HTMLStream;
    const char page[] = "<html><body><p class=\"a&b\">hi & bye</p><br></body></html>";
    conn->htmlstream->Add(page, static_cast<int>(strlen(page)));
    conn->htmlstream->Add(nullptr, 0);
    // The stream folds the nodes from an opening tag up to its closing tag
    // under the node before that tag; each level is 36 pixels further in.
    std::string got = serve([&] { return show_htmltree(conn); });
    EXPECT_NE(std::string::npos,
              got.find("<title>HTML tree for " + std::string(kEscapedTarget) + "</title>"))
        << got;
    const std::string cell = "<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr><td width=\"";
    // Depths of 0, 1, 2 and 1 give widths 0, 36, 72 and 36; the text sits at the same width as the
    // p tag. Text is quoted, with spaces as &nbsp;.
    const std::vector<std::string> rows = {
        "<tr class=\"listeven\"><td>" + cell + "0\"></td><td>html </td>",
        "<tr class=\"listodd\"><td>" + cell + "36\"></td><td>body </td>",
        "<tr class=\"listeven\"><td>" + cell + "72\"></td><td>p class=\"a&amp;b\" </td>",
        "<tr class=\"listodd\"><td>" + cell + "72\"></td><td>\"hi&nbsp;&amp;&nbsp;bye\"</td>",
        "<tr class=\"listeven\"><td>" + cell + "36\"></td><td>br </td>",
    };
    // Each row is searched from the end of the previous one, so the rows must appear in this
    // order.
    size_t at = 0;
    for (const std::string &row : rows) {
        SCOPED_TRACE(row);
        size_t found = got.find(row, at);
        ASSERT_NE(std::string::npos, found) << got;
        at = found + row.size();
    }

    // No stream: an empty list.
    delete conn->htmlstream;
    conn->htmlstream = nullptr;
    got = serve([&] { return show_htmltree(conn); });
    EXPECT_NE(std::string::npos, got.find("<table class=\"list\">\n</table>\n")) << got;
}

// Through an HTTP parent that calls back: the header it sent is shown under
// the title of the original request, and the view frees it.
TEST_F(Views, ProxytestShowsWhatTheParentSentBack) {
    // The handler acts as an HTTP parent: it connects back to the port its request names, sends a
    // header holding "<parent>", waits for the close, then replies 200 "done".
    origin::Origin parent([](const origin::Request &r) {
        // The request line names the port to call back: "GET http://a:p/ ...".
        std::string line = r.line();
        // The search for ':' starts after "//", so it finds the port colon; atoi reads the digits
        // and stops at the following '/'.
        size_t colon = line.find(':', line.find("//"));
        origin::Client back(atoi(line.c_str() + colon + 1));
        back.send("GET / HTTP/1.1\r\nHost: x\r\nVia: 1.1 <parent>\r\n\r\n");
        back.closed(2000);
        return origin::Reply(origin::response(200, "done"));
    });
    test_global();
    if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
    globalstats_init();
    conn->forward_type = FORWARD_HTTP_PROXY;
    conn->proxy_host = xstrdup("127.0.0.1");
    conn->proxy_port = parent.port();
    int fd = net_connect("127.0.0.1", parent.port(), 5);
    ASSERT_GE(fd, 0);
    conn->server = new Socket(fd);
    std::string got = serve([&] { return show_proxytest(conn); });
    delete conn->server;
    conn->server = nullptr;
    free(conn->proxy_host);
    conn->proxy_host = nullptr;
    EXPECT_NE(std::string::npos,
              got.find("<title>Proxy test for " + std::string(kEscapedTarget) + "</title>"))
        << got;
    // The received header appears inside a pre block with its CRLFs intact and "<parent>" escaped.
    EXPECT_NE(std::string::npos,
              got.find(">Headers received from 127.0.0.1:" + std::to_string(parent.port()) +
                       "</td></tr>\n<tr><td><pre>GET / HTTP/1.1\r\nHost: x\r\nVia: 1.1 &lt;parent&gt;"))
        << got;
    EXPECT_EQ(nullptr, conn->response);
}

// Without a request both views return 0 and write nothing, so serve() collects an empty string.
TEST_F(Views, NoRequestSendsNothing) {
    http_header_free(conn->request);
    conn->request = nullptr;
    EXPECT_EQ("", serve([&] { return limits_show(conn); }, 0));
    EXPECT_EQ("", serve([&] { return cache_show(conn); }, 0));
}

// The bundled section file and one cache section, memory only or with a
// store directory.
class ViewsCache : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        // The bundled section file must load before a cache section can be configured.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The global cache section is swapped for this fixture's own and restored in TearDown
        // before the section is destroyed.
        saved_ = cache_section;
        section = std::make_unique<CacheSection>();
        cache_section = section.get();
        conn = connection_new();
    }
    void TearDown() override {
        http_header_free(conn->request);
        conn->request = nullptr;
        cache_section = saved_;
        section.reset();
        connection_free(conn);
        ConfigTest::TearDown();
    }
    // An empty store string leaves the cache memory-only; otherwise one store is added in that
    // directory. The refresh rule's ages (5, 86400, 3600) and factor (10) are the figures the view
    // shows.
    void configure(const std::string &store) {
        std::string x =
            "<velkaro><cache><enabled>true</enabled><violations>false</violations>"
            "<memsize>64M</memsize><memextra>0</memextra><minsize>0</minsize><maxsize>0</maxsize>"
            "<prefetchwindow>300</prefetchwindow><icpport>0</icpport><icptimeout>1000</icptimeout>"
            "<storepolicy>0</storepolicy><journallines>0</journallines><cleaninterval>0</cleaninterval>";
        if (!store.empty())
            x += "<store><enabled>true</enabled><comment></comment><profiles></profiles><directory>" +
                 store + "</directory><size>1G</size><extra>0</extra><md5>false</md5></store>";
        x += "<refresh><enabled>true</enabled><comment></comment><profiles></profiles>"
             "<cacheable>true</cacheable><minage>5</minage><maxage>86400</maxage>"
             "<validate>3600</validate><lmfactor>10</lmfactor></refresh></cache></velkaro>";
        section->load(config_doc(x), 1);
    }
    // The object is opened for writing under key with the given response header, its body
    // appended, and closed with true.
    void store(const char *key, const std::string &header, const std::string &body) {
        CACHEMAP *o = section->cache_open(conn, key, header.c_str(), CACHE_WRITING);
        ASSERT_NE(nullptr, o);
        section->add(o, body.data(), static_cast<unsigned>(body.size()));
        section->cache_close(o, true);
    }
    // The request must parse and be complete before cache_show runs; the reply is collected the
    // same way as in serve().
    std::string show(const char *target) {
        http_header_free(conn->request);
        conn->request = http_header_parse_request(
            (std::string("GET ") + target + " HTTP/1.1\r\n\r\n").c_str());
        EXPECT_NE(nullptr, conn->request);
        EXPECT_EQ(1, header_complete(conn->request));
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn->client = new Socket(fds[0]);
        EXPECT_EQ(1, cache_show(conn));
        std::string got;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        delete conn->client;
        conn->client = nullptr;
        close(fds[1]);
        return got;
    }
    std::unique_ptr<CacheSection> section;
    CONNECTION_T *conn = nullptr;
    testcfg::TempDir dir;

private:
    CacheSection *saved_ = nullptr;
};

TEST_F(ViewsCache, ShowsTheObjectOrNothingFound) {
    configure("");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
        "X-Note: <evil>\r\n\r\n";
    // The stored key carries port 80 while the requests below omit it; the titles show ":80", so
    // the view looks up the port-qualified URL.
    store("http://origin.test:80/page", head, "hello");

    std::string got = show("http://origin.test/nothing");
    EXPECT_NE(std::string::npos,
              got.find("<title>Cache information for http://origin.test:80/nothing</title>"))
        << got;
    EXPECT_NE(std::string::npos, got.find(">Nothing found</td></tr>")) << got;

    got = show("http://origin.test/page");
    const std::vector<std::string> present = {
        ">Cache information for http://origin.test:80/page</td></tr>",
        "<tr><td>Size</td><td>" + std::to_string(head.size() + 5) + " bytes</td></tr>",
        "<tr><td>Retrieved</td><td>",
        "<tr><td>Last modified</td><td>Mon, 01 Jan 2024 00:00:00 GMT</td></tr>",
        "<tr><td>Fresh until</td><td>",
        "<tr><td>Minimum age</td><td>5</td></tr>",
        "<tr><td>Maximum age</td><td>86400</td></tr>",
        "<tr><td>Validate age</td><td>3600</td></tr>",
        "<tr><td>Last-Modified time factor</td><td>10</td></tr>",
        "<tr><td>MD5 sum</td>",
        "<tr><td>Flags</td><td>",
        ">Header</td></tr>",
        "X-Note: &lt;evil&gt;",
    };
    for (const std::string &p : present) EXPECT_NE(std::string::npos, got.find(p)) << p << "\n" << got;
    // Held in memory only, no explicit expiry.
    for (const char *a : {"<tr><td>Path</td>", "<tr><td>Expires</td>", "<evil>", "Nothing found"})
        EXPECT_EQ(std::string::npos, got.find(a)) << a << "\n" << got;
}

TEST_F(ViewsCache, ObjectInAStoreShowsItsPath) {
    // With a store directory the object's Path row shows that directory.
    configure(dir.path());
    store("http://origin.test:80/page",
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: max-age=600\r\n\r\n", "hi");
    std::string got = show("http://origin.test/page");
    EXPECT_NE(std::string::npos, got.find("<tr><td>Path</td><td>" + dir.path() + "</td></tr>")) << got;
    EXPECT_EQ(std::string::npos, got.find("Nothing found")) << got;
}

}  // namespace
