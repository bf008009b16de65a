/*
 * Tests for the request and response pipeline. Each test registers stage callbacks in the
 * process-wide processors registry, runs process_request or process_response on a fresh
 * connection, and checks which callbacks ran, the result, and the effects on cache flags,
 * counters, log fields and socket output. The Process fixture loads the bundled section file and
 * swaps in an empty general section. It takes access_auth out of the registry for the test's
 * duration, then removes every callback added through add() and restores what it took. The
 * callbacks append to the shared calls vector and return the answer_a/answer_b globals, which
 * SetUp resets. Later tests call the keep-alive, encoding, buffering, deadline and transfer-limit
 * helpers directly, and exercise the Protocols registry.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "cache.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "mem.h"
#include "process.h"
#include "processors.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"
#include "urlcommand.h"

namespace {

// Path of a file in the conf directory of the source tree, used to load the bundled section.xml.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// What the test callbacks did, in order, and what they answer.
std::vector<std::string> calls;
// cb_a returns answer_a and cb_b returns answer_b; a_builds_response makes cb_a attach a 403
// response, which is how a callback short-cuts a request.
int answer_a = 0;
int answer_b = 0;
bool a_builds_response = false;

// Returns a new response header with the given status code; the caller hangs it on conn->response,
// where the Conn destructor frees it.
HEADER *response_of(int code) {
    HEADER *h = header_new();
    h->type = HEADER_RESPONSE;
    h->code = code;
    return h;
}

// Two callbacks per stage; they record "<stage><a|b>".
template <int Stage>
int cb_a(CONNECTION_T *conn, Filebuf *) {
    calls.push_back(std::to_string(Stage) + "a");
    // The response is built only when none exists, so a second run of cb_a on the same connection
    // keeps the first one.
    if (a_builds_response && conn->response == nullptr) conn->response = response_of(403);
    return answer_a;
}
template <int Stage>
int cb_b(CONNECTION_T *, Filebuf *) {
    calls.push_back(std::to_string(Stage) + "b");
    return answer_b;
}
// A stage-7 callback that names the user, as an authentication would.
int names_user(CONNECTION_T *conn, Filebuf *) {
    // The previous user string is freed before the new one replaces it, so repeated authentication
    // does not leak.
    free(conn->user);
    conn->user = xstrdup("ann@10.0.0.5");
    return 0;
}

// Two virus scanners' verdicts on a body, reported as a scanner with a rule
// for the connection reports them; -1 stands for no rule.
int verdict_a = -1;
int verdict_b = -1;
// A verdict is reported only when the global is non-negative, so -1 models a scanner that has no
// rule for this connection and says nothing.
int scanner_a(CONNECTION_T *conn, Filebuf *) {
    if (verdict_a >= 0) process_scan_verdict(conn, verdict_a);
    return 0;
}
int scanner_b(CONNECTION_T *conn, Filebuf *) {
    if (verdict_b >= 0) process_scan_verdict(conn, verdict_b);
    return 0;
}

struct Conn {
    CONNECTION_T *c = connection_new();
    Conn() {
        c->client_ip = xstrdup("10.0.0.5");
        c->request = header_new();
        c->request->type = HEADER_REQUEST;
        c->request->version = 2;
        c->body = std::make_unique<Filebuf>().release();
    }
    // The request, response, body and client are freed here and their fields nulled before
    // connection_free is called.
    ~Conn() {
        http_header_free(c->request);
        http_header_free(c->response);
        delete c->body;
        delete c->client;
        c->client = nullptr;
        c->request = c->response = nullptr;
        c->body = nullptr;
        connection_free(c);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

// The registry is the process's own: the fixture takes the access callback
// out for the test and removes its own callbacks afterwards.
class Process : public testcfg::ConfigTest {
protected:
    // The stats init runs only when the "users" group is missing, so a later test does not create
    // it twice. had_access_ records whether access_auth was actually registered, so TearDown
    // re-adds it only in that case.
    void SetUp() override {
        ConfigTest::SetUp();
        test_global();
        if (global->stats.find("users") == nullptr) globalstats_init();
        had_access_ = processors.Remove(access_auth) == 1;
        calls.clear();
        answer_a = answer_b = 0;
        a_builds_response = false;
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        general_ = std::make_unique<GeneralSection>();
        general_section = general_.get();
    }
    // Removes the test's callbacks first, then restores access_auth at its authenticate stage,
    // then the saved general section pointer. general_ itself is destroyed along with the fixture.
    void TearDown() override {
        for (processor_callback_t f : registered_) processors.Remove(f);
        if (had_access_) processors.Add(access_auth, STAGE_AUTHENTICATE);
        general_section = saved_general_;
        ConfigTest::TearDown();
    }
    // Asserts that Add returned 1. The processors tests show that a function can hold only one
    // registration, so adding the same callback twice fails here.
    void add(processor_callback_t f, int stage) {
        ASSERT_EQ(1, processors.Add(f, stage));
        registered_.push_back(f);
    }
    template <int Stage>
    void add_pair() {
        add(cb_a<Stage>, Stage);
        add(cb_b<Stage>, Stage);
    }
    // Joins the recorded calls with a trailing space after each, giving for example "7a 7b 1a 1b
    // ".
    std::string trace() const {
        std::string out;
        for (const std::string &c : calls) out += c + " ";
        return out;
    }
    std::unique_ptr<GeneralSection> general_;

private:
    bool had_access_ = false;
    std::vector<processor_callback_t> registered_;
    GeneralSection *saved_general_ = nullptr;
};

// Returns 0 when the group or the named counter does not exist yet, so a before-count taken ahead
// of the first use still compares correctly.
unsigned counter(const char *group, const char *name) {
    StatGroup *g = global->stats.find(group);
    if (g == nullptr) return 0;
    for (const StatCounter &c : g->counters)
        if (c.name == name) return c.value;
    return 0;
}

}  // namespace

// The authenticate stage (traced as 7) runs before request modify (traced as 1). An answer of 1
// from 7a skips 7b, but stage 1 still runs and also stops after 1a. A response built in stage 7
// skips stage 1 entirely and makes the result 0.
TEST_F(Process, RequestStagesRunInOrderAndStop) {
    add_pair<STAGE_REQUEST_MODIFY>();
    add_pair<STAGE_AUTHENTICATE>();
    struct Case {
        const char *what;
        int a, b;
        bool builds;
        const char *trace;
        int result;
    };
    const Case cases[] = {
        {"nothing answers", 0, 0, false, "7a 7b 1a 1b ", 1},
        {"a 1 ends its stage only", 1, 0, false, "7a 1a ", 1},
        {"a response skips stage 1", 0, 0, true, "7a 7b ", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        calls.clear();
        answer_a = tc.a;
        answer_b = tc.b;
        a_builds_response = tc.builds;
        Conn conn;
        EXPECT_EQ(tc.result, process_request(conn.c, conn.c->body));
        EXPECT_EQ(tc.trace, trace());
        EXPECT_EQ(nullptr, conn.c->response);  // a built response is sent and freed
    }
}

// In the response stages, 1 from the first modify callback stops everything after 2a: 2b and stage
// 3 never run, the result is 0 and the log cache code becomes TCP_DENIED.
TEST_F(Process, ResponseStagesStopOnBlock) {
    add_pair<STAGE_RESPONSE_MODIFY>();
    add_pair<STAGE_RESPONSE_CHECK>();
    struct Case {
        int a;
        const char *trace;
        int result;
        int cachecode;
    };
    for (const Case &tc :
         {Case{0, "2a 2b 3a 3b ", 1, 0}, Case{1, "2a ", 0, CACHE_CODE_TCP_DENIED}}) {
        SCOPED_TRACE(tc.trace);
        calls.clear();
        answer_a = tc.a;
        Conn conn;
        EXPECT_EQ(tc.result, process_response(conn.c, conn.c->body));
        EXPECT_EQ(tc.trace, trace());
        EXPECT_EQ(tc.cachecode, conn.c->log.cachecode_value);
    }
}

// A cached copy is marked clean only when some scanner has a rule and every
// scanner with one found the body clean.
TEST_F(Process, CleanMarkNeedsACleanVerdictOfEveryScanner) {
    // Both scanners return 0 at the response check stage, which does not stop on an answer, so
    // both always run. The cache section is swapped for an empty one and restored at the end.
    add(scanner_a, STAGE_RESPONSE_CHECK);
    add(scanner_b, STAGE_RESPONSE_CHECK);
    CacheSection *saved_cache = cache_section;
    auto cache = std::make_unique<CacheSection>();
    cache_section = cache.get();
    struct Case {
        int a, b;
        bool clean;
    } cases[] = {
        {-1, -1, false},
        {SCAN_CLEAN, -1, true},
        {-1, SCAN_CLEAN, true},
        {SCAN_CLEAN, SCAN_CLEAN, true},
        {SCAN_CLEAN, SCAN_NO_VERDICT, false},
        {SCAN_NO_VERDICT, SCAN_CLEAN, false},
        {-1, SCAN_NO_VERDICT, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.a) + " " + std::to_string(tc.b));
        verdict_a = tc.a;
        verdict_b = tc.b;
        // A stack cache object marked CACHE_DISK. It is detached from the connection before the
        // iteration ends, so the connection keeps no pointer to it afterwards.
        CACHEMAP object;
        object.flags = CACHE_DISK;
        Conn conn;
        conn.c->cachemap = &object;
        EXPECT_EQ(1, process_response(conn.c, conn.c->body));
        EXPECT_EQ(tc.clean, (object.flags & CACHE_CLEAN) != 0);
        conn.c->cachemap = nullptr;
    }
    verdict_a = verdict_b = -1;
    cache_section = saved_cache;
}

// A user named at the authenticate stage raises that user's counter in the "users" group by
// exactly one. It is also copied into the access-log username and the USERNAME variable.
TEST_F(Process, IdentityIsCountedAndNamed) {
    add(names_user, STAGE_AUTHENTICATE);
    unsigned before = counter("users", "ann@10.0.0.5");
    Conn conn;
    EXPECT_EQ(1, process_request(conn.c, conn.c->body));
    EXPECT_EQ(before + 1, counter("users", "ann@10.0.0.5"));
    EXPECT_EQ("ann@10.0.0.5", conn.c->log.username);
    EXPECT_EQ("ann@10.0.0.5", conn.c->variables["USERNAME"]);
}

// The body goes upstream with its real length; a streamed one keeps its
// framing.
TEST_F(Process, RequestBodyFraming) {
    struct Case {
        const char *what;
        const char *body;
        uint32_t flags;
        int chunked_after;
        bool has_length;
        int64_t length;
    };
    // A buffered "hello" loses its chunked framing and gains Content-Length 5. An empty body loses
    // chunked framing without gaining a length. A streamed (CONN_DIRECT_POST) body keeps chunked=1
    // and its declared length of 100000.
    const Case cases[] = {
        {"buffered chunked body", "hello", 0, 0, true, 5},
        {"empty body", "", 0, 0, false, 0},
        {"streamed body", "", CONN_DIRECT_POST, 1, true, 100000},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Conn conn;
        conn.c->flags = tc.flags;
        conn.c->request->chunked = 1;
        if (tc.flags & CONN_DIRECT_POST) {
            conn.c->request->flags |= HEADER_HAS_LENGTH;
            conn.c->request->content_length = 100000;
        }
        ASSERT_TRUE(conn.c->body->Add(tc.body, (int)strlen(tc.body)));
        EXPECT_EQ(1, process_request(conn.c, conn.c->body));
        EXPECT_EQ(tc.chunked_after, conn.c->request->chunked);
        EXPECT_EQ(tc.has_length, (conn.c->request->flags & HEADER_HAS_LENGTH) != 0);
        if (tc.has_length) {
            EXPECT_EQ(tc.length, conn.c->request->content_length);
        }
    }
}

// A locally built response reaches the client with the length of its own
// page, and a connection with request body still unread is not kept.
TEST_F(Process, LocalResponseIsSentWithItsPageLength) {
    // A 403 built at the authenticate stage is written to one end of a socketpair and read back
    // from the other. Without streaming, keep-alive survives. With CONN_DIRECT_POST, the unread
    // request body makes it drop to 0.
    add(cb_a<STAGE_AUTHENTICATE>, STAGE_AUTHENTICATE);
    a_builds_response = true;
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        Conn conn;
        conn.c->client = new Socket(fds[0]);
        conn.c->keepalive_client = 1;
        if (streamed) conn.c->flags |= CONN_DIRECT_POST;
        ASSERT_TRUE(conn.c->body->Add("page", 4));
        EXPECT_EQ(0, process_request(conn.c, conn.c->body));
        EXPECT_EQ(nullptr, conn.c->response);
        EXPECT_EQ(streamed ? 0 : 1, conn.c->keepalive_client);
        // Closing the client end lets read on the other end hit end-of-file, which ends the loop.
        // The 100-read bound stops the test from spinning if that never happens.
        delete conn.c->client;
        conn.c->client = nullptr;
        std::string got;
        char buf[4096];
        for (int i = 0; i < 100; i++) {
            ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        close(fds[1]);
        EXPECT_EQ(0u, got.find("HTTP/1.1 403")) << got;
        EXPECT_NE(std::string::npos, got.find("Content-Length: 4\r\n")) << got;
        // The position just past "\r\n\r\n" equals size minus 4, so "page" is exactly the last
        // four bytes and nothing follows the body.
        EXPECT_EQ(got.size() - 4, got.find("\r\n\r\npage") + 4) << got;
    }
}

// In these cases -1 means the header is absent, 1 means keep-alive and 0 means close.
// keepalive_client starts opposite to the expected value, so each case proves the function wrote
// it. HTTP/1.0 closes by default, a close in Proxy-Connection beats keep-alive, and CONNECT never
// keeps.
TEST_F(Process, ClientKeepAlive) {
    struct Case {
        const char *what;
        int type, version, connection, proxy_connection;
        int keep;
    };
    const Case cases[] = {
        {"HTTP/1.1 without headers", HEADER_REQUEST, 2, -1, -1, 1},
        {"HTTP/1.0 without headers", HEADER_REQUEST, 1, -1, -1, 0},
        {"HTTP/1.0 keep-alive", HEADER_REQUEST, 1, 1, -1, 1},
        {"HTTP/1.0 proxy keep-alive", HEADER_REQUEST, 1, -1, 1, 1},
        {"HTTP/1.1 close", HEADER_REQUEST, 2, 0, -1, 0},
        {"proxy close wins over keep-alive", HEADER_REQUEST, 2, 1, 0, 0},
        {"CONNECT", HEADER_CONNECT, 2, 1, 1, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Conn conn;
        conn.c->request->type = tc.type;
        conn.c->request->version = tc.version;
        conn.c->request->keep_alive = tc.connection;
        conn.c->request->proxy_keep_alive = tc.proxy_connection;
        conn.c->keepalive_client = 1 - tc.keep;
        keepalive_check_client(conn.c);
        EXPECT_EQ(tc.keep, conn.c->keepalive_client);
    }
}

// The server flag starts opposite to the expected value and the client flag starts at 1. A
// response with neither a length nor chunking, or one flagged HEADER_UNTIL_CLOSE, ends only when
// the connection closes. In those cases both flags drop to 0 even when keep-alive was requested.
TEST_F(Process, ServerKeepAlive) {
    struct Case {
        const char *what;
        int version;
        bool length;
        int chunked;
        uint32_t flags;
        int connection, proxy_connection;
        int server, client;  // keep-alive afterwards (client starts at 1)
    };
    const Case cases[] = {
        {"HTTP/1.1 with length", 2, true, 0, 0, -1, -1, 1, 1},
        {"HTTP/1.1 chunked", 2, false, 1, 0, -1, -1, 1, 1},
        {"HTTP/1.0 with length", 1, true, 0, 0, -1, -1, 0, 1},
        {"HTTP/1.0 keep-alive", 1, true, 0, 0, 1, -1, 1, 1},
        {"HTTP/1.0 proxy keep-alive", 1, true, 0, 0, -1, 1, 1, 1},
        {"HTTP/1.1 close", 2, true, 0, 0, 0, -1, 0, 1},
        {"close wins over keep-alive", 2, true, 0, 0, 1, 0, 0, 1},
        {"body until close", 2, false, 0, 0, 1, 1, 0, 0},
        {"transfer coding until close", 2, false, 0, HEADER_UNTIL_CLOSE, 1, 1, 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Conn conn;
        HEADER *r = response_of(200);
        conn.c->response = r;
        r->version = tc.version;
        if (tc.length) r->flags |= HEADER_HAS_LENGTH;
        r->flags |= tc.flags;
        r->chunked = tc.chunked;
        r->keep_alive = tc.connection;
        r->proxy_keep_alive = tc.proxy_connection;
        conn.c->keepalive_client = 1;
        conn.c->keepalive_server = 1 - tc.server;
        keepalive_check_server(conn.c);
        EXPECT_EQ(tc.server, conn.c->keepalive_server);
        EXPECT_EQ(tc.client, conn.c->keepalive_client);
    }
}

// Encoding names match case-insensitively, and x-gzip counts. gzip;q=0 refuses gzip, but
// deflate;q=0.1 is still accepted, and so is "*". CONN_DECODE or a missing header gives 0.
TEST_F(Process, EncodedContent) {
    struct Case {
        const char *accept;
        uint32_t flags;
        int result;
    };
    const Case cases[] = {
        {"gzip, deflate", 0, 1}, {"DEFLATE", 0, 1}, {"x-GZip", 0, 1},
        {"br, identity", 0, 0},  {nullptr, 0, 0},   {"gzip", CONN_DECODE, 0},
        {"gzip;q=0", 0, 0},      {"gzip;q=0, deflate;q=0.1", 0, 1}, {"*", 0, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.accept != nullptr ? tc.accept : "(none)");
        Conn conn;
        conn.c->flags = tc.flags;
        if (tc.accept != nullptr) header_set(&conn.c->request->accept_encoding, tc.accept);
        EXPECT_EQ(tc.result, accepts_encoded_content(conn.c));
    }
}

// A stage-4 callback that asks for the response body to be buffered.
int wants_buffer(CONNECTION_T *, Filebuf *) { return 1; }

TEST_F(Process, BufferingDecision) {
    // The rule sets a download buffer limit of 1000 bytes, no upload buffering, and compression
    // for the client of types matching ^text/.
    general_->load(config_doc("<velkaro><general><rule><enabled>true</enabled>"
                              "<maxdbuffer>1000</maxdbuffer><maxubuffer>0</maxubuffer>"
                              "<encodemime>^text/</encodemime><compressout>true</compressout>"
                              "<compressin>false</compressin><xforwardedfor>false</xforwardedfor>"
                              "<via>false</via></rule></general></velkaro>"),
                   1);
    struct Case {
        const char *what;
        int64_t length;      // -1: none declared
        const char *encoding;
        const char *type;
        int chunked;
        int version;         // of the request
        const char *accept;
        const char *command;
        bool stage4;
        uint32_t flags;
        int result;
        bool processing_after;
    };
    // At 1000 bytes the body is buffered and at 1001 it is not, unless the "process" command
    // overrides the limit; streaming past the limit still leaves CONN_PROCESSING set. An encoding
    // the client cannot take, or chunking towards HTTP/1.0, forces buffering. The raw command and
    // compression for the client buffer but clear CONN_PROCESSING.
    const Case cases[] = {
        {"plain body, nothing asks", 10, nullptr, "image/png", 0, 2, "gzip", nullptr, false,
         CONN_PROCESSING, 0, false},
        {"stage 4 asks", 10, nullptr, "image/png", 0, 2, nullptr, nullptr, true, CONN_PROCESSING,
         1, true},
        {"over the limit streams despite stage 4", 1001, nullptr, "image/png", 0, 2, nullptr,
         nullptr, true, CONN_PROCESSING, 0, true},
        {"at the limit", 1000, nullptr, "image/png", 0, 2, nullptr, nullptr, true,
         CONN_PROCESSING, 1, true},
        {"over the limit with process", 1001, nullptr, "image/png", 0, 2, nullptr, "process",
         true, CONN_PROCESSING, 1, true},
        {"encoding the client cannot take", 10, "gzip", "image/png", 0, 2, nullptr, nullptr, false,
         CONN_PROCESSING, 1, true},
        {"encoding the client takes", 10, "gzip", "image/png", 0, 2, "gzip", nullptr, false,
         CONN_PROCESSING, 0, false},
        {"chunked to HTTP/1.0", -1, nullptr, "image/png", 1, 1, nullptr, nullptr, false,
         CONN_PROCESSING, 1, true},
        {"chunked to HTTP/1.1", -1, nullptr, "image/png", 1, 2, nullptr, nullptr, false,
         CONN_PROCESSING, 0, false},
        {"raw command", 10, nullptr, "image/png", 0, 2, nullptr, "raw", false, CONN_PROCESSING, 1,
         false},
        {"compression for the client", 10, nullptr, "text/html", 0, 2, "gzip", nullptr, false,
         CONN_PROCESSING, 1, false},
        {"no compression without Accept-Encoding", 10, nullptr, "text/html", 0, 2, nullptr,
         nullptr, false, CONN_PROCESSING, 0, false},
        {"prefetch without HTML stream", 10, "gzip", "text/html", 0, 2, nullptr, nullptr, true,
         CONN_PREFETCH, 0, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.stage4) add(wants_buffer, STAGE_BUFFER_DECIDE);
        Conn conn;
        conn.c->flags = tc.flags;
        conn.c->request->version = tc.version;
        if (tc.accept != nullptr) header_set(&conn.c->request->accept_encoding, tc.accept);
        if (tc.command != nullptr) {
            // Attaches a list whose first entry names the command; url_command_free releases it
            // after the check.
            auto **list = static_cast<url_command_t **>(xmalloc(2 * sizeof(url_command_t *)));
            list[0] = static_cast<url_command_t *>(xmalloc(sizeof(url_command_t)));
            list[0]->name = xstrdup(tc.command);
            conn.c->commands = list;
        }
        HEADER *r = response_of(200);
        conn.c->response = r;
        if (tc.length >= 0) {
            r->flags |= HEADER_HAS_LENGTH;
            r->content_length = tc.length;
        }
        r->chunked = tc.chunked;
        if (tc.encoding != nullptr) header_set(&r->content_encoding, tc.encoding);
        header_set(&r->content_type, tc.type);
        EXPECT_EQ(tc.result, buffer_check(conn.c));
        // Only cases that start with CONN_PROCESSING check it afterwards; the prefetch case starts
        // without it and is skipped.
        if (tc.flags & CONN_PROCESSING) {
            EXPECT_EQ(tc.processing_after, (conn.c->flags & CONN_PROCESSING) != 0);
        }
        url_command_free(conn.c->commands);
        conn.c->commands = nullptr;
        // Removed per case so the next case starts without it. TearDown's later Remove of the same
        // callback finds nothing and its result is ignored.
        if (tc.stage4) processors.Remove(wants_buffer);
    }
}

// With no bufferwait rule the deadline stays 0. With bufferwait 5 it must fall between five
// seconds after the time read before the call and five seconds after the time read after it.
TEST_F(Process, BufferWaitDeadline) {
    Conn conn;
    buffertimeout_set(conn.c);
    EXPECT_EQ(0, conn.c->buffer_deadline);
    general_->load(config_doc("<velkaro><general><rule><enabled>true</enabled>"
                              "<bufferwait>5</bufferwait><maxdbuffer>0</maxdbuffer>"
                              "<maxubuffer>0</maxubuffer><compressout>false</compressout>"
                              "<compressin>false</compressin><xforwardedfor>false</xforwardedfor>"
                              "<via>false</via></rule></general></velkaro>"),
                   1);
    time_t before = time(nullptr);
    buffertimeout_set(conn.c);
    EXPECT_GE(conn.c->buffer_deadline, before + 5);
    EXPECT_LE(conn.c->buffer_deadline, time(nullptr) + 5);
}

// A response without a declared length passes, and a length equal to the allowance passes. 11
// bytes against 10 fails and logs the transfer-limit line. CONN_NO_LIMIT passes any length, and an
// allowance of 4294967294 passes a length of the same size.
TEST_F(Process, DownloadAllowance) {
    struct Case {
        const char *what;
        int64_t length;  // -1: none declared
        uint32_t allowance;
        int result;
    };
    const Case cases[] = {
        {"no declared length", -1, 10, 1},
        {"equal to the allowance", 10, 10, 1},
        {"one byte more", 11, 10, 0},
        {"no limit, whatever the length", 5000000000LL, CONN_NO_LIMIT, 1},
        {"large allowance", 4294967294LL, 4294967294u, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        LogRing log;
        Conn conn;
        conn.c->flags |= CONN_NO_CLIENT;  // the page is not written anywhere
        conn.c->download_limit = tc.allowance;
        HEADER *r = response_of(200);
        conn.c->response = r;
        if (tc.length >= 0) {
            r->flags |= HEADER_HAS_LENGTH;
            r->content_length = tc.length;
        }
        EXPECT_EQ(tc.result, transfer_limit_check(conn.c));
        // The transfer-limit line must be logged exactly when the check refuses.
        EXPECT_EQ(tc.result == 0, log.has("limits: transfer would exceed transfer limit"));
    }
}

int handler_one(CONNECTION_T *) { return 11; }
int handler_two(CONNECTION_T *) { return 22; }

// Execute returns -1 when no handler matches; scheme matching is exact and case-sensitive, so
// "Gopher" and "gophe" miss. A function already registered cannot be added under a second scheme.
// When two handlers share a scheme, the earlier one answers until it is removed. A second Remove
// of the same function returns 0.
TEST(Protocols, RegistryByScheme) {
    Protocols p;
    EXPECT_EQ(-1, p.Execute("gopher", nullptr));
    EXPECT_EQ(1, p.Add(handler_one, "gopher"));
    EXPECT_EQ(0, p.Add(handler_one, "wais"));
    EXPECT_EQ(1, p.Add(handler_two, "gopher"));
    EXPECT_EQ(11, p.Execute("gopher", nullptr));
    EXPECT_EQ(-1, p.Execute("Gopher", nullptr));
    EXPECT_EQ(-1, p.Execute("gophe", nullptr));
    EXPECT_EQ(-1, p.Execute("wais", nullptr));
    EXPECT_EQ(1, p.Remove(handler_one));
    EXPECT_EQ(0, p.Remove(handler_one));
    EXPECT_EQ(22, p.Execute("gopher", nullptr));
}
