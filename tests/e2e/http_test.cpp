// The HTTP handler end to end: the real binary between a raw client and a
// scripted origin on loopback.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Client;
using origin::Origin;
using origin::Reply;
using origin::Request;

// The bundled configuration with each {from, to} replaced.
std::string config_with(const std::vector<std::pair<std::string, std::string>> &edits) {
    std::string text = harness::bundled_config();
    for (const auto &e : edits) {
        size_t at = text.find(e.first);
        EXPECT_NE(std::string::npos, at) << e.first;
        if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
    }
    return text;
}

std::string url(const Origin &o, const std::string &path = "/") {
    return "http://127.0.0.1:" + std::to_string(o.port()) + path;
}

std::string get(const Origin &o, const std::string &path = "/", const std::string &version = "1.1",
                const std::string &extra = "") {
    return "GET " + url(o, path) + " HTTP/" + version + "\r\nHost: 127.0.0.1:" +
           std::to_string(o.port()) + "\r\n" + extra + "\r\n";
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A proxy that must not have broken by the end of the test.
using Running = road::Proxy;

}  // namespace

TEST(Http, RelaysTheResponseAndTheRequestInOriginForm) {
    Origin o([](const Request &) {
        return Reply(origin::response(200, "hello", "Content-Type: text/plain\r\n"));
    });
    Running p;
    ASSERT_TRUE(p.ok());
    Client c(p.port());
    ASSERT_TRUE(c.send(get(o, "/a?b=1", "1.1", "User-Agent: test/1\r\n")));
    std::string resp = c.response();
    EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
    EXPECT_EQ("hello", origin::body_of(resp));
    EXPECT_TRUE(has(resp, "Content-Length: 5\r\n")) << resp;
    EXPECT_TRUE(has(resp, "Connection: keep-alive\r\n")) << resp;
    EXPECT_TRUE(has(resp, "X-Cache: MISS from Velkaro")) << resp;

    ASSERT_TRUE(o.wait_requests(1));
    Request got = o.requests()[0];
    EXPECT_EQ("GET /a?b=1 HTTP/1.1", got.line());
    EXPECT_TRUE(got.has("\r\nHost: 127.0.0.1:" + std::to_string(o.port()) + "\r\n")) << got.head;
    EXPECT_TRUE(got.has("\r\nUser-Agent: test/1\r\n")) << got.head;
    EXPECT_TRUE(got.has("\r\nConnection: keep-alive\r\n")) << got.head;
    EXPECT_TRUE(got.has("\r\nVia: ")) << got.head;
    EXPECT_FALSE(got.has("Proxy-Connection")) << got.head;
}

// A kept server connection serves the next request without a body on the
// same client connection; a request with a body gets a new one.
TEST(Http, KeptServerConnectionIsReused) {
    Origin o([](const Request &r) { return Reply(origin::response(200, "n" + r.body)); });
    Running p;
    ASSERT_TRUE(p.ok());
    Client c(p.port());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(c.send(get(o, "/" + std::to_string(i))));
        EXPECT_EQ("n", origin::body_of(c.response()));
    }
    EXPECT_EQ(1, o.connections());
    ASSERT_TRUE(c.send("POST " + url(o, "/post") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_EQ("nabc", origin::body_of(c.response()));
    EXPECT_EQ(2, o.connections());
}

// A kept connection that the origin closed after its answer is replaced
// without the client noticing.
TEST(Http, PooledConnectionClosedMeanwhileIsReplaced) {
    Origin o([](const Request &) { return Reply(origin::response(200, "ok"), true); });
    Running p;
    ASSERT_TRUE(p.ok());
    Client c(p.port());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(c.send(get(o)));
        std::string resp = c.response();
        EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
        EXPECT_EQ("ok", origin::body_of(resp));
    }
    EXPECT_EQ(3, o.connections());
}

