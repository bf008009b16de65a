// Message framing end to end, as a hostile client and a faulty origin
// would try it: chunk sizes that hide a second request, a length beside
// chunks, two Host lines, status lines that are no numbers, framing lines
// on answers without a body, bodies cut short, and requests that a dead
// server connection would make go upstream again.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "header.h"
#include "origin.h"
#include "road_client.h"
#include "../unit/sized_header.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;

std::string hex(size_t n) {
    char text[32];
    snprintf(text, sizeof text, "%zx", n);
    return text;
}

// Everything a peer sends until it ends the connection, and how it ended.
struct Ending {
    std::string bytes;
    bool closed = false;  // an orderly close (end of stream)
    bool reset = false;   // the connection was reset
};

Ending read_to_end(int fd, int timeout_ms = 10000) {
    Ending e;
    auto t0 = origin::Clock::now();
    char block[16384];
    while (origin::ms_since(t0) < timeout_ms) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n > 0) {
            e.bytes.append(block, (size_t)n);
            continue;
        }
        e.closed = n == 0;
        e.reset = n == -1 && errno == ECONNRESET;
        break;
    }
    return e;
}

// The number of response status lines in bytes.
int responses_in(const std::string &bytes) {
    int n = 0;
    for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
         at = bytes.find("HTTP/1.1 ", at + 1))
        n++;
    return n;
}

}  // namespace

// A chunk-size line is read whole: leading zeros never cut it down to the
// last chunk, so a body that hides a request stays a body.  Sizes that are
// no sizes fail the request with a 400 that the client gets before the
// connection ends, and nothing reaches the origin.
TEST(Framing, ChunkSizeLinesOfAClientAreReadWhole) {
    Origin o([](const Request &r) { return Reply(origin::response(200, "echo:" + r.body)); });
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const std::string hidden =
        "\r\nGET " + o.url("/smuggled") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST " + o.url("/echo") +
                             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *what;
        std::string body;  // after the request header
        std::string data;  // what the origin gets, "" when the request is refused
    };
    const Case cases[] = {
        {"70 leading zeros", std::string(70, '0') + hex(hidden.size()) + "\r\n" + hidden + "\r\n0\r\n\r\n",
         hidden},
        {"4000 leading zeros", std::string(4000, '0') + "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"blanks and an extension", "5 ;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
        {"a line over 4 KiB", std::string(5000, '0') + "5\r\nhello\r\n0\r\n\r\n", ""},
        {"a size that does not fit", "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n", ""},
        {"a negative size", "-5\r\nhello\r\n0\r\n\r\n", ""},
        {"a prefix", "0x5\r\nhello\r\n0\r\n\r\n", ""},
        {"no line end after the data", "5\r\nhelloXX0\r\n\r\n", ""},
        // Over the upload buffer, the bytes read are put back as one chunk
        // with the rest of the current one: a size that no longer fits is
        // refused, never taken for none, which would end the body there.
        {"sizes that pass 63 bits together",
         "10\r\n" + std::string(16, 'a') + "\r\n7fffffffffffffff\r\n" + std::string((1 << 20) - 16, 'b') +
             "0\r\n\r\n",
         ""},
    };
    size_t echoed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.data.empty()) {
            origin::Client client(proxy.port());
            ASSERT_TRUE(client.send(post + c.body));
            Ending e = read_to_end(client.fd(), 5000);
            EXPECT_EQ(0u, e.bytes.find("HTTP/1.1 400 ")) << e.bytes;
            EXPECT_NE(std::string::npos, e.bytes.find("Connection: close\r\n")) << e.bytes;
            EXPECT_TRUE(e.closed) << "the 400 is followed by an orderly close";
            EXPECT_EQ(1, responses_in(e.bytes)) << e.bytes;
            continue;
        }
        // One answer, and nothing after it on the kept connection.
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(post + c.body));
        road::Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_EQ("echo:" + c.data, r.body);
        EXPECT_FALSE(client.closed_by_peer(300));
        EXPECT_TRUE(client.extra().empty()) << client.extra();
        echoed++;
    }
    EXPECT_FALSE(o.wait_requests(echoed + 1, 300));
    for (const Request &r : o.requests()) {
        EXPECT_EQ("POST /echo HTTP/1.1", r.line());
        EXPECT_EQ(std::string::npos, r.line().find("smuggled"));
    }
    EXPECT_EQ(echoed, o.requests().size());
}

