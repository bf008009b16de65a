// The request target as the filters, the cache and the server read it: one
// spelling whichever way the client wrote the path.  Refusals that clients
// and scripts can tell from a download, and a client that asked to close
// closed after a challenge too.
#include <sys/stat.h>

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

// The refusal pages of the bundled configuration say so in their status:
// curl -f and wget fail and save nothing.
TEST(RefusalPage, BundledConfigurationAnswers403) {
    Origin o([](const Request &r) {
        if (has(r.line(), "/program"))
            return Reply(origin::response(200, "MZ-program", "Content-Type: application/x-msdownload\r\n"));
        return Reply(origin::response(200, "origin page"));
    });
    harness::TempDir lists;
    mkdir(lists.file("ads").c_str(), 0755);
    lists.write("ads/domains", "127.0.0.9\n");
    const std::string bundled = harness::bundled_config();
    const std::string rights = "interface,proxy,transparent,hostheader,connect,bypass,urlcommands";
    auto edited = [&](const std::string &from, const std::string &to) {
        std::string text = bundled;
        size_t at = text.find(from);
        EXPECT_NE(std::string::npos, at) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char *what;
        std::string config;
        std::string url;
        std::string post;     // a body to send, when not empty
        const char *page;     // text of the page
    };
    const Case cases[] = {
        {"URL filter", harness::with_section(bundled, "url-filtering", url_filtering("^/secret")),
         o.url("/secret/infected.bin"), "", "is blocked"},
        {"content type",
         harness::with_section(bundled, "mime-filtering",
                               "<mime-filtering><enabled>true</enabled><policy>0</policy><template>"
                               "</template><deny><enabled>true</enabled><comment></comment><profiles>"
                               "</profiles><host></host><path></path><mimetype>^application/"
                               "x-msdownload</mimetype><template></template></deny></mime-filtering>"),
         o.url("/program.exe"), "", "is blocked"},
        {"URL command", bundled,
         "http://xx--template[blocked].127.0.0.1:" + std::to_string(o.port()) + "/page.html", "",
         "Page Blocked"},
        {"URL blacklist",
         harness::with_section(bundled, "urlblacklist",
                               "<urlblacklist><enabled>1</enabled><order>0</order><directory>" +
                                   lists.path() + "</directory><template></template><deny><enabled>"
                                   "true</enabled><comment></comment><profiles></profiles>"
                                   "<categories>ads</categories><template></template></deny>"
                                   "</urlblacklist>"),
         "http://127.0.0.9:" + std::to_string(o.port()) + "/banner.gif", "",
         "is in the blacklisted ads category"},
        {"no proxy right", edited(rights, "interface,transparent,hostheader,connect"),
         o.url("/page.html"), "", "Access denied"},
        {"CONNECT outside the port range", bundled, "https://127.0.0.1:25/", "", "Access denied"},
        {"upload over its limit",
         harness::with_section(bundled, "limits",
                               "<limits><enabled>true</enabled><limit><enabled>true</enabled>"
                               "<maxupload>100</maxupload><timelimit>false</timelimit><timemode>"
                               "true</timemode><flags>0</flags><maxdownload>0</maxdownload>"
                               "<maxrequests>0</maxrequests><rate>0</rate></limit></limits>"),
         o.url("/upload"), std::string(200, 'u'), "exceeded your upload limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Proxy proxy(c.config);
        ASSERT_TRUE(proxy.ready());
        const bool tunnel = c.url.compare(0, 6, "https:") == 0;
        const std::string target = tunnel ? "127.0.0.1:25" : c.url;
        std::string request = (tunnel ? "CONNECT " : c.post.empty() ? "GET " : "POST ") + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!c.post.empty()) request += "Content-Length: " + std::to_string(c.post.size()) + "\r\n";
        Client client(proxy.port());
        ASSERT_TRUE(client.send(request + "\r\n" + c.post));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(403, r.status) << r.head;
        EXPECT_TRUE(has(r.body, c.page)) << r.body;

        std::vector<std::string> args = {"-f", "-o", "/dev/null", "-w",
                                         tunnel ? "%{http_connect}" : "%{http_code}"};
        if (!c.post.empty()) args.insert(args.end(), {"--data-binary", c.post});
        // curl takes no URL command in a host name: it asks for the origin
        // and sends the command as the target.
        if (has(c.url, "[")) args.insert(args.end(), {"--request-target", c.url, o.url("/")});
        else args.push_back(c.url);
        harness::RunResult curl = road::curl(proxy.port(), args);
        EXPECT_EQ(22, curl.status) << curl.err;
        EXPECT_EQ("403", curl.out);

        harness::TempDir saved;
        std::vector<std::string> wget = {"/usr/bin/wget", "--no-config", "-q", "--tries=1",
                                         "--timeout=10", "--no-check-certificate",
                                         "-e", "use_proxy=on",
                                         "-e", "http_proxy=http://127.0.0.1:" + std::to_string(proxy.port()),
                                         "-e", "https_proxy=http://127.0.0.1:" + std::to_string(proxy.port()),
                                         "-P", saved.path()};
        if (!c.post.empty()) wget.push_back("--post-data=" + c.post);
        wget.push_back(c.url);
        harness::RunResult got = harness::run(wget, 20000);
        EXPECT_NE(0, got.status) << got.err;
        EXPECT_EQ("", harness::run({"/bin/ls", "-A", saved.path()}).out) << "wget saved the page";
    }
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
        bool kept = false;  // the client answers on the same connection
    };
    const std::string quiet = road::quiet_url();
    const std::string authority = quiet.substr(7, quiet.size() - 8);
    const Case cases[] = {
        {"proxy request", road::get(quiet, "Connection: close\r\n"), 407},
        {"proxy request, old keep-alive header",
         road::get(quiet, "Proxy-Connection: close\r\n"), 407},
        {"HTTP/1.0 proxy request", road::get(quiet, "", "HTTP/1.0"), 407},
        {"path-only request",
         "GET / HTTP/1.1\r\nHost: " + quiet.substr(7, quiet.size() - 8) +
             "\r\nConnection: close\r\n\r\n",
         401},
        {"CONNECT asking to close",
         "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Connection: close\r\n\r\n",
         407},
        // Not tunnelled, so nothing stops the client answering on it.
        {"CONNECT", "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", 407, true},
        {"kept proxy request", road::get(quiet), 407, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        if (!c.kept) {
            EXPECT_EQ("close", r.header("Connection")) << r.head;
            EXPECT_TRUE(client.closed_by_peer()) << "the connection stayed open";
            continue;
        }
        EXPECT_EQ("keep-alive", r.header("Connection")) << r.head;
        ASSERT_TRUE(client.send(c.request));
        Response again = client.read_response();
        ASSERT_TRUE(again.complete) << "no answer on the kept connection";
        EXPECT_EQ(c.status, again.status) << again.head;
    }
}

}  // namespace
