#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "main.h"
#include "mem.h"
#include "socket.h"
#include "sized_header.h"
#include "test_support.h"

namespace {

struct HeaderFree {
    void operator()(HEADER *h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderFree>;
struct ConnFree {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnFree>;

const char *orz(const char *s) { return s != nullptr ? s : "(null)"; }

std::string serialise(HEADER *h, CONNECTION_T *c, int kind) {
    Filebuf buf;
    if (!header_send_filebuf(&buf, h, c, kind)) return "(refused)";
    return std::string(buf.data != nullptr ? buf.data : "", static_cast<size_t>(buf.size));
}

// Parses in (as a request, or as a response when it starts with "HTTP/")
// and writes it back in the given form.
struct RoundTrip {
    const char *in;
    int kind;
    int keepalive_client;
    const char *out;  // nullptr: the parser refuses the text
};

const RoundTrip kRoundTrips[] = {
    // Credentials, a host in mixed case, a port and a query; recognised
    // lines are rebuilt after the others in their fixed order.
    {"GET http://user:pa%20ss@MixedCase.Example:8080/a/b?q=1 HTTP/1.1\r\n"
     "User-Agent: ua\r\nAccept: */*\r\nCookie: id=7\r\nX-Custom: v\r\n\r\n",
     0, 0,
     "GET /a/b?q=1 HTTP/1.1\r\nAccept: */*\r\nCookie: id=7\r\nX-Custom: v\r\nUser-Agent: ua\r\n"
     "Host: mixedcase.example:8080\r\nConnection: keep-alive\r\n\r\n"},
    {"GET http://user:pa%20ss@MixedCase.Example:8080/a/b?q=1 HTTP/1.1\r\n"
     "User-Agent: ua\r\nAccept: */*\r\n\r\n",
     1, 0,
     "GET http://user:pa+ss@mixedcase.example:8080/a/b?q=1 HTTP/1.1\r\nAccept: */*\r\n"
     "Proxy-Connection: keep-alive\r\nUser-Agent: ua\r\nHost: mixedcase.example:8080\r\n"
     "Connection: keep-alive\r\n\r\n"},
    // Hop-by-hop lines are dropped; Host always comes from the target.
    {"GET http://h.example/ HTTP/1.0\r\nHost: elsewhere\r\nConnection: close\r\n"
     "Keep-Alive: 300\r\nTE: trailers\r\nTrailers: x\r\nUpgrade: y\r\n"
     "Proxy-Connection: close\r\n\r\n",
     0, 0, "GET / HTTP/1.1\r\nHost: h.example\r\nConnection: keep-alive\r\n\r\n"},
    // A written default port is not repeated in Host; CONNECT always is.
    {"GET http://h.example:80/x HTTP/1.1\r\n\r\n", 0, 0,
     "GET /x HTTP/1.1\r\nHost: h.example\r\nConnection: keep-alive\r\n\r\n"},
    {"CONNECT s.example:443 HTTP/1.1\r\nHost: s.example:443\r\n\r\n", 1, 0,
     "CONNECT s.example:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: s.example:443\r\n"
     "Connection: keep-alive\r\n\r\n"},
    // Only a parent sees Cache-Control and Proxy-Authorization.
    {"GET http://h/ HTTP/1.1\r\nRange: bytes=1-\r\nProxy-Authorization: Basic eA==\r\n"
     "Accept-Encoding: gzip\r\nCache-Control: no-cache\r\nReferer: http://r/\r\n"
     "If-Modified-Since: d\r\nAuthorization: Basic eQ==\r\nVia: 1.0 up\r\n"
     "X-Forwarded-For: 10.1.1.1\r\ncontent-type: text/plain; charset=x\r\n\r\n",
     0, 0,
     "GET / HTTP/1.1\r\nContent-Type: text/plain; charset=x\r\nAuthorization: Basic eQ==\r\n"
     "If-Modified-Since: d\r\nReferer: http://r/\r\nRange: bytes=1-\r\nAccept-Encoding: gzip\r\n"
     "Host: h\r\nConnection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\nVia: 1.0 up\r\n\r\n"},
    {"GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nCache-Control: no-cache\r\n\r\n",
     1, 0,
     "GET http://h:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
     "Proxy-Authorization: Basic eA==\r\nCache-Control: no-cache\r\nHost: h\r\n"
     "Connection: keep-alive\r\n\r\n"},
    // Request framing: chunked wins and Content-Length is never passed on;
    // lengths are 64-bit; repeated equal lengths are one length.
    {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", 0, 0,
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
    {"POST http://h/ HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding:  Chunked \r\n\r\n", 0, 0,
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
    {"PUT http://h/f HTTP/1.1\r\nContent-Length: 5000000000\r\n\r\n", 0, 0,
     "PUT /f HTTP/1.1\r\nContent-Length: 5000000000\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
    {"PUT http://h/f HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:\t3 \r\n\r\n", 0, 0,
     "PUT /f HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
    // Lines without a colon or without a value are ignored; tabs may stand
    // in a value; a line of the longest size passes.
    {"GET http://h/ HTTP/1.1\r\nno colon here\r\nX-Empty:\r\nX-Tab: a\tb\r\n\r\n", 0, 0,
     "GET / HTTP/1.1\r\nX-Tab: a\tb\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
    // Smuggling and malformed requests are refused whole.
    {"POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 0, 0, nullptr},
    {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     0, 0, nullptr},
    {"GET http://h/ HTTP/1.1\r\nHost : h\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/ HTTP/1.1\r\nBad Name: x\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/ HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/ HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/ HTTP/1.1\r\nX-A: a\rTransfer-Encoding: chunked\r\n\r\n", 0, 0, nullptr},
    {"G(T http://h/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/a\rb HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/ x HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://h/\r\n\r\n", 0, 0, nullptr},
    {"GET / HTTP/1.1000\r\n\r\n", 0, 0, nullptr},
    {"GET www.example.com/x HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http:/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://h:0/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://h:65536/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://h:80x/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET http://a%00.b/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET ftp://u%0d%0aDELE%20x:p@h/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET ftp://u:p%09w@h/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},
    {"GET ftp://u:p%00@h/ HTTP/1.1\r\n\r\n", 0, 0, nullptr},

    // Responses: recognised lines rebuilt, received Age and Warning passed
    // as ordinary lines, repeated X-Cache lines joined into one list,
    // cookie lines passed as received.
    {"HTTP/1.0 200 Fine\r\nServer: s\r\nContent-Type: text/html\r\nContent-Length: 12\r\n"
     "Connection: keep-alive\r\nSet-Cookie: a=1; path=/\r\nLast-Modified: lm\r\nExpires: ex\r\n"
     "Cache-Control: cc\r\nLocation: /l\r\nContent-Encoding: gzip\r\nWWW-Authenticate: w\r\n"
     "Proxy-Authenticate: p\r\nAge: 5\r\nWarning: 1\r\nX-Cache: HIT from far\r\n"
     "X-Cache: MISS from other\r\n\r\n",
     2, 1,
     "HTTP/1.1 200 OK\r\nServer: s\r\nSet-Cookie: a=1; path=/\r\nAge: 5\r\nWarning: 1\r\n"
     "Content-Type: text/html\r\nContent-Length: 12\r\n"
     "Cache-Control: cc\r\nExpires: ex\r\nLast-Modified: lm\r\nLocation: /l\r\n"
     "WWW-Authenticate: w\r\nProxy-Authenticate: p\r\nContent-Encoding: gzip\r\n"
     "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n"
     "X-Cache: HIT from far, MISS from other\r\n\r\n"},
    // Response framing: chunked wins over a length; any other coding means
    // until close, and neither line is passed on.
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 2, 0,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
     "Proxy-Connection: close\r\n\r\n"},
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 2, 0,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
    // A response drops lines it cannot pass on safely.
    {"HTTP/1.1 404 Gone\r\nBad Name: x\r\nX-A: a\x01z\r\nLocation : /x\r\nX-Ok: y\r\n\r\n", 2, 0,
     "HTTP/1.1 404 Not Found\r\nX-Ok: y\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
    {"HTTP/1.1 999 Odd\r\n\r\n", 2, 0,
     "HTTP/1.1 999 Unknown\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
    {"HTTP/1.1 200 OK\r\nX-A: a\r\n\tb\r\n\r\n", 2, 0, nullptr},
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 2, 0, nullptr},
    {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\n", 2, 0, nullptr},
    {"HTTP/1.1 0 Nothing\r\n\r\n", 2, 0, nullptr},
    {"HTTP/1.1 200 OK", 2, 0, nullptr},
};

HEADER *parse_any(const char *text) {
    return strncmp(text, "HTTP/", 5) == 0 ? http_header_parse_response(text)
                                           : http_header_parse_request(text);
}

}  // namespace

TEST(Header, RoundTripTable) {
    ConnPtr c(connection_new());
    for (const RoundTrip &tc : kRoundTrips) {
        SCOPED_TRACE(tc.in);
        HeaderPtr h(parse_any(tc.in));
        if (tc.out == nullptr) {
            EXPECT_EQ(nullptr, h.get());
            continue;
        }
        ASSERT_NE(nullptr, h.get());
        c->keepalive_client = tc.keepalive_client;
        EXPECT_EQ(tc.out, serialise(h.get(), c.get(), tc.kind));
    }
}

TEST(Header, RequestFieldsTable) {
    struct Case {
        const char *in;
        int type;
        const char *protocol, *host, *path, *url, *user, *password;
        int port, version;
        uint32_t flags;
    };
    const Case cases[] = {
        {"GET http://jo%40e:s%3Acret@MixedHost.Example:8080/p/q?x=1#frag HTTP/1.1\r\n\r\n",
         HEADER_REQUEST, "http", "mixedhost.example", "/p/q?x=1",
         "http://mixedhost.example:8080/p/q?x=1", "jo@e", "s:cret", 8080, 2, 0},
        {"GET / HTTP/1.0\r\n\r\n", HEADER_RELATIVE, "http", nullptr, "/", nullptr, nullptr, nullptr,
         80, 1, 0},
        {"get /a%20b/c HTTP/1.1\r\n\r\n", HEADER_RELATIVE, "http", nullptr, "/a%20b/c", nullptr,
         nullptr, nullptr, 80, 2, 0},
        {"CONNECT secure.example:443 HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect", "secure.example",
         "/", "connect://secure.example:443/", nullptr, nullptr, 443, 2, 0},
        {"CONNECT secure.example HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect", "secure.example",
         "/",
         "connect://secure.example:443/", nullptr, nullptr, 443, 2, HEADER_DEFAULT_PORT},
        {"GET FTP://files.example/pub/ http/1.1\r\n\r\n", HEADER_REQUEST, "ftp", "files.example",
         "/pub/", "ftp://files.example:21/pub/", nullptr, nullptr, 21, 2, HEADER_DEFAULT_PORT},
        {"GET http://h:/ HTTP/1.1\r\n\r\n", HEADER_REQUEST, "http", "h", "/", "http://h:80/",
         nullptr, nullptr, 80, 2, HEADER_DEFAULT_PORT},
        // Only both credentials together count.
        {"GET http://user@h.example/ HTTP/1.1\r\n\r\n", HEADER_REQUEST, "http", "h.example", "/",
         "http://h.example:80/", nullptr, nullptr, 80, 2, HEADER_DEFAULT_PORT},
        {"  GET\thttp://h/  HTTP/1.0 \r\n\r\n", HEADER_REQUEST, "http", "h", "/", "http://h:80/",
         nullptr, nullptr, 80, 1, HEADER_DEFAULT_PORT},
        // A final dot names the same host.
        {"GET http://A.Example.:81/x HTTP/1.1\r\n\r\n", HEADER_REQUEST, "http", "a.example", "/x",
         "http://a.example:81/x", nullptr, nullptr, 81, 2, 0},
        {"GET http://a.example%2E/ HTTP/1.1\r\n\r\n", HEADER_REQUEST, "http", "a.example", "/",
         "http://a.example:80/", nullptr, nullptr, 80, 2, HEADER_DEFAULT_PORT},
        {"CONNECT secure.example.:443 HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect",
         "secure.example", "/", "connect://secure.example:443/", nullptr, nullptr, 443, 2, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        HeaderPtr h(http_header_parse_request(tc.in));
        ASSERT_NE(nullptr, h.get());
        EXPECT_EQ(tc.type, h->type);
        EXPECT_STREQ(tc.protocol, h->protocol);
        EXPECT_STREQ(tc.host, h->host);
        EXPECT_STREQ(tc.path, h->path);
        EXPECT_STREQ(tc.url, h->url);
        EXPECT_STREQ(tc.user, h->user);
        EXPECT_STREQ(tc.password, h->password);
        EXPECT_EQ(tc.port, h->port);
        EXPECT_EQ(tc.version, h->version);
        EXPECT_EQ(tc.flags, h->flags);
        EXPECT_EQ(-1, h->code);
        EXPECT_STREQ(tc.in, h->raw);
    }
}

// A host that is nothing but its final dot, or has two, is no host; the
// Host line of a path-only request loses its final dot the same way.
TEST(Header, FinalDotOfTheHost) {
    for (const char *in : {"GET http://./ HTTP/1.1\r\n\r\n", "GET http://a..:80/ HTTP/1.1\r\n\r\n",
                           "CONNECT .:443 HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: .\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: a..:8080\r\n\r\n"}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(nullptr, http_header_parse_request(in));
    }
    struct Case {
        const char *in, *host_header;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a.example.:8080\r\n\r\n", "a.example:8080"},
        {"GET / HTTP/1.1\r\nHost: a.example.\r\n\r\n", "a.example"},
        {"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        // An absolute URL names the host; its Host line is left as it came.
        {"GET http://b.example/ HTTP/1.1\r\nHost: a..\r\n\r\n", "a.."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        HeaderPtr h(http_header_parse_request(c.in));
        ASSERT_NE(nullptr, h.get());
        EXPECT_STREQ(c.host_header, h->host_header);
    }
}

TEST(Header, LimitsRefuseNeverCut) {
    struct Case {
        std::string in;
        bool ok;
    };
    const std::string target_ok = "/" + std::string(HEADER_TARGET_MAX - 1, 'a');
    const std::string line_ok = "X-Long: " + std::string(HEADER_LINE_MAX - 8, 'v');
    const std::string user_ok(HEADER_CREDENTIAL_MAX, 'u');
    const Case cases[] = {
        {"GET " + target_ok + " HTTP/1.1\r\n\r\n", true},
        {"GET " + target_ok + "a HTTP/1.1\r\n\r\n", false},
        {std::string(HEADER_METHOD_MAX, 'M') + " / HTTP/1.1\r\n\r\n", true},
        {std::string(HEADER_METHOD_MAX + 1, 'M') + " / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n" + line_ok + "\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n" + line_ok + "v\r\n\r\n", false},
        {"GET http://" + user_ok + ":p@h/ HTTP/1.1\r\n\r\n", true},
        {"GET http://" + user_ok + "u:p@h/ HTTP/1.1\r\n\r\n", false},
        {"GET http://u:" + user_ok + "p@h/ HTTP/1.1\r\n\r\n", false},
        // Exactly three words: a fourth or a missing one leaves the target in doubt.
        {"GET / HTTP/1.1 x\r\n\r\n", false},
        {"GET /\r\n\r\n", false},
        {"GET\t/\tHTTP/1.1\t\r\n\r\n", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in.substr(0, 60));
        HeaderPtr h(http_header_parse_request(tc.in.c_str()));
        EXPECT_EQ(tc.ok, h != nullptr);
        if (h != nullptr && tc.in.find("X-Long") != std::string::npos) {
            ASSERT_EQ(1u, h->headers.size());
            EXPECT_EQ(line_ok.substr(8), h->headers.front().value);
        }
    }

    std::string status(HEADER_STATUS_LINE_MAX - 1, 'x');
    status.replace(0, 13, "HTTP/1.1 200 ");
    HeaderPtr fits(http_header_parse_response((status + "\n\n").c_str()));
    ASSERT_NE(nullptr, fits.get());
    EXPECT_EQ(200, fits->code);
    EXPECT_EQ(nullptr, http_header_parse_response((status + "x\n\n").c_str()));
}

TEST(Header, CompleteUrlUpToItsLimit) {
    HeaderPtr h(header_new());
    header_set(&h->protocol, "http");
    header_set(&h->host, "h");
    h->port = 8080;
    const std::string fixed = "http://h:8080";
    const std::string path = "/" + std::string(HEADER_URL_MAX - fixed.size() - 1, 'p');
    header_set(&h->path, path.c_str());
    ASSERT_EQ(1, header_complete(h.get()));
    EXPECT_EQ(fixed + path, std::string(h->url));
    header_set(&h->path, (path + "p").c_str());
    EXPECT_EQ(0, header_complete(h.get()));
    EXPECT_EQ(fixed + path, std::string(h->url));
    h->port = -1;
    header_set(&h->path, "/");
    ASSERT_EQ(1, header_complete(h.get()));
    EXPECT_STREQ("http://h:-1/", h->url);
}

TEST(Header, ResponseVersionsAndOldReplies) {
    struct Case {
        const char *in;
        int version, code;
        const char *raw;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\nbody", 1, 200, "HTTP/1.0 200 OK\r\n\r\n"},
        {"http/1.1 304 Not Modified\r\n\r\n", 2, 304, "http/1.1 304 Not Modified\r\n\r\n"},
        {"HTTP/2.0 204\n\n", 1, 204, "HTTP/2.0 204\n\n"},
        {"HTTP/1.1  200\r\n\r\n", 2, 200, "HTTP/1.1  200\r\n\r\n"},
        {"<html><body>old server</body></html>\n", 0, 200, "HTTP/1.1 200 OK\r\n\r\n"},
        {"HTTPS is not here\n", 0, 200, "HTTP/1.1 200 OK\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        HeaderPtr h(http_header_parse_response(tc.in));
        ASSERT_NE(nullptr, h.get());
        EXPECT_EQ(HEADER_RESPONSE, h->type);
        EXPECT_EQ(tc.version, h->version);
        EXPECT_EQ(tc.code, h->code);
        EXPECT_STREQ(tc.raw, h->raw);
    }
}

// What starts like a status line must be one.
TEST(Header, BadStatusLinesAreRefused) {
    const char *const cases[] = {
        "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 99999999999 OK\r\n\r\n", "http/1.0 2000 OK\r\n\r\n",
        "HTTP/1.1 000 Zero\r\n\r\n", "HTTP/x.y 200 OK\r\n\r\n", "HTTP/1.1 20\r\n\r\n",
        "HTTP/1.1200 OK\r\n\r\n", "HTTP/11 200 OK\r\n\r\n", "HTTP/1.1 200OK\r\n\r\n",
        // Written on as "HTTP/1.1 99" or "HTTP/1.1 2", which no client reads.
        "HTTP/1.1 099 OK\r\n\r\n", "ICY/1.0 2 OK\r\n\r\n", "ICY/1.0 1000 OK\r\n\r\n",
    };
    for (const char *in : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(nullptr, http_header_parse_response(in));
    }
}

TEST(Header, InterimAnswerLength) {
    struct Case {
        std::string text;
        int64_t length;
    };
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const Case cases[] = {
        {cont + "HTTP/1.1 200 OK\r\n", (int64_t)cont.size()},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 40},
        {"HTTP/1.1 100 Continue\n\n", 23},
        {"HTTP/1.1 100 Continue\r\n", 0},
        {"HTT", 0},
        {"", 0},
        {"HTTP/1.1 101 Switching\r\n\r\n", -1},
        {"HTTP/1.1 200 OK\r\n\r\n", -1},
        {"HTTP/1.1 1000\r\n\r\n", -1},
        {"<html>", -1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.length, header_interim_length(tc.text.data(), tc.text.size()));
    }
}

TEST(Header, RequestsFramedTwiceOrWithTwoHosts) {
    struct Case {
        const char *in;
        uint32_t flags;  // of HEADER_LENGTH_AND_CHUNKED and HEADER_HOST_REPEATED
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
         HEADER_LENGTH_AND_CHUNKED},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HEADER_HOST_REPEATED},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        HeaderPtr h(http_header_parse_request(tc.in));
        ASSERT_NE(nullptr, h.get());
        EXPECT_EQ(tc.flags, h->flags & (HEADER_LENGTH_AND_CHUNKED | HEADER_HOST_REPEATED));
    }
    HeaderPtr r(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_NE(nullptr, r.get());
    EXPECT_EQ(1, r->chunked);
    EXPECT_EQ(HEADER_LENGTH_AND_CHUNKED, r->flags);
}

TEST(Header, FramingFlagsAndRecognisedFields) {
    HeaderPtr r(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 7\r\n"
        "Content-Type: text/html ; charset=utf-8\r\nConnection: Keep-Alive\r\n"
        "Proxy-Connection: close\r\nX-Other: 1\r\n\r\n"));
    ASSERT_NE(nullptr, r.get());
    EXPECT_EQ(0, r->chunked);
    EXPECT_EQ(HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED, r->flags);
    EXPECT_STREQ("text/html ; charset=utf-8", r->content_type);
    EXPECT_STREQ("text/html", r->content_type_base);
    EXPECT_EQ(1, r->keep_alive);
    EXPECT_EQ(0, r->proxy_keep_alive);
    ASSERT_EQ(6u, r->headers.size());
    int passed = 0;
    for (const HTTP_HEADER &l : r->headers) passed += l.pass;
    EXPECT_EQ(1, passed);

    HeaderPtr q(http_header_parse_request(
        "GET / HTTP/1.1\r\nHost: a.example\r\nReferer: r1\r\nReferer: r2\r\n"
        "Connection: whatever\r\n\r\n"));
    ASSERT_NE(nullptr, q.get());
    EXPECT_STREQ("a.example", q->host_header);
    EXPECT_STREQ("r2", q->referer);
    EXPECT_EQ(-1, q->keep_alive);
    EXPECT_EQ(-1, q->proxy_keep_alive);
    EXPECT_EQ(0u, q->flags & HEADER_HAS_LENGTH);
}

TEST(Header, SerialiserKeepsUnsafeBytesOff) {
    LogRing ring;
    ConnPtr c(connection_new());
    HeaderPtr h(http_header_parse_request("GET http://h/ HTTP/1.1\r\nX-A: 1\r\n\r\n"));
    ASSERT_NE(nullptr, h.get());
    // Values set later by other code (filters, redirects, the interface).
    h->headers.push_back({1, "X-Injected", "a\r\nSet-Cookie: evil=1"});
    h->headers.push_back({1, "Bad Name", "x"});
    h->headers.push_back({1, "Content-Length", "99"});
    h->headers.push_back({1, "transfer-encoding", "chunked"});
    header_set(&h->referer, "http://r/\nX-B: 2");
    EXPECT_EQ("GET / HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
              serialise(h.get(), c.get(), 0));
    EXPECT_TRUE(ring.has("left out line"));

    header_set(&h->path, "/a b");
    EXPECT_EQ("(refused)", serialise(h.get(), c.get(), 0));
    header_set(&h->path, "/a\r\nX: y");
    EXPECT_EQ("(refused)", serialise(h.get(), c.get(), 0));
    header_set(&h->method, "GET /x HTTP/1.1\r\n");
    header_set(&h->path, "/");
    EXPECT_EQ("(refused)", serialise(h.get(), c.get(), 0));

    HeaderPtr r(http_header_parse_response("HTTP/1.1 302 Found\r\n\r\n"));
    ASSERT_NE(nullptr, r.get());
    header_set(&r->location, "http://a/\r\nSet-Cookie: x=1");
    EXPECT_EQ("HTTP/1.1 302 Found\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n",
              serialise(r.get(), c.get(), 2));
}

TEST(Header, FilteredListAndParentCredentials) {
    ConnPtr c(connection_new());
    HeaderPtr h(http_header_parse_request(
        "GET http://h/ HTTP/1.1\r\nX-Keep: 1\r\nX-Drop: 2\r\n"
        "Proxy-Authorization: Basic own\r\n\r\n"));
    ASSERT_NE(nullptr, h.get());
    h->flags |= HEADER_FILTERED;
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
              serialise(h.get(), c.get(), 0));
    h->filtered.push_back({1, "X-Keep", "1"});
    h->filtered.push_back({0, "X-Recognised", "r"});
    h->filtered.push_back({1, "X-Added", "a"});
    c->proxy_authorization = strdup("NTLM abc");
    EXPECT_EQ("GET http://h:80/ HTTP/1.1\r\nX-Keep: 1\r\nX-Added: a\r\n"
              "Proxy-Connection: keep-alive\r\nProxy-Authorization: NTLM abc\r\nHost: h\r\n"
              "Connection: keep-alive\r\n\r\n",
              serialise(h.get(), c.get(), 1));
}

TEST(Header, LengthAndTypeOfText) {
    struct LenCase {
        const char *text;
        int max, len;
    };
    const LenCase lens[] = {
        {"a\r\n\r\nbody", 100, 5}, {"a\n\nbody", 100, 3},  {"a\n\r\r\nb", 100, 5},
        {"a\r\nb", 100, 4},        {"a\r\n\r\nb", 3, 3},   {"", 10, 0},
        {"abc", 0, 0},             {"\r\nab\r\n\r\n", 100, 8},
        // The text ends at its NUL; a line of CRs alone ends the block.
        {"a\n\0\n", 100, 2},       {"a\nb\r\r\n\r\r\nc", 100, 9}, {"a\r\n\r\n", 4, 4},
    };
    for (const LenCase &tc : lens) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.len, header_length(tc.text, tc.max));
    }
    struct TypeCase {
        const char *text;
        int len, type;
    };
    const TypeCase types[] = {
        {"HTTP/1.1 200 OK", 15, HEADER_RESPONSE}, {"http/1.0", 8, HEADER_RESPONSE},
        {"HTTX/1.0", 8, HEADER_RELATIVE},         {"HTT", 3, HEADER_RESPONSE},
        {"GET / HTTP/1.1", 14, HEADER_RELATIVE},
    };
    for (const TypeCase &tc : types) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tc.type, header_type(tc.text, tc.len));
    }
}

TEST(Header, ViaAndXCache) {
    ConnPtr c(connection_new());
    c->local_ip = strdup("10.0.0.1");
    c->local_port = 8080;
    const std::string release = RELEASE_TEXT;
    struct Case {
        const char *old_via;
        std::string via;
    };
    const Case cases[] = {
        {nullptr, "10.0.0.1:8080 (Velkaro " + release + ")"},
        {"1.1 upstream", "1.1 upstream, 10.0.0.1:8080 (Velkaro " + release + ")"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(orz(tc.old_via));
        HeaderPtr req(header_new());
        if (tc.old_via != nullptr) header_set(&req->via, tc.old_via);
        c->request = req.get();
        via_header_update(c.get());
        EXPECT_STREQ(tc.via.c_str(), req->via);
        c->request = nullptr;
    }
    HeaderPtr req(header_new());
    header_set(&req->via, std::string(2000, 'v').c_str());
    c->request = req.get();
    via_header_update(c.get());
    EXPECT_EQ(static_cast<size_t>(HEADER_TRACE_MAX), strlen(req->via));
    c->request = nullptr;
    // Cut inside what this proxy adds, byte for byte.
    const std::string near(HEADER_TRACE_MAX - 10, 'v');
    header_set(&req->via, near.c_str());
    c->request = req.get();
    via_header_update(c.get());
    EXPECT_EQ(near + ", 10.0.0.1", std::string(req->via));
    c->request = nullptr;

    HeaderPtr resp(header_new());
    c->response = resp.get();
    xcache_header_update(c.get(), 1);
    EXPECT_EQ("MISS from Velkaro " + release, std::string(resp->x_cache));
    xcache_header_update(c.get(), 0);
    EXPECT_EQ("MISS from Velkaro " + release + ", HIT from Velkaro " + release,
              std::string(resp->x_cache));
    c->response = nullptr;
}

TEST(Header, VariablesFromLines) {
    ConnPtr c(connection_new());
    HeaderPtr h(http_header_parse_request(
        "GET / HTTP/1.1\r\nHost: a\r\nX-Multi: 1\r\nx-MULTI: 2\r\nUser-Agent: ua\r\n\r\n"));
    ASSERT_NE(nullptr, h.get());
    h->headers.push_back({1, std::string(2000, 'N'), "long"});
    header_variables(c.get(), "CLIENT", h->headers);
    EXPECT_EQ("a", c->variables["CLIENT[host]"]);
    EXPECT_EQ("2", c->variables["CLIENT[x-multi]"]);
    EXPECT_EQ("ua", c->variables["CLIENT[user-agent]"]);
    EXPECT_EQ("long", c->variables["CLIENT[" + std::string(1023, 'n') + "]"]);
}

TEST(Header, ConditionalDateIsGmt) {
    const int saved = gmtoffset;
    for (int offset : {0, 3600}) {
        SCOPED_TRACE(offset);
        gmtoffset = offset;
        CACHEMAP object;
        object.mtime = 784111777 + offset;  // stored on the utc_time clock
        HeaderPtr req(header_new());
        header_set(&req->if_modified_since, "old");
        conditional_header(req.get(), &object);
        EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", req->if_modified_since);
        conditional_header(req.get(), nullptr);
        EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", req->if_modified_since);
    }
    gmtoffset = saved;
}

// A revalidation carries the stored response's validators, never the
// client's: the Last-Modified text as it came, the ETag or no tag at all.
TEST(Header, ConditionalUsesStoredValidators) {
    struct Case {
        const char *stored;  // the stored response's lines
        const char *ims;
        const char *inm;     // null: no If-None-Match line
    };
    const Case cases[] = {
        {"Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\nETag: \"t1\"\r\n",
         "Mon, 07 Dec 2026 10:00:00 GMT", "\"t1\""},
        {"Last-Modified: Mon,  7 Dec 2026 10:00:00 GMT\r\n", "Mon,  7 Dec 2026 10:00:00 GMT", nullptr},
        {"etag: W/\"t2\"\r\n", "Sun, 06 Nov 1994 08:49:37 GMT", "W/\"t2\""},
    };
    const int saved = gmtoffset;
    gmtoffset = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        for (bool filtered : {false, true}) {
            CACHEMAP object;
            object.mtime = 784111777;
            object.header = http_header_parse_response(
                (std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + c.stored + "\r\n").c_str());
            ASSERT_NE(nullptr, object.header);
            HeaderPtr req(http_header_parse_request(
                "GET http://h/x HTTP/1.1\r\nIf-None-Match: \"client\"\r\nif-none-match: \"too\"\r\n"
                "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"));
            ASSERT_NE(nullptr, req.get());
            if (filtered) {
                req->flags |= HEADER_FILTERED;
                req->filtered = req->headers;
            }
            conditional_header(req.get(), &object);
            EXPECT_STREQ(c.ims, req->if_modified_since);
            std::string inm;
            for (const HTTP_HEADER &l : filtered ? req->filtered : req->headers)
                if (strcasecmp(l.name.c_str(), "If-None-Match") == 0) inm += "[" + l.value + "]";
            EXPECT_EQ(c.inm != nullptr ? "[" + std::string(c.inm) + "]" : "", inm) << filtered;
            http_header_free(object.header);
            object.header = nullptr;
        }
    }
    gmtoffset = saved;
}

TEST(Header, DuplicateIsDeep) {
    HeaderPtr h(http_header_parse_request(
        "POST http://u:p@h/x HTTP/1.1\r\nContent-Length: 4\r\nX-A: 1\r\nUser-Agent: ua\r\n\r\n"));
    ASSERT_NE(nullptr, h.get());
    h->flags |= HEADER_FILTERED;
    h->filtered.push_back({1, "X-F", "f"});
    HeaderPtr d(http_header_dup(h.get()));
    ASSERT_NE(nullptr, d.get());
    EXPECT_NE(h->user_agent, d->user_agent);
    EXPECT_STREQ(h->user_agent, d->user_agent);
    EXPECT_STREQ(h->url, d->url);
    EXPECT_STREQ(h->password, d->password);
    EXPECT_EQ(4, d->content_length);
    EXPECT_EQ(h->flags, d->flags);
    EXPECT_EQ(3u, d->headers.size());
    EXPECT_EQ(1u, d->filtered.size());
    header_set(&d->user_agent, "other");
    d->headers.clear();
    EXPECT_STREQ("ua", h->user_agent);
    EXPECT_EQ(3u, h->headers.size());
    EXPECT_EQ(nullptr, http_header_dup(nullptr));
    http_header_free(nullptr);
}

namespace {

// A connection whose client and server sockets are local socket pairs; the
// test drives the far ends.
class HeaderSockets : public ::testing::Test {
protected:
    void SetUp() override {
        int a[2], b[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
        conn.reset(connection_new());
        conn->client = std::make_unique<Socket>(a[0]).release();
        client_peer = a[1];
        conn->server = std::make_unique<Socket>(b[0]).release();
        server_peer = b[1];
    }
    void TearDown() override {
        std::unique_ptr<Socket> c(conn->client), s(conn->server);
        conn->client = conn->server = nullptr;
        if (client_peer != -1) close(client_peer);
        if (server_peer != -1) close(server_peer);
        client_peer = server_peer = -1;
    }
    void Reset() {
        TearDown();
        SetUp();
    }
    // Writes text from a thread so that more than the kernel holds can be
    // sent while the reader runs; closes the peer afterwards when asked.
    std::thread feed(int &peer, std::string text, bool close_after) {
        int fd = peer;
        if (close_after) peer = -1;
        return std::thread([fd, text, close_after] {
            size_t done = 0;
            for (int i = 0; i < 100000 && done < text.size(); i++) {
                ssize_t r = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
                if (r <= 0) break;
                done += static_cast<size_t>(r);
            }
            if (close_after) close(fd);
        });
    }
    std::string get(int from, int timeout, int *outcome) {
        HeapText text(header_get(conn.get(), from, timeout, outcome));
        return text != nullptr ? std::string(text.get()) : std::string("(null)");
    }
    using HeapText = std::unique_ptr<char, XFree>;
    ConnPtr conn;
    int client_peer = -1, server_peer = -1;
};

}  // namespace

TEST_F(HeaderSockets, ReadsBlocksAndRefusesOversized) {
    const std::string long_ok(HEADER_LINE_MAX - 3, 'a');
    std::string many;
    for (int i = 0; i < 20; i++)
        many += "X-" + std::to_string(i) + ": " + long_ok.substr(10) + "\r\n";
    struct Case {
        std::string sent;
        bool close_after;
        int outcome;
        const char *text;  // nullptr: compare with expect_sent
        std::string expect_sent;
    };
    const Case cases[] = {
        // Empty lines before the first one are skipped; a bare LF ends the
        // block as well, and the block always ends in CR LF.
        {"\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\nnext", false, HEADER_GET_OK,
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nX: " + long_ok + "\r\n\r\n", false, HEADER_GET_OK, nullptr,
         "GET / HTTP/1.1\r\nX: " + long_ok + "\r\n\r\n"},
        {"GET / HTTP/1.1\r\nX: " + long_ok + "a\r\n\r\n", false, HEADER_GET_REFUSED, "(null)", ""},
        {"GET / HTTP/1.1\r\nX: " + long_ok + "a\n\n", false, HEADER_GET_REFUSED, "(null)", ""},
        {"GET / HTTP/1.1\r\n" + many + "\r\n", false, HEADER_GET_REFUSED, "(null)", ""},
        {"GET / HTTP/1.1\r\n" + std::string(70000, 'x'), false, HEADER_GET_REFUSED, "(null)", ""},
        {std::string(70000, '\n'), false, HEADER_GET_REFUSED, "(null)", ""},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 25), false, HEADER_GET_REFUSED, "(null)",
         ""},
        // A client that closes leaves a complete last line: what came is
        // all there is.  Nothing at all is no header.
        {"GET / HTTP/1.0\r\nHost: a\r\npartial", true, HEADER_GET_OK,
         "GET / HTTP/1.0\r\nHost: a\r\n", ""},
        {"", true, HEADER_GET_CLOSED, "(null)", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.sent.substr(0, 40));
        Reset();
        std::thread writer = feed(client_peer, tc.sent, tc.close_after);
        int outcome = 99;
        std::string text = get(0, 10, &outcome);
        writer.join();
        EXPECT_EQ(tc.outcome, outcome);
        EXPECT_EQ(tc.text != nullptr ? std::string(tc.text) : tc.expect_sent, text);
    }
}

TEST_F(HeaderSockets, HeaderCutShortByTheClockIsNoHeader) {
    std::thread writer = feed(client_peer, "GET / HTTP/1.1\r\nHost: a\r\n", false);
    int outcome = 99;
    EXPECT_EQ("(null)", get(0, 1, &outcome));
    writer.join();
    EXPECT_EQ(HEADER_GET_NONE, outcome);
}

TEST_F(HeaderSockets, OldServerReplyIsItsFirstLineOnly) {
    struct Case {
        const char *sent, *text;
    };
    const Case cases[] = {
        {"<html>hi\nmore\n", "<html>hi\n"},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.sent);
        Reset();
        std::thread writer = feed(server_peer, tc.sent, false);
        int outcome = 99;
        EXPECT_EQ(tc.text, get(1, 10, &outcome));
        writer.join();
        EXPECT_EQ(HEADER_GET_OK, outcome);
    }
}

// The lines of a block are taken from the input where they lie and dropped
// together: what follows the block (a body, the next request) must stay
// whole and in order, also when the block arrived in pieces.
TEST_F(HeaderSockets, WhatFollowsTheBlockStaysBuffered) {
    const std::string body(20000, 'b');
    struct Case {
        int from;
        std::string first, later;  // later goes after a pause, when not empty
        std::string block, rest;
    };
    const Case cases[] = {
        {1, "HTTP/1.1 200 OK\r\nA: b\r\nC: d\r\n\r\n" + body, "",
         "HTTP/1.1 200 OK\r\nA: b\r\nC: d\r\n\r\n", body},
        {1, "HTTP/1.1 200 OK\r\nA: b\r\nC: d", "\r\nE: f\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\nA: b\r\nC: d\r\nE: f\r\n\r\n", body},
        {1, "<html>hi\nmore\n", "", "<html>hi\n", "more\n"},
        {0, "\r\nGET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n", "Host: b\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", "GET /b HTTP/1.1\r\nHost: b\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.first.substr(0, 30));
        Reset();
        int &peer = tc.from == 1 ? server_peer : client_peer;
        ASSERT_EQ(static_cast<ssize_t>(tc.first.size()),
                  send(peer, tc.first.data(), tc.first.size(), MSG_NOSIGNAL));
        std::thread writer;
        if (!tc.later.empty()) {
            writer = std::thread([fd = peer, later = tc.later] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                send(fd, later.data(), later.size(), MSG_NOSIGNAL);
            });
        }
        int outcome = 99;
        EXPECT_EQ(tc.block, get(tc.from, 10, &outcome));
        EXPECT_EQ(HEADER_GET_OK, outcome);
        if (writer.joinable()) writer.join();
        Socket *sock = tc.from == 1 ? conn->server : conn->client;
        ASSERT_NE(nullptr, sock);
        // The rest may still be partly in the kernel.
        for (int i = 0; i < 100 && sock->in_len < tc.rest.size(); i++)
            if (sock->Read(nullptr, -1, 1) <= 0) break;
        EXPECT_EQ(tc.rest, std::string(sock->in_buf != nullptr ? sock->in_buf : "", sock->in_len));
    }
}

TEST_F(HeaderSockets, OtherSideHangUp) {
    // Reading the client: a server that went away is dropped, the header
    // still arrives.
    // A request that is whole at the first read is taken without a poll,
    // so its end comes later: the reading has to wait, and sees the hang-up.
    close(server_peer);
    server_peer = -1;
    ASSERT_EQ(16, send(client_peer, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL));
    std::thread writer([fd = client_peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send(fd, "Host: a\r\n\r\n", 11, MSG_NOSIGNAL);
    });
    int outcome = 99;
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: a\r\n\r\n", get(0, 10, &outcome));
    writer.join();
    EXPECT_EQ(HEADER_GET_OK, outcome);
    EXPECT_EQ(nullptr, conn->server);

    // Reading the server: a client that went away ends the reading.
    Reset();
    close(client_peer);
    client_peer = -1;
    EXPECT_EQ("(null)", get(1, 10, &outcome));
    EXPECT_EQ(HEADER_GET_NONE, outcome);
    EXPECT_NE(nullptr, conn->server);

    // One that only ended its input still gets the answer, on a connection
    // that is not kept.
    Reset();
    conn->keepalive_client = 1;
    shutdown(client_peer, SHUT_WR);
    writer = feed(server_peer, "HTTP/1.1 200 OK\r\n\r\n", false);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", get(1, 10, &outcome));
    writer.join();
    EXPECT_EQ(HEADER_GET_OK, outcome);
    EXPECT_EQ(0, conn->keepalive_client);
}

TEST_F(HeaderSockets, OtherSideBufferedOnlyToTheLimit) {
    // Fill the client's direction with more than the limit (the kernel
    // keeps what is not read), while the server sends nothing.
    int big = 1 << 20;
    setsockopt(client_peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(client_peer, F_SETFL, O_NONBLOCK);
    std::string block(8192, 'p');
    size_t sent = 0;
    for (int i = 0; i < 256; i++) {
        ssize_t r = send(client_peer, block.data(), block.size(), MSG_NOSIGNAL);
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    ASSERT_GT(sent, static_cast<size_t>(HEADER_MAX) + 4 * static_cast<size_t>(BLOCKSIZE));
    int outcome = 99;
    EXPECT_EQ("(null)", get(1, 1, &outcome));
    EXPECT_EQ(HEADER_GET_NONE, outcome);
    EXPECT_GE(conn->client->in_len, static_cast<uint32_t>(HEADER_MAX));
    EXPECT_LT(conn->client->in_len, static_cast<uint32_t>(HEADER_MAX + BLOCKSIZE + 1));
    int pending = 0;
    ASSERT_EQ(0, ioctl(conn->client->fd, FIONREAD, &pending));
    EXPECT_EQ(sent, conn->client->in_len + static_cast<size_t>(pending));
}

TEST_F(HeaderSockets, SendWritesAndFlushes) {
    HeaderPtr r(http_header_parse_response("HTTP/1.1 204 No Content\r\n\r\n"));
    ASSERT_NE(nullptr, r.get());
    conn->keepalive_client = 1;
    EXPECT_EQ(1, header_send(r.get(), conn.get(), 0, 2));
    const std::string expect =
        "HTTP/1.1 204 Unknown\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n";
    std::string got(expect.size(), '\0');
    ASSERT_EQ(static_cast<ssize_t>(expect.size()),
              recv(client_peer, &got[0], got.size(), MSG_WAITALL));
    EXPECT_EQ(expect, got);

    // No client: nothing is written and that is no failure.
    conn->flags |= CONN_NO_CLIENT;
    EXPECT_EQ(1, header_send(r.get(), conn.get(), 0, 2));
    char byte;
    EXPECT_EQ(-1, recv(client_peer, &byte, 1, MSG_DONTWAIT));
    std::unique_ptr<Socket> s(conn->server);
    conn->server = nullptr;
    EXPECT_EQ(0, header_send(r.get(), conn.get(), 1, 0));
}

TEST(Header, ListMembersAndDirectives) {
    using V = std::vector<std::string>;
    EXPECT_EQ(header_list_members("max-age=600, no-store"), (V{"max-age=600", "no-store"}));
    EXPECT_EQ(header_list_members(" a ,\t, b\t"), (V{"a", "b"}));
    EXPECT_EQ(header_list_members("private=\"x, y\", max-age=1"), (V{"private=\"x, y\"", "max-age=1"}));
    EXPECT_EQ(header_list_members("a=\"q\\\"\", b"), (V{"a=\"q\\\"\"", "b"}));
    // A quoted string left open runs to the end, commas and all.
    EXPECT_EQ(header_list_members("a, b=\"x, y"), (V{"a", "b=\"x, y"}));
    EXPECT_EQ(header_list_members("a=\"x\\"), (V{"a=\"x\\"}));
    EXPECT_TRUE(header_list_members(nullptr).empty());
    std::string arg;
    struct Row { const char *value; const char *name; bool found; const char *arg; };
    const Row rows[] = {
        {"public, max-age=600", "max-age", true, "600"},
        {"public,MAX-AGE=600", "max-age", true, "600"},
        {"no-cache=\"Set-Cookie\"", "no-cache", true, "Set-Cookie"},
        {"private=\"a, b\", s-maxage=5", "s-maxage", true, "5"},
        {"private=\"a, no-store\"", "no-store", false, ""},
        {"max-age = 7", "max-age", true, "7"},
        {"no-storex", "no-store", false, ""},
        {"no-store", "no-store", true, ""},
    };
    for (const Row &row : rows) {
        arg = "unset";
        EXPECT_EQ(header_list_directive(row.value, row.name, &arg), row.found) << row.value;
        if (row.found) {
            EXPECT_EQ(arg, row.arg) << row.value;
        }
    }
}

// Values are read without the white space around them for every rule and
// every line rebuilt from a field; a line written out as received keeps
// its bytes.
TEST(Header, FieldValuesWithoutTheWhiteSpaceAround) {
    ConnPtr c(connection_new());
    HeaderPtr r(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type:  \tapplication/x-msdownload \t\r\n"
        "Location:\t/next \r\nX-Pad:  \tv a l \t\r\nX-Tight:v\r\nX-Blank:  \r\n\r\n"));
    ASSERT_NE(nullptr, r.get());
    EXPECT_STREQ("application/x-msdownload", r->content_type);
    EXPECT_STREQ("application/x-msdownload", r->content_type_base);
    EXPECT_STREQ("/next", r->location);
    for (const HTTP_HEADER &l : r->headers) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(header_trim_ows(l.value), l.value);
    }
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Pad:  \tv a l \t\r\nX-Tight:v\r\nX-Blank:  \r\n"
              "Content-Type: application/x-msdownload\r\nLocation: /next\r\n"
              "Connection: close\r\nProxy-Connection: close\r\n\r\n",
              serialise(r.get(), c.get(), 2));

    HeaderPtr base(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html ; charset=utf-8\r\n\r\n"));
    ASSERT_NE(nullptr, base.get());
    EXPECT_STREQ("text/html", base->content_type_base);
}

// The values of a Content-Type that the filters judge one by one.
TEST(Header, ContentTypesJudgedOneByOne) {
    using V = std::vector<std::string>;
    struct Row {
        const char *lines;
        V types;
    };
    const Row rows[] = {
        {"", V{}},
        {"Content-Type: text/html\r\n", V{"text/html"}},
        {"Content-Type: text/plain, application/x-msdownload\r\n",
         V{"text/plain", "application/x-msdownload"}},
        {"Content-Type: text/plain; a=\"x, y\"\r\n", V{"text/plain; a=\"x, y\""}},
        {"Content-Type: application/x-msdownload\r\nContent-Type: text/plain\r\n",
         V{"application/x-msdownload", "text/plain"}},
        {"Content-Type: \t \r\n", V{""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        HeaderPtr r(http_header_parse_response((std::string("HTTP/1.1 200 OK\r\n") + row.lines + "\r\n").c_str()));
        ASSERT_NE(nullptr, r.get());
        EXPECT_EQ(row.types, header_content_types(r.get()));
    }
    // One Content-Type line goes out however many came: the last.
    ConnPtr c(connection_new());
    HeaderPtr two(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload\r\nContent-Type: text/plain\r\n\r\n"));
    ASSERT_NE(nullptr, two.get());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Proxy-Connection: close\r\n\r\n",
              serialise(two.get(), c.get(), 2));
}

// A field on several lines keeps all of them: a list field holds them
// joined, any other the last; while the field is as parsed, every line
// goes out as it came, and once changed here, the field goes as one line.
// A header's lines reuse the nodes of the lines freed before them on the
// same thread: nothing of an earlier line may show in a later one.
TEST(Header, LinesReusedFromAnEarlierHeaderCarryNothingOver) {
    const std::string long_value(300, 'v');
    const std::string first = "HTTP/1.1 200 OK\r\nX-Long: " + long_value +
                              "\r\nX-Spaced:\t  wide value \t\r\nX-Plain: p\r\n\r\n";
    {
        HeaderPtr h(http_header_parse_response(first.c_str()));
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(3u, h->headers.size());
        const HTTP_HEADER &spaced = *std::next(h->headers.begin());
        EXPECT_EQ("\t  ", spaced.space_before);
        EXPECT_EQ(" \t", spaced.space_after);
        for (const HTTP_HEADER &line : h->headers) header_lines_push(h->filtered, line);
        h->filtered.front().pass = 0;
    }
    HeaderPtr h(http_header_parse_response("HTTP/1.1 200 OK\r\nA: b\r\nC:d\r\nE:  f\r\nG: h\r\n\r\n"));
    ASSERT_NE(nullptr, h);
    struct Line {
        const char *name, *space_before, *value, *space_after;
    };
    const Line want[] = {{"A", " ", "b", ""}, {"C", "", "d", ""}, {"E", "  ", "f", ""}, {"G", " ", "h", ""}};
    ASSERT_EQ(4u, h->headers.size());
    auto line = h->headers.begin();
    for (const Line &w : want) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(1, line->pass);
        EXPECT_EQ(w.name, line->name);
        EXPECT_EQ(w.space_before, line->space_before);
        EXPECT_EQ(w.value, line->value);
        EXPECT_EQ(w.space_after, line->space_after);
        ++line;
    }
    EXPECT_TRUE(h->filtered.empty());
    // A copy into another list is the line itself, whatever node it lands in.
    for (const HTTP_HEADER &l : h->headers) header_lines_push(h->filtered, l);
    ASSERT_EQ(4u, h->filtered.size());
    auto copy = h->filtered.begin();
    for (const HTTP_HEADER &l : h->headers) {
        EXPECT_EQ(l.pass, copy->pass);
        EXPECT_EQ(l.name, copy->name);
        EXPECT_EQ(l.space_before, copy->space_before);
        EXPECT_EQ(l.value, copy->value);
        EXPECT_EQ(l.space_after, copy->space_after);
        ++copy;
    }
}

TEST(Header, RepeatedFieldsKeepEveryLine) {
    struct Row {
        const char *in;
        int kind;
        char *HEADER::*field;
        const char *value;
        const char *out;
    };
    const Row rows[] = {
        {"HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"r, s\"\r\n\r\n",
         2, &HEADER::www_authenticate, "Negotiate, Basic realm=\"r, s\"",
         "HTTP/1.1 401 Authentication required\r\nWWW-Authenticate: Negotiate\r\n"
         "WWW-Authenticate: Basic realm=\"r, s\"\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding:  gzip \r\n\r\n", 2,
         &HEADER::content_encoding, "gzip, gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: gzip\r\n"
         "Connection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\nX-A: 1\r\nCache-Control: max-age=600\r\n\r\n", 2,
         &HEADER::cache_control, "private, max-age=600",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nCache-Control: private\r\nCache-Control: max-age=600\r\n"
         "Connection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\n\r\n", 2, &HEADER::location, "/b",
         "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nConnection: close\r\n"
         "Proxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n", 2, &HEADER::location, nullptr,
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nConnection: close\r\n"
         "Proxy-Connection: close\r\n\r\n"},
        {"GET http://h/ HTTP/1.1\r\nAccept-Encoding: gzip\r\nAccept-Encoding: br\r\n"
         "Cache-Control: no-cache\r\nCache-Control: max-age=0\r\n\r\n",
         1, &HEADER::cache_control, "no-cache, max-age=0",
         "GET http://h:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nCache-Control: no-cache\r\n"
         "Cache-Control: max-age=0\r\nAccept-Encoding: gzip\r\nAccept-Encoding: br\r\nHost: h\r\n"
         "Connection: keep-alive\r\n\r\n"},
    };
    ConnPtr c(connection_new());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        HeaderPtr h(parse_any(row.in));
        ASSERT_NE(nullptr, h.get());
        EXPECT_STREQ(row.value, h.get()->*row.field);
        EXPECT_EQ(row.out, serialise(h.get(), c.get(), row.kind));
    }
    // Changed here, the field goes out as one line.
    HeaderPtr r(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: br\r\n\r\n"));
    ASSERT_NE(nullptr, r.get());
    header_set(&r->content_encoding, "gzip");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n"
              "Proxy-Connection: close\r\n\r\n",
              serialise(r.get(), c.get(), 2));
    header_set(&r->content_encoding, nullptr);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n",
              serialise(r.get(), c.get(), 2));
}

// The transfer codings of a response: one final chunking frames the body,
// "identity" is no coding, and anything else cannot be framed.
TEST(Header, TransferCodingsOfAResponse) {
    struct Row {
        const char *lines;
        int chunked;
        uint32_t flags;  // of HEADER_UNTIL_CLOSE and HEADER_CODING_REFUSED
    };
    const Row rows[] = {
        {"Transfer-Encoding: chunked\r\n", 1, 0},
        {"Transfer-Encoding:  Chunked \r\n", 1, 0},
        {"Transfer-Encoding: identity, chunked\r\n", 1, 0},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 1, 0},
        {"Transfer-Encoding: identity\r\n", 0, HEADER_UNTIL_CLOSE},
        {"Transfer-Encoding: gzip, chunked\r\n", 0, HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0,
         HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED},
        {"Transfer-Encoding: chunked, gzip\r\n", 0, HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 0,
         HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED},
        {"Transfer-Encoding: gzip\r\n", 0, HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        HeaderPtr r(http_header_parse_response(
            (std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + row.lines + "\r\n").c_str()));
        ASSERT_NE(nullptr, r.get());
        EXPECT_EQ(row.chunked, r->chunked);
        EXPECT_EQ(row.flags, r->flags & (HEADER_UNTIL_CLOSE | HEADER_CODING_REFUSED | HEADER_HAS_LENGTH));
    }
}

// Fields named in Connection and the hop-by-hop fields are read here but
// never passed on, in either direction, nor stored; a response whose
// Connection names a field the cache reads is marked never to be stored.
TEST(Header, ConnectionNamedFieldsStayHere) {
    struct Row {
        const char *in;
        int kind;
        const char *out;
        uint32_t flags;  // of HEADER_CONNECTION_CACHED
        int keep_alive;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nConnection: a, B\r\na: 1\r\nb: 2\r\nTrailer: x\r\nKeep-Alive: timeout=5\r\n"
         "Upgrade: h2c\r\nX-Kept: 3\r\n\r\n",
         2, "HTTP/1.1 200 OK\r\nX-Kept: 3\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n", 0, -1},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nConnection: Cache-Control\r\n\r\n", 2,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n",
         HEADER_CONNECTION_CACHED, -1},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: content-language, close\r\n"
         "Content-Language: de\r\nContent-Type: text/plain\r\n\r\n",
         2, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n",
         HEADER_CONNECTION_CACHED, 0},
        {"HTTP/1.1 200 OK\r\nConnection: Content-Type, Location\r\nContent-Type: text/plain\r\n"
         "Location: /x\r\n\r\n",
         2, "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n",
         HEADER_CONNECTION_CACHED, -1},
        {"GET http://h/ HTTP/1.1\r\nConnection: x-hop, authorization\r\nX-Hop: 1\r\n"
         "Authorization: Basic eQ==\r\nTE: trailers\r\nX-Kept: 2\r\n\r\n",
         0, "GET / HTTP/1.1\r\nX-Kept: 2\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", 0, -1},
        // Credentials the client keeps to this hop never reach a parent.
        {"GET http://h/ HTTP/1.1\r\nConnection: proxy-authorization\r\n"
         "Proxy-Authorization: Basic eA==\r\n\r\n",
         1, "GET http://h:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: h\r\n"
            "Connection: keep-alive\r\n\r\n", 0, -1},
        // This proxy's own trace lines go on; what came with them does not.
        {"GET http://h/ HTTP/1.1\r\nConnection: via, host, keep-alive\r\nVia: 1.1 hidden\r\n\r\n", 0,
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", 0, 1},
        // "close" wins wherever it stands in the list.
        {"HTTP/1.1 200 OK\r\nConnection: CLOSE, Keep-Alive\r\n\r\n", 2,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n", 0, 0},
    };
    ConnPtr c(connection_new());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        HeaderPtr h(parse_any(row.in));
        ASSERT_NE(nullptr, h.get());
        EXPECT_EQ(row.out, serialise(h.get(), c.get(), row.kind));
        EXPECT_EQ(row.flags, h->flags & HEADER_CONNECTION_CACHED);
        EXPECT_EQ(row.keep_alive, h->keep_alive);
    }
    // This proxy still reads what Connection names.
    HeaderPtr q(http_header_parse_request(
        "GET http://h/ HTTP/1.1\r\nConnection: proxy-authorization\r\nProxy-Authorization: Basic eA==\r\n\r\n"));
    ASSERT_NE(nullptr, q.get());
    EXPECT_STREQ("Basic eA==", q->proxy_authorization);
}

TEST(Header, StoredTextLosesHopByHopLines) {
    struct Row {
        const char *in, *out;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nCache-Control: max-age=5\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-A\r\nKeep-Alive: timeout=5\r\nx-a:  1 \r\n"
         "X-B:  2 \r\nTrailer: t\r\nTE: x\r\nUpgrade: u\r\nProxy-Connection: close\r\n"
         "Content-Length: 2\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-B:  2 \r\nContent-Length: 2\r\n\r\n"},
        {"HTTP/1.1 200 OK\nConnection: x-c\nX-C: 1\nX-D: 2\n\n", "HTTP/1.1 200 OK\nX-D: 2\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(row.out, header_storable_text(row.in));
    }
    EXPECT_EQ("", header_storable_text(nullptr));
}

TEST(Header, ChallengesOfAList) {
    using V = std::vector<std::string>;
    EXPECT_EQ(header_challenges("Negotiate, Basic realm=\"r, s\", charset=\"UTF-8\""),
              (V{"Negotiate", "Basic realm=\"r, s\", charset=\"UTF-8\""}));
    EXPECT_EQ(header_challenges("NTLM TlRMTVNTUAACAAAA==, Basic realm=x"),
              (V{"NTLM TlRMTVNTUAACAAAA==", "Basic realm=x"}));
    EXPECT_EQ(header_challenges("realm=x"), (V{"realm=x"}));
    EXPECT_TRUE(header_challenges(nullptr).empty());
}

namespace {

// Sends pieces one after another, each once the reader has taken every byte
// sent before it from the kernel: every boundary between pieces is a
// boundary between the reader's reads.  Once *done is set (the reader
// returned and reads no more) the rest goes without waiting.  Every wait is
// bounded.  With end_after the peer then ends its output.
std::thread feed_in_reads(int fd, int reader_fd, std::vector<std::string> pieces,
                          const std::atomic<bool> *done, bool end_after = false) {
    return std::thread([fd, reader_fd, pieces = std::move(pieces), done, end_after] {
        for (const std::string &piece : pieces) {
            for (int i = 0; i < 20000 && !done->load(); i++) {
                int pending = 0;
                if (ioctl(reader_fd, FIONREAD, &pending) != 0 || pending == 0) break;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            size_t sent = 0;
            for (int i = 0; i < 10000 && sent < piece.size(); i++) {
                ssize_t r = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
                if (r <= 0) return;
                sent += static_cast<size_t>(r);
            }
        }
        if (end_after) shutdown(fd, SHUT_WR);
    });
}

// The bytes a socket holds once at least n are there (or a second passed
// without more): what a header left for the next reading.
std::string held_after(Socket *sock, size_t n) {
    for (int i = 0; i < 100 && sock->in_len < n; i++)
        if (sock->Read(nullptr, -1, 1) <= 0) break;
    return std::string(sock->in_buf != nullptr ? sock->in_buf : "", sock->in_len);
}

// text cut into pieces of n bytes.
std::vector<std::string> pieces_of(const std::string &text, size_t n) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
    return out;
}

}  // namespace

// A block split between two reads at every byte (inside a CR LF, inside a
// long line, on the blank line, right after it), and one that comes a byte
// a read: the block is the same and what follows it stays buffered, whole
// and in order, for the next reading.
TEST_F(HeaderSockets, BlockSplitAtEveryByteIsTheSameBlock) {
    const std::string long_value(300, 'v');
    struct Case {
        int from;
        std::string sent;
        std::string block, rest;
    };
    const Case cases[] = {
        {0,
         "\r\nGET http://a.test/p HTTP/1.1\r\nHost: a.test\nX-Long: " + long_value +
             "\r\nA:  b \r\n\r\nGET /next HTTP/1.1\r\nHost: n\r\n\r\n",
         "GET http://a.test/p HTTP/1.1\r\nHost: a.test\nX-Long: " + long_value + "\r\nA:  b \r\n\r\n",
         "GET /next HTTP/1.1\r\nHost: n\r\n\r\n"},
        {0, "GET / HTTP/1.0\nHost: a\n\nPOST", "GET / HTTP/1.0\nHost: a\n\r\n", "POST"},
        {1, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Long: " + long_value + "\r\n\r\nbody",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Long: " + long_value + "\r\n\r\n", "body"},
        // The block ends exactly where the input does.
        {1, "HTTP/1.1 204 No Content\r\nA: b\r\n\r\n", "HTTP/1.1 204 No Content\r\nA: b\r\n\r\n", ""},
    };
    for (const Case &tc : cases) {
        std::vector<std::vector<std::string>> splits;
        for (size_t k = 1; k < tc.sent.size(); k++)
            splits.push_back({tc.sent.substr(0, k), tc.sent.substr(k)});
        splits.push_back(pieces_of(tc.sent, 1));
        splits.push_back(pieces_of(tc.sent, 7));
        for (const std::vector<std::string> &pieces : splits) {
            SCOPED_TRACE(tc.sent.substr(0, 20) + " in " + std::to_string(pieces.size()) +
                         " pieces, the first of " + std::to_string(pieces[0].size()));
            Reset();
            Socket *sock = tc.from == 1 ? conn->server : conn->client;
            std::atomic<bool> done{false};
            std::thread writer =
                feed_in_reads(tc.from == 1 ? server_peer : client_peer, sock->fd, pieces, &done);
            int outcome = 99;
            std::string block = get(tc.from, 10, &outcome);
            done = true;
            writer.join();
            ASSERT_EQ(HEADER_GET_OK, outcome);
            ASSERT_EQ(tc.block, block);
            EXPECT_EQ(tc.rest, held_after(sock, tc.rest.size()));
        }
    }
}

// A request block of exactly total bytes, its blank line included.
static std::string request_block_of(size_t total) {
    return header_of_size("GET http://a.test/ HTTP/1.1\r\n", total);
}

// The block's limit holds to the byte however the block comes: in one
// piece, in reads of a line or a few bytes, or with its end a byte a read;
// empty lines before it count.  One byte more is refused, never cut.
TEST_F(HeaderSockets, BlockLimitHoldsToTheByteInAnyReads) {
    const std::string exact = request_block_of(HEADER_MAX);
    const std::string over = request_block_of(HEADER_MAX + 1);
    ASSERT_EQ(static_cast<size_t>(HEADER_MAX), exact.size());
    ASSERT_EQ(static_cast<size_t>(HEADER_MAX) + 1, over.size());
    ASSERT_EQ(static_cast<size_t>(HEADER_MAX) - 2, request_block_of(HEADER_MAX - 2).size());
    struct Case {
        std::string sent;
        int outcome;
    };
    const Case cases[] = {
        {exact, HEADER_GET_OK},
        {over, HEADER_GET_REFUSED},
        {"\r\n" + request_block_of(HEADER_MAX - 2), HEADER_GET_OK},
        {"\r\n" + request_block_of(HEADER_MAX - 1), HEADER_GET_REFUSED},
    };
    for (const Case &tc : cases) {
        std::vector<std::vector<std::string>> ways = {
            {tc.sent}, pieces_of(tc.sent, 4093), pieces_of(tc.sent, 61)};
        std::vector<std::string> tail_bytes = {tc.sent.substr(0, tc.sent.size() - 40)};
        for (char c : tc.sent.substr(tc.sent.size() - 40)) tail_bytes.emplace_back(1, c);
        ways.push_back(tail_bytes);
        for (const std::vector<std::string> &pieces : ways) {
            SCOPED_TRACE(std::to_string(tc.sent.size()) + " bytes in " +
                         std::to_string(pieces.size()) + " pieces");
            Reset();
            std::atomic<bool> done{false};
            std::thread writer = feed_in_reads(client_peer, conn->client->fd, pieces, &done);
            int outcome = 99;
            std::string block = get(0, 20, &outcome);
            done = true;
            writer.join();
            EXPECT_EQ(tc.outcome, outcome);
            if (tc.outcome == HEADER_GET_OK) {
                EXPECT_EQ(tc.sent.substr(tc.sent.find("GET")), block);
                HeaderPtr h(http_header_parse_request(block.c_str()));
                EXPECT_NE(nullptr, h);
            } else {
                EXPECT_EQ("(null)", block);
            }
        }
    }
}

// Input that never ends its block is refused once it passes the limit:
// the socket has read little more than the limit from the kernel, whether
// the input is many short lines or one endless line, in one burst or in
// small reads.
TEST_F(HeaderSockets, EndlessBlockIsRefusedNearTheLimit) {
    std::string lines = "GET / HTTP/1.1\r\n";
    while (lines.size() < (1u << 20)) lines += "X: y\r\n";
    const std::string endless_line = "GET / HTTP/1.1\r\nX: " + std::string(1u << 20, 'z');
    struct Case {
        const char *what;
        std::string sent;
        size_t piece;
        uint32_t most_read;
    };
    const Case cases[] = {
        {"short lines at once", lines, lines.size(),
         static_cast<uint32_t>(HEADER_MAX + 2 * BLOCKSIZE)},
        {"short lines in small reads", lines.substr(0, 3 * HEADER_MAX), 997,
         static_cast<uint32_t>(HEADER_MAX + 2 * BLOCKSIZE)},
        {"one endless line at once", endless_line, endless_line.size(),
         static_cast<uint32_t>(SOCKET_LINE_MAX + 2 * BLOCKSIZE)},
        {"one endless line in small reads", endless_line.substr(0, 3 * HEADER_MAX), 997,
         static_cast<uint32_t>(SOCKET_LINE_MAX + 2 * BLOCKSIZE)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Reset();
        std::atomic<bool> done{false};
        std::vector<std::string> pieces =
            tc.piece >= tc.sent.size() ? std::vector<std::string>{tc.sent} : pieces_of(tc.sent, tc.piece);
        // A burst goes from its own thread: the kernel holds less than it.
        std::thread writer = tc.piece >= tc.sent.size() ? feed(client_peer, tc.sent, false)
                                                        : feed_in_reads(client_peer, conn->client->fd,
                                                                        pieces, &done);
        int outcome = 99;
        EXPECT_EQ("(null)", get(0, 20, &outcome));
        EXPECT_EQ(HEADER_GET_REFUSED, outcome);
        EXPECT_LE(conn->client->bytes_in, tc.most_read);
        EXPECT_LE(conn->client->in_len, tc.most_read);
        done = true;
        // The writer of a burst ends when the peer goes.
        std::unique_ptr<Socket> gone(conn->client);
        conn->client = nullptr;
        gone.reset();
        writer.join();
    }
}

// Hostile blocks read in one piece and cut into reads at random places give
// the same outcome, the same block and leave the same bytes buffered: how
// the bytes happen to arrive never changes what a header is.
TEST_F(HeaderSockets, HowTheBytesArriveNeverChangesTheBlock) {
    std::mt19937 rng(20261214);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string bits[] = {"\r\n", "\n", "\r", std::string(1, '\0'), " ", "\t", ":", "X-A",
                                "Host", "a", std::string(700, 'v'), std::string(4090, 'w'),
                                "\r\r\n", "Transfer-Encoding: chunked", "\x7f", "\xff"};
    for (int round = 0; round < 250; round++) {
        const int from = round % 2;
        std::string sent = from == 1 ? "HTTP/1.1 200 OK\r\n" : "GET http://h/ HTTP/1.1\r\n";
        if (round % 5 == 0) sent = "\r\n\n" + sent;
        const size_t n = 1 + pick(24);
        for (size_t i = 0; i < n; i++) sent += bits[pick(sizeof bits / sizeof bits[0])];
        // Two of three blocks end; the others end with the peer's output.
        const bool ends = round % 3 != 0;
        if (ends) sent += "\r\n\r\nNEXT";
        SCOPED_TRACE("round " + std::to_string(round));

        auto read_as = [&](const std::vector<std::string> &pieces, std::string *rest) {
            Reset();
            Socket *sock = from == 1 ? conn->server : conn->client;
            std::atomic<bool> done{false};
            std::thread writer =
                feed_in_reads(from == 1 ? server_peer : client_peer, sock->fd, pieces, &done, !ends);
            int outcome = 99;
            std::string block = get(from, 5, &outcome);
            done = true;
            writer.join();
            // Everything the peer sent is there once the writer is done.
            std::string held(sock->in_buf != nullptr ? sock->in_buf : "", sock->in_len);
            char buf[8192];
            for (;;) {
                ssize_t r = recv(sock->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r <= 0) break;
                held.append(buf, static_cast<size_t>(r));
            }
            *rest = held;
            return std::to_string(outcome) + " " + block;
        };
        std::string whole_rest;
        const std::string whole = read_as({sent}, &whole_rest);
        std::vector<std::string> pieces;
        for (size_t at = 0; at < sent.size();) {
            size_t len = 1 + pick(rng() % 4 == 0 ? 3 : 900);
            pieces.push_back(sent.substr(at, len));
            at += len;
        }
        std::string cut_rest;
        const std::string cut = read_as(pieces, &cut_rest);
        EXPECT_EQ(whole, cut) << "in " << pieces.size() << " pieces";
        if (whole.compare(0, 2, "1 ") == 0) { EXPECT_EQ(whole_rest, cut_rest); }
    }
}

// A line of CRs alone is where header_length ends a block, and so where
// raw and a stored copy end: a header with anything after such a line is
// refused, request or response, so that every line the record holds is in
// raw.  At the very end of a text (a stored copy cut there) it ends the
// lines.
TEST(Header, LineOfCarriageReturnsAloneEndsTheLinesOrTheHeader) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"GET http://h/ HTTP/1.1\r\nA: b\r\n\r\r\nVary: x\r\n\r\n", false},
        {"GET http://h/ HTTP/1.1\r\nA: b\r\n\r\r\n\r\n", false},
        {"GET http://h/ HTTP/1.1\r\n\r\r\r\nA: b\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\r\nVary: Cookie\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nA: b\n\r\r\r\nSet-Cookie: s=1\n\n", false},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n", true},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true},
        // A CR inside a line is no line of CRs alone.
        {"HTTP/1.1 200 OK\r\nA: b\r\n\rX: y\r\n\r\n", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        HeaderPtr h(tc.text.compare(0, 5, "HTTP/") == 0 ? http_header_parse_response(tc.text.c_str())
                                                        : http_header_parse_request(tc.text.c_str()));
        EXPECT_EQ(tc.ok, h != nullptr);
        if (h == nullptr) continue;
        ASSERT_NE(nullptr, h->raw);
        for (const HTTP_HEADER &line : h->headers)
            EXPECT_NE(nullptr, strstr(h->raw, (line.name + ":").c_str())) << line.name;
    }
}
