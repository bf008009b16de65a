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

// Answers MX queries: names in the zone get their exchangers (categories)
// and preferences (scores), other names "no such name".
class MxService : public harness::LoopbackDns {
public:
    using Zone = std::map<std::string, std::vector<std::pair<std::string, int>>>;
    explicit MxService(Zone zone)
        : harness::LoopbackDns([zone](const std::string &name, int qtype) {
              harness::DnsAnswer a;
              auto found = zone.find(name);
              a.known = found != zone.end();
              if (!a.known || qtype != 15) return a;
              for (const auto &mx : found->second) {
                  std::string data;
                  data += (char)(mx.second >> 8);
                  data += (char)(mx.second & 0xff);
                  put_name(data, mx.first);
                  a.records.push_back({15, data});
              }
              return a;
          }) {}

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
    int rc = harness::run_isolated([](const harness::TempDir &dir) {
        MxService dns({{std::string("shop.example.") + kZone, {{"shopping", 60}, {"news", 5}}},
                       {std::string("news.example.") + kZone, {{"news", 90}}}});
        std::string why;
        if (!dns.start(why)) {
            printf("no name server: %s\n", why.c_str());
            return harness::kIsolatedSkip;
        }
        categorised(dns, dir);
        return 0;
    });
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs network and mount namespaces");
    EXPECT_EQ(0, rc);
}
