/*
 * Unit tests for ServerPool, the store of idle server connections keyed by serverpool_key_t. Each
 * test builds a fresh pool through PoolRig and hands it one end of a UNIX socketpair, mostly via
 * add_for_test with an injected time and size. It then judges the result from three places:
 * whether Find returns that Socket, what is left in entries, and whether the peer end sees the
 * pooled end close. Counters come from global stats and the performance log, and warnings from the
 * log buffer. ServerPoolSettings drives Add and Clean instead, so size and time-out come from
 * poolsize and pooltimeout in a loaded general section.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat.h"
#include "config_helpers.h"
#include "filebuf.h"
#include "general.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "performance.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"

namespace {
// Ages in the cases are differences from this value, so a connection added at kNow - 31 and
// cleaned at kNow has idled 31 seconds.
constexpr time_t kNow = 50000;  // injected clock

// True when the peer's end reports that the pooled end was closed.
bool peer_sees_close(int peer) {
    char b;
    // MSG_PEEK leaves any byte where it is, and MSG_DONTWAIT makes an open, silent connection
    // return -1 with EAGAIN, which counts as not closed; 0 is end of stream, and a reset is taken
    // as closed too.
    ssize_t r = recv(peer, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return r == 0 || (r == -1 && errno == ECONNRESET);
}

unsigned counted(const char *counter) {
    // Adding 0 leaves the counter as it is, so this only reads it; tests compare against a value
    // read before acting because the counters live on across tests.
    return global->stats.Increment("connection pool", counter, 0);
}

int lines_with(const char *text) {
    int n = 0;
    // Counts matching lines rather than testing presence, so a test can tell one warning from two.
    for (const std::string &l : logbuffer_lines(global->logbuffer))
        if (l.find(text) != std::string::npos) n++;
    return n;
}

// A pool of its own and the process state its counters go to.
struct PoolRig {
    // Reset in stop before the peer ends are closed.
    std::unique_ptr<ServerPool> pool;
    // Test-side ends, each closed in stop; a test that closes one itself must erase it here or it
    // would be closed twice.
    std::vector<int> peers;

    void start() {
        test_global();
        // Made once and then kept across tests, so its counters accumulate between them.
        if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
        globalstats_init();  // adds nothing when already made
        pool = std::make_unique<ServerPool>();
    }
    void stop() {
        pool.reset();
        for (int p : peers) close(p);
    }

    // A connected socket for the pool; *peer receives the server's end.
    Socket *connected(int *peer) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        peers.push_back(sv[1]);
        *peer = sv[1];
        // The raw pointer passes to the pool through add_for_test or Add; whatever Find gives back
        // belongs to the test, which wraps it in a unique_ptr.
        return std::make_unique<Socket>(sv[0]).release();
    }
};

struct ServerPoolTest : ::testing::Test, PoolRig {
    LogRing ring;
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// The same over a general section made from the bundled section file.
struct ServerPoolSettings : testcfg::ConfigTest, PoolRig {
    GeneralSection *saved = nullptr;
    std::unique_ptr<GeneralSection> general;
    void SetUp() override {
        ConfigTest::SetUp();
        // The section definitions come from the source tree so GeneralSection can load poolsize
        // and pooltimeout.
        use_sections(testcfg::read_file(std::string(VELKARO_SOURCE_DIR) + "/conf/section.xml"));
        general = std::make_unique<GeneralSection>();
        // The process general_section is pointed at this test's own one and restored in TearDown
        // after the pool is gone; start runs last so the pool sees it.
        saved = general_section;
        general_section = general.get();
        start();
    }
    void TearDown() override {
        stop();
        general_section = saved;
        ConfigTest::TearDown();
    }
    // Builds a minimal configuration document with just the two values and loads it into this
    // test's general section.
    void configure(int poolsize, int pooltimeout) {
        general->load(config_doc("<velkaro><general><poolsize>" + std::to_string(poolsize) +
                                 "</poolsize><pooltimeout>" + std::to_string(pooltimeout) +
                                 "</pooltimeout></general></velkaro>"),
                      1);
    }
};

// Fills nearly every field, so each case below differs from a full key in one respect only; ssl,
// owner and proxy_domain keep their defaults.
serverpool_key_t base_key() {
    serverpool_key_t k;
    k.protocol = "http";
    k.host = "origin.example";
    k.port = 8080;
    k.forward_type = FORWARD_SOCKS5;
    k.proxy_host = "socks.example";
    k.proxy_port = 1080;
    k.proxy_user = "proxyuser";
    k.proxy_password = "ProxyPass";
    k.user = "Alice";
    k.password = "Secret";
    k.bind_address = "127.0.0.2";
    return k;
}
}  // namespace

// Per the table, protocol, host and parent host compare without letter case, while user, password
// and parent credentials compare exactly, and a set field never equals an absent one.
TEST_F(ServerPoolTest, HandsOutAConnectionOnlyForAnEqualKey) {
    struct Case {
        const char *name;
        void (*change)(serverpool_key_t &);
        bool hit;
    };
    const Case cases[] = {
        {"same key", [](serverpool_key_t &) {}, true},
        {"scheme and hosts in other letter cases",
         [](serverpool_key_t &k) { k.protocol = "HTTP"; k.host = "Origin.Example"; k.proxy_host = "SOCKS.example"; },
         true},
        {"other port", [](serverpool_key_t &k) { k.port = 8081; }, false},
        {"other scheme", [](serverpool_key_t &k) { k.protocol = "ftp"; }, false},
        {"SSL", [](serverpool_key_t &k) { k.ssl = 1; }, false},
        {"other route", [](serverpool_key_t &k) { k.forward_type = FORWARD_SOCKS4; }, false},
        {"other parent", [](serverpool_key_t &k) { k.proxy_host = "socks2.example"; }, false},
        {"other parent port", [](serverpool_key_t &k) { k.proxy_port = 1081; }, false},
        {"other parent user", [](serverpool_key_t &k) { k.proxy_user = "someone"; }, false},
        {"parent password in other letter cases", [](serverpool_key_t &k) { k.proxy_password = "proxypass"; }, false},
        {"no parent password", [](serverpool_key_t &k) { k.proxy_password = nullptr; }, false},
        {"parent domain", [](serverpool_key_t &k) { k.proxy_domain = "CORP"; }, false},
        {"user in other letter cases", [](serverpool_key_t &k) { k.user = "alice"; }, false},
        {"password in other letter cases", [](serverpool_key_t &k) { k.password = "secret"; }, false},
        {"user without password", [](serverpool_key_t &k) { k.password = nullptr; }, false},
        {"no credentials", [](serverpool_key_t &k) { k.user = nullptr; k.password = nullptr; }, false},
        {"other local address", [](serverpool_key_t &k) { k.bind_address = "127.0.0.3"; }, false},
        {"no local address", [](serverpool_key_t &k) { k.bind_address = nullptr; }, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        int peer;
        Socket *sock = connected(&peer);
        // Size 10 leaves room, so adding never evicts here.
        pool->add_for_test(sock, base_key(), kNow, 10);
        serverpool_key_t asked = base_key();
        tc.change(asked);
        std::unique_ptr<Socket> got(pool->Find(asked));
        if (tc.hit) {
            EXPECT_EQ(sock, got.get());
            // A hit takes the connection out of the pool as well as returning it.
            EXPECT_TRUE(pool->entries.empty());
        } else {
            EXPECT_EQ(nullptr, got);
            EXPECT_EQ(1u, pool->entries.size());
            // On a miss the pooled connection must stay open and listed.
            EXPECT_FALSE(peer_sees_close(peer));
            // Forced cleaning empties the pool so the next case starts with a single entry.
            pool->clean_for_test(1, kNow, 10, 30);
        }
    }
}

TEST_F(ServerPoolTest, AbsentAndEmptyTextsAreTheSameAndTheOldestMatchComesFirst) {
    serverpool_key_t plain;
    plain.protocol = "http";
    plain.host = "origin.example";
    plain.port = 80;
    int p1, p2;
    Socket *older = connected(&p1);
    Socket *newer = connected(&p2);
    pool->add_for_test(older, plain, kNow, 10);
    pool->add_for_test(newer, plain, kNow, 10);

    serverpool_key_t asked = plain;
    // Empty strings stand for the absent fields of plain, so this key must still find the plain
    // entries.
    asked.user = "";
    asked.password = "";
    asked.proxy_host = "";
    std::unique_ptr<Socket> first(pool->Find(asked));
    std::unique_ptr<Socket> second(pool->Find(plain));
    // Find takes the oldest matching entry first: older was added first, so it comes back first.
    EXPECT_EQ(older, first.get());
    EXPECT_EQ(newer, second.get());
}

TEST_F(ServerPoolTest, ConnectionsWithSomethingToSayAreDroppedNotReused) {
    struct Case {
        const char *name;
        void (*spoil)(Socket *sock, int peer);
        bool peer_reads;  // the peer can still see the pool's end close
    };
    // Each case spoils the older of two same-key connections; Find must drop it and return the
    // newer one.
    const Case cases[] = {
        {"server answered late", [](Socket *, int peer) {
             const char late[] = "HTTP/1.1 408 Request Timeout\r\n\r\n";
             // Bytes the server sent while pooled leave the pooled end readable.
             ASSERT_EQ((ssize_t)sizeof late - 1, write(peer, late, sizeof late - 1));
         }, true},
        {"server hung up", [](Socket *, int peer) { shutdown(peer, SHUT_RDWR); }, false},
        {"bytes left over in the socket", [](Socket *sock, int) { sock->PushFront("X", 1); }, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        int spoilt_peer, good_peer;
        Socket *spoilt = connected(&spoilt_peer);
        Socket *good = connected(&good_peer);
        pool->add_for_test(spoilt, base_key(), kNow, 10);
        pool->add_for_test(good, base_key(), kNow + 1, 10);
        tc.spoil(spoilt, spoilt_peer);

        std::unique_ptr<Socket> got(pool->Find(base_key()));
        EXPECT_EQ(good, got.get());  // the older, spoilt one is skipped
        // Empty because the spoilt one was closed and the good one handed out.
        EXPECT_TRUE(pool->entries.empty());
        if (tc.peer_reads) {
            EXPECT_TRUE(peer_sees_close(spoilt_peer));
        }
    }
}

// The check of a candidate is a system call: made with the pool's mutex
// held, it would stall every worker that looks for or returns a connection.
TEST_F(ServerPoolTest, ChecksCandidatesWithTheMutexFree) {
    // Static because the hook is a lambda with no captures, so it can only reach globals.
    static int checks, held;
    checks = held = 0;
    serverpool_check_hook_for_test = [](ServerPool *p) {
        checks++;
        // A successful trylock shows the mutex was free while this candidate was checked; the lock
        // is released at once.
        if (pthread_mutex_trylock(&p->lock) == 0) pthread_mutex_unlock(&p->lock);
        else held++;
    };
    int dead_peer, live_peer;
    Socket *dead = connected(&dead_peer);
    Socket *live = connected(&live_peer);
    pool->add_for_test(dead, base_key(), kNow, 10);
    pool->add_for_test(live, base_key(), kNow + 1, 10);
    // Closing the peer makes the older connection read as ended.
    close(dead_peer);  // the server behind the older one has gone
    peers.erase(std::find(peers.begin(), peers.end(), dead_peer));

    std::unique_ptr<Socket> got(pool->Find(base_key()));
    serverpool_check_hook_for_test = nullptr;
    EXPECT_EQ(live, got.get());
    // Two checks: the dead one, then the live one that is returned.
    EXPECT_EQ(2, checks);
    EXPECT_EQ(0, held);
    EXPECT_TRUE(pool->entries.empty());
    // The dead connection was dropped rather than put back.
    EXPECT_EQ(nullptr, pool->Find(base_key()));
}

// A connection a server bound to one client's credentials serves that
// client alone, before the shared ones it may also take, and goes when the
// client connection ends.
TEST_F(ServerPoolTest, BoundConnectionServesItsOwnerAloneAndFirst) {
    serverpool_key_t bound = base_key();
    bound.owner = 7;
    serverpool_key_t other = base_key();
    other.owner = 9;
    int shared_peer, bound_peer;
    Socket *shared = connected(&shared_peer);
    Socket *owned = connected(&bound_peer);
    pool->add_for_test(shared, base_key(), kNow, 10);
    pool->add_for_test(owned, bound, kNow + 1, 10);

    // Keys without owner 7 get only the shared connection; the null second Find shows the bound
    // one is never handed to them. The shared one is then put back for the next key.
    for (const serverpool_key_t &k : {base_key(), other}) {
        std::unique_ptr<Socket> got(pool->Find(k));
        EXPECT_EQ(shared, got.get());
        EXPECT_EQ(nullptr, pool->Find(k));
        pool->add_for_test(got.release(), base_key(), kNow + 2, 10);
    }
    std::unique_ptr<Socket> first(pool->Find(bound));
    std::unique_ptr<Socket> second(pool->Find(bound));
    // The owner gets its bound connection first and the shared one after.
    EXPECT_EQ(owned, first.get());
    EXPECT_EQ(shared, second.get());

    // The client connection ends: its connections close, the shared stay.
    pool->add_for_test(first.release(), bound, kNow + 3, 10);
    pool->add_for_test(second.release(), base_key(), kNow + 3, 10);
    // Release(7) closes just the entries with owner 7.
    pool->Release(7);
    EXPECT_TRUE(peer_sees_close(bound_peer));
    EXPECT_FALSE(peer_sees_close(shared_peer));
    ASSERT_EQ(1u, pool->entries.size());
    EXPECT_EQ(shared, pool->entries.front().sock);
}

TEST_F(ServerPoolTest, CountsHitsAndMisses) {
    unsigned hits = counted("hit"), misses = counted("miss");
    uint64_t pool_hits = performance_log->get_connection_pool_hit();

    // Finding nothing in an empty pool counts one miss; the later find counts one hit and one pool
    // hit in the performance log.
    EXPECT_EQ(nullptr, pool->Find(base_key()));  // empty pool
    int peer;
    pool->add_for_test(connected(&peer), base_key(), kNow, 10);
    std::unique_ptr<Socket> got(pool->Find(base_key()));
    ASSERT_NE(nullptr, got);

    EXPECT_EQ(hits + 1, counted("hit"));
    EXPECT_EQ(misses + 1, counted("miss"));
    EXPECT_EQ(pool_hits + 1, performance_log->get_connection_pool_hit());
}

TEST_F(ServerPoolTest, AFullPoolClosesItsOldestAndWarnsOncePerSize) {
    std::vector<int> ends(4);
    std::vector<Socket *> socks;
    for (int i = 0; i < 3; i++) {
        socks.push_back(connected(&ends[i]));
        // Size 2 with three adds: the third evicts the oldest, ends[0], and logs the warning.
        pool->add_for_test(socks[i], base_key(), kNow + i, 2);
    }
    ASSERT_EQ(2u, pool->entries.size());
    EXPECT_EQ(socks[1], pool->entries.front().sock);
    EXPECT_EQ(socks[2], pool->entries.back().sock);
    EXPECT_TRUE(peer_sees_close(ends[0]));
    EXPECT_FALSE(peer_sees_close(ends[1]));
    const char warning[] =
        "Connection Pool: size:2 is inadequate, consider increasing this, else reduce "
        "Connection Pool Timeout";
    EXPECT_EQ(1, lines_with(warning));

    // The same size again: no second warning until a clean pass.
    socks.push_back(connected(&ends[3]));
    pool->add_for_test(socks[3], base_key(), kNow + 3, 2);
    // The fourth add evicts socks[1] without a second warning.
    EXPECT_TRUE(peer_sees_close(ends[1]));
    EXPECT_EQ(1, lines_with(warning));
    // A cleaning pass that drops nothing (two entries, aged 1 and 0) lets the next overflow warn
    // again.
    pool->clean_for_test(0, kNow + 3, 2, 30);
    int peer;
    pool->add_for_test(connected(&peer), base_key(), kNow + 4, 2);
    EXPECT_EQ(2, lines_with(warning));
}

TEST_F(ServerPoolTest, CleanDropsIdleAndExcessConnections) {
    struct Case {
        const char *name;
        std::vector<int> ages;  // seconds since each was pooled, oldest first
        int size;
        int timeout;
        int force;
        std::vector<int> kept;  // indexes into ages
    };
    // Entries aged at least the time-out go: with 30, ages 31 and 30 are dropped and 29 and 0
    // stay. Of the rest, the oldest size + 1 stay, so size 1 keeps two and size 0 keeps one. Force
    // drops all.
    const Case cases[] = {
        {"idle for the pool time-out", {31, 30, 29, 0}, 10, 30, 0, {2, 3}},
        {"one more than the size stays", {3, 2, 1, 0}, 1, 30, 0, {0, 1}},
        {"size 0 keeps the oldest", {3, 2}, 0, 30, 0, {0}},
        {"force", {3, 2, 1}, 10, 30, 1, {}},
        {"empty pool", {}, 10, 30, 0, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<int> ends(tc.ages.size());
        std::vector<Socket *> socks;
        for (size_t i = 0; i < tc.ages.size(); i++) {
            socks.push_back(connected(&ends[i]));
            // Size 100 keeps adds from evicting anything before the pass.
            pool->add_for_test(socks[i], base_key(), kNow - tc.ages[i], 100);
        }
        pool->clean_for_test(tc.force, kNow, tc.size, tc.timeout);

        // After the pass this still reads the number added, not the number left.
        EXPECT_EQ(tc.ages.size(), performance_log->get_connection_pool_size());
        std::vector<Socket *> expected;
        for (int k : tc.kept) expected.push_back(socks[k]);
        std::vector<Socket *> left;
        for (const serverpool_t &e : pool->entries) left.push_back(e.sock);
        EXPECT_EQ(expected, left);
        for (size_t i = 0; i < ends.size(); i++) {
            bool kept = std::find(tc.kept.begin(), tc.kept.end(), (int)i) != tc.kept.end();
            EXPECT_EQ(!kept, peer_sees_close(ends[i])) << "connection " << i;
        }
        // Forced cleaning closes whatever is left before the next case.
        pool->clean_for_test(1, kNow, tc.size, tc.timeout);
    }
}

TEST_F(ServerPoolTest, ShowsThePooledConnectionsEscaped) {
    serverpool_key_t plain;
    plain.protocol = "http";
    plain.host = "a<b>.example";
    plain.port = 80;
    int p1, p2;
    struct timespec now;
    // Times are taken from the monotonic clock, so the printed age of an entry pooled at now - 7
    // is at least 7.
    clock_gettime(CLOCK_MONOTONIC, &now);
    pool->add_for_test(connected(&p1), plain, now.tv_sec - 7, 10);
    serverpool_key_t with_user = plain;
    with_user.protocol = "ftp";
    with_user.host = "files.example";
    with_user.port = 21;
    with_user.user = "bob&co";
    pool->add_for_test(connected(&p2), with_user, now.tv_sec - 7, 10);

    Filebuf page;
    pool->show_pool(&page);
    std::string text(page.data, page.size);
    const std::string head =
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td>"
        "<td>Username</td><td>Age</td></tr>\n";
    // Rows alternate listeven and listodd, host and user are HTML-escaped, and an absent user
    // shows as (none).
    const char *rows[] = {
        "<tr class=\"listeven\"><td>http</td><td>a&lt;b&gt;.example</td><td>80</td><td>(none)</td><td>",
        "<tr class=\"listodd\"><td>ftp</td><td>files.example</td><td>21</td><td>bob&amp;co</td><td>",
    };
    ASSERT_EQ(0u, text.find(head));
    size_t at = head.size();
    for (const char *row : rows) {
        SCOPED_TRACE(row);
        ASSERT_EQ(at, text.find(row, at));
        at += strlen(row);
        EXPECT_GE(atoi(text.c_str() + at), 7);  // idle seconds: at least the seven it was given
        // Skips the age itself, which depends on how long the test has run.
        at = text.find("</td></tr>\n", at) + strlen("</td></tr>\n");
    }
    EXPECT_EQ("</table>\n", text.substr(at));
}

TEST_F(ServerPoolTest, DescriptorShortageEmptiesTheProcessPool) {
    GLOBAL *g = test_global();
    ServerPool *saved = g->serverpool;
    // With no process pool, serverpool_init makes one and stores it in g->serverpool.
    g->serverpool = nullptr;
    serverpool_init();
    std::unique_ptr<ServerPool> made(g->serverpool);
    ASSERT_NE(nullptr, made);
    int peer;
    made->add_for_test(connected(&peer), base_key(), kNow, 10);

    // A descriptor shortage must close every connection in the process pool.
    fd_failure();

    EXPECT_TRUE(made->entries.empty());
    EXPECT_TRUE(peer_sees_close(peer));
    // Cleared along with restoring the saved pool, before made is freed at the end of the test.
    compat_serverpool_clean = nullptr;
    g->serverpool = saved;
}

TEST_F(ServerPoolSettings, SizeAndIdleTimeComeFromTheGeneralSection) {
    configure(1, 1000);
    int p1, p2;
    Socket *first = connected(&p1);
    Socket *second = connected(&p2);
    // Add takes the current time and the configured size, so with poolsize 1 the second add evicts
    // the first.
    pool->Add(first, base_key());
    pool->Add(second, base_key());
    ASSERT_EQ(1u, pool->entries.size());
    EXPECT_EQ(second, pool->entries.front().sock);
    EXPECT_TRUE(peer_sees_close(p1));

    // Time-out 1000 and one entry at size 1 leave nothing to drop.
    pool->Clean(0);  // neither idle long enough nor past the size
    EXPECT_EQ(1u, pool->entries.size());
    configure(1, 0);
    // A time-out of 0 makes every entry count as idle, so the pass empties the pool.
    pool->Clean(0);  // everything has idled for 0 seconds
    EXPECT_TRUE(pool->entries.empty());
    EXPECT_TRUE(peer_sees_close(p2));
}
