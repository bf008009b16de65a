#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>

#include "cache.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "main.h"
#include "socket.h"
#include "test_support.h"
#include "transfer.h"

namespace {

void put(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t r = write(fd, text.data() + done, text.size() - done);
        ASSERT_GT(r, 0) << strerror(errno);
        done += (size_t)r;
    }
}

// Up to len bytes from fd: stops at len, at the peer's close, or when
// timeout_ms have passed.
std::string take(int fd, size_t len, int timeout_ms = 5000) {
    std::string out;
    int64_t deadline = now_ms() + timeout_ms;
    char buf[16384];
    while (out.size() < len) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) break;
        size_t want = len - out.size() < sizeof buf ? len - out.size() : sizeof buf;
        ssize_t r = read(fd, buf, want);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

std::string take_all(int fd) { return take(fd, (size_t)-1); }

// Bytes that differ from one position to the next, so a lost or repeated
// block shows.
std::string body_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7) % 26);
    return s;
}

std::string text_of(const Filebuf &fb) { return fb.size > 0 ? std::string(fb.data, fb.size) : ""; }

// A connection whose two sockets are socketpairs: the test plays the
// client at the far end of conn->client and the origin at the far end of
// conn->server.
struct Wire {
    CONNECTION_T *conn = nullptr;
    int client = -1;
    int origin = -1;

