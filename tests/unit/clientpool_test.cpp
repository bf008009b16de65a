#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientpool.h"
#include "compat.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "main.h"
#include "mem.h"
#include "network.h"
#include "performance.h"
#include "socket.h"
#include "test_support.h"
#include "threads.h"

namespace {
using Clock = std::chrono::steady_clock;

// Polls pred every few milliseconds for at most five seconds.
template <typename Pred>
bool eventually(Pred pred) {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// The worker body of these tests: it only records the connection it was
// given and ends; the test closes the connection.
std::mutex g_served_lock;
std::vector<CONNECTION_T *> g_served;

void *recording_worker(void *arg) {
    {
        std::lock_guard<std::mutex> g(g_served_lock);
        g_served.push_back(static_cast<CONNECTION_T *>(arg));
    }
    thread_release_slot();
    return nullptr;
}

std::vector<CONNECTION_T *> served() {
    std::lock_guard<std::mutex> g(g_served_lock);
    return g_served;
}

// True when the peer's end reports that the pool's end was closed.
bool peer_sees_close(int peer) {
    char b;
    ssize_t r = recv(peer, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return r == 0 || (r == -1 && errno == ECONNRESET);
}

constexpr time_t kStart = 100000;  // the injected start of a pass

// A pool of its own, a worker entry that records, a small thread table.
struct PoolRig {
    std::unique_ptr<ClientPool> pool;
    std::vector<int> peers;
    int saved_max = 0;

    void start() {
        test_global();
        if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
        threads_init();
        saved_max = MAXTHREADS;
        MAXTHREADS = 8;
        process_entry = recording_worker;
        new_client = 0;
        pool = std::make_unique<ClientPool>();
    }
    void stop() {
        pool.reset();
        EXPECT_TRUE(eventually([] {
            statm_t counts;
            thread_report(&counts);
            return counts.size == (unsigned long)MAXTHREADS - 1;  // first word: free slots
        })) << "a worker did not end";
        std::lock_guard<std::mutex> g(g_served_lock);
        for (CONNECTION_T *c : g_served) net_close(c);
        g_served.clear();
        for (int p : peers) close(p);
        process_entry = nullptr;
        MAXTHREADS = saved_max;
    }

    // A connection over a socket pair, pooled at added with an idle limit
    // (into the test's pool unless another is given); *peer receives the
    // client's end.
    CONNECTION_T *pooled(unsigned id, int requests, time_t added, int limit, int *peer,
                         ClientPool *into = nullptr) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        CONNECTION_T *c = connection_new();
        c->client = std::make_unique<Socket>(sv[0]).release();
        c->client_id = id;
        c->client_ip = xstrdup("127.0.0.1");
        c->requests = requests;
        (into != nullptr ? into : pool.get())->add_for_test(c, added, limit);
        peers.push_back(sv[1]);
        *peer = sv[1];
        return c;
    }

    std::vector<CONNECTION_T *> listed() {
        std::vector<CONNECTION_T *> out;
        for (const clientpool_t &e : pool->entries) out.push_back(e.conn);
        return out;
    }
};

struct ClientPoolTest : ::testing::Test, PoolRig {
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};
}  // namespace

TEST_F(ClientPoolTest, HandsTheReadableConnectionToAWorker) {
    int pa, pb, pc;
    CONNECTION_T *a = pooled(1, 0, kStart, 60, &pa);
    // Past its time-out as well: a waiting request wins, and it is served,
    // never also closed.
    CONNECTION_T *b = pooled(2, 3, kStart - 120, 60, &pb);
    CONNECTION_T *c = pooled(3, 0, kStart, 60, &pc);
    int pd;
    CONNECTION_T *d = pooled(4, 1, kStart, 60, &pd);
    const char request[] = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
    ASSERT_EQ((ssize_t)sizeof request - 1, write(pb, request, sizeof request - 1));
    // Input the socket already holds is invisible to poll but waits all the same.
    d->client->PushFront("GET", 3);
    uint64_t handled = performance_log->get_connections_handled();

    pool->poll_pass_for_test(1000, kStart);

    ASSERT_TRUE(eventually([] { return served().size() == 2; }));
    std::vector<CONNECTION_T *> got = served();
    std::sort(got.begin(), got.end());
    std::vector<CONNECTION_T *> want = {b, d};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_EQ((std::vector<CONNECTION_T *>{a, c}), listed());
    EXPECT_FALSE(peer_sees_close(pa));
    EXPECT_FALSE(peer_sees_close(pb));
    EXPECT_FALSE(peer_sees_close(pc));
    // Four were polled; the two that never served a request count as new.
    EXPECT_EQ(4u, performance_log->get_clients_in_pool());
    EXPECT_EQ(handled + 2, performance_log->get_connections_handled());
}

TEST_F(ClientPoolTest, AConnectionBackFromAWorkerIsHandedOverAgain) {
    // A kept-alive connection goes round pool and worker many times; each
    // round must watch it afresh, for its next request only.
    int peer;
    CONNECTION_T *c = pooled(1, 1, kStart, 60, &peer);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        pool->poll_pass_for_test(0, kStart);
        EXPECT_TRUE(served().empty());  // nothing sent yet: it waits
        ASSERT_EQ(1, write(peer, "G", 1));
        pool->poll_pass_for_test(1000, kStart);
        ASSERT_TRUE(eventually([] { return served().size() == 1; }));
        ASSERT_TRUE(pool->entries.empty());
        {
            std::lock_guard<std::mutex> g(g_served_lock);
            g_served.clear();
        }
        char b;
        ASSERT_EQ(1, read(c->client->fd, &b, 1));  // the worker reads the request
        pool->add_for_test(c, kStart, 60);
    }
    EXPECT_FALSE(peer_sees_close(peer));
}