// The same on the response side: the whole line is the size, and a size
// that is none fails the transfer (the client's chunks end without their
// last one).
TEST(Framing, ChunkSizeLinesOfAnOriginAreReadWhole) {
    struct Case {
        const char *what;
        std::string chunks;
        bool whole;
    };
    const Case cases[] = {
        {"64 leading zeros", std::string(64, '0') + "5\r\nhello\r\n0\r\n\r\n", true},
        {"a prefix", "0x5\r\nhello\r\n0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Origin o([&](const Request &) {
            return Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks, true);
        });
        road::Proxy proxy(harness::bundled_config());
        ASSERT_TRUE(proxy.ready());
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url("/chunks"), "Connection: close\r\n")));
        Ending e = read_to_end(client.fd());
        std::string body = origin::body_of(e.bytes);
        if (c.whole) {
            EXPECT_EQ("5\r\nhello\r\n0\r\n\r\n", body) << e.bytes;
        } else {
            EXPECT_EQ(std::string::npos, body.find("0\r\n\r\n")) << e.bytes;
            EXPECT_TRUE(proxy.wait_log("process: transfer failed"));
        }
    }
}

// A message with both a length and chunks is read by its chunks, and the
// connection it came on ends after it: what follows the chunks is never
// read as the next message.  The same holds for chunks in an HTTP/1.0
// message, whose sender knows no transfer coding and may frame it another
// way.
TEST(Framing, LengthBesideChunksEndsTheConnection) {
    Origin o([](const Request &r) {
        if (r.path() == "/both")
            return Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         origin::chunked({"both"}));
        if (r.path() == "/old")
            return Reply("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         origin::chunked({"both"}));
        return Reply(origin::response(200, "plain"));
    });
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    // A client request framed both ways, and a request behind its chunks.
    const std::string requests[] = {
        "POST " + o.url("/post") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n",
        "POST " + o.url("/post") + " HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n",
    };
    for (const std::string &request : requests) {
        SCOPED_TRACE(request);
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(request + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                                road::get(o.url("/smuggled"))));
        Ending e = read_to_end(client.fd());
        EXPECT_EQ(1, responses_in(e.bytes)) << e.bytes;
        EXPECT_NE(std::string::npos, e.bytes.find("Connection: close\r\n")) << e.bytes;
        EXPECT_TRUE(e.closed);
    }
    // A response framed both ways: its server connection is not used again.
    for (const char *path : {"/both", "/old"}) {
        SCOPED_TRACE(path);
        const size_t before = o.requests().size();
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url(path))));
        EXPECT_EQ("4\r\nboth\r\n0\r\n\r\n", origin::body_of(client.response()));
        ASSERT_TRUE(client.send(road::get(o.url("/after"))));
        EXPECT_EQ("plain", origin::body_of(client.response()));
        ASSERT_TRUE(o.wait_requests(before + 2));
        std::vector<Request> seen = o.requests();
        EXPECT_NE(seen[before].connection, seen[before + 1].connection);
    }
    for (const Request &r : o.requests()) EXPECT_EQ(std::string::npos, r.line().find("smuggled"));
}

// More than one Host line is refused; a single one never outweighs the
// host of an absolute URL.
TEST(Framing, MoreThanOneHostLineIsRefused) {
    Origin o([](const Request &r) {
        return Reply(origin::response(200, origin::header_value(r.head, "Host")));
    });
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const std::string there = "127.0.0.1:" + std::to_string(o.port());
    struct Case {
        const char *what;
        std::string request;
    };
    const Case cases[] = {
        {"path only", "GET / HTTP/1.1\r\nHost: a.invalid\r\nHost: " + there + "\r\n\r\n"},
        {"absolute URL", "GET " + o.url("/") + " HTTP/1.1\r\nHost: " + there +
                             "\r\nHost: b.invalid\r\n\r\n"},
    };
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Ending e = read_to_end(client.fd());
        EXPECT_EQ(0u, e.bytes.find("HTTP/1.1 400 ")) << e.bytes;
        EXPECT_NE(std::string::npos, e.bytes.find("Connection: close\r\n")) << e.bytes;
        EXPECT_TRUE(proxy.wait_log("warning: request: more than one Host line from 127.0.0.1", 5000,
                                   ++refused));
    }
    origin::Client client(proxy.port());
    ASSERT_TRUE(client.send("GET " + o.url("/") + " HTTP/1.1\r\nHost: c.invalid\r\n\r\n"));
    EXPECT_EQ(there, origin::body_of(client.response()));
    EXPECT_EQ(1u, o.requests().size());
}