    Wire() {
        signal(SIGPIPE, SIG_IGN);
        test_global();
        conn = connection_new();
        int a[2], b[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
        conn->client = new Socket(a[0]);
        client = a[1];
        conn->server = new Socket(b[0]);
        origin = b[1];
    }
    ~Wire() {
        delete conn->client;
        delete conn->server;
        conn->client = conn->server = nullptr;
        connection_free(conn);
        if (client != -1) close(client);
        if (origin != -1) close(origin);
    }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    // Closes the proxy's side and returns all the peer received.
    std::string client_got() {
        delete conn->client;
        conn->client = nullptr;
        return take_all(client);
    }
    std::string origin_got() {
        delete conn->server;
        conn->server = nullptr;
        return take_all(origin);
    }
    // Writes as the peer at which's source side (1 origin, else client);
    // close_after ends what that peer sends, but it still reads.
    void says(int which, const std::string &text, bool close_after) {
        int fd = which == 1 ? origin : client;
        put(fd, text);
        if (close_after) {
            EXPECT_EQ(0, shutdown(fd, SHUT_WR));
        }
    }
    std::string got(int which) { return which == 1 ? client_got() : origin_got(); }
    bool failed() const { return (conn->flags & CONN_TRANSFER_FAILED) != 0; }
};

int count_tap(void *data, int len, char *) {
    *(int64_t *)data += len;
    return 0;
}

TEST(Transfer, ByLengthMovesExactlyTheCountThroughTheTap) {
    Wire w;
    std::string body = body_of(20000);
    w.says(1, body + "NEXT", false);
    int64_t tapped = 0;
    w.conn->server->CallBackAdd(count_tap, &tapped, SOCKET_EVENT_READ);
    EXPECT_EQ(20000, net_transfer(w.conn, 1, 20000));
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(20000, tapped);
    char rest[4];
    ASSERT_EQ(4, w.conn->server->Read(rest, 4, 1));  // the next message stays unread
    EXPECT_EQ("NEXT", std::string(rest, 4));
    EXPECT_EQ(body, w.client_got());
}

TEST(Transfer, EndsAndFlagsByCase) {
    struct Case {
        const char *name;
        int which;
        size_t sent;
        int64_t n;
        int64_t result;
        bool failed;
    };
    const Case cases[] = {
        {"count reached", 1, 1000, 1000, 1000, false},
        {"early close", 1, 600, 1000, 600, true},
        {"until orderly close", 1, 600, -1, 600, false},
        {"nothing asked", 1, 600, 0, 0, false},
        {"upload by length", 0, 500, 500, 500, false},
        {"upload cut short", 0, 400, 500, 400, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        w.says(tc.which, body_of(tc.sent), true);
        EXPECT_EQ(tc.result, net_transfer(w.conn, tc.which, tc.n));
        EXPECT_EQ(tc.failed, w.failed());
        EXPECT_EQ(body_of((size_t)tc.result), w.got(tc.which));
    }
}

TEST(Transfer, LostClientEndsTheTransfer) {
    Wire w;
    close(w.client);
    w.client = -1;
    w.says(1, body_of(50000), false);
    EXPECT_LT(net_transfer(w.conn, 1, 100000), 100000);
    EXPECT_TRUE(w.failed());
}

// A download's blocks may leave together, but nothing waits held in the
// proxy: what is queued for the client goes out before the transfer waits
// for more from the origin, a header held for the body's first bytes too.
TEST(Transfer, NothingWaitsHeldWhileTheOriginPauses) {
    struct Case {
        const char *name;
        std::string held;  // queued for the client before the transfer
        size_t first;      // body bytes the origin sends before it pauses
    };
    const Case cases[] = {
        {"a held header", "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n", 0},
        {"the first blocks of the body", "", 20000},
        {"both", "HTTP/1.1 200 OK\r\n\r\n", 20000},
    };
    const std::string body = body_of(30000);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        if (!tc.held.empty()) {
            ASSERT_EQ(0, w.conn->client->Hold(tc.held.data(), (int)tc.held.size()));
        }
        w.says(1, body.substr(0, tc.first), false);
        auto moved = std::async(std::launch::async,
                                [&w, &body] { return net_transfer(w.conn, 1, (int64_t)body.size()); });
        // Compared whole, the bodies are too long to print.
        const std::string before = tc.held + body.substr(0, tc.first);
        const std::string early = take(w.client, before.size(), 3000);
        EXPECT_EQ(before.size(), early.size());
        EXPECT_TRUE(early == before);
        w.says(1, body.substr(tc.first), false);
        EXPECT_EQ((int64_t)body.size(), moved.get());
        EXPECT_FALSE(w.failed());
        const std::string late = w.client_got();
        EXPECT_EQ(body.size() - tc.first, late.size());
        EXPECT_TRUE(late == body.substr(tc.first));
    }
}

// A chunked download's size line leaves with its chunk's bytes, but
// nothing of it waits in the proxy while the origin pauses.
TEST(Transfer, ChunkedRelayHoldsNothingWhileTheOriginPauses) {
    struct Case {
        const char *name;
        const char *first;  // what the origin sends before it pauses
        const char *rest;
        int64_t body;
    };
    const Case cases[] = {
        {"after a whole chunk", "5\r\nhello\r\n", "0\r\n\r\n", 5},
        {"after a size line", "5\r\n", "hello\r\n0\r\n\r\n", 5},
        {"inside a chunk", "a\r\nhello", "world\r\n0\r\n\r\n", 10},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        w.says(1, tc.first, false);
        NET_CHUNKED ch;
        auto moved = std::async(std::launch::async,
                                [&w, &ch] { return net_chunked_transfer(&ch, w.conn, 1, 1); });
        EXPECT_EQ(tc.first, take(w.client, strlen(tc.first), 3000));
        w.says(1, tc.rest, true);
        EXPECT_EQ(tc.body, moved.get());
        EXPECT_FALSE(w.failed());
        EXPECT_EQ(tc.rest, w.client_got());
    }
}

// A download that other connections read from the cache goes on without
// its client; one that only its own client reads ends, and is not kept.
class TransferCached : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        use_sections(testcfg::read_file(std::string(VELKARO_SOURCE_DIR) + "/conf/section.xml"));
        saved_ = cache_section;
        section_ = std::make_unique<CacheSection>();
        cache_section = section_.get();
        section_->load(config_doc("<velkaro><cache><enabled>true</enabled><violations>false</violations>"
                                  "<memsize>64M</memsize><memextra>0</memextra><minsize>0</minsize>"
                                  "<maxsize>0</maxsize><prefetchwindow>0</prefetchwindow>"
                                  "<icpport>0</icpport><icptimeout>0</icptimeout>"
                                  "<storepolicy>0</storepolicy><journallines>0</journallines>"
                                  "<cleaninterval>0</cleaninterval></cache></velkaro>"),
                       1);
    }
    void TearDown() override {
        cache_section = saved_;
        section_.reset();
        ConfigTest::TearDown();
    }
    std::unique_ptr<CacheSection> section_;

