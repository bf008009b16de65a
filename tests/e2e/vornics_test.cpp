// Categorisation in the running program, with its MX queries going through
// the ordinary resolver.  The test runs in a child with its own network
// namespace (loopback only) and mount namespace, where resolv.conf names a
// tiny categorisation service the test runs on 127.0.0.1 port 53: no query
// can reach the machine's resolver.  Without the privilege for namespaces
// the test is skipped.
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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "road_client.h"

namespace {

constexpr int kSkip = 77;

// Answers MX queries on 127.0.0.1:53: names in the zone get their
// exchangers (categories) and preferences (scores), other names "no such
// name".  Every question is recorded.
class MxService {
public:
    using Zone = std::map<std::string, std::vector<std::pair<std::string, int>>>;
    explicit MxService(Zone zone) : zone_(std::move(zone)) {}
    ~MxService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ != -1) close(fd_);
    }
    MxService(const MxService &) = delete;
    MxService &operator=(const MxService &) = delete;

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
    int asked(const std::string &name) {
        std::lock_guard<std::mutex> g(mutex_);
        int n = 0;
        for (const std::string &q : questions_) n += q == name;
        return n;
    }

private:
    static void put_name(std::string &out, const std::string &name) {
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            out += (char)(dot - start);
            out += name.substr(start, dot - start);
            start = dot + 1;
        }
        out += '\0';
    }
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
        const size_t count = known && qtype == 15 ? found->second.size() : 0;
        std::string r(reinterpret_cast<const char *>(q), question_end);
        r[2] = (char)(0x84 | (q[2] & 0x01));
        r[3] = (char)(0x80 | (known ? 0 : 3));
        r[4] = 0, r[5] = 1;
        r[6] = 0, r[7] = (char)count;
        r[8] = r[9] = r[10] = r[11] = 0;
        for (size_t i = 0; i < count; i++) {
            std::string data;
            data += (char)(found->second[i].second >> 8);
            data += (char)(found->second[i].second & 0xff);
            put_name(data, found->second[i].first);
            const unsigned char rr[] = {0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 60, 0,
                                        (unsigned char)data.size()};
            r.append(reinterpret_cast<const char *>(rr), sizeof rr);
            r += data;
        }
        return r;
    }

    Zone zone_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> questions_;
};

const char *const kZone = "cat.vornics.net";

// A URL filter rule refuses every request that holds the profile
// "shopping", which only the categorisation can give.
std::string vornics_config(const std::string &hints) {
    std::string config = harness::with_section(
        harness::bundled_config(), "Vornics",
        "<Vornics><enabled>true</enabled><hints>" + hints +
            "</hints><rule><enabled>true</enabled><comment></comment><log>true</log>"
            "<profiles></profiles><categories>shopping</categories><score>50-100</score>"
            "<addprofiles>shopping</addprofiles><removeprofiles></removeprofiles></rule>"
            "</Vornics>");
    return harness::with_section(
        config, "url-filtering",
        "<url-filtering><enabled>true</enabled><policy>0</policy><template></template>"
        "<deny><enabled>true</enabled><comment></comment><profiles>shopping</profiles>"
        "<host></host><path></path><ip></ip><template></template></deny></url-filtering>");
}

road::Response ask(const road::Proxy &proxy, const std::string &url) {
    road::Client client(proxy.port());
    EXPECT_TRUE(client.send(road::get(url)));
    return client.read_response(10000);
}

void categorised(MxService &dns, const harness::TempDir &dir) {
    const std::string hints = dir.file("hints");
    road::Proxy proxy(vornics_config(hints));
    ASSERT_TRUE(proxy.ready());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        road::Response r = ask(proxy, "http://shop.example/");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_NE(std::string::npos, r.body.find("is blocked")) << r.body;
    }
    // Asked once: the second request finds the score cached.
    EXPECT_EQ(1, dns.asked(std::string("shop.example.") + kZone));
    road::Response other = ask(proxy, "http://news.example/");
    ASSERT_TRUE(other.complete) << other.head;
    EXPECT_EQ(std::string::npos, other.body.find("is blocked")) << other.body;
    EXPECT_TRUE(proxy.wait_log("Vornics: cache updated for: site: shop.example scored: 60 in "
                               "category: shopping"))
        << proxy.log();
    const std::string file = harness::read_file(hints + "/vornics.cache");
    EXPECT_EQ(2, (int)std::count(file.begin(), file.end(), '\n')) << file;
}

}  // namespace

TEST(VornicsRoad, CategorisedHostsGetTheirProfiles) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        {
            harness::TempDir dir;
            std::string why;
            MxService dns({{std::string("shop.example.") + kZone, {{"shopping", 60}, {"news", 5}}},
                           {std::string("news.example.") + kZone, {{"news", 90}}}});
            if (!harness::isolate_resolver(dir, why) || !dns.start(why)) {
                printf("not isolated: %s\n", why.c_str());
                rc = kSkip;
            } else {
                categorised(dns, dir);
                rc = ::testing::Test::HasFailure() ? 1 : 0;
            }
        }
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    ASSERT_NE(-1, pid);
    int status = 0;
    bool done = harness::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180000);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "needs network and mount namespaces";
    EXPECT_EQ(0, WEXITSTATUS(status));
}