// Response framing: chunks reach an HTTP/1.1 client as they came; an
// HTTP/1.0 client gets the body with a length when it can be buffered,
// else de-chunked until the connection closes.  Chunked wins over a
// Content-Length sent with it.
TEST(Http, ChunkedResponseFraming) {
    const std::string chunks = origin::chunked({"ab", "cde"});
    struct Case {
        const char *name;
        std::string extra;     // origin header lines besides Transfer-Encoding
        const char *version;   // of the client's request
        const char *maxdbuffer;
        std::string want_body;
        const char *want_line;  // a framing line the client must get
        bool client_kept;
    };
    const Case cases[] = {
        {"1.1 client", "", "1.1", "4M", "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
         "Transfer-Encoding: chunked\r\n", true},
        {"1.1 client, length too", "Content-Length: 999\r\n", "1.1", "4M",
         "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n", true},
        {"1.0 client, buffered", "", "1.0", "4M", "abcde", "Content-Length: 5\r\n", false},
        {"1.0 client, no buffer", "", "1.0", "0", "abcde", "Connection: close\r\n", false},
        {"1.0 client, over the buffer", "", "1.0", "3", "abcde", "Connection: close\r\n", false},
    };
    // An empty chunked body buffered for an HTTP/1.0 client goes at once
    // with a length of 0.
    {
        Origin o([](const Request &) {
            return Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
        });
        Running p;
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        ASSERT_TRUE(c.send(get(o, "/", "1.0", "Connection: keep-alive\r\n")));
        std::string resp = c.response();
        EXPECT_TRUE(has(resp, "Content-Length: 0\r\n")) << resp;
        EXPECT_EQ("", origin::body_of(resp));
    }
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Origin o([&](const Request &) {
            return Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + tc.extra + "\r\n" +
                         chunks);
        });
        Running p(config_with({{"<maxdbuffer>4M</maxdbuffer>",
                                std::string("<maxdbuffer>") + tc.maxdbuffer + "</maxdbuffer>"}}));
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        ASSERT_TRUE(c.send(get(o, "/", tc.version)));
        std::string resp = tc.client_kept ? c.response() : c.rest();
        EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
        EXPECT_EQ(tc.want_body, origin::body_of(resp)) << resp;
        EXPECT_TRUE(has(resp, tc.want_line)) << resp;
        EXPECT_FALSE(has(resp, "Content-Length: 999")) << resp;
        bool chunked_line = has(resp, "Transfer-Encoding: chunked");
        bool length_line = has(resp, "Content-Length:");
        EXPECT_FALSE(chunked_line && length_line) << resp;
        if (tc.client_kept) {
            ASSERT_TRUE(c.send(get(o)));
            EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(c.response()));
        }
    }
}

// A body that ends at the close of the server connection: streamed with
// the client connection closed after it; a Transfer-Encoding other than
// chunked means the same and its line is not passed on.
TEST(Http, CloseDelimitedResponses) {
    struct Case {
        const char *name;
        std::string reply;
    };
    const Case cases[] = {
        {"no length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close"},
        {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nuntil close"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Origin o([&](const Request &) { return Reply(tc.reply, true); });
        Running p(config_with({{"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>0</maxdbuffer>"}}));
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        ASSERT_TRUE(c.send(get(o)));
        std::string resp = c.rest();
        EXPECT_EQ("until close", origin::body_of(resp)) << resp;
        EXPECT_TRUE(has(resp, "Connection: close\r\n")) << resp;
        EXPECT_FALSE(has(resp, "Transfer-Encoding")) << resp;
        EXPECT_FALSE(has(resp, "Content-Length")) << resp;
    }
}

// A body cut short upstream is never passed on as whole: no last chunk, no
// keep-alive on either side, and the worker notes the failed transfer.
TEST(Http, CutBodiesFailTheTransfer) {
    struct Case {
        const char *name;
        std::string reply;
        std::string must_not;  // what the client must not get
    };
    const Case cases[] = {
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'),
         std::string(501, 'x')},
        {"chunked early close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
         "0\r\n\r\n"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n",
         "0\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Origin o([&](const Request &) { return Reply(tc.reply, true); });
        Running p;
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        ASSERT_TRUE(c.send(get(o)));
        std::string resp = c.rest(10000);
        EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
        EXPECT_FALSE(has(origin::body_of(resp), tc.must_not)) << resp;
        EXPECT_TRUE(p.proxy.logged("process: transfer failed")) << p.proxy.log();
    }
}

// Informational answers before the final one are not passed on, and say
// nothing about the client connection.
TEST(Http, InformationalAnswersAreDropped) {
    Origin o([](const Request &) {
        return Reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" +
                     origin::response(200, "final"));
    });
    Running p;
    ASSERT_TRUE(p.ok());
    Client c(p.port());
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(c.send(get(o)));
        std::string resp = c.response();
        EXPECT_EQ("HTTP/1.1 200 OK", origin::status_of(resp)) << resp;
        EXPECT_EQ("final", origin::body_of(resp));
        EXPECT_FALSE(has(resp, "Continue")) << resp;
        EXPECT_FALSE(has(resp, "Link:")) << resp;
    }
}