private:
    CacheSection *saved_ = nullptr;
};

TEST_F(TransferCached, LostClientGoesOnOnlyForOtherReaders) {
    const char *key = "http://origin.test:80/x";
    for (bool other_reader : {true, false}) {
        SCOPED_TRACE(other_reader ? "another reader" : "the client alone");
        Wire w;
        w.conn->cachemap = section_->cache_open(w.conn, key, "HTTP/1.1 200 OK\r\n\r\n", CACHE_WRITING);
        ASSERT_NE(nullptr, w.conn->cachemap);
        w.conn->flags |= CONN_CACHING;
        CACHEMAP *reader = other_reader ? section_->cache_open(nullptr, key, nullptr, 0) : nullptr;
        EXPECT_EQ(other_reader, reader != nullptr);
        close(w.client);
        w.client = -1;
        // More than the blocks a download holds back before it writes, so
        // that a transfer that ends shows it (the socketpair takes it all).
        const int64_t size = 120000;
        w.says(1, body_of((size_t)size), true);
        int64_t got = net_transfer(w.conn, 1, size);
        EXPECT_EQ(other_reader, got == size);
        EXPECT_EQ(other_reader, (w.conn->flags & CONN_NO_CLIENT) != 0);
        EXPECT_EQ(!other_reader, (section_->flag_get(w.conn->cachemap) & CACHE_INVALID) != 0);
        if (reader != nullptr) section_->cache_close(reader, false);
        section_->invalidate(w.conn->cachemap);
        w.conn->cachemap = nullptr;
        EXPECT_EQ(0, section_->exists(key));
    }
}

// The client of a download that others read from the cache vanishes while
// blocks wait held for it and the origin pauses: the push before the wait
// lets the client go, and the relay waits on the origin alone, never on
// the socket it just gave up.
TEST_F(TransferCached, ClientLostWhileHeldBytesArePushedBeforeAWait) {
    const char *key = "http://origin.test:80/held";
    Wire w;
    w.conn->cachemap = section_->cache_open(w.conn, key, "HTTP/1.1 200 OK\r\n\r\n", CACHE_WRITING);
    ASSERT_NE(nullptr, w.conn->cachemap);
    w.conn->flags |= CONN_CACHING;
    CACHEMAP *reader = section_->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(nullptr, reader);
    close(w.client);
    w.client = -1;
    const std::string body = body_of(30000);
    // Less than the proxy holds back: nothing is written until the origin
    // pauses.
    w.says(1, body.substr(0, 20000), false);
    auto moved = std::async(std::launch::async,
                            [&w, &body] { return net_transfer(w.conn, 1, (int64_t)body.size()); });
    bool let_go = false;
    for (int i = 0; i < 500 && !let_go; i++) {
        let_go = (__atomic_load_n(&w.conn->flags, __ATOMIC_ACQUIRE) & CONN_NO_CLIENT) != 0;
        if (!let_go) usleep(10000);
    }
    EXPECT_TRUE(let_go);
    w.says(1, body.substr(20000), true);
    EXPECT_EQ((int64_t)body.size(), moved.get());
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(nullptr, w.conn->client);
    section_->cache_close(reader, false);
    section_->invalidate(w.conn->cachemap);
    w.conn->cachemap = nullptr;
}

