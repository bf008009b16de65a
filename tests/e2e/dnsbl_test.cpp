// The DNS blacklist in the running program, with its look-ups going through
// the ordinary name resolution.  The test runs in a child that has its own
// network namespace (loopback only) and mount namespace, where resolv.conf
// names a tiny name server the test runs on 127.0.0.1 port 53: no query can
// reach the machine's resolver.  Without the privilege for namespaces the
// test is skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "road_client.h"

namespace {

constexpr int kSkip = 77;

// A name server for A queries on 127.0.0.1:53: known names get their
// address, other names "no such name".  Every question is recorded.
class TinyDns {
public:
    explicit TinyDns(std::map<std::string, std::string> zone) : zone_(std::move(zone)) {}
    ~TinyDns() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ != -1) close(fd_);
    }
    TinyDns(const TinyDns &) = delete;
    TinyDns &operator=(const TinyDns &) = delete;

    bool start(std::string &why) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ == -1 || bind(fd_, (struct sockaddr *)&a, sizeof a) == -1) {
            why = std::string("name server: ") + strerror(errno);
            return false;
        }
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // How many times name was asked.
    int asked(const std::string &name) {
        std::lock_guard<std::mutex> g(mutex_);
        int n = 0;
        for (const std::string &q : questions_) n += q == name;
        return n;
    }
    std::string questions() {
        std::lock_guard<std::mutex> g(mutex_);
        std::string out;
        for (const std::string &q : questions_) out += q + " ";
        return out;
    }

private:
    void serve() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char q[512];
            struct sockaddr_in from {};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, (struct sockaddr *)&from, &len);
            if (n < 12) continue;
            std::string reply = answer(q, (size_t)n);
            if (!reply.empty())
                sendto(fd_, reply.data(), reply.size(), 0, (struct sockaddr *)&from, len);
        }
    }
    // The reply to one query, or "" for a packet that is no query.
    std::string answer(const unsigned char *q, size_t n) {
        size_t at = 12;
        std::string name;
        for (int labels = 0; labels < 64 && at < n && q[at] != 0; labels++) {
            size_t l = q[at];
            if ((l & 0xc0) != 0 || at + 1 + l > n) return "";
            if (!name.empty()) name += '.';
            for (size_t i = 0; i < l; i++) name += (char)tolower(q[at + 1 + i]);
            at += 1 + l;
        }
        if (at + 5 > n || q[at] != 0) return "";
        const size_t question_end = at + 5;
        const int qtype = q[at + 1] << 8 | q[at + 2];
        {
            std::lock_guard<std::mutex> g(mutex_);
            questions_.push_back(name);
        }
        auto found = zone_.find(name);
        const bool known = found != zone_.end();
        const bool give = known && qtype == 1;
        std::string r(reinterpret_cast<const char *>(q), question_end);
        r[2] = (char)(0x84 | (q[2] & 0x01));   // answer, authoritative, recursion as asked
        r[3] = (char)(0x80 | (known ? 0 : 3)); // recursion available; no error or no such name
        r[4] = 0, r[5] = 1;                    // one question
        r[6] = 0, r[7] = give ? 1 : 0;         // answers
        r[8] = r[9] = r[10] = r[11] = 0;
        if (give) {
            struct in_addr a {};
            inet_pton(AF_INET, found->second.c_str(), &a);
            const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            r.append(reinterpret_cast<const char *>(rr), sizeof rr);
            r.append(reinterpret_cast<const char *>(&a), 4);
        }
        return r;
    }

    std::map<std::string, std::string> zone_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> questions_;
};

// Runs body in a child placed in private namespaces; its failures are
// printed by the child and make it exit 1.  Returns the child's status:
// 0, 1, or kSkip with the reason printed.
int run_isolated(void (*body)(TinyDns &dns)) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        {
            harness::TempDir dir;
            std::string why;
            TinyDns dns({{"b.c.bl.test", "127.0.0.2"}, {"ok.c.bl.test", "10.0.0.1"}});
            if (!harness::isolate_resolver(dir, why) || !dns.start(why)) {
                printf("not isolated: %s\n", why.c_str());
                rc = kSkip;
            } else {
                body(dns);
                rc = ::testing::Test::HasFailure() ? 1 : 0;
            }
        }
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    if (pid == -1) return 1;
    int status = 0;
    bool done = harness::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180000);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string dnsbl_config() {
    return harness::with_section(harness::bundled_config(), "dnsbl",
                                 "<dnsbl><enabled>1</enabled><template></template>"
                                 "<zone>bl.test</zone><listed>127.0.0.2-127.0.0.255</listed>"
                                 "</dnsbl>");
}

road::Response ask(const road::Proxy &proxy, const std::string &url) {
    road::Client client(proxy.port());
    EXPECT_TRUE(client.send(road::get(url)));
    return client.read_response(10000);
}

void listed_and_unlisted(TinyDns &dns) {
    road::Proxy proxy(dnsbl_config());
    ASSERT_TRUE(proxy.ready());
    // Listed: refused, twice; the second answer comes from the DNS cache.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        road::Response r = ask(proxy, "http://a.b.c/page");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(404, r.status) << r.head;
        EXPECT_NE(std::string::npos, r.body.find("is blocked")) << r.body;
        EXPECT_TRUE(proxy.wait_log("dnsbl: domain a.b.c is blacklisted\n", 5000, round + 1))
            << proxy.log();
    }
    EXPECT_EQ(1, dns.asked("b.c.bl.test")) << dns.questions();
    // An answer outside the ranges, and no answer, let the request pass; no
    // answer is asked again every time.
    for (const char *host : {"x.ok.c", "n.nx.c", "m.nx.c"}) {
        SCOPED_TRACE(host);
        road::Response r = ask(proxy, std::string("http://") + host + "/");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(std::string::npos, r.body.find("is blocked")) << r.body;
    }
    EXPECT_EQ(1, dns.asked("ok.c.bl.test")) << dns.questions();
    EXPECT_GE(dns.asked("nx.c.bl.test"), 2) << dns.questions();
    EXPECT_EQ(2, proxy.occurrences("is blacklisted")) << proxy.log();
}

void bypassed_by_access_entry(TinyDns &dns) {
    std::string config = dnsbl_config();
    const std::string from = "<bypass>0</bypass>";
    size_t at = config.find(from);
    ASSERT_NE(std::string::npos, at);
    config.replace(at, from.size(), "<bypass>512</bypass>");
    road::Proxy proxy(config);
    ASSERT_TRUE(proxy.ready());
    road::Response r = ask(proxy, "http://a.b.c/");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(std::string::npos, r.body.find("is blocked")) << r.body;
    EXPECT_EQ(0, dns.asked("b.c.bl.test")) << dns.questions();
}

}  // namespace

TEST(DnsblRoad, ListedDomainsAreRefusedThroughTheResolver) {
    int rc = run_isolated(listed_and_unlisted);
    if (rc == kSkip) GTEST_SKIP() << "needs network and mount namespaces";
    EXPECT_EQ(0, rc);
}

TEST(DnsblRoad, BypassedConnectionsAskNothing) {
    int rc = run_isolated(bypassed_by_access_entry);
    if (rc == kSkip) GTEST_SKIP() << "needs network and mount namespaces";
    EXPECT_EQ(0, rc);
}
