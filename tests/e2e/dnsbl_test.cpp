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
#include "origin.h"
#include "road_client.h"

namespace {

// A name server for A queries: known names get their address, other names
// "no such name".
class TinyDns : public harness::LoopbackDns {
public:
    explicit TinyDns(std::map<std::string, std::string> zone)
        : harness::LoopbackDns([zone](const std::string &name, int qtype) {
              harness::DnsAnswer a;
              auto found = zone.find(name);
              a.known = found != zone.end();
              if (a.known && qtype == 1) {
                  struct in_addr addr {};
                  inet_pton(AF_INET, found->second.c_str(), &addr);
                  a.records.push_back({1, std::string(reinterpret_cast<const char *>(&addr), 4)});
              }
              return a;
          }) {}
};

// Runs body in a child placed in private namespaces with the name server
// the tests share (harness::run_isolated).
int run_isolated(void (*body)(TinyDns &dns)) {
    return harness::run_isolated([body](const harness::TempDir &) {
        TinyDns dns({{"b.c.bl.test", "127.0.0.2"},
                     {"ok.c.bl.test", "10.0.0.1"},
                     {"origin.test", "127.0.0.1"}});
        std::string why;
        if (!dns.start(why)) {
            printf("no name server: %s\n", why.c_str());
            return harness::kIsolatedSkip;
        }
        body(dns);
        return 0;
    });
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
        EXPECT_EQ(403, r.status) << r.head;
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

// A host name written with its final dot names the same host: every filter,
// the interface's name and the origin see it without the dot.
void trailing_dot(TinyDns &dns) {
    origin::Origin o([](const origin::Request &) { return origin::Reply(origin::response(200, "ok")); });
    const std::string port = std::to_string(o.port());
    std::string config = harness::with_section(
        dnsbl_config(), "url-filtering",
        "<url-filtering><enabled>true</enabled><policy>0</policy><template></template><deny>"
        "<enabled>true</enabled><comment>bad</comment><profiles></profiles><host>^bad\\.test$</host>"
        "<path></path><ip></ip><template></template></deny></url-filtering>");
    road::Proxy proxy(config);
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *body;  // part of the body, or null
    };
    const Case cases[] = {
        {"blacklisted domain", road::get("http://a.b.c./page"), 403, "is blocked"},
        {"filtered host", road::get("http://bad.test.:" + port + "/"), 403, "is blocked"},
        {"filtered host from the Host line", "GET / HTTP/1.1\r\nHost: bad.test.:" + port + "\r\n\r\n",
         403, "is blocked"},
        {"the interface's name", road::get("http://velkaro.proxy./"), 0, nullptr},
        {"origin by name", road::get("http://origin.test.:" + port + "/dot"), 200, "ok"},
        {"nothing left", road::get("http://./"), 400, nullptr},
        {"two dots", road::get("http://origin.test..:" + port + "/"), 400, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        road::Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        road::Response r = client.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        if (c.status != 0) {
            EXPECT_EQ(c.status, r.status) << r.head << r.body;
        } else {
            EXPECT_NE(503, r.status) << r.head << r.body;
        }
        if (c.body != nullptr) {
            EXPECT_NE(std::string::npos, r.body.find(c.body)) << r.body;
        }
    }
    // Nothing was asked for a name with its dot, nor for the interface.
    EXPECT_EQ(0, dns.asked("velkaro.proxy")) << dns.questions();
    EXPECT_EQ(0, dns.asked("bad.test")) << dns.questions();
    ASSERT_EQ(1u, o.requests().size());
    EXPECT_EQ("origin.test:" + port, origin::header_value(o.requests()[0].head, "Host"));
}

}  // namespace

TEST(DnsblRoad, TrailingDotNamesTheSameHost) {
    int rc = run_isolated(trailing_dot);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs network and mount namespaces");
    EXPECT_EQ(0, rc);
}

TEST(DnsblRoad, ListedDomainsAreRefusedThroughTheResolver) {
    int rc = run_isolated(listed_and_unlisted);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs network and mount namespaces");
    EXPECT_EQ(0, rc);
}

TEST(DnsblRoad, BypassedConnectionsAskNothing) {
    int rc = run_isolated(bypassed_by_access_entry);
    HARNESS_NEED(rc != harness::kIsolatedSkip, "needs network and mount namespaces");
    EXPECT_EQ(0, rc);
}