// Connection time-outs of one second, so that a silent peer ends a test soon.
class TransferTimeout : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        use_sections(testcfg::read_file(std::string(VELKARO_SOURCE_DIR) + "/conf/section.xml"));
        section_ = std::make_unique<GeneralSection>();
        section_->load(config_doc("<velkaro><general><rule><enabled>true</enabled>"
                                  "<ctimeout>1</ctimeout><timeout>1</timeout>"
                                  "<maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer>"
                                  "<compressout>false</compressout><compressin>false</compressin>"
                                  "<xforwardedfor>false</xforwardedfor><via>false</via>"
                                  "</rule></general></velkaro>"),
                       1);
        saved_ = general_section;
        general_section = section_.get();
        ASSERT_EQ(1, general_section->ctimeout_get(nullptr));
    }
    void TearDown() override {
        general_section = saved_;
        section_.reset();
        ConfigTest::TearDown();
    }

private:
    std::unique_ptr<GeneralSection> section_;
    GeneralSection *saved_ = nullptr;
};

TEST_F(TransferTimeout, SilentSourceFailsTheBodyAndKeepsPipelinedInput) {
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    {
        SCOPED_TRACE("relay until close");
        Wire w;
        w.says(0, next, false);
        w.says(1, body_of(600), false);
        EXPECT_EQ(600, net_transfer(w.conn, 1, -1));
        EXPECT_TRUE(w.failed());
        ASSERT_EQ(next.size(), w.conn->client->in_len);
        EXPECT_EQ(next, std::string(w.conn->client->in_buf, w.conn->client->in_len));
    }
    {
        SCOPED_TRACE("read until close");
        Wire w;
        w.says(1, body_of(100), false);
        Filebuf fb;
        EXPECT_EQ(0, net_filebuf_read(&fb, w.conn, 1, -1));
        EXPECT_TRUE(w.failed());
        EXPECT_EQ(body_of(100), text_of(fb));
    }
    {
        SCOPED_TRACE("chunk size line never ends");
        Wire w;
        w.says(1, "5\r\nhello\r\n6", false);
        NET_CHUNKED ch;
        Filebuf fb;
        EXPECT_EQ(NET_BODY_FAILED, net_chunked_read(&ch, &fb, w.conn, 1, -1));
        EXPECT_TRUE(w.failed());
    }
}

