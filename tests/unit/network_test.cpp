/*
 * Tests the network layer: the DNS cache and its counters, outgoing net_connect, the listener
 * table socklist, and the network configuration section. Stats and performance counters are
 * process-wide, so DNS and connection tests compare Counts snapshots taken before and after.
 * Network's SetUp makes sure the cache, stats and performance log exist, empties the cache and
 * resets listeners; TearDown closes every listener, so each test starts with slot 0 free. Failures
 * that need the system resolver run in a forked child inside private namespaces, so no query
 * leaves the machine.
 */
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat.h"
#include "config_helpers.h"
#include "connection.h"
#include "hash.h"
#include "lock.h"
#include "misc.h"
#include "performance.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"

namespace {

// Returns 0 both for a missing group and for a missing counter, which is why tests compare changes
// rather than absolute values; the group is read under its shared lock.
uint32_t stat_value(const char *group, const char *counter) {
    StatGroup *g = global->stats.find(group);
    if (g == nullptr) return 0;
    SharedReadGuard guard(g->lock, LK_INTERNAL);
    for (const StatCounter &c : g->counters)
        if (c.name == counter) return c.value;
    return 0;
}

// The counters a test looks at, read at one moment.
struct Counts {
    uint32_t dns_hit, dns_miss, dns_failures, connected, failed;
    uint64_t perf_hit, perf_miss, perf_fail, perf_new, perf_connfail, perf_closed;
    // Reads every counter in one call, so a before and after pair can be compared field by field.
    static Counts now() {
        return {stat_value("DNS cache", "hit"),
                stat_value("DNS cache", "miss"),
                stat_value("network", "DNS failures"),
                stat_value("network", "successful connections"),
                stat_value("network", "failed connections"),
                performance_log->get_dns_hit(),
                performance_log->get_dns_miss(),
                performance_log->get_dns_fail(),
                performance_log->get_new_connection(),
                performance_log->get_connection_fail(),
                performance_log->get_connections_closed()};
    }
};

// Empties the cache under its mutex, so the first look-up of a name in a test is a miss.
void dnscache_flush() {
    MutexGuard g(global->dnscache_lock, LK_INTERNAL);
    hash_expire_at(global->dnscache, 0, std::numeric_limits<time_t>::max());
}

// The cached address text of key, or "" when there is no entry.
std::string cached(const char *key, time_t *when = nullptr) {
    // The key is looked up exactly as given, so callers pass the lower-case form the cache stores.
    MutexGuard g(global->dnscache_lock, LK_INTERNAL);
    HASH_NODE *n = hash_search(global->dnscache, key);
    if (n == nullptr) return "";
    if (when != nullptr) *when = n->time;
    return static_cast<const char *>(n->data);
}

// Formats the first IPv4 address of a look-up result; "(null)" marks a failed look-up so it
// compares like any other string.
std::string address_of(HOSTENT *h) {
    if (h == nullptr) return "(null)";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h->address, text, sizeof text);
    return text;
}

using HostPtr = std::unique_ptr<HOSTENT, void (*)(HOSTENT *)>;
// Results are wrapped so hostent_free runs even when an assertion returns early; dns_at supplies
// the time the cache sees for the look-up.
HostPtr dns(const char *host) { return HostPtr(net_dns(host), hostent_free); }
HostPtr dns_at(const char *host, time_t now) {
    return HostPtr(net_dns_at_for_test(host, now), hostent_free);
}

