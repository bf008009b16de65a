// The URL blacklist in the running program: the directory is read at start,
// and requests for listed domains and paths get the block page before
// anything is fetched (the origins need not exist).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// The bundled configuration with its URL blacklist section replaced.
std::string blacklist_config(const std::string &directory, int order, const std::string &rules) {
    return harness::with_section(harness::bundled_config(), "urlblacklist",
                                 "<urlblacklist><enabled>1</enabled><order>" +
                                     std::to_string(order) + "</order><directory>" + directory +
                                     "</directory><template></template>" + rules +
                                     "</urlblacklist>");
}

std::string rule(const char *list, const std::string &categories) {
    return std::string("<") + list + "><enabled>true</enabled><comment></comment><profiles>" +
           "</profiles><categories>" + categories + "</categories><template></template></" +
           list + ">";
}

// A blacklist directory: category "ads" with domains and urls, and a large
// category "bulk" whose last entry is looked up.
class Blacklist {
public:
    Blacklist() {
        mkdir(dir.file("ads").c_str(), 0755);
        mkdir(dir.file("bulk").c_str(), 0755);
        dir.write("ads/domains", "y.z\n");
        dir.write("ads/urls", "p.q/banner\n");
        std::string bulk;
        for (int i = 0; i < kBulk; i++) bulk += "host" + std::to_string(i) + ".bulk.test\n";
        dir.write("bulk/domains", bulk);
    }
    static constexpr int kBulk = 50000;
    harness::TempDir dir;
};

}  // namespace

TEST(UrlblRoad, ListedRequestsGetTheBlockPage) {
    Blacklist bl;
    Proxy proxy(blacklist_config(bl.dir.path(), 0, rule("deny", "ads,bulk")));
    ASSERT_TRUE(proxy.ready());
    EXPECT_TRUE(proxy.wait_log("URL blacklist: loaded 2 categories\n", 20000)) << proxy.log();
    struct Case {
        const char *what;
        std::string request;
        int status;            // 0: not refused
        const char *category;  // in the page and the log
        const char *blocked;   // the "blocked" log text
    };
    const Case cases[] = {
        {"domain listed whole", road::get("http://x.y.z/any/page"), 403, "ads", "x.y.z/any/page"},
        {"listed path", road::get("http://p.q/BANNER/1.gif"), 403, "ads", "p.q/BANNER/1.gif"},
        {"last entry of a large list",
         road::get("http://host" + std::to_string(Blacklist::kBulk - 1) + ".bulk.test/"), 403,
         "bulk", nullptr},
        {"CONNECT", "CONNECT y.z:443 HTTP/1.1\r\nHost: y.z:443\r\n\r\n", 403, "ads", nullptr},
        {"other path", road::get("http://p.q/index.html"), 0, nullptr, nullptr},
        {"unlisted host", road::get(road::quiet_url("/banner")), 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        if (c.status == 0) {
            EXPECT_EQ(std::string::npos, r.body.find("blacklisted")) << r.body;
            continue;
        }
        EXPECT_EQ(c.status, r.status) << r.head;
        EXPECT_NE(std::string::npos,
                  r.body.find(std::string("is in the blacklisted ") + c.category + " category"))
            << r.body;
        EXPECT_TRUE(proxy.wait_log(std::string("URL blacklist: match found in ") + c.category +
                                   " category\n"))
            << proxy.log();
        if (c.blocked != nullptr) {
            EXPECT_TRUE(proxy.wait_log(std::string("URL blacklist: blocked ") + c.blocked + "\n"))
                << proxy.log();
        }
    }
    EXPECT_EQ(0, proxy.occurrences("p.q/index.html\n")) << proxy.log();
}

// Under order 1 a request no allow rule lets pass is refused, blacklist or
// not; an allowed category passes.
TEST(UrlblRoad, RefusingOrderNeedsAnAllowRule) {
    Blacklist bl;
    Proxy proxy(blacklist_config(bl.dir.path(), 1, rule("allow", "ads")));
    ASSERT_TRUE(proxy.ready());
    struct Case {
        std::string url;
        bool refused;
    };
    const Case cases[] = {{"http://x.y.z/", false}, {road::quiet_url("/"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(c.url)));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.refused, r.body.find("Page blacklisted") != std::string::npos) << r.body;
    }
}

TEST(UrlblRoad, UnreadableDirectoryIsLoggedAndTheProxyServes) {
    harness::TempDir dir;
    const std::string missing = dir.file("nowhere");
    Proxy proxy(blacklist_config(missing, 0, rule("deny", "ads")));
    ASSERT_TRUE(proxy.ready());
    EXPECT_TRUE(proxy.wait_log("URL blacklist: failed to load URL blacklist from " + missing + "\n"))
        << proxy.log();
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get("http://x.y.z/")));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(std::string::npos, r.body.find("blacklisted")) << r.body;
}

// The bundled configuration blocks nothing: the section is off.
TEST(UrlblRoad, BundledConfigurationBlocksNothing) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    // Loaded or not, depending on the machine: the start goes on either way.
    EXPECT_TRUE(harness::wait_until([&] {
        return proxy.occurrences("URL blacklist: failed to load URL blacklist from ") +
                   proxy.occurrences("URL blacklist: loaded ") >
               0;
    }))
        << proxy.log();
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get(road::quiet_url("/"))));
    Response r = client.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(std::string::npos, r.body.find("blacklisted")) << r.body;
    EXPECT_EQ(0, proxy.occurrences("match found")) << proxy.log();
}