TEST_F(ClientPoolTest, ClosesConnectionsThatHangUpOrIdlePastTheirLimit) {
    struct Case {
        const char *name;
        int age;      // seconds in the pool at the pass's start
        int limit;    // the connection's idle limit
        bool hangup;  // the client closes its end
        bool closed;
    };
    const Case cases[] = {
        {"just pooled", 0, 60, false, false},
        {"one second short", 59, 60, false, false},
        {"at its limit", 60, 60, false, true},
        {"past its limit", 61, 60, false, true},
        {"short keep-alive limit", 5, 5, false, true},
        {"client hung up", 0, 60, true, true},
    };
    // A hand-off would be counted as a failed one: none may happen.
    process_entry = nullptr;
    uint64_t errors = performance_log->get_threading_error();
    std::vector<CONNECTION_T *> conns;
    std::vector<int> ends;
    unsigned id = 1;
    for (const Case &tc : cases) {
        int peer;
        conns.push_back(pooled(id++, 1, kStart - tc.age, tc.limit, &peer));
        ends.push_back(peer);
        if (tc.hangup) {
            close(peer);
            peers.erase(std::find(peers.begin(), peers.end(), peer));
        }
    }

    pool->poll_pass_for_test(0, kStart);

    std::vector<CONNECTION_T *> left = listed();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &tc = cases[i];
        SCOPED_TRACE(tc.name);
        bool listed_now = std::find(left.begin(), left.end(), conns[i]) != left.end();
        EXPECT_EQ(!tc.closed, listed_now);
        if (!tc.hangup) {
            EXPECT_EQ(tc.closed, peer_sees_close(ends[i]));
        }
    }
    EXPECT_EQ(errors, performance_log->get_threading_error());  // the hung-up one too
}

TEST_F(ClientPoolTest, ClosesTheConnectionWhenNoWorkerCanStart) {
    process_entry = nullptr;  // no idle worker and no way to start one
    int peer;
    pooled(1, 0, kStart, 60, &peer);
    ASSERT_EQ(1, write(peer, "G", 1));
    uint64_t errors = performance_log->get_threading_error();

    pool->poll_pass_for_test(1000, kStart);

    EXPECT_TRUE(pool->entries.empty());
    EXPECT_TRUE(peer_sees_close(peer));
    EXPECT_EQ(errors + 1, performance_log->get_threading_error());
}