TEST(Transfer, ChunkedBodiesByCase) {
    struct Case {
        const char *name;
        const char *wire;
        bool ok;
        const char *body;       // de-chunked, when ok
        const char *rechunked;  // as relayed with its chunks, when ok
        const char *rest;       // left unread on the server socket, when ok
    };
    const Case cases[] = {
        {"chunks with extension and trailer",
         "5\r\nhello\r\n6;name=v\r\n world\r\n0\r\nX-Sum: 1\r\n\r\nNEXT", true, "hello world",
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "NEXT"},
        {"upper-case size, bare line feeds", "A\n0123456789\n0\n\n", true, "0123456789",
         "a\r\n0123456789\r\n0\r\n\r\n", ""},
        {"empty body", "0\r\n\r\n", true, "", "0\r\n\r\n", ""},
        {"size not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", false, "", "", ""},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n", false, "", "", ""},
        {"size past 63 bits", "8000000000000000\r\nhello\r\n0\r\n\r\n", false, "", "", ""},
        {"size that wraps to 5 in 64 bits", "10000000000000000005\r\nhello\r\n0\r\n\r\n", false, "", "",
         ""},
        {"empty size line", "\r\n5\r\nhello\r\n0\r\n\r\n", false, "", "", ""},
        {"chunk longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", false, "", "", ""},
        {"close inside a chunk", "10\r\nshort", false, "", "", ""},
        {"close before the last chunk", "5\r\nhello\r\n", false, "", "", ""},
        {"trailer without its end", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n", false, "", "", ""},
    };
    // A size line is read whole, however long its run of leading zeros, up
    // to its limit; past that it is refused, never cut.
    const std::string zeros(70, '0');
    const std::string long_zeros(NET_CHUNK_LINE_MAX - 3, '0');
    const std::string too_long(NET_CHUNK_LINE_MAX, '0');
    const std::string padded[] = {zeros + "5\r\nhello\r\n" + zeros + "0\r\n\r\n",
                                  long_zeros + "5\r\nhello\r\n0\r\n\r\n",
                                  too_long + "5\r\nhello\r\n0\r\n\r\n"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        Wire w;
        w.says(1, padded[i], true);
        NET_CHUNKED ch;
        Filebuf fb;
        EXPECT_EQ(i < 2 ? NET_BODY_DONE : NET_BODY_FAILED, net_chunked_read(&ch, &fb, w.conn, 1, -1));
        EXPECT_EQ(i < 2 ? "hello" : "", text_of(fb));
        EXPECT_EQ(i < 2 ? 0 : 1, ch.malformed);
    }
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        for (int mode = 0; mode < 3; mode++) {
            SCOPED_TRACE(mode == 0 ? "read" : mode == 1 ? "de-chunked relay" : "chunked relay");
            Wire w;
            w.says(1, tc.wire, true);
            NET_CHUNKED ch;
            std::string out;
            if (mode == 0) {
                Filebuf fb;
                int r = net_chunked_read(&ch, &fb, w.conn, 1, -1);
                EXPECT_EQ(tc.ok ? NET_BODY_DONE : NET_BODY_FAILED, r);
                out = text_of(fb);
            } else {
                int64_t r = net_chunked_transfer(&ch, w.conn, 1, mode - 1);
                if (tc.ok) {
                    EXPECT_EQ((int64_t)strlen(tc.body), r);
                }
            }
            EXPECT_EQ(tc.ok, !w.failed());
            EXPECT_EQ(tc.ok ? NET_CHUNK_END : NET_CHUNK_FAILED, ch.state);
            if (tc.ok) {
                char rest[8] = {0};
                int n = (int)strlen(tc.rest);
                if (n > 0) {
                    EXPECT_EQ(n, w.conn->server->Read(rest, n, 1));
                }
                EXPECT_STREQ(tc.rest, rest);
            }
            if (mode > 0) out = w.client_got();
            if (tc.ok) {
                EXPECT_EQ(mode == 2 ? tc.rechunked : tc.body, out);
            } else if (mode == 2) {
                // A cut body must not look whole to the client.
                EXPECT_EQ(std::string::npos, out.find("0\r\n\r\n")) << out;
            }
        }
    }
}

TEST(Transfer, ChunkSizeLinesParse) {
    struct Case {
        std::string line;
        int ok;
        int64_t size;
    };
    const Case cases[] = {
        {"5\r\n", 1, 5},
        {"0000000000000000000000000000000000000000000000000000000000000000000003b\r\n", 1, 0x3b},
        {"7fffffffffffffff\r\n", 1, INT64_MAX},
        {"Ab \t;name=\"v;w\"\r\n", 1, 0xab},
        {"10\n", 1, 16},
        {"10", 1, 16},
        {"8000000000000000\r\n", 0, 0},
        {"ffffffffffffffffff\r\n", 0, 0},
        {"-5\r\n", 0, 0},
        {"0x5\r\n", 0, 0},
        {" 5\r\n", 0, 0},
        {"5 x\r\n", 0, 0},
        {"\r\n", 0, 0},
        {std::string("5\0;\r\n", 5), 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.line);
        int64_t size = -1;
        EXPECT_EQ(tc.ok, net_chunk_size_parse(tc.line.data(), tc.line.size(), &size));
        if (tc.ok) {
            EXPECT_EQ(tc.size, size);
        }
    }
}