// A plain loopback listener for net_connect to reach.
class Peer {
public:
    // Binding to port 0 lets the system pick a free port. If any step fails, port_ stays 0, which
    // tests check before use.
    explicit Peer(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(fd_, backlog) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Peer() { close(fd_); }
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Accepts one connection (bounded wait); -1 when none came.
    int accept_one(std::string *peer_ip = nullptr) {
        struct pollfd p = {fd_, POLLIN, 0};
        // Waits at most five seconds, so a connection that never arrives fails the test instead of
        // hanging it.
        if (poll(&p, 1, 5000) != 1) return -1;
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        int fd = accept(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        if (peer_ip != nullptr) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            *peer_ip = text;
        }
        return fd;
    }
private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening on it a moment ago.
int free_port() {
    // The port is read while bound, then released when p goes out of scope.
    Peer p;
    return p.port();
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // When the connection is refused, the socket is closed and -1 returned.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// These helpers read the descriptor flags and the file status flags to tell close-on-exec and
// non-blocking mode.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Runs body in a child with a network and mount namespace of its own: no
// interface is up (so nothing leaves the child, not even a resolver
// query), and hosts is its /etc/hosts.  Returns what body returned ("" for
// success), or "SKIP" when the namespace cannot be made here.
std::string in_private_network(const std::string &hosts, const std::function<std::string()> &body) {
    char dir_template[] = "/tmp/velkaro-net-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return "mkdtemp failed";
    std::string dir = dir_template;
    std::string hosts_path = dir + "/hosts", resolv_path = dir + "/resolv.conf";
    for (const auto &f : {std::make_pair(hosts_path, hosts),
                          std::make_pair(resolv_path, std::string("nameserver 127.0.0.1\n"))}) {
        FILE *out = fopen(f.first.c_str(), "w");
        if (out == nullptr) return "cannot write " + f.first;
        fputs(f.second.c_str(), out);
        fclose(out);
    }
    int pipefd[2];
    if (pipe(pipefd) == -1) return "pipe failed";
    pid_t pid = fork();
    // In the child, the uid and gid are read before unshare, because inside a new user namespace
    // they read as unmapped until the maps are written.
    if (pid == 0) {
        close(pipefd[0]);
        std::string result;
        uid_t uid = getuid();
        gid_t gid = getgid();
        // Without privilege the first unshare fails; the second one also creates a user namespace
        // in which the process can map itself to root. setgroups must be denied before gid_map can
        // be written.
        bool ok = unshare(CLONE_NEWNS | CLONE_NEWNET) == 0;
        if (!ok && unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
            // Become root of a user namespace of our own to mount.
            auto put = [](const char *path, const std::string &text) {
                int fd = open(path, O_WRONLY);
                bool done = fd != -1 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
                if (fd != -1) close(fd);
                return done;
            };
            ok = put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
                 put("/proc/self/setgroups", "deny") &&
                 put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
        }
        // Making the mount tree private keeps the bind mounts from reaching the host. resolv.conf
        // is bound only when it exists, since a bind mount needs an existing target.
        ok = ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(hosts_path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        if (ok && access("/etc/resolv.conf", F_OK) == 0)
            ok = mount(resolv_path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        result = ok ? body() : "SKIP";
        // _exit skips the exit handlers and destructors copied from the parent; a failed write
        // ends the child with status 2.
        if (write(pipefd[1], result.data(), result.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipefd[1]);
    std::string result;
    if (pid == -1) result = "fork failed";
    char buf[512];
    // The parent polls in 100 ms steps for up to 600 rounds, about a minute, and collects the
    // child's text until the pipe reaches end of file.
    struct pollfd p = {pipefd[0], POLLIN, 0};
    // At most a minute: the child ends by itself well before.
    for (int rounds = 0; pid != -1 && rounds < 600; rounds++) {
        if (poll(&p, 1, 100) == 0) continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        result.append(buf, n);
    }
    close(pipefd[0]);
    if (pid != -1) {
        // The child closes the pipe as it exits; give it ten seconds to end.
        int status = 0;
        bool ended = false;
        // waitpid with WNOHANG is polled every 10 ms, 1000 times. A child still running after that
        // is killed and reaped, and the result says so.
        for (int rounds = 0; rounds < 1000 && !ended; rounds++) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result += " (child killed)";
        }
    }
    // The temporary files are removed whether or not the child ran.
    unlink(hosts_path.c_str());
    unlink(resolv_path.c_str());
    rmdir(dir.c_str());
    return result;
}

class Network : public ::testing::Test {
protected:
    // The cache, stats groups and performance log are process-wide and created only once; the
    // flush and net_init then give each test an empty cache and listener table.
    void SetUp() override {
        GLOBAL *g = test_global();
        if (g->dnscache == nullptr) g->dnscache = hash_create(DNSCACHE_BUCKETS);
        if (g->stats.find("network") == nullptr) globalstats_init();
        if (performance_log == nullptr)
            performance_log = std::make_unique<PerformanceLog>().release();
        dnscache_flush();
        net_init();
    }
    void TearDown() override {
        net_listen_closeall();
        dnscache_flush();
    }
    LogRing log_;
};

// ---------------------------------------------------------------------------
// DNS cache

TEST_F(Network, DnsNameInAnyCaseSharesOneEntry) {
    // The name is folded to lower case: "LocalHost" is a miss stored under "localhost", and the
    // second look-up is a hit. Each is counted both in the stats and in the performance log.
    Counts before = Counts::now();
    EXPECT_EQ("127.0.0.1", address_of(dns("LocalHost").get()));
    EXPECT_EQ("127.0.0.1", cached("localhost"));
    EXPECT_EQ("127.0.0.1", address_of(dns("localhost").get()));
    Counts after = Counts::now();
    EXPECT_EQ(before.dns_miss + 1, after.dns_miss);
    EXPECT_EQ(before.dns_hit + 1, after.dns_hit);
    EXPECT_EQ(before.perf_miss + 1, after.perf_miss);
    EXPECT_EQ(before.perf_hit + 1, after.perf_hit);
}

TEST_F(Network, DnsLiteralsTable) {
    struct Case {
        const char *host;
        const char *address;  // null: no result
        bool cached;          // looked up as a name and cached
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", false},  // converted directly
        {"999.1.1.1", nullptr, false},      // looks like an address but is none
        {"", nullptr, false},               // nothing to look up
        {"127.0.1", "127.0.0.1", true},     // two dots: a name to the system
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        Counts before = Counts::now();
        HostPtr h = dns(c.host);
        if (c.address == nullptr) {
            EXPECT_EQ(nullptr, h.get());
        } else {
            ASSERT_NE(nullptr, h.get());
            EXPECT_EQ(4, h->length);
            EXPECT_EQ(c.address, address_of(h.get()));
        }
        Counts after = Counts::now();
        // c.address is null for the uncached rows, so the expected text is "" exactly when
        // c.cached is false.
        EXPECT_EQ(c.cached ? c.address : "", cached(c.host));
        EXPECT_EQ(before.dns_miss + (c.cached ? 1 : 0), after.dns_miss);
        EXPECT_EQ(before.dns_hit, after.dns_hit);
        EXPECT_EQ(before.perf_fail, after.perf_fail);
    }
    EXPECT_TRUE(log_.has("DNS: failed: 999.1.1.1"));
}

TEST_F(Network, DnsEntryLivesOneHour) {
    time_t t = time(nullptr);
    Counts before = Counts::now();
    // An entry exactly DNSCACHE_LIFE seconds old still counts as a hit. One second later the name
    // is resolved again, a miss is counted, and the stored time becomes that look-up's time.
    EXPECT_EQ("127.0.0.1", address_of(dns_at("localhost", t).get()));
    EXPECT_EQ("127.0.0.1", address_of(dns_at("localhost", t + DNSCACHE_LIFE).get()));
    Counts middle = Counts::now();
    EXPECT_EQ(before.dns_miss + 1, middle.dns_miss);
    EXPECT_EQ(before.dns_hit + 1, middle.dns_hit);

    // One second older: resolved again, and the entry starts anew.
    EXPECT_EQ("127.0.0.1", address_of(dns_at("localhost", t + DNSCACHE_LIFE + 1).get()));
    Counts after = Counts::now();
    EXPECT_EQ(middle.dns_miss + 1, after.dns_miss);
    EXPECT_EQ(middle.dns_hit, after.dns_hit);
    time_t stamp = 0;
    EXPECT_EQ("127.0.0.1", cached("localhost", &stamp));
    EXPECT_EQ(t + DNSCACHE_LIFE + 1, stamp);
}

TEST_F(Network, DnsCleanRemovesEntriesOfAnHour) {
    time_t t = time(nullptr);
    // dnscache_clean works from the current clock: the entry stamped DNSCACHE_LIFE seconds ago is
    // removed, while the one stamped 100 seconds later stays.
    EXPECT_NE(nullptr, dns_at("localhost", t - DNSCACHE_LIFE).get());
    EXPECT_NE(nullptr, dns_at("127.0.1", t - DNSCACHE_LIFE + 100).get());
    dnscache_clean(nullptr);
    EXPECT_EQ("", cached("localhost"));
    EXPECT_EQ("127.0.0.1", cached("127.0.1"));
}

TEST_F(Network, DnsSharedByThreadsWhileCleaned) {
    // Every third round stamps its entry old enough to be cleaned, and thread 0 also cleans after
    // each of its look-ups, so look-ups and removals race on the same keys. Each thread counts its
    // wrong answers in its own slot.
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; i++) {
        workers.emplace_back([i, &wrong] {
            const char *names[] = {"localhost", "LOCALHOST", "127.0.1", "127.0.0.1"};
            for (int r = 0; r < kRounds; r++) {
                // Entries stamped an hour ago make the cleaner remove them
                // while the others look them up.
                time_t now = time(nullptr) - (r % 3 == 0 ? DNSCACHE_LIFE : 0);
                HostPtr h = dns_at(names[(i + r) % 4], now);
                if (address_of(h.get()) != "127.0.0.1") wrong[i]++;
                if (i == 0) dnscache_clean(nullptr);
            }
        });
    }
    for (std::thread &t : workers) t.join();
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(0, wrong[i]) << "thread " << i;
}

// ---------------------------------------------------------------------------
// Outgoing connections

TEST_F(Network, ConnectBadArgumentsTable) {
    struct Case {
        const char *host;
        int port;
    };
    // A null host, or a port outside 1..65535, is refused before any look-up; it counts as a
    // failed connection but not as a DNS failure.
    const Case cases[] = {{nullptr, 80}, {"127.0.0.1", 0}, {"127.0.0.1", -5}, {"127.0.0.1", 65536}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + ":" + std::to_string(c.port));
        Counts before = Counts::now();
        EXPECT_EQ(NET_EARGS, net_connect(c.host, c.port, 1));
        Counts after = Counts::now();
        EXPECT_EQ(before.failed + 1, after.failed);
        EXPECT_EQ(before.perf_connfail + 1, after.perf_connfail);
        EXPECT_EQ(before.dns_failures, after.dns_failures);
        EXPECT_EQ(before.connected, after.connected);
    }
}

TEST_F(Network, ConnectReachesListenerBlockingAndCloseOnExec) {
    // A literal and a name must both give a blocking, close-on-exec socket with TCP_NODELAY set,
    // counted once as a new connection.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Peer peer;
        ASSERT_NE(0, peer.port());
        Counts before = Counts::now();
        int fd = net_connect(host, peer.port(), 5);
        ASSERT_GE(fd, 0);
        int accepted = peer.accept_one();
        EXPECT_GE(accepted, 0);
        EXPECT_TRUE(cloexec(fd));
        EXPECT_FALSE(nonblocking(fd));
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
        EXPECT_NE(0, nodelay);
        // Bytes really flow over it.
        EXPECT_EQ(3, write(fd, "abc", 3));
        char buf[4] = {};
        EXPECT_EQ(3, read(accepted, buf, 3));
        EXPECT_STREQ("abc", buf);
        close(accepted);
        close(fd);
        Counts after = Counts::now();
        EXPECT_EQ(before.connected + 1, after.connected);
        EXPECT_EQ(before.perf_new + 1, after.perf_new);
        EXPECT_EQ(before.failed, after.failed);
    }
}

TEST_F(Network, ConnectBindsTheLocalAddress) {
    Peer peer;
    struct in_addr local {};
    inet_pton(AF_INET, "127.0.0.2", &local);
    int fd = net_connect("127.0.0.1", peer.port(), local, 5);
    ASSERT_GE(fd, 0);
    std::string seen;
    int accepted = peer.accept_one(&seen);
    EXPECT_EQ("127.0.0.2", seen);
    close(accepted);
    close(fd);
}

TEST_F(Network, ConnectToClosedPortFails) {
    // Nothing listens on the port just released, so the connection is refused and counted as
    // failed.
    int port = free_port();
    Counts before = Counts::now();
    EXPECT_EQ(NET_ECONNECT, net_connect("127.0.0.1", port, 5));
    Counts after = Counts::now();
    EXPECT_EQ(before.failed + 1, after.failed);
    EXPECT_EQ(before.perf_connfail + 1, after.perf_connfail);
}

TEST_F(Network, ConnectTimesOutOnFullBacklog) {
    // Backlog 0: once the accept queue holds what the system allows, new
    // handshakes get no answer at all.
    Peer peer(0);
    std::vector<int> fillers;
    bool stalled = false;
    // Non-blocking connects are made, at most 64, until one gets no answer within 200 ms. They
    // stay open until the end so the queue stays full while net_connect runs.
    for (int i = 0; i < 64 && !stalled; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)peer.port());
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        struct pollfd p = {fd, POLLOUT, 0};
        stalled = poll(&p, 1, 200) == 0;
        fillers.push_back(fd);
    }
    ASSERT_TRUE(stalled) << "the listener's queue never filled";

    Counts before = Counts::now();
    // With a one-second timeout the handshake never completes, which is reported as NET_ECONNECT
    // and logged as a lost socket.
    EXPECT_EQ(NET_ECONNECT, net_connect("127.0.0.1", peer.port(), 1));
    EXPECT_TRUE(log_.has("network: socket lost while trying to make a network connection, "
                         "reduce load and restart the service"));
    Counts after = Counts::now();
    EXPECT_EQ(before.failed + 1, after.failed);
    for (int fd : fillers) close(fd);
}

// Names and failures that need the system's resolver, inside a namespace
// where nothing can leave the machine.
TEST_F(Network, ResolverFailuresInPrivateNetwork) {
    // The hosts file maps one name. The body runs in the child and returns, through the pipe, a
    // list of failed checks that is empty when all pass.
    std::string result = in_private_network("127.0.0.9 velkaro-origin\n", [] {
        std::string out;
        // Collects a description of each failed check, since gtest assertions made in the child
        // would not reach the parent.
        auto expect = [&out](bool ok, const std::string &what) {
            if (!ok) out += what + "; ";
        };
        LogRing log;
        // A name of the hosts file resolves and is cached.
        expect(address_of(dns("velkaro-origin").get()) == "127.0.0.9", "hosts name");
        expect(cached("velkaro-origin") == "127.0.0.9", "hosts name cached");

        // A failed look-up is not cached: the next one asks again.
        Counts before = Counts::now();
        expect(dns("no-such-host.invalid").get() == nullptr, "unknown name resolved");
        expect(dns("no-such-host.invalid").get() == nullptr, "unknown name resolved twice");
        expect(cached("no-such-host.invalid").empty(), "failure cached");
        Counts middle = Counts::now();
        expect(middle.perf_fail == before.perf_fail + 2, "two look-ups not both counted");
        expect(log.has("DNS: failed: no-such-host.invalid"), "no failure line");

        // Connecting to it: the resolution code, counted twice over.
        expect(net_connect("no-such-host.invalid", 80, 5) == NET_ERESOLVE, "not -3");
        Counts after = Counts::now();
        expect(after.dns_failures == middle.dns_failures + 1, "DNS failure not counted");
        expect(after.failed == middle.failed + 1, "failed connection not counted");

        // No interface is up: the system refuses at once, and that is
        // no lost socket.
        expect(net_connect("127.0.0.1", 80, 5) == NET_ECONNECT, "not -2");
        expect(!log.has("socket lost"), "refusal logged as a lost socket");
        return out;
    });
    // "SKIP" means the namespaces could not be set up here.
    if (result == "SKIP") GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ("", result);
}

// ---------------------------------------------------------------------------
// Listeners

TEST_F(Network, ListenAddressesTable) {
    struct Case {
        const char *address;
        int port;        // 0: a free one
        bool opens;
        const char *shown;  // in the listening or failure line
    };
    const Case cases[] = {
        {"127.0.0.1", 0, true, "127.0.0.1"},
        {"", 0, true, ""},              // empty: all addresses, shown as given
        {nullptr, 0, true, "0.0.0.0"},  // none: all addresses
        {"999.1.1.1", 0, false, "999.1.1.1"},
        {"localhost", 0, false, "localhost"},  // a name is no address
        {"127.0.0.1", -1, false, "127.0.0.1"},
        {"127.0.0.1", 65536, false, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        // A port of 0 in a row means a free port chosen now, so the expected log line is built
        // after that choice.
        int port = c.port != 0 ? c.port : free_port();
        std::string line = std::string(c.opens ? "listening on " : "error: failed to bind to ") +
                           c.shown + ":" + std::to_string(port);
        SCOPED_TRACE(line);
        int slot = net_listen(port, c.address);
        EXPECT_TRUE(log_.has(line.c_str()));
        if (!c.opens) {
            EXPECT_EQ(-1, slot);
            EXPECT_EQ(0, socklist[0].in_use);
            continue;
        }
        ASSERT_EQ(0, slot);
        EXPECT_EQ(1, socklist[0].in_use);
        EXPECT_EQ(port, socklist[0].port);
        if (c.address == nullptr) EXPECT_EQ(nullptr, socklist[0].address);
        else EXPECT_STREQ(c.address, socklist[0].address);
        EXPECT_TRUE(cloexec(socklist[0].fd));
        int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        // Closing all listeners frees slot 0 and its stored address for the next row.
        net_listen_closeall();
        EXPECT_EQ(0, socklist[0].in_use);
        EXPECT_EQ(nullptr, socklist[0].address);
    }
}

TEST_F(Network, ListenSetsAndLogsSocketOptions) {
    int port = free_port();
    ASSERT_EQ(0, net_listen(port, "127.0.0.1"));
    const char *lines[] = {
        "default system somaxconn: ",
        "System Default TCP Buffer size for client->velkaro->website ",
        "System Default TCP Buffer size for client<-velkaro<-website ",
        "TCP Buffer size for client->velkaro->website in bytes Requested[8190], Allowed[",
        "TCP Buffer size for client<-velkaro<-website in bytes Requested[8190], Allowed[",
        "System Default TCP_KEEPIDLE ",
        "Changed TCP_KEEPIDLE to 900 seconds",
        "Changed TCP_KEEPINTVL to 75 seconds",
        "Changed TCP_KEEPCNT to 9 probes",
    };
    for (const char *line : lines) EXPECT_TRUE(log_.has(line)) << line;
    // Keep-alive idle time must really be 900 seconds on the socket, and SO_REUSEADDR must be on.
    int fd = socklist[0].fd;
    int value = 0;
    socklen_t len = sizeof value;
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len));
    EXPECT_EQ(900, value);
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len));
    EXPECT_NE(0, value);
}

