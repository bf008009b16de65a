// Body framing, chunk sizes and the data tap of the HTTP handler, on a
// socket pair standing in for the server connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "handler_fixture.h"
#include "header.h"
#include "headerfilter.h"
#include "mime.h"
#include "performance.h"
#include "processors.h"
#include "proto_http.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "test_support.h"

namespace {

// A record whose server socket is one end of a pair; the test writes what
// the server sends into the other end.
struct Rig {
    CONNECTION_T *conn = connection_new();
    int peer = -1;

    explicit Rig(const std::string &sent, bool close_after = true) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        conn->server = std::make_unique<Socket>(sv[0]).release();
        peer = sv[1];
        EXPECT_EQ((ssize_t)sent.size(), write(peer, sent.data(), sent.size()));
        if (close_after) shutdown(peer, SHUT_WR);
        conn->request = http_header_parse_request("GET http://o.example/ HTTP/1.1\r\n\r\n");
    }
    ~Rig() {
        delete conn->server;
        conn->server = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        close(peer);
        connection_free(conn);
    }
    void respond(const char *header) { conn->response = http_header_parse_response(header); }
};

std::string text(const Filebuf *fb) {
    return fb->data == nullptr ? "" : std::string(fb->data, (size_t)fb->size);
}

}  // namespace

// Bodies read whole from the server, by the framing of the response; a
// body cut short marks the transfer failed.
TEST(ProtoHttp, ReadsBodiesByTheirFraming) {
    struct Case {
        const char *name;
        const char *header;
        std::string sent;
        bool head;
        std::string body;
        bool failed;
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "12345extra", false, "12345", false},
        {"chunks with extension and trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", false, "abcde", false},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\n", false, "abc", false},
        {"until close", "HTTP/1.0 200 OK\r\n\r\n", "all of it", false, "all of it", false},
        {"other coding means until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
         "raw bytes", false, "raw bytes", false},
        {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 40\r\n\r\n", "", false, "", false},
        {"head", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", "", true, "", false},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", "short", false, "short", true},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nab", false,
         "ab", true},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nab\r\n", false,
         "ab", true},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nab\r\nq\r\n",
         false, "ab", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig rig(tc.sent);
        rig.respond(tc.header);
        ASSERT_NE(nullptr, rig.conn->response);
        if (tc.head) rig.conn->flags |= CONN_HEAD;
        std::unique_ptr<Filebuf> body(http_transfer_filebuf(rig.conn, 1));
        ASSERT_NE(nullptr, body);
        EXPECT_EQ(tc.body, text(body.get()));
        EXPECT_EQ(tc.failed, (rig.conn->flags & CONN_TRANSFER_FAILED) != 0);
    }
}

TEST(ProtoHttp, ChunkSizeLines) {
    struct Case {
        std::string sent;
        int64_t size;
    };
    const Case cases[] = {
        {"1a\r\n", 26},
        {"FF;name=value\r\n", 255},
        {"0\r\n", 0},
        {"7fffffffffffffff\r\n", INT64_MAX},
        {"8000000000000000\r\n", -1},
        {"zz\r\n", -1},
        {"-5\r\n", -1},
        {"", -1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.sent);
        Rig rig(tc.sent);
        EXPECT_EQ(tc.size, next_chunksize(rig.conn, 1));
    }
}

// The tap counts every piece and spends the allowance: a piece that uses
// it up stops the transfer; no limit is never spent.
TEST(ProtoHttp, DataTapSpendsTheAllowance) {
    struct Case {
        uint32_t limit;
        int piece;
        int result;
        uint32_t left;
    };
    const Case cases[] = {
        {CONN_NO_LIMIT, 1000, 0, CONN_NO_LIMIT},
        {1000, 999, 0, 1},
        {1000, 1000, -1, 0},
        {10, 11, -1, 0},
    };
    char piece[1000] = {};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.limit);
        CONNECTION_T *conn = connection_new();
        conn->download_limit = tc.limit;
        EXPECT_EQ(tc.result, protocol_http_read_callback(conn, tc.piece, piece));
        EXPECT_EQ(tc.left, conn->download_limit);
        EXPECT_EQ(tc.piece, conn->download_bytes);
        EXPECT_EQ(tc.result == -1, (conn->flags & CONN_TRANSFER_FAILED) != 0);
        connection_free(conn);
    }
}