TEST_F(ClientPoolTest, CleanEmptiesThePoolWhileItIsPolled) {
    std::vector<int> ends(3);
    for (int i = 0; i < 3; i++) pooled(i + 1, 0, kStart, 60, &ends[i]);
    pool->poll_pass_for_test(0, kStart);  // takes the wake-up bytes of the adds
    ASSERT_EQ(3u, pool->entries.size());

    // The pass blocks in poll with all three; Clean must take them away
    // and wake it, so it returns long before its ten seconds.
    std::thread poller([this] { pool->poll_pass_for_test(10000, kStart); });
    pool->Clean();
    poller.join();

    EXPECT_TRUE(pool->entries.empty());
    for (int p : ends) EXPECT_TRUE(peer_sees_close(p));
    EXPECT_TRUE(served().empty());
    pool->poll_pass_for_test(0, kStart);
    EXPECT_EQ(0u, performance_log->get_clients_in_pool());  // the wake pipe alone
}

namespace {
PoolRig *g_fixture = nullptr;
int g_reused_peer = -1;
CONNECTION_T *g_newcomer = nullptr;

// Between the poll and the walk: the polled connection goes, and a new
// one arrives, idle far past its limit and with a request waiting.
void replace_polled_connection() {
    clientpool_after_poll_for_test = nullptr;
    g_fixture->pool->Clean();
    g_newcomer = g_fixture->pooled(2, 1, kStart - 1000, 60, &g_reused_peer);
    (void)!write(g_reused_peer, "G", 1);
}
}  // namespace

TEST_F(ClientPoolTest, PollResultsBelongToTheEntriesThatWerePolled) {
    int peer;
    CONNECTION_T *old = pooled(1, 1, kStart, 60, &peer);
    int old_fd = old->client->fd;
    pool->poll_pass_for_test(0, kStart);  // takes the wake-up byte of the add
    g_fixture = this;
    clientpool_after_poll_for_test = replace_polled_connection;
    process_entry = nullptr;  // a hand-off would close it and count an error
    uint64_t errors = performance_log->get_threading_error();

    // The old connection reports input; the newcomer most likely reuses its
    // descriptor number.
    ASSERT_EQ(1, write(peer, "G", 1));
    pool->poll_pass_for_test(10000, kStart);

    ASSERT_NE(nullptr, g_newcomer);
    if (g_newcomer->client->fd != old_fd) GTEST_SKIP() << "descriptor number not reused";
    // Neither closed for its age nor handed over by the old entry's result:
    // it waits for a pass that polls it.
    EXPECT_EQ((std::vector<CONNECTION_T *>{g_newcomer}), listed());
    EXPECT_FALSE(peer_sees_close(g_reused_peer));
    EXPECT_TRUE(peer_sees_close(peer));
    EXPECT_EQ(errors, performance_log->get_threading_error());
}

TEST_F(ClientPoolTest, EachPassDrainsTheWakePipe) {
    // Wake-ups never block, even on a full pipe.
    for (int i = 0; i < (1 << 18); i++) pool->Wakeup();
    const char byte = 0;
    ASSERT_EQ(-1, write(pool->wake_pipe[1], &byte, 1));
    ASSERT_EQ(EAGAIN, errno);

    pool->poll_pass_for_test(0, kStart);

    char b;
    EXPECT_EQ(-1, read(pool->wake_pipe[0], &b, 1));
    EXPECT_EQ(EAGAIN, errno);
}

TEST_F(ClientPoolTest, AFinishedWorkerTakesReadyConnectionsItself) {
    int quiet_peer, ready_peer, second_peer, gone_peer;
    CONNECTION_T *quiet = pooled(1, 1, kStart, 60, &quiet_peer);
    CONNECTION_T *gone = pooled(2, 1, kStart, 60, &gone_peer);
    CONNECTION_T *ready = pooled(3, 1, kStart, 60, &ready_peer);
    CONNECTION_T *second = pooled(4, 1, kStart, 60, &second_peer);
    pool->poll_pass_for_test(0, kStart);  // takes the wake-up bytes of the adds
    ASSERT_EQ(1, write(gone_peer, "G", 1));
    close(gone_peer);
    peers.erase(std::find(peers.begin(), peers.end(), gone_peer));
    ASSERT_EQ(1, write(ready_peer, "G", 1));
    ASSERT_EQ(1, write(second_peer, "G", 1));

    // Both waiting requests, each once, and never the client that hung up.
    std::vector<CONNECTION_T *> got;
    for (int i = 0; i < 4; i++)
        if (CONNECTION_T *c = pool->take_ready()) got.push_back(c);
    std::sort(got.begin(), got.end());
    std::vector<CONNECTION_T *> want = {ready, second};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_EQ((std::vector<CONNECTION_T *>{quiet}), listed());
    EXPECT_FALSE(peer_sees_close(quiet_peer));
    EXPECT_TRUE(served().empty());  // no worker was woken for them
    (void)gone;
    for (CONNECTION_T *c : got) net_close(c);
}