TEST_F(Network, ListenFailuresTakeNoSlot) {
    // A port that another socket listens on.
    Peer busy;
    // A failed bind leaves the table as it was.
    EXPECT_EQ(-1, net_listen(busy.port(), "127.0.0.1"));
    std::string busy_line = "error: failed to bind to 127.0.0.1:" + std::to_string(busy.port());
    EXPECT_TRUE(log_.has(busy_line.c_str()));
    EXPECT_EQ(0, socklist[0].in_use);

    // Twenty listeners fill the table; the 21st is refused.
    for (int i = 0; i < NET_LISTEN_MAX; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(i, net_listen(free_port(), "127.0.0.1"));
    }
    // Once the table is full, the next port gets the same bind-failure line and no listening line.
    int port = free_port();
    EXPECT_EQ(-1, net_listen(port, "127.0.0.1"));
    EXPECT_TRUE(log_.has(("error: failed to bind to 127.0.0.1:" + std::to_string(port)).c_str()));
    EXPECT_FALSE(log_.has(("listening on 127.0.0.1:" + std::to_string(port)).c_str()));
}

TEST_F(Network, AcceptOnAnyListenerAndClose) {
    int first = free_port(), second = free_port();
    ASSERT_EQ(0, net_listen(first, "127.0.0.1"));
    // Slots are handed out in order, and a null address listens on all addresses.
    ASSERT_EQ(1, net_listen(second, nullptr));
    // A zero timeout returns null at once when no connection is waiting.
    EXPECT_EQ(nullptr, net_accept(0));  // nothing waiting

    int client = connect_to(second);
    ASSERT_GE(client, 0);
    // net_accept takes the connection from whichever listener has one and records the local port
    // and both addresses.
    CONNECTION_T *conn = net_accept(5);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(second, conn->local_port);
    EXPECT_STREQ("127.0.0.1", conn->client_ip);
    EXPECT_STREQ("127.0.0.1", conn->local_ip);
    EXPECT_EQ("127.0.0.1", conn->log.client);
    EXPECT_EQ(0u, conn->client_id);  // the accept loop numbers it
    ASSERT_NE(nullptr, conn->client);
    EXPECT_TRUE(cloexec(conn->client->fd));
    EXPECT_FALSE(nonblocking(conn->client->fd));

    // What the client sends reaches the connection's socket.
    EXPECT_EQ(5, write(client, "ping\n", 5));
    char line[16] = {};
    // GetLine returns the number of bytes read, newline included, waiting up to 5 seconds.
    EXPECT_EQ(5, conn->client->GetLine(line, sizeof line, 5));
    EXPECT_STREQ("ping\n", line);

    conn->requests = 3;
    uint64_t closed = performance_log->get_connections_closed();
    // net_close logs the request count with the client address, closes the socket and counts the
    // close.
    net_close(conn);
    EXPECT_TRUE(log_.has("127.0.0.1 disconnected after making 3 requests"));
    EXPECT_EQ(closed + 1, performance_log->get_connections_closed());
    // The client sees the end of the stream.
    struct pollfd p = {client, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    char c;
    EXPECT_EQ(0, read(client, &c, 1));
    close(client);

    net_close(nullptr);  // counted all the same
    EXPECT_EQ(closed + 2, performance_log->get_connections_closed());
}

TEST_F(Network, AcceptedDescriptorIsCloseOnExecFromBirth) {
    // Not only once the socket is wrapped: a program forked by another
    // thread in between must not inherit it either.
    Peer listener;
    int client = connect_to(listener.port());
    ASSERT_GE(client, 0);
    int fd = -1;
    // s_accept is retried after short polls, up to 100 times, until it returns a descriptor.
    for (int i = 0; i < 100 && fd == -1; i++) {
        struct pollfd p = {listener.fd(), POLLIN, 0};
        poll(&p, 1, 50);
        fd = s_accept(listener.fd(), nullptr, nullptr);
    }
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    close(fd);
    close(client);
}

// ---------------------------------------------------------------------------
// The network section

std::string listen_item(const std::string &enabled, int port, const std::string &address) {
    // Builds one listen rule as configuration XML; enabled is taken as text so rows can give
    // either a boolean or a number.
    return "<listen><enabled>" + enabled + "</enabled><comment>c</comment><port>" +
           std::to_string(port) + "</port><address>" + address + "</address></listen>";
}

// Builds one interface rule with an empty profile list.
std::string interface_item(bool enabled, const std::string &address) {
    return std::string("<interface><enabled>") + (enabled ? "true" : "false") +
           "</enabled><comment>c</comment><profiles></profiles><address>" + address +
           "</address></interface>";
}

// The bundled section file (or a variant of it) and a clean listener table.
class NetworkSettings : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Each test loads the section definitions from the source tree's conf/section.xml, and
        // use_sections puts them in force.
        sections_ = testcfg::read_file(std::string(VELKARO_SOURCE_DIR) + "/conf/section.xml");
        ASSERT_FALSE(sections_.empty());
        use_sections(sections_);
        net_init();
    }
    void TearDown() override {
        net_listen_closeall();
        ConfigTest::TearDown();
    }
    // The section file with the Listen rule's enabled field as a number.
    void use_numeric_listen_enabled() {
        // The search text must match the bundled file's layout, spaces included, or the ASSERT
        // ends this helper; the replacement turns the BOOL field into an INT with default 1.
        std::string text = sections_;
        const std::string from = "<value>true</value>\n                    <type>BOOL</type>\n"
                                 "                    <desc>Open this listener";
        size_t at = text.find(from);
        ASSERT_NE(std::string::npos, at);
        use_sections(text.replace(at, from.size(),
                                  "<value>1</value>\n<type>INT</type>\n<desc>Open this listener"));
    }
    std::string sections_;
};