// Answers without a body: the header alone goes to the client, which keeps
// its connection.
TEST(Http, HeaderOnlyAnswers) {
    struct Case {
        const char *method;
        std::string reply;
        const char *status;
    };
    const Case cases[] = {
        {"GET", "HTTP/1.1 304 Not Modified\r\nLast-Modified: x\r\n\r\n", "HTTP/1.1 304 "},
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 "},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.reply);
        Origin o([&](const Request &) { return Reply(tc.reply); });
        Running p;
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        c.head_only(true);
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(c.send(std::string(tc.method) + " " + url(o) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string resp = c.response();
            EXPECT_EQ(0u, resp.find(tc.status)) << resp;
            EXPECT_EQ("", origin::body_of(resp));
            if (std::string(tc.method) == "HEAD") {
                EXPECT_TRUE(has(resp, "Content-Length: 1234")) << resp;
            }
        }
    }
}

// What the client gets when the origin cannot give a usable answer.
TEST(Http, UnusableUpstreamAnswers) {
    struct Case {
        const char *name;
        Reply reply;
        const char *status;
    };
    const Case cases[] = {
        {"status 0", Reply("HTTP/1.1 0 Zero\r\n\r\n", true), "HTTP/1.1 502 "},
        {"closes at once", Reply("", true), "HTTP/1.1 503 "},
        {"header too large",
         Reply("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", true),
         "HTTP/1.1 502 "},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Origin o([&](const Request &) { return tc.reply; });
        Running p;
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        ASSERT_TRUE(c.send(get(o)));
        std::string resp = c.response();
        EXPECT_EQ(0u, resp.find(tc.status)) << resp;
    }
}

TEST(Http, UnreachableServerGetsNoconnect) {
    int closed_port = harness::free_port();
    Running p;
    ASSERT_TRUE(p.ok());
    Client c(p.port());
    ASSERT_TRUE(c.send("GET http://127.0.0.1:" + std::to_string(closed_port) +
                       "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = c.response();
    EXPECT_EQ(0u, resp.find("HTTP/1.1 503 ")) << resp;
    EXPECT_TRUE(has(resp, "Connection failed")) << resp;
    EXPECT_TRUE(p.proxy.logged("error: reading header from 127.0.0.1")) << p.proxy.log();
}

// Schemes without a handler get "badprotocol"; the URL command "template"
// answers without contacting any server; a URL that names the proxy itself
// would loop and is refused; "prefetch" leaves the fetch to the prefetcher.
TEST(Http, RequestsAnsweredWithoutAServer) {
    Origin o([](const Request &) { return Reply(origin::response(200, "origin")); });
    Running p;
    ASSERT_TRUE(p.ok());
    std::string self = "127.0.0.1:" + std::to_string(p.port());
    std::string there = "127.0.0.1:" + std::to_string(o.port());
    struct Case {
        std::string target;
        const char *status;
        const char *text;
    };
    const Case cases[] = {
        {"gopher://" + there + "/", "HTTP/1.1 501 ", "Protocol not implemented"},
        {"http://xx--template[blocked]." + there + "/", "HTTP/1.1 403 ", "Page Blocked"},
        {"http://xx--prefetch." + there + "/", "HTTP/1.1 404 ", "<title>Error</title>"},
        {"http://xx--prefetch.xx--template[empty]." + there + "/", "HTTP/1.1 200 ",
         "Content-Length: 0\r\n"},
        {"http://xx--offline." + there + "/", "HTTP/1.1 404 ", "Cache file not found"},
        {"http://" + self + "/", "HTTP/1.1 404 ", "not found"},
        {"http://localhost:" + std::to_string(p.port()) + "/", "HTTP/1.1 404 ", "not found"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.target);
        Client c(p.port());
        ASSERT_TRUE(c.send("GET " + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string resp = c.response();
        EXPECT_EQ(0u, resp.find(tc.status)) << resp;
        EXPECT_TRUE(has(resp, tc.text)) << resp;
    }
    // The only server traffic is the prefetcher's own fetch of the queued
    // URL, made in the background with the page as its own Referer.
    ASSERT_TRUE(o.wait_requests(1));
    for (const Request &r : o.requests()) {
        EXPECT_EQ(0u, r.line().find("GET ")) << r.head;
        EXPECT_TRUE(r.has("Referer: http://" + there + "/")) << r.head;
        EXPECT_TRUE(r.has("Accept-Encoding: gzip, deflate")) << r.head;
    }
    EXPECT_TRUE(p.proxy.logged("tried to make a request to website on " + std::to_string(p.port())));
}

// Request bodies reach the origin: a buffered one with its length, one
// above the upload buffer limit streamed.
TEST(Http, RequestBodiesReachTheOrigin) {
    Origin o([](const Request &r) { return Reply(origin::response(200, std::to_string(r.body.size()))); });
    Running p(config_with({{"<maxubuffer>1M</maxubuffer>", "<maxubuffer>1K</maxubuffer>"}}));
    ASSERT_TRUE(p.ok());
    for (size_t size : {(size_t)10, (size_t)200000}) {
        SCOPED_TRACE(size);
        Client c(p.port());
        std::string body(size, 'p');
        ASSERT_TRUE(c.send("POST " + url(o) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n" + body));
        std::string resp = c.response();
        EXPECT_EQ(std::to_string(size), origin::body_of(resp)) << resp;
    }
}

// With compressin the proxy asks for encoded content on behalf of a client
// that takes none, and decodes it for the client; a body that does not
// decode goes as it came when nothing needs to look into it.  Without
// compressin a client's Accept-Encoding is not passed upstream.
TEST(Http, ContentCodingTowardsTheServer) {
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57"
                         "\xc8\x40\x27\x01\xe3\x51\x3d\x8d\x17\x00\x00\x00",
                         28);
    const std::string broken = gz.substr(0, 12) + "garbage";
    struct Case {
        const char *compressin;
        std::string client_extra;
        std::string origin_body;
        bool until_close;           // the origin's body ends at its close
        const char *want_upstream;  // Accept-Encoding the origin sees ("" none)
        std::string want_body;
        bool want_coding;           // the client still gets Content-Encoding
    };
    const Case cases[] = {
        {"true", "", gz, false, "gzip, deflate", "hello hello hello hello", false},
        {"true", "", gz, true, "gzip, deflate", "hello hello hello hello", false},
        {"true", "", broken, false, "gzip, deflate", broken, true},
        {"false", "Accept-Encoding: gzip\r\n", "plain", false, "", "plain", false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.compressin);
        Origin o([&](const Request &r) {
            std::string coding =
                origin::header_value(r.head, "Accept-Encoding").empty() ? "" : "Content-Encoding: gzip\r\n";
            if (tc.until_close) return Reply("HTTP/1.1 200 OK\r\n" + coding + "\r\n" + tc.origin_body, true);
            return Reply(origin::response(200, tc.origin_body, coding));
        });
        Running p(config_with({{"<compressin>false</compressin>",
                                std::string("<compressin>") + tc.compressin + "</compressin>"}}));
        ASSERT_TRUE(p.ok());
        Client c(p.port());
        ASSERT_TRUE(c.send(get(o, "/", "1.1", tc.client_extra)));
        std::string resp = c.response();
        ASSERT_TRUE(o.wait_requests(1));
        EXPECT_EQ(tc.want_upstream, origin::header_value(o.requests()[0].head, "Accept-Encoding"));
        EXPECT_EQ(tc.want_body, origin::body_of(resp)) << resp;
        EXPECT_EQ(tc.want_coding, has(resp, "Content-Encoding: gzip")) << resp;
        // A body buffered whole goes with its length, even one that ended at
        // the server's close, and the client connection stays.
        EXPECT_TRUE(has(resp, "Content-Length: " + std::to_string(tc.want_body.size()) + "\r\n")) << resp;
        EXPECT_TRUE(has(resp, "Connection: keep-alive\r\n")) << resp;
    }
}

// A template named by a status code replaces every origin page of that
// status; other answers pass as they are.
TEST(Http, StatusTemplateReplacesOriginPages) {
    Origin o([](const Request &r) {
        return Reply(origin::response(r.line().find("/missing") != std::string::npos ? 404 : 200, "origin page"));
    });
    harness::TempDir files;
    std::string page = files.write("404.html", "custom page");
    std::string templates =
        "<templates><directory></directory><template><enabled>true</enabled><comment>t</comment>"
        "<profiles></profiles><name>404</name><file>" + page + "</file><mimetype>text/html</mimetype>"
        "<code>-1</code><type>file</type><parse>true</parse></template></templates>";
    Running p(harness::with_section(harness::bundled_config(), "templates", templates));
    ASSERT_TRUE(p.ok());
    Client c(p.port());
    ASSERT_TRUE(c.send(get(o, "/missing")));
    std::string resp = c.response();
    EXPECT_EQ(0u, resp.find("HTTP/1.1 404 ")) << resp;
    EXPECT_EQ("custom page", origin::body_of(resp)) << resp;
    Client d(p.port());
    ASSERT_TRUE(d.send(get(o, "/there")));
    EXPECT_EQ("origin page", origin::body_of(d.response()));
}

TEST(Http, RawHeaderCallbacksRewriteTheTexts) {
    // With a plug-in that rewrites the raw header texts, each side gets the
    // rewritten text; without one, the texts pass as they came.
    for (bool plugin : {true, false}) {
        SCOPED_TRACE(plugin ? "plug-in loaded" : "no plug-in");
        Origin o([](const Request &r) {
            return Reply(origin::response(200, "seen " + r.header("X-Raw"),
                                          "Content-Type: text/plain\r\nX-Raw: before\r\n"));
        });
        harness::Proxy p;
        if (plugin) {
            std::string lib = harness::read_file(std::string(VELKARO_PLUGIN_DIR) + "/libgood.so");
            ASSERT_FALSE(lib.empty());
            p.dir.write("libgood.so", lib);
            p.dir.write("good.xml",
                        "<section><goodmod><comment>Good</comment><desc>A test plug-in</desc><global>"
                        "<level n=\"0\"><comment>Level</comment><value>1</value><type>INT</type>"
                        "<desc></desc></level></global></goodmod></section>");
        }
        ASSERT_TRUE(p.start()) << p.log();
        Client c(p.port);
        ASSERT_TRUE(c.send(get(o, "/raw", "1.1", "X-Raw: before\r\n")));
        std::string resp = c.response();
        const char *want = plugin ? "after" : "before";
        EXPECT_EQ(std::string("seen ") + want, origin::body_of(resp)) << resp;
        EXPECT_TRUE(has(resp, std::string("X-Raw: ") + want + "\r\n")) << resp;
        p.stop();
    }
}