TEST_F(ClientPoolTest, WhileWorkersServeARequestNobodyTakesStillGetsAWorker) {
    int peer;
    CONNECTION_T *c = pooled(1, 1, kStart, 60, &peer);
    pool->poll_pass_for_test(0, kStart);
    pool->worker_busy();  // a worker serving something slow takes nothing
    ASSERT_EQ(1, write(peer, "G", 1));

    // The pass waits a tick, not its ten seconds, and hands the request on.
    pool->poll_pass_for_test(10000, kStart);
    pool->worker_idle();

    EXPECT_TRUE(eventually([] { return served().size() == 1; }));
    EXPECT_EQ((std::vector<CONNECTION_T *>{c}), served());
    EXPECT_TRUE(pool->entries.empty());
}

TEST_F(ClientPoolTest, TheOnlyBusyWorkerWaitsForItsClientsNextRequest) {
    int peer, other_peer;
    CONNECTION_T *c = pooled(1, 1, kStart, 60, &peer);
    pool->poll_pass_for_test(0, kStart);
    pool->worker_busy();
    // The request comes while the worker waits on the pool's event set: it
    // is the worker's, and the pool thread hands nothing over.
    CONNECTION_T *got = nullptr;
    std::thread worker([&] { got = pool->next_ready(10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1, write(peer, "G", 1));
    worker.join();
    EXPECT_EQ(c, got);
    EXPECT_TRUE(pool->entries.empty());

    // With a second worker busy, nobody waits: the worker takes what is
    // ready and is told at once when nothing is.
    CONNECTION_T *other = pooled(2, 1, kStart, 60, &other_peer);
    pool->worker_busy();
    EXPECT_EQ(nullptr, pool->next_ready(10000));
    ASSERT_EQ(1, write(other_peer, "G", 1));
    EXPECT_TRUE(eventually([&] {
        CONNECTION_T *next = pool->next_ready(10000);
        return next == other;
    }));
    pool->worker_idle();
    pool->worker_idle();
    EXPECT_TRUE(served().empty());
    net_close(c);
    net_close(other);
}

TEST_F(ClientPoolTest, ANewClientIsWatchedWhileTheOnlyWorkerServes) {
    // One worker serves a long request and nothing else is pooled: the pool
    // thread waits long.  A client accepted meanwhile must not wait for that.
    pool->worker_busy();
    int peer = -1;
    CONNECTION_T *c = nullptr;
    std::thread acceptor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c = pooled(1, 0, kStart, 60, &peer);
        (void)!write(peer, "G", 1);
    });
    auto t0 = Clock::now();
    pool->poll_pass_for_test(10000, kStart);
    acceptor.join();
    // Woken by the accept, not by the end of its ten seconds.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    pool->poll_pass_for_test(0, kStart);  // the request, if the pass woke before it
    pool->worker_idle();
    EXPECT_TRUE(eventually([] { return served().size() == 1; }));
    EXPECT_EQ((std::vector<CONNECTION_T *>{c}), served());
}

TEST_F(ClientPoolTest, LoadSheddingClosesTheOldestWhileThreadsWouldRunShort) {
    // 8 slots, factor 1: shedding goes on while 8 / (pooled + 1) <= 1.
    std::vector<int> ends(6);
    std::vector<CONNECTION_T *> conns;
    for (int i = 0; i < 6; i++) conns.push_back(pooled(i + 1, 1, kStart, 60, &ends[i]));
    int saved_factor = overload_factor;
    overload_factor = 1;
    pool->load_shedding();
    overload_factor = saved_factor;

    EXPECT_EQ((std::vector<CONNECTION_T *>{conns[3], conns[4], conns[5]}), listed());
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i < 3, peer_sees_close(ends[i]));
    }
}