TEST_F(NetworkSettings, BundledConfigurationListensOnLoopback) {
    NetworkSection n;
    std::string text = testcfg::read_file(std::string(VELKARO_SOURCE_DIR) + "/conf/velkaro.xml");
    n.load(config_doc(text), 1);
    ASSERT_EQ(1u, n.listens.size());
    EXPECT_EQ(1, n.listens.front().enabled);
    EXPECT_EQ(8080, n.listens.front().port);
    EXPECT_EQ("127.0.0.1", n.listens.front().address);
    EXPECT_TRUE(n.interfaces.empty());
    // With no interface rules, outgoing connections bind to any address, even when no connection
    // is given.
    EXPECT_EQ(htonl(INADDR_ANY), n.interface_select(nullptr).s_addr);
}

TEST_F(NetworkSettings, CheckOpensEnabledListenersOnly) {
    NetworkSection n;
    int open_port = free_port(), all_port = free_port(), off_port = free_port(),
        bad_port = free_port();
    // Five rules are loaded: open, disabled, bad port, unparsable address and empty address; load
    // only records them.
    n.load(config_doc("<velkaro><network>" + listen_item("true", open_port, "127.0.0.1") +
                      listen_item("false", off_port, "127.0.0.1") +
                      listen_item("true", -1, "127.0.0.1") +
                      listen_item("true", bad_port, "not-an-address") +
                      listen_item("true", all_port, "") + "</network></velkaro>"),
           1);
    EXPECT_EQ(5u, n.listens.size());  // disabled rules are kept
    EXPECT_EQ(0, socklist[0].in_use);  // loading opens nothing
    // check opens the enabled rules that bind, in order: slot 0 for the loopback rule and slot 1
    // for the empty address. The bad port and bad address take no slot, and the disabled rule is
    // never tried.
    n.check();
    ASSERT_EQ(1, socklist[0].in_use);
    EXPECT_EQ(open_port, socklist[0].port);
    ASSERT_EQ(1, socklist[1].in_use);
    EXPECT_EQ(all_port, socklist[1].port);
    EXPECT_STREQ("", socklist[1].address);
    EXPECT_EQ(0, socklist[2].in_use);
    EXPECT_TRUE(testcfg::logged("listening on :" + std::to_string(all_port)));
    EXPECT_TRUE(
        testcfg::logged("error: failed to bind to not-an-address:" + std::to_string(bad_port)));
    EXPECT_FALSE(testcfg::logged(":" + std::to_string(off_port)));

    // A reload rebuilds the rules but leaves the listeners as they are.
    n.load(config_doc("<velkaro><network></network></velkaro>"), 1);
    EXPECT_TRUE(n.listens.empty());
    EXPECT_EQ(1, socklist[0].in_use);
}

