/*
 * Unit tests for URL commands, the "xx--" labels at the front of a host name. They check how the
 * labels are parsed into a list, taken out of requests and Referer headers, added to links, turned
 * into bypass bits and written to the log. The helpers wrap C allocations in unique_ptr with
 * custom deleters, so each case frees its command list, request, client socket and connection even
 * when an assertion fails early. connection_for parses a raw request and can attach a Unix socket
 * pair, so a test can read whatever the code under test sent to the client.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "header.h"
#include "mem.h"
#include "socket.h"
#include "test_support.h"
#include "urlcommand.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;
// The deleter receives the list pointer itself, the url_command_t ** that url_command_parse
// returns.
struct CommandsFree {
    void operator()(url_command_t **l) const { url_command_free(l); }
};
using CommandsPtr = std::unique_ptr<url_command_t *, CommandsFree>;
// The client goes into a unique_ptr, so it is deleted when the deleter returns. Each field is
// nulled before connection_free runs.
struct ConnFree {
    void operator()(CONNECTION_T *c) const {
        std::unique_ptr<Socket> s(c->client);
        c->client = nullptr;
        url_command_free(c->commands);
        c->commands = nullptr;
        http_header_free(c->request);
        c->request = nullptr;
        connection_free(c);
    }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnFree>;

// Turns null into "(null)", so that EXPECT_STREQ can compare an unset header field with the
// "(null)" used in the tables.
const char *orz(const char *s) { return s != nullptr ? s : "(null)"; }

std::string labels_of(url_command_t **list) {
    // url_command_create returns heap text, which is copied into the std::string before XFree
    // releases it. A null list gives "".
    HeapText t(url_command_create(list));
    return t.get();
}

// A connection holding the parsed request, with its client socket on a
// local pair whose far end the test reads.
ConnPtr connection_for(const char *request, int *peer) {
    ConnPtr c(connection_new());
    c->request = http_header_parse_request(request);
    // EXPECT is used here rather than ASSERT because the function returns a value; callers such as
    // ExtractTable check the request again with ASSERT_NE.
    EXPECT_NE(nullptr, c->request) << request;
    if (peer != nullptr) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        // The Socket is handed to the connection as a raw pointer, and ConnFree deletes it.
        c->client = std::make_unique<Socket>(sv[0]).release();
        *peer = sv[1];
    }
    return c;
}

std::string drain(int fd) {
    std::string out;
    char block[4096];
    // The read is non-blocking and capped at 100 rounds, so it returns only what was already
    // written to the peer.
    for (int i = 0; i < 100; i++) {
        ssize_t r = recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (r <= 0) break;
        out.append(block, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace

// Leading labels that begin with "xx--", ignoring case, are cut off up to and including their dot.
// Each label keeps its name's case, but its prefix is printed in lower case ("XX--Raw" shows as
// "xx--Raw."). The text left over is written back into the buffer. A label with no dot after it,
// or one that is not first, stays in the host.
TEST(UrlCommand, ParseTable) {
    struct Case {
        const char *in, *labels, *rest;
    };
    const Case cases[] = {
        {"xx--raw.xx--fresh.www.example.com", "xx--raw.xx--fresh.", "www.example.com"},
        {"XX--Raw.host", "xx--Raw.", "host"},
        {"xx--template[blocked].host", "xx--template[blocked].", "host"},
        {"xx--bypass[-f+c].host", "xx--bypass[-f+c].", "host"},
        {"xx--a[].h", "xx--a[].", "h"},
        // Malformed labels: no dot ends the list and stays; an unclosed
        // bracket ends the name without options; text after "]" is lost.
        {"xx--raw", "", "xx--raw"},
        {"xx--raw.xx--fresh", "xx--raw.", "xx--fresh"},
        {"xx--tem[plate.host", "xx--tem.", "host"},
        {"xx--a[b]c.host", "xx--a[b].", "host"},
        {"xx--.h", "xx--.", "h"},
        {"xx--raw..h", "xx--raw.", ".h"},
        {"host.xx--raw.com", "", "host.xx--raw.com"},
        {"", "", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        // The text is copied into a std::string because url_command_parse writes the remaining
        // host into the buffer it is given.
        std::string text = tc.in;
        CommandsPtr list(url_command_parse(&text[0]));
        EXPECT_EQ(tc.labels, labels_of(list.get()));
        // The list is null exactly when no label was taken off.
        EXPECT_EQ(*tc.labels == '\0', list == nullptr);
        EXPECT_STREQ(tc.rest, text.c_str());
    }
    std::string text = "XX--Raw.xx--template[blocked].h";
    CommandsPtr list(url_command_parse(&text[0]));
    ASSERT_NE(nullptr, url_command_find(list.get(), "raw"));
    // Lookup ignores case but returns the name as it was written. A label without brackets has
    // null options.
    EXPECT_STREQ("Raw", url_command_find(list.get(), "RAW")->name);
    EXPECT_EQ(nullptr, url_command_find(list.get(), "raw")->options);
    EXPECT_STREQ("blocked", url_command_find(list.get(), "template")->options);
    EXPECT_EQ(nullptr, url_command_find(list.get(), "fresh"));
    EXPECT_EQ(nullptr, url_command_find(nullptr, "raw"));
    EXPECT_EQ("", labels_of(nullptr));
}

TEST(UrlCommand, ExtractTable) {
    struct Case {
        const char *in;
        int outcome;
        const char *labels;
        // Checked when not null; "(null)" expects an unset field.
        const char *host, *url, *path, *host_header, *referer;
        const char *sent;  // bytes the client receives
    };
    const Case cases[] = {
        {"GET http://xx--raw.xx--fresh.www.example.com/p HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON,
         "xx--raw.xx--fresh.", "www.example.com", "http://www.example.com:80/p", "/p", nullptr,
         nullptr, ""},
        {"GET http://XX--Raw.h.example:8080/p HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "xx--raw.",
         "h.example", "http://h.example:8080/p", nullptr, nullptr, nullptr, ""},
        {"CONNECT xx--raw.s.example:443 HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "xx--raw.",
         "s.example", "connect://s.example:443/", nullptr, nullptr, nullptr, ""},
        {"GET http://xx--raw/ HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "", "xx--raw",
         "http://xx--raw:80/", nullptr, nullptr, nullptr, ""},
        {"GET http://under_score.example/ HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "",
         "under_score.example", nullptr, nullptr, nullptr, nullptr, ""},
        // Path-only requests: the Host value, else the first path segment.
        {"GET /p HTTP/1.1\r\nHost: xx--raw.h.example:8080\r\n\r\n", URL_COMMAND_GO_ON, "xx--raw.",
         "(null)", "(null)", "/p", "h.example:8080", nullptr, ""},
        {"GET /xx--raw.xx--fresh./a/b HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "xx--raw.xx--fresh.",
         "(null)", "(null)", "/a/b", "(null)", nullptr, ""},
        {"GET /xx%2D%2Draw.x/a HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "xx--raw.", nullptr, nullptr,
         "/a", nullptr, nullptr, ""},
        {"GET /xx--raw. HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "", nullptr, nullptr, "/xx--raw.",
         nullptr, nullptr, ""},
        {"GET /plain/a HTTP/1.1\r\n\r\n", URL_COMMAND_GO_ON, "", nullptr, nullptr, "/plain/a",
         nullptr, nullptr, ""},
        // Hosts that are no host names once the labels are out.
        {"GET http://xx--raw.a%20b/ HTTP/1.1\r\n\r\n", URL_COMMAND_REFUSED, "xx--raw.", nullptr,
         nullptr, nullptr, nullptr, nullptr, ""},
        {"GET http://a%0d%0aX:1/ HTTP/1.1\r\n\r\n", URL_COMMAND_REFUSED, "", nullptr, nullptr,
         nullptr, nullptr, nullptr, ""},
        {"GET http://xx--template[a.b].h/ HTTP/1.1\r\n\r\n", URL_COMMAND_REFUSED, "xx--template.",
         nullptr, nullptr, nullptr, nullptr, nullptr, ""},
        {"GET http:/// HTTP/1.1\r\n\r\n", URL_COMMAND_REFUSED, "", nullptr, nullptr, nullptr,
         nullptr, nullptr, ""},
        {"GET http://xx--t[%0a].h/ HTTP/1.1\r\n\r\n", URL_COMMAND_REFUSED, "xx--t[\n].", nullptr,
         nullptr, nullptr, nullptr, nullptr, ""},
        {"GET /p HTTP/1.1\r\nHost: a/b\r\n\r\n", URL_COMMAND_REFUSED, "", nullptr, nullptr, nullptr,
         nullptr, nullptr, ""},
        {"GET /p HTTP/1.1\r\nHost: %41.example\r\n\r\n", URL_COMMAND_REFUSED, "", nullptr, nullptr,
         nullptr, nullptr, nullptr, ""},
        {"GET /p HTTP/1.1\r\nHost: a.example:99999\r\n\r\n", URL_COMMAND_REFUSED, "", nullptr,
         nullptr, nullptr, nullptr, nullptr, ""},
        {"GET /p HTTP/1.1\r\nHost: a.example:\r\n\r\n", URL_COMMAND_REFUSED, "", nullptr, nullptr,
         nullptr, nullptr, nullptr, ""},
        // Referer carrying commands: dropped behind the request's own, taken
        // over by other methods or host-less requests, else a redirect.
        {"GET http://xx--fresh.h/ HTTP/1.1\r\nReferer: http://xx--raw.r.example/x\r\n\r\n",
         URL_COMMAND_GO_ON, "xx--fresh.", "h", nullptr, nullptr, nullptr, "http://r.example/x",
         ""},
        {"POST http://h/ HTTP/1.1\r\nReferer: http://xx--raw.r.example/x\r\n\r\n",
         URL_COMMAND_GO_ON, "xx--raw.", nullptr, nullptr, nullptr, nullptr, "http://r.example/x",
         ""},
        {"GET /p HTTP/1.1\r\nReferer: xx--raw.r.example/x\r\n\r\n", URL_COMMAND_GO_ON, "xx--raw.",
         nullptr, nullptr, "/p", nullptr, "http://r.example/x", ""},
        {"GET http://h/ HTTP/1.1\r\nReferer: http://r.example/a?q=1\r\n\r\n", URL_COMMAND_GO_ON, "",
         nullptr, nullptr, nullptr, nullptr, "http://r.example/a?q=1", ""},
        {"GET http://www.example.com/p?x=1 HTTP/1.1\r\n"
         "Referer: http://xx--raw.ref.example/page\r\n\r\n",
         URL_COMMAND_ANSWERED, "", nullptr, nullptr, nullptr, nullptr, "http://ref.example/page",
         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n"
         "Location: http://xx--raw.www.example.com:80/p?x=1\r\nConnection: keep-alive\r\n"
         "Proxy-Connection: keep-alive\r\n\r\n"},
        {"GET /p HTTP/1.1\r\nHost: h.example:8080\r\n"
         "Referer: http://xx--template[blocked].r/\r\n\r\n",
         URL_COMMAND_ANSWERED, "", nullptr, nullptr, nullptr, nullptr, nullptr,
         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n"
         "Location: http://xx--template[blocked].h.example:8080/p\r\nConnection: keep-alive\r\n"
         "Proxy-Connection: keep-alive\r\n\r\n"},
        // Labels that cannot stand in front of a host would send the client
        // elsewhere: they are dropped, and no redirect is sent.
        {"GET http://h/ HTTP/1.1\r\nReferer: http://xx--t[a/b].r.example/x\r\n\r\n",
         URL_COMMAND_GO_ON, "", "h", nullptr, nullptr, nullptr, "http://r.example/x", ""},
        {"GET http://h/ HTTP/1.1\r\nReferer: http://xx--a:1@evil.r/\r\n\r\n",
         URL_COMMAND_GO_ON, "", "h", nullptr, nullptr, nullptr, "http://r/", ""},
        {"GET /p HTTP/1.1\r\nHost: h\r\nReferer: http://xx--t[a%20b%3fc].r/\r\n\r\n",
         URL_COMMAND_GO_ON, "", nullptr, nullptr, "/p", nullptr, "http://r/", ""},
        // The unread body of a redirected request ends the connection.
        {"GET http://h/ HTTP/1.1\r\nContent-Length: 3\r\nReferer: http://xx--raw.r/\r\n\r\n",
         URL_COMMAND_ANSWERED, "", nullptr, nullptr, nullptr, nullptr, nullptr,
         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: http://xx--raw.h:80/\r\n"
         "Connection: close\r\nProxy-Connection: close\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        int peer = -1;
        ConnPtr c = connection_for(tc.in, &peer);
        ASSERT_NE(nullptr, c->request);
        // The client is marked keep-alive, so the redirects say keep-alive unless an unread
        // request body forces close.
        c->keepalive_client = 1;
        // A stale list is set first, and no expected labels contain it, so extract must replace
        // any earlier list with the commands of this request.
        c->commands = url_command_parse(&std::string("xx--stale.x")[0]);
        EXPECT_EQ(tc.outcome, url_command_extract(c.get()));
        EXPECT_EQ(tc.labels, labels_of(c->commands));
        HEADER *r = c->request;
        const struct {
            const char *expect, *got;
        } fields[] = {{tc.host, r->host}, {tc.url, r->url}, {tc.path, r->path},
                      {tc.host_header, r->host_header}, {tc.referer, r->referer}};
        for (const auto &f : fields) {
            // A null expectation leaves that field unchecked.
            if (f.expect != nullptr) {
                EXPECT_STREQ(f.expect, orz(f.got));
            }
        }
        EXPECT_EQ(tc.sent, drain(peer));
        close(peer);
    }
}

TEST(UrlCommand, AddTable) {
    struct Case {
        const char *link, *out;
    };
    // long_link is URL_COMMAND_LINK_MAX - 9 characters long. Putting the roughly 45 characters of
    // scheme, labels, host and port in front of it passes the limit, so the link is expected back
    // unchanged.
    const std::string long_link = "/" + std::string(URL_COMMAND_LINK_MAX - 10, 'a');
    const Case cases[] = {
        {"http://other.example/x", "http://xx--raw.xx--template[x].other.example/x"},
        {"https://other.example/x", "http://xx--raw.xx--template[x].other.example/x"},
        {"/abs/path", "http://xx--raw.xx--template[x].h.example:8080/abs/path"},
        {"rel.html", "http://xx--raw.xx--template[x].h.example:8080/dir/rel.html"},
        {"page?u=http://evil/",
         "http://xx--raw.xx--template[x].h.example:8080/dir/page?u=http://evil/"},
        {"//cdn.example/a", "http://xx--raw.xx--template[x].cdn.example/a"},
        {long_link.c_str(), long_link.c_str()},
    };
    ConnPtr c = connection_for(
        "GET http://xx--raw.xx--template[x].h.example:8080/dir/page.html HTTP/1.1\r\n\r\n",
        nullptr);
    // Extraction must succeed first, because url_command_add takes its labels and host from the
    // connection's parsed command list and request.
    ASSERT_EQ(URL_COMMAND_GO_ON, url_command_extract(c.get()));
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.link);
        HeapText out(url_command_add(c.get(), tc.link));
        EXPECT_STREQ(tc.out, out.get());
    }
    // Once the command list is gone, links are still made absolute but get no labels.
    url_command_free(c->commands);
    c->commands = nullptr;
    HeapText plain(url_command_add(c.get(), "/a"));
    EXPECT_STREQ("http://h.example:8080/a", plain.get());
}

TEST(UrlCommand, BypassTable) {
    // Bypass with no options sets all twelve bits. Empty brackets keep the starting set, and "-f"
    // or "+c" remove or add one bit. In the tested cases f, c and a stand for the URL, cookie and
    // antivirus filters. Unknown characters and the upper-case "F" change nothing. Without
    // RIGHT_BYPASS, or without a bypass label, the bits stay as they were.
    const uint32_t all = BYPASS_URL_FILTER | BYPASS_HEADER_FILTER | BYPASS_MIME_FILTER |
                         BYPASS_REDIRECT | BYPASS_COOKIE_FILTER | BYPASS_EXTERNAL |
                         BYPASS_FORWARD | BYPASS_KEYWORD_FILTER | BYPASS_DNSBL | BYPASS_LIMITS |
                         BYPASS_ANTIVIRUS | BYPASS_URL_BLACKLIST;
    // The letters string covers every bit except BYPASS_LIMITS and BYPASS_URL_BLACKLIST, which no
    // letter in it sets.
    const uint32_t letters = all & ~(BYPASS_LIMITS | BYPASS_URL_BLACKLIST);
    struct Case {
        const char *labels;
        int rights;
        uint32_t start, expect;
    };
    const Case cases[] = {
        {"xx--bypass.h", RIGHT_BYPASS, 0, all},
        {"xx--bypass[].h", RIGHT_BYPASS, BYPASS_DNSBL, BYPASS_DNSBL},
        {"xx--bypass[-f].h", RIGHT_BYPASS, all, all & ~BYPASS_URL_FILTER},
        {"xx--bypass[-f+c].h", RIGHT_BYPASS, BYPASS_URL_FILTER, BYPASS_COOKIE_FILTER},
        {"xx--bypass[fhmrcepkda].h", RIGHT_BYPASS, 0, letters},
        {"xx--bypass[zF!c].h", RIGHT_BYPASS, 0, BYPASS_COOKIE_FILTER},
        {"xx--raw.xx--BYPASS[a].h", RIGHT_BYPASS, 0, BYPASS_ANTIVIRUS},
        {"xx--bypass.h", RIGHT_URL_COMMANDS, 0, 0},
        {"xx--raw.h", RIGHT_BYPASS, BYPASS_REDIRECT, BYPASS_REDIRECT},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.labels);
        ConnPtr c(connection_new());
        std::string text = tc.labels;
        c->commands = url_command_parse(&text[0]);
        c->rights = tc.rights;
        c->bypass = tc.start;
        bypass_check(c.get());
        EXPECT_EQ(tc.expect, c->bypass);
    }
}

TEST(UrlCommand, LogLines) {
    // The LogRing collects the log lines written while it exists, so has() can search the lines
    // url_command_log wrote. Options appear in a line only for a command that has them.
    LogRing ring;
    std::string text = "xx--raw.xx--template[blocked].h";
    CommandsPtr list(url_command_parse(&text[0]));
    url_command_log(list.get());
    EXPECT_TRUE(ring.has("command: raw"));
    EXPECT_TRUE(ring.has("command: template, options: blocked"));
}