TEST(Transfer, ChunkedReadStopsAtItsBoundThenStreamsTheRest) {
    struct Case {
        int64_t max;
        int rechunk;
        const char *buffered;
        const char *streamed;
    };
    const Case cases[] = {
        {3, 0, "hel", "lo world"},
        {3, 1, "hel", "2\r\nlo\r\n6\r\n world\r\n0\r\n\r\n"},
        {5, 0, "hello", " world"},
        {5, 1, "hello", "6\r\n world\r\n0\r\n\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.max) + (tc.rechunk ? " rechunked" : " plain"));
        Wire w;
        w.says(1, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true);
        NET_CHUNKED ch;
        Filebuf fb;
        EXPECT_EQ(NET_BODY_OVER, net_chunked_read(&ch, &fb, w.conn, 1, tc.max));
        EXPECT_EQ(tc.buffered, text_of(fb));
        EXPECT_EQ(11 - tc.max, net_chunked_transfer(&ch, w.conn, 1, tc.rechunk));
        EXPECT_EQ(NET_CHUNK_END, ch.state);
        EXPECT_FALSE(w.failed());
        EXPECT_EQ(tc.streamed, w.client_got());
    }
}

TEST(Transfer, FilebufReadByCase) {
    struct Case {
        const char *name;
        int64_t n;
        bool discard;
        int result;
        const char *buffered;
        bool failed;
        const char *rest;
    };
    const Case cases[] = {
        {"nothing asked", 0, false, 1, "", false, "hello world"},
        {"by length", 5, false, 1, "hello", false, " world"},
        {"read and dropped", 5, true, 1, "", false, " world"},
        {"until orderly close", -1, false, 0, "hello world", false, ""},
        {"early close", 20, false, 0, "hello world", true, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        w.says(1, "hello world", true);
        Filebuf fb;
        EXPECT_EQ(tc.result, net_filebuf_read(tc.discard ? nullptr : &fb, w.conn, 1, tc.n));
        EXPECT_EQ(tc.buffered, text_of(fb));
        EXPECT_EQ(tc.failed, w.failed());
        char rest[16] = {0};
        int n = (int)strlen(tc.rest);
        if (n > 0) {
            EXPECT_EQ(n, w.conn->server->Read(rest, n, 1));
        }
        EXPECT_STREQ(tc.rest, rest);
    }
}

// The chunked form the writer must produce: pieces of at most BLOCKSIZE.
std::string chunked_form(const std::string &body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += (size_t)BLOCKSIZE) {
        std::string piece = body.substr(at, (size_t)BLOCKSIZE);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(Transfer, FilebufSendPlainAndChunked) {
    struct Case {
        const char *name;
        int which;
        bool no_client;
        bool chunked;
        size_t size;
    };
    const Case cases[] = {
        {"plain to the client", 0, false, false, 100},
        {"plain to the server", 1, false, false, 30000},
        {"plain to an internal connection", 0, true, false, 100},
        {"chunked to the client", 0, false, true, (size_t)BLOCKSIZE + 10},
        {"chunked to the server", 1, false, true, 40},
        {"chunked, empty", 0, false, true, 0},
        {"chunked to an internal connection", 0, true, true, 100},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        if (tc.no_client) w.conn->flags |= CONN_NO_CLIENT;
        std::string body = body_of(tc.size);
        Filebuf fb;
        ASSERT_EQ(1, fb.Add(body.data(), (int)body.size()));
        int r = tc.chunked ? net_filebuf_send_chunked(&fb, w.conn, tc.which)
                           : net_filebuf_send(&fb, w.conn, tc.which);
        EXPECT_EQ((int)tc.size, r);
        std::string expect = tc.no_client ? "" : tc.chunked ? chunked_form(body) : body;
        EXPECT_EQ(expect, tc.which == 1 ? w.origin_got() : w.client_got());
    }
}

TEST(Transfer, FilebufSendToAGonePeerFails) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "plain");
        Wire w;
        close(w.client);
        w.client = -1;
        Filebuf fb;
        std::string body = body_of(100);
        ASSERT_EQ(1, fb.Add(body.data(), (int)body.size()));
        EXPECT_EQ(-1, chunked ? net_filebuf_send_chunked(&fb, w.conn, 0)
                              : net_filebuf_send(&fb, w.conn, 0));
    }
}