TEST_F(NetworkSettings, OnlyEnabledOneOpensAListener) {
    use_numeric_listen_enabled();
    // Only the value 1 opens a listener; 0 and 2 are stored as given but open nothing.
    for (int enabled : {0, 1, 2}) {
        SCOPED_TRACE(enabled);
        NetworkSection n;
        n.load(config_doc("<velkaro><network>" +
                          listen_item(std::to_string(enabled), free_port(), "127.0.0.1") +
                          "</network></velkaro>"),
               1);
        ASSERT_EQ(1u, n.listens.size());
        EXPECT_EQ(enabled, n.listens.front().enabled);
        n.check();
        EXPECT_EQ(enabled == 1 ? 1 : 0, socklist[0].in_use);
        net_listen_closeall();
    }
}

TEST_F(NetworkSettings, InterfaceSelectTakesFirstEnabledRule) {
    struct Case {
        std::string items;
        const char *chosen;  // null: any address
        const char *logged;  // null: no line
    };
    // Disabled rules are skipped and the first enabled rule wins. An address that does not parse
    // is still logged, but the result stays any address.
    const Case cases[] = {
        {"", nullptr, nullptr},
        {interface_item(false, "127.0.0.3") + interface_item(true, "127.0.0.2") +
             interface_item(true, "127.0.0.4"),
         "127.0.0.2", "binding outgoing connection to 127.0.0.2"},
        {interface_item(true, "no-address"), nullptr, "binding outgoing connection to no-address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items);
        testcfg::log_reset();
        NetworkSection n;
        n.load(config_doc("<velkaro><network>" + c.items + "</network></velkaro>"), 1);
        // The connection carries a profile while the rules list none, and the rules still apply to
        // it.
        CONNECTION_T *conn = connection_new();
        conn->profiles.push_back("staff");
        struct in_addr got = n.interface_select(conn);
        connection_free(conn);
        struct in_addr want {};
        want.s_addr = htonl(INADDR_ANY);
        if (c.chosen != nullptr) inet_pton(AF_INET, c.chosen, &want);
        EXPECT_EQ(want.s_addr, got.s_addr);
        EXPECT_EQ(c.logged != nullptr, testcfg::logged("binding outgoing connection"));
        if (c.logged != nullptr) {
            EXPECT_TRUE(testcfg::logged(c.logged));
        }
    }
}

}  // namespace