// A close-delimited body that stops short ends with a reset, so the
// client cannot take it for whole; one that ends in order ends with a close.
TEST(Framing, CutCloseDelimitedBodyEndsWithAReset) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(3000, 'c');
    struct Case {
        const char *what;
        std::string reply;
        bool reset;
    };
    const Case cases[] = {
        {"whole", head + origin::chunked({piece, piece}), false},
        {"cut in a chunk", head + hex(piece.size()) + "\r\n" + piece + "\r\n" + hex(piece.size()) +
                               "\r\n" + piece.substr(0, 100),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Origin o([&](const Request &) { return Reply(c.reply, true); });
        // Over the download buffer: de-chunked for the HTTP/1.0 client as
        // it comes, until the connection closes.
        road::Proxy proxy(road::config_with({{"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>1K</maxdbuffer>"}}));
        ASSERT_TRUE(proxy.ready());
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url("/long"), "", "HTTP/1.0")));
        Ending e = read_to_end(client.fd());
        EXPECT_EQ(0u, e.bytes.find("HTTP/1.1 200 ")) << e.bytes.substr(0, 200);
        EXPECT_EQ(std::string::npos, e.bytes.find("Content-Length")) << e.bytes.substr(0, 300);
        EXPECT_EQ(c.reset, e.reset);
        EXPECT_EQ(!c.reset, e.closed);
        std::string body = origin::body_of(e.bytes);
        if (c.reset) {
            // Everything that came before the cut did reach the client.
            EXPECT_EQ(piece + piece.substr(0, 100), body);
        } else {
            EXPECT_EQ(piece + piece, body);
        }
    }
}

// A request refused for its size gets its 400 although the client is
// still sending: the rest is read and dropped before the connection ends.
TEST(Framing, OversizedRequestGetsItsAnswerBeforeTheEnd) {
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    std::string lines;
    for (int i = 0; lines.size() < 70 * 1024; i++)
        lines += "X-Filler-" + std::to_string(i) + ": " + std::string(900, 'h') + "\r\n";
    struct Case {
        const char *what;
        std::string request;
    };
    const Case cases[] = {
        {"70 KB of header", road::get(road::quiet_url("/big"), lines)},
        {"a line of 1 MB", "GET " + road::quiet_url("/big") + " HTTP/1.1\r\nX-Long: " +
                               std::string(1000 * 1000, 'l') + "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request)) << "the proxy reset the connection while it was sent";
        Ending e = read_to_end(client.fd());
        EXPECT_EQ(0u, e.bytes.find("HTTP/1.1 400 ")) << e.bytes.substr(0, 200);
        EXPECT_TRUE(e.closed);
    }
}

// A first line that starts like a status line must be one; anything else
// of that shape is a bad response (502), and its server connection is not
// used again.
TEST(Framing, StatusLinesThatAreNoNumbers) {
    struct Case {
        const char *what;
        std::string status_line;
        int status;  // what the client gets
    };
    const Case cases[] = {
        {"letters", "HTTP/1.1 abc OK", 502},
        {"too long a number", "HTTP/1.1 99999999999 OK", 502},
        {"four digits", "http/1.0 2000 OK", 502},
        {"zero", "HTTP/1.1 000 Zero", 502},
        {"version that is no number", "HTTP/x.y 200 OK", 502},
        {"no reason", "HTTP/1.1 200", 200},
        {"lower case", "http/1.1 200 OK", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Origin o([&](const Request &r) {
            if (r.line().find("/first") != std::string::npos)
                return Reply(c.status_line + "\r\nContent-Length: 2\r\n\r\nok");
            return Reply(origin::response(200, "next"));
        });
        road::Proxy proxy(harness::bundled_config());
        ASSERT_TRUE(proxy.ready());
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url("/first"))));
        road::Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.status, r.status) << r.head;
        if (c.status == 200) {
            EXPECT_EQ("ok", r.body);
            continue;
        }
        EXPECT_TRUE(proxy.wait_log("error: Bad response from server"));
        road::Client again(proxy.port());
        ASSERT_TRUE(again.send(road::get(o.url("/second"))));
        EXPECT_EQ("next", again.read_response().body);
        ASSERT_EQ(2u, o.requests().size());
        EXPECT_NE(o.requests()[0].connection, o.requests()[1].connection);
    }
}