TEST(Transfer, CachedBodyFromAnOffset) {
    struct Case {
        const char *name;
        int which;
        bool no_client;
        unsigned pos;
        const char *sent;
    };
    const Case cases[] = {
        {"whole body to the client", 0, false, 0, "cached body"},
        {"from an offset", 0, false, 7, "body"},
        {"to the server", 1, false, 3, "hed body"},
        {"last byte", 0, false, 10, "y"},
        {"at the end", 0, false, 11, ""},
        {"far past the end", 0, false, 4294967295u, ""},
        {"internal connection", 0, true, 0, ""},
    };
    std::string stored = "HTTP/1.1 200 OK\r\n\r\ncached body";
    CACHEMAP object;
    object.addr = &stored[0];
    object.start = 19;
    object.size = (unsigned)stored.size();
    object.len = object.size;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        if (tc.no_client) w.conn->flags |= CONN_NO_CLIENT;
        EXPECT_EQ((int64_t)strlen(tc.sent), net_cache_send(&object, w.conn, tc.which, tc.pos));
        EXPECT_EQ(tc.sent, tc.which == 1 ? w.origin_got() : w.client_got());
    }
}

// Runs net_proxy on its own thread while the test plays both peers.  A
// relay that does not end within the wait is stopped by hanging up both
// peers, so the test never hangs.
class RelayRun {
public:
    RelayRun(Wire *w, int64_t limit)
        : w_(w), result_(std::async(std::launch::async, net_proxy, w->conn, limit)) {}
    ~RelayRun() { stop(); }
    // The relay's result when it ended by itself within timeout_ms, else -2.
    int64_t wait(int timeout_ms = 5000) {
        if (result_.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
            stop();
            return -2;
        }
        return result_.get();
    }
    void stop() {
        if (!result_.valid()) return;
        if (w_->client != -1) shutdown(w_->client, SHUT_RDWR);
        if (w_->origin != -1) shutdown(w_->origin, SHUT_RDWR);
        result_.wait();
    }

private:
    Wire *w_;
    std::future<int64_t> result_;
};

TEST(Relay, BothWaysByCase) {
    struct Case {
        const char *name;
        const char *client_says;
        bool client_closes;
        const char *origin_says;
        bool origin_closes;
        int64_t limit;
        int64_t relayed;
        const char *client_gets;
        const char *origin_gets;
    };
    const Case cases[] = {
        {"until the client closes", "ping", true, "pong", false, -1, 8, "pong", "ping"},
        {"until the server closes", "", false, "bye", true, -1, 3, "bye", ""},
        {"limit over both ways", "abcdef", false, "uvwxyz", false, 10, 10, "uvwx", "abcdef"},
        {"limit within one side", "abcdefghijkl", false, "uv", false, 10, 10, "", "abcdefghij"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Wire w;
        w.says(0, tc.client_says, tc.client_closes);
        w.says(1, tc.origin_says, tc.origin_closes);
        RelayRun run(&w, tc.limit);
        EXPECT_EQ(tc.relayed, run.wait());
        EXPECT_EQ(tc.client_gets, w.client_got());
        EXPECT_EQ(tc.origin_gets, w.origin_got());
    }
}

TEST(Relay, BufferedInputGoesOutWithoutWaitingForMore) {
    Wire w;
    ASSERT_EQ(0, w.conn->client->PushFront("early", 5));
    w.says(1, "x", true);  // the client stays silent and open
    RelayRun run(&w, -1);
    EXPECT_EQ(6, run.wait());
    EXPECT_EQ("x", w.client_got());
    EXPECT_EQ("early", w.origin_got());
}

TEST(Relay, ThrottledClientStillGetsAllBeforeItAnswers) {
    Wire w;
    LimitGroup *group = std::make_unique<LimitGroup>(20000).release();  // 2000 bytes a window
    w.conn->client->SetRate(nullptr, group);
    LimitGroup::Release(group);
    RelayRun run(&w, -1);
    std::string hello = body_of(6000);
    w.says(1, hello, false);
    // Like a TLS handshake: the client answers only once it has it all.
    EXPECT_EQ(hello, take(w.client, hello.size()));
    w.says(0, "ack", false);
    EXPECT_EQ("ack", take(w.origin, 3));
    w.says(0, "", true);
    EXPECT_EQ(6003, run.wait());
}

}  // namespace