// A body relayed to the client keeps its chunks; one cut short upstream
// gets no last chunk.
TEST(ProtoHttp, RelayedChunksEndOnlyWhenTheBodyDid) {
    struct Case {
        std::string sent;
        std::string client_gets;
        bool failed;
    };
    const Case cases[] = {
        {"2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", false},
        {"2\r\nab\r\n1\r\n", "2\r\nab\r\n1\r\n", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.sent);
        Rig rig(tc.sent);
        rig.respond("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        rig.conn->client = std::make_unique<Socket>(sv[0]).release();
        http_transfer(rig.conn, 1);
        delete rig.conn->client;
        rig.conn->client = nullptr;
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        close(sv[1]);
        EXPECT_EQ(tc.client_gets, got);
        EXPECT_EQ(tc.failed, (rig.conn->flags & CONN_TRANSFER_FAILED) != 0);
    }
}

namespace {

int ask_for_body(CONNECTION_T *, Filebuf *) { return 1; }

// The handler with the bundled sections, serving a request whose server
// answer is already waiting on a socket pair.
class HttpHandler : public testcfg::HandlerSections {
protected:
    // What one request through the handler left.
    struct Served {
        int result = 0;
        std::string client;  // all the client got
        int keepalive_server = 0;
        bool failed = false;  // CONN_TRANSFER_FAILED
    };
    // Serves one request against the server answer.
    static Served serve_all(const std::string &answer) {
        Served out;
        Rig rig(answer);
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        rig.conn->client = std::make_unique<Socket>(sv[0]).release();
        rig.conn->flags |= CONN_PROCESSING;
        rig.conn->keepalive_client = 1;
        out.result = protocol_http(rig.conn);
        EXPECT_EQ(nullptr, rig.conn->response);  // every end frees it
        out.keepalive_server = rig.conn->keepalive_server;
        out.failed = (rig.conn->flags & CONN_TRANSFER_FAILED) != 0;
        delete rig.conn->client;
        rig.conn->client = nullptr;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.client.append(buf, (size_t)n);
        close(sv[1]);
        return out;
    }
    // Serves one request that runs to an end; returns what the client got.
    static std::string serve(const std::string &answer) {
        Served s = serve_all(answer);
        EXPECT_EQ(1, s.result);
        return s.client;
    }
};

}  // namespace

// A body whose Content-Encoding does not decode goes to the client as it
// came when nothing needs to look into it; when a content check asked for
// the body it is refused with 502, never passed on unchecked.
TEST_F(HttpHandler, UndecodableBodyIsRefusedOnlyWhenChecked) {
    const std::string broken = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + "garbage";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(broken.size()) + "\r\n\r\n" + broken;
    std::string plain = serve(answer);
    EXPECT_EQ(0u, plain.find("HTTP/1.1 200 ")) << plain;
    EXPECT_NE(std::string::npos, plain.find("Content-Encoding: gzip\r\n")) << plain;
    EXPECT_EQ(plain.size() - broken.size(), plain.find(broken)) << plain;

    ASSERT_EQ(1, processors.Add(ask_for_body, STAGE_BUFFER_DECIDE));
    std::string checked = serve(answer);
    processors.Remove(ask_for_body);
    EXPECT_EQ(0u, checked.find("HTTP/1.1 502 ")) << checked;
    EXPECT_EQ(std::string::npos, checked.find("garbage")) << checked;
    EXPECT_TRUE(testcfg::logged("body cannot be decoded for the content checks")) << testcfg::log_text();
}

// Every way through the handler ends in one place: the result it reports,
// whether the server connection may be pooled, and what the client got.
TEST_F(HttpHandler, EveryEndReportsAndReleasesAlike) {
    std::string endless;
    for (int i = 0; i < 20; i++) endless += "HTTP/1.1 102 Processing\r\n\r\n";
    struct Case {
        const char *what;
        std::string answer;
        int result;
        const char *client;  // what the client's answer starts with
        const char *body;    // what it ends with
        int keepalive_server;
        bool failed;
    };
    const Case cases[] = {
        {"whole answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1, "HTTP/1.1 200 OK\r\n",
         "\r\n\r\nok", 1, false},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         1, "HTTP/1.1 200 OK\r\n", "\r\n\r\nok", 1, false},
        {"status line that is no status", "HTTP/1.1 abc OK\r\n\r\n", -1, "HTTP/1.1 502 ", "", 0,
         false},
        {"no end of interim answers", endless, -1, "HTTP/1.1 502 ", "", 0, false},
        {"no answer at all", "", -1, "HTTP/1.1 503 ", "", 0, false},
        {"no content: the header alone", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
         1, "HTTP/1.1 204 ", "\r\n\r\n", 0, false},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1,
         "HTTP/1.1 200 OK\r\n", "\r\n\r\nabc", 1, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Served s = serve_all(tc.answer);
        EXPECT_EQ(tc.result, s.result);
        EXPECT_EQ(0u, s.client.find(tc.client)) << s.client;
        std::string body = tc.body;
        ASSERT_GE(s.client.size(), body.size()) << s.client;
        EXPECT_EQ(body, s.client.substr(s.client.size() - body.size())) << s.client;
        EXPECT_EQ(tc.keepalive_server, s.keepalive_server);
        EXPECT_EQ(tc.failed, s.failed);
    }
}