// Answers that never carry a body reach the client without framing lines,
// whatever the origin wrote, and the client connection goes on.
TEST(Framing, BodylessAnswersCarryNoFramingLines) {
    const char *const statuses[] = {"204 No Content", "304 Not Modified"};
    const char *const framings[] = {"Transfer-Encoding: chunked\r\n", "Content-Length: 7\r\n"};
    for (const char *status : statuses) {
        for (const char *framing : framings) {
            SCOPED_TRACE(std::string(status) + " with " + framing);
            Origin o([&](const Request &r) {
                if (r.line().find("/none") != std::string::npos)
                    return Reply(std::string("HTTP/1.1 ") + status + "\r\n" + framing + "\r\n");
                return Reply(origin::response(200, "after"));
            });
            road::Proxy proxy(harness::bundled_config());
            ASSERT_TRUE(proxy.ready());
            road::Client client(proxy.port());
            ASSERT_TRUE(client.send(road::get(o.url("/none"))));
            road::Response r = client.read_response();
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ("", r.header("Transfer-Encoding")) << r.head;
            EXPECT_EQ("", r.header("Content-Length")) << r.head;
            EXPECT_EQ("keep-alive", r.header("Connection"));
            ASSERT_TRUE(client.send(road::get(o.url("/after"))));
            EXPECT_EQ("after", client.read_response().body);
        }
    }
}

// A request goes upstream again at most once, on a new connection, and
// only when the pooled connection it was sent on closed before any answer;
// other methods never take a pooled connection at all.
TEST(Replay, RequestsAreSentAgainAtMostOnce) {
    struct Case {
        const char *method;
        int sent;  // times the origin gets the request
    };
    const Case cases[] = {{"GET", 2}, {"HEAD", 2}, {"OPTIONS", 2},
                          {"DELETE", 1}, {"POST", 1}, {"PUT", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // The first request leaves a kept connection; every later one is
        // met by a close without an answer.
        Origin o([](const Request &r) {
            if (r.line().find("/prime") != std::string::npos) return Reply(origin::response(200, "primed"));
            return Reply("", true);
        });
        road::Proxy proxy(harness::bundled_config());
        ASSERT_TRUE(proxy.ready());
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url("/prime"))));
        ASSERT_EQ("primed", client.read_response().body);
        ASSERT_TRUE(client.send(std::string(c.method) + " " + o.url("/dropped") +
                                " HTTP/1.1\r\nHost: x\r\n\r\n"));
        road::Response r = client.read_response(10000, std::string(c.method) == "HEAD");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(503, r.status) << r.head;
        ASSERT_TRUE(o.wait_requests(1 + c.sent));
        EXPECT_FALSE(o.wait_requests(2 + c.sent, 300));
        std::vector<Request> seen = o.requests();
        if (c.sent == 1) {
            // Never on the pooled connection.
            EXPECT_NE(seen[0].connection, seen[1].connection);
        } else {
            EXPECT_EQ(seen[0].connection, seen[1].connection);
            EXPECT_NE(seen[1].connection, seen[2].connection);
        }
    }
}

// A server that takes the request and never answers is not asked again:
// after the time-out the client gets its 503.
TEST(Replay, NoSecondRequestAfterATimeOut) {
    Origin o([](const Request &r) {
        if (r.line().find("/prime") != std::string::npos) return Reply(origin::response(200, "primed"));
        Reply silent;
        silent.pieces = {"", ""};
        silent.pause_ms = 4000;
        silent.close = true;
        return silent;
    });
    road::Proxy proxy(road::config_with({{"<timeout>60</timeout>", "<timeout>1</timeout>"}}));
    ASSERT_TRUE(proxy.ready());
    road::Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get(o.url("/prime"))));
    ASSERT_EQ("primed", client.read_response().body);
    ASSERT_TRUE(client.send(road::get(o.url("/silent"))));
    road::Response r = client.read_response(10000);
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(503, r.status);
    EXPECT_EQ(2u, o.requests().size());
}