TEST_F(ClientPoolTest, ShowsThePooledConnections) {
    const std::string head =
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    Filebuf empty;
    pool->show_connections(&empty);
    EXPECT_EQ(head + "</table>\n", std::string(empty.data, empty.size));

    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int p1, p2, p3;
    pooled(7, 0, now.tv_sec - 5, 60, &p1);
    pooled(9, 3, now.tv_sec - 5, 60, &p2);
    pooled(11, 1, now.tv_sec - 5, 60, &p3);
    Filebuf page;
    pool->show_connections(&page);
    std::string text(page.data, page.size);
    ASSERT_EQ(0u, text.find(head));
    const char *rows[] = {
        "<tr class=\"listeven\"><td>7</td><td>127.0.0.1</td><td>0</td><td>",
        "<tr class=\"listodd\"><td>9</td><td>127.0.0.1</td><td>3</td><td>",
        "<tr class=\"listeven\"><td>11</td><td>127.0.0.1</td><td>1</td><td>",
    };
    size_t at = head.size();
    for (const char *row : rows) {
        SCOPED_TRACE(row);
        ASSERT_EQ(at, text.find(row, at));
        at += strlen(row);
        EXPECT_GE(atoi(text.c_str() + at), 5);  // idle seconds: at least the five it was given
        at = text.find("</td></tr>\n", at) + strlen("</td></tr>\n");
    }
    EXPECT_EQ("</table>\n", text.substr(at));
}

TEST_F(ClientPoolTest, DescriptorShortageEmptiesTheProcessPool) {
    GLOBAL *g = test_global();
    ClientPool *saved = g->clientpool;
    g->clientpool = nullptr;
    clientpool_init();
    std::unique_ptr<ClientPool> made(g->clientpool);
    ASSERT_NE(nullptr, made);
    int peer;
    pooled(1, 0, kStart, 60, &peer, made.get());

    fd_failure();

    EXPECT_TRUE(made->entries.empty());
    EXPECT_TRUE(peer_sees_close(peer));
    compat_clientpool_clean = nullptr;
    g->clientpool = saved;
}

namespace {
// The pool's fixture over a general section built from the bundled section
// file and a configuration of its own.
struct ClientPoolSettings : testcfg::ConfigTest, PoolRig {
    GeneralSection *saved = nullptr;
    std::unique_ptr<GeneralSection> general;
    void SetUp() override {
        ConfigTest::SetUp();
        use_sections(testcfg::read_file(std::string(VELKARO_SOURCE_DIR) + "/conf/section.xml"));
        general = std::make_unique<GeneralSection>();
        saved = general_section;
        general_section = general.get();
        start();
    }
    void TearDown() override {
        stop();
        general_section = saved;
        ConfigTest::TearDown();
    }
};
}  // namespace

TEST_F(ClientPoolSettings, IdleLimitIsTheFirstRequestOrTheKeepAliveTimeOut) {
    general->load(config_doc("<velkaro><general><rule><enabled>true</enabled><timeout>11</timeout>"
                             "<keeptimeout>4</keeptimeout><maxdbuffer>0</maxdbuffer>"
                             "<maxubuffer>0</maxubuffer><compressout>false</compressout>"
                             "<compressin>false</compressin><xforwardedfor>false</xforwardedfor>"
                             "<via>false</via></rule></general></velkaro>"),
                  1);
    for (int requests : {0, 1}) {
        SCOPED_TRACE(requests);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        peers.push_back(sv[1]);
        CONNECTION_T *c = connection_new();
        c->client = std::make_unique<Socket>(sv[0]).release();
        c->requests = requests;
        pool->Add(c);
        EXPECT_EQ(requests == 0 ? 11 : 4, pool->entries.back().idle_limit);
    }
    EXPECT_EQ(1, new_client);  // only the one that served no request yet
}