// A hostile origin's chunked and length-framed answers relayed as they
// come (no download buffer): the client gets the body framed as it must
// be, or a cut body and the end of the connection, and never a byte of
// what the origin sent past the body.
TEST(Framing, HostileOriginBodiesRelayedAsTheyCome) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Every byte of the body its own piece.
    auto bytewise = [](const std::string &head, const std::string &body) {
        Reply r;
        r.pieces.push_back(head);
        for (char c : body) r.pieces.emplace_back(1, c);
        r.pause_ms = 1;
        return r;
    };
    struct Case {
        const char *what;
        Reply reply;
        std::string body;  // what the client gets of the body
        bool whole;        // and whether it is whole (the connection goes on)
        bool more = false; // the origin sent more than the body: its connection goes
    };
    const Case cases[] = {
        {"extensions and trailers, split at every byte",
         bytewise(chunked_head, "4;ext=v\r\nwiki\r\n05 \r\npedia\r\n0;x\r\nTrailer: x\r\n\r\n"),
         "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n", true},
        {"no line end after a chunk", Reply(chunked_head + "4\r\nwikiXX\r\n0\r\n\r\n"), "4\r\nwiki\r\n",
         false},
        {"a size past any body", Reply(chunked_head + "7fffffffffffffff\r\nwiki", true),
         "7fffffffffffffff\r\nwiki", false},
        {"a size that does not fit", Reply(chunked_head + "10000000000000000\r\nwiki\r\n0\r\n\r\n"),
         "", false},
        {"bytes past the length", Reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwikiHTTP/1.1 200 OK\r\n"
                                        "Content-Length: 6\r\n\r\nforged"),
         "wiki", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Origin o([&](const Request &r) {
            if (r.path() == "/after") return Reply(origin::response(200, "after"));
            return c.reply;
        });
        road::Proxy proxy(road::config_with({{"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>0</maxdbuffer>"}}));
        ASSERT_TRUE(proxy.ready());
        origin::Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url("/hostile"))));
        if (c.whole) {
            std::string resp = client.response();
            EXPECT_EQ(c.body, origin::body_of(resp)) << resp;
            ASSERT_TRUE(client.send(road::get(o.url("/after"))));
            std::string after = client.response();
            EXPECT_EQ("after", origin::body_of(after)) << after;
            EXPECT_TRUE(client.extra().empty()) << client.extra();
            // A connection that sent more than its body is not used again.
            ASSERT_EQ(2u, o.requests().size());
            if (c.more) { EXPECT_NE(o.requests()[0].connection, o.requests()[1].connection); }
            continue;
        }
        Ending e = read_to_end(client.fd());
        EXPECT_TRUE(e.closed || e.reset);
        EXPECT_EQ(1, responses_in(e.bytes)) << e.bytes;
        EXPECT_EQ(c.body, origin::body_of(e.bytes)) << e.bytes;
        EXPECT_TRUE(proxy.wait_log("process: transfer failed"));
    }
}

// Headers that come a byte at a time, from the client (with the next
// request in the same read as its last byte) and from the origin (on a kept
// connection), are read as the same headers, and what follows each stays
// for what comes next.
TEST(Framing, HeadersThatComeAByteAtATime) {
    Origin o([](const Request &r) {
        Reply reply;
        const std::string head = "HTTP/1.1 200 OK\r\nX-Origin: o" + r.path() +
                                 "\r\nContent-Length: 5\r\n\r\n";
        for (char c : head) reply.pieces.emplace_back(1, c);
        reply.pieces.push_back("hello");
        reply.pause_ms = 2;
        return reply;
    });
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    road::Client client(proxy.port());
    const std::string first = road::get(o.url("/a"), "X-Client: c\r\n");
    const std::string second = road::get(o.url("/b"), "X-Client: d\r\n");
    for (size_t i = 0; i + 1 < first.size(); i++) {
        ASSERT_TRUE(client.send(first.substr(i, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(client.send(first.substr(first.size() - 1) + second));
    for (const char *path : {"/a", "/b"}) {
        SCOPED_TRACE(path);
        road::Response r = client.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ("hello", r.body);
        EXPECT_EQ(std::string("o") + path, r.header("X-Origin"));
    }
    ASSERT_EQ(2u, o.requests().size());
    EXPECT_EQ("c", o.requests()[0].header("X-Client"));
    EXPECT_EQ("d", o.requests()[1].header("X-Client"));
    EXPECT_EQ(o.requests()[0].connection, o.requests()[1].connection);
    EXPECT_TRUE(client.extra().empty()) << client.extra();
}

// The header limit holds to the byte on both sides: a header of the limit
// goes through, one byte more is refused (400 to a client, 502 for an
// origin), never cut; lines an origin may not pass on are dropped, and
// lines that cannot be read alike by every hop refuse its answer.
TEST(Framing, HeaderLimitAndHostileLinesOnBothSides) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string length = "Content-Length: 2\r\n";
    const std::string exact = header_of_size(status, HEADER_MAX, length) + "ok";
    const std::string over = header_of_size(status, HEADER_MAX + 1, length) + "ok";
    ASSERT_EQ(static_cast<size_t>(HEADER_MAX) + 2, exact.size());
    Origin o([&](const Request &r) {
        const std::string path = r.path();
        if (path == "/exact") return Reply(exact);
        if (path == "/over") return Reply(over);
        if (path == "/dropped")
            return Reply(status + "X-A: a\rInjected: 1\r\nBad Name: x\r\nX-B: b\x01z\r\n" +
                         "X-Ok: y\r\n" + length + "\r\nok");
        if (path == "/folded") return Reply(status + "X-A: a\r\n Injected: 1\r\n" + length + "\r\nok");
        if (path == "/nul") return Reply(status + "X-A: a" + '\0' + "Injected: 1\r\n" + length + "\r\nok");
        return Reply(origin::response(200, "plain"));
    });
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *body;  // nullptr: not looked at
    };
    const std::string big = "GET " + o.url("/big") + " HTTP/1.1\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    const Case cases[] = {
        {"origin header of the limit", road::get(o.url("/exact")), 200, "ok"},
        {"origin header a byte over", road::get(o.url("/over")), 502, nullptr},
        {"lines an origin may not pass on", road::get(o.url("/dropped")), 200, "ok"},
        {"folded origin line", road::get(o.url("/folded")), 502, nullptr},
        {"NUL in an origin line", road::get(o.url("/nul")), 502, nullptr},
        {"client header of the limit", header_of_size(big, HEADER_MAX, host), 200, "plain"},
        {"client header a byte over", header_of_size(big, HEADER_MAX + 1, host), 400, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        road::Response r = client.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head.substr(0, 200);
        EXPECT_EQ(c.status, r.status) << r.head.substr(0, 200);
        if (c.body != nullptr) { EXPECT_EQ(c.body, r.body); }
        EXPECT_EQ(std::string::npos, r.head.find("Injected")) << r.head.substr(0, 300);
        EXPECT_EQ(std::string::npos, r.head.find("Bad Name")) << r.head.substr(0, 300);
    }
    road::Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get(o.url("/dropped"))));
    EXPECT_EQ("y", client.read_response().header("X-Ok"));
    // The client's header of the limit reached the origin whole.
    std::vector<Request> got = o.requests("/big");
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].head.find("X-0: " + std::string(4000, 'v') + "\r\n"));
}

// A line of CRs alone ends a header for the cache's reading of its stored
// copy, but not for the reading of the answer as it comes: an origin's
// answer with one is refused, so the header the client gets, the one
// stored and the one served again from the store are never different
// headers.  Were the lines after it stored as nothing, a page that varies
// by Cookie would be stored without its Vary and served to every user.
TEST(Framing, LineOfCarriageReturnsAloneIsNoHeaderLine) {
    harness::TempDir store;
    Origin o([](const Request &r) {
        const std::string page = "page of " + r.header("Cookie");
        return Reply("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Type: text/plain\r\n"
                     "\r\r\nVary: Cookie\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\n\r\n" + page);
    });
    harness::ProxyOptions options;
    options.clocked = true;
    options.store = store.path();
    road::Proxy proxy(harness::bundled_config(), options);
    ASSERT_TRUE(proxy.ready());
    const std::string url = o.url("/personal");
    for (const char *user : {"sid=alice", "sid=bob", "sid=carol"}) {
        SCOPED_TRACE(user);
        road::Client c(proxy.port());
        ASSERT_TRUE(c.send(road::get(url, std::string("Cookie: ") + user + "\r\n")));
        road::Response r = c.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        // Never another user's page.
        if (r.status == 200) { EXPECT_EQ(std::string("page of ") + user, r.body); }
        EXPECT_EQ(502, r.status) << r.head;
        // What the first user's answer may have left in the store settles.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // A client's request with one is refused before anything goes upstream:
    // the lines after it would reach the origin unseen by what reads raw
    // (profiles, external programs).
    const size_t asked = o.requests().size();
    road::Client c(proxy.port());
    ASSERT_TRUE(c.send("GET " + o.url("/hidden") + " HTTP/1.1\r\nHost: h\r\n\r\r\nX-Hidden: 1\r\n\r\n"));
    road::Response r = c.read_response(10000);
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(400, r.status) << r.head;
    EXPECT_EQ(asked, o.requests().size());
}
