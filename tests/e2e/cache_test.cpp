// The disk cache seen from a client: an origin on loopback that the test
// runs answers what the cache does not.  Caching starts three minutes after
// the proxy starts, so each proxy runs with its wall clock under the test's
// control (libfaketime; the monotonic clock stays real) and is moved past
// that pause once it listens.
#include <strings.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "misc.h"
#include "origin.h"
#include "road_client.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;

// How a proxy differs from the bundled configuration.
struct ProxySetup {
    std::vector<std::pair<std::string, std::string>> sections;  // whole sections replaced
    std::vector<std::pair<std::string, std::string>> edits;     // texts replaced once
    std::vector<std::string> extra;                             // more command-line options
    std::string ip = "127.0.0.1";                               // where it listens
};

// A proxy with its store in store and its wall clock under the test's
// control: it starts at the real time and jumps past the start-up pause of
// the cache once the proxy listens.
std::unique_ptr<road::Proxy> cache_proxy(const harness::TempDir &store, const ProxySetup &setup = ProxySetup()) {
    std::string config = road::config_with(setup.edits);
    for (const auto &s : setup.sections) config = harness::with_section(config, s.first, s.second);
    harness::ProxyOptions options(setup.extra);
    options.ip = setup.ip;
    options.clocked = true;
    options.store = store.path();
    return std::make_unique<road::Proxy>(config, options);
}

road::Response ask(int port, const std::string &url, const std::string &extra = "") {
    road::Client c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(road::get(url, extra)));
    return c.read_response(10000);
}

// Whether the journal lists url as a finished object that is still valid.
bool journal_lists_finished(const std::string &store, const std::string &url) {
    std::string text = harness::read_file(store + "/journal");
    for (size_t at = text.find("\t" + url + "\t"); at != std::string::npos;
         at = text.find("\t" + url + "\t", at + 1)) {
        size_t line = text.rfind('\n', at);
        unsigned flags = (unsigned)atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
        if ((flags & 0x3) == 0) return true;  // neither being written nor invalid
    }
    return false;
}

class CacheE2E : public ::testing::Test {
protected:
    void SetUp() override {
        HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    }
    harness::TempDir store;
};

TEST_F(CacheE2E, OriginAnswersOnceForThreeAsks) {
    Origin origin([](const Request &) {
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: max-age=600\r\n\r\nhello");
    });
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    std::string url = origin.url("/a");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("hello", r.body);
        EXPECT_NE(std::string::npos, r.header("X-Cache").find(i == 0 ? "MISS" : "HIT")) << r.head;
    }
    EXPECT_EQ(1u, origin.requests("/a").size());
    // The object lives in the store as header and body, listed in the journal.
    std::string file = harness::read_file(harness::cache_object_file(store.path(), url));
    EXPECT_EQ(0u, file.find("HTTP/1.1 200 OK\r\n")) << file;
    EXPECT_EQ(file.size() - 5, file.find("\r\n\r\nhello") + 4);
    EXPECT_NE(std::string::npos, harness::read_file(store.file("journal")).find("\t" + url + "\t"));
}

namespace {
// The bytes of a chunked body without its framing; "" when it is cut.
std::string dechunked(const std::string &framed) {
    std::string out;
    size_t at = 0;
    for (int chunks = 0; chunks < 1000; chunks++) {
        size_t eol = framed.find("\r\n", at);
        if (eol == std::string::npos) return "";
        size_t size = strtoul(framed.c_str() + at, nullptr, 16);
        if (size == 0) return framed.compare(eol, 4, "\r\n\r\n") == 0 ? out : "";
        if (framed.compare(eol + 2 + size, 2, "\r\n") != 0) return "";
        out += framed.substr(eol + 2, size);
        at = eol + 4 + size;
    }
    return "";
}
}  // namespace

// A header goes out together with the first body bytes when they are at
// hand (a body that came with the origin's header, a stored object) and
// alone when they are not: either way the client gets the same answer,
// framed as announced, the connection stays usable, and a HEAD gets the
// header alone.
TEST_F(CacheE2E, HeaderAndBodyArriveWholeWhetherTheBodyIsAtHandOrNot) {
    const std::string body = std::string(3000, 'b') + "end";
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string chunks = "Transfer-Encoding: chunked\r\n\r\n";
    const std::string framed = origin::chunked({body.substr(0, 1000), body.substr(1000)});
    Origin origin([&](const Request &r) {
        Reply reply;
        std::string line = r.line();
        if (line.find("/length-with") != std::string::npos) reply.pieces = {head + length + body};
        if (line.find("/length-after") != std::string::npos) reply.pieces = {head + length, body};
        if (line.find("/chunks-with") != std::string::npos) reply.pieces = {head + chunks + framed};
        if (line.find("/chunks-after") != std::string::npos) reply.pieces = {head + chunks, framed};
        if (line.find("/chunk-line-only") != std::string::npos)
            reply.pieces = {head + chunks + "3e8\r\n", framed.substr(5)};
        reply.pause_ms = 50;  // shapes the arrival only; nothing waits on it
        return reply;
    });
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    road::Client client(proxy->port());
    for (const char *path : {"/length-with", "/length-after", "/chunks-with", "/chunks-after",
                             "/chunk-line-only"}) {
        SCOPED_TRACE(path);
        std::string url = origin.url(path);
        for (const char *state : {"MISS", "HIT"}) {
            SCOPED_TRACE(state);
            ASSERT_TRUE(client.send(road::get(url)));
            std::string raw = client.response(10000);
            size_t end = raw.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, end) << raw << proxy->log();
            std::string head = raw.substr(0, end + 2), got = raw.substr(end + 4);
            EXPECT_NE(std::string::npos, head.find(std::string("X-Cache: ") + state)) << head;
            if (head.find("Transfer-Encoding: chunked\r\n") != std::string::npos)
                got = dechunked(got);
            else
                EXPECT_NE(std::string::npos, head.find("Content-Length: 3003\r\n")) << head;
            EXPECT_EQ(body, got) << head;
        }
        ASSERT_TRUE(client.send("HEAD " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        client.head_only(true);
        std::string raw = client.response(10000);
        client.head_only(false);
        EXPECT_EQ(0u, raw.find("HTTP/1.1 200 ")) << raw;
        EXPECT_EQ(raw.size() - 4, raw.find("\r\n\r\n")) << raw;
    }
    // Nothing was left over in the connection after the last answer.
    ASSERT_TRUE(client.send(road::get(origin.url("/length-with"))));
    EXPECT_EQ(body, client.read_response(10000).body);
}

TEST_F(CacheE2E, ExpiredCopyIsRevalidatedWith304) {
    Origin origin([](const Request &request) {
        // No Expires, max-age or Last-Modified: every use revalidates.
        if (request.has("\r\nIf-Modified-Since: ")) return Reply("HTTP/1.1 304 Not Modified\r\n\r\n");
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfresh body");
    });
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    std::string url = origin.url("/b");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("fresh body", r.body);
        // Validated copies come from the cache.
        EXPECT_NE(std::string::npos, r.header("X-Cache").find(i == 0 ? "MISS" : "HIT")) << r.head;
    }
    std::vector<Request> seen = origin.requests("/b");
    ASSERT_EQ(3u, seen.size());
    EXPECT_FALSE(seen[0].has("If-Modified-Since"));
    EXPECT_TRUE(seen[1].has("\r\nIf-Modified-Since: ")) << seen[1].head;
    EXPECT_TRUE(seen[2].has("\r\nIf-Modified-Since: ")) << seen[2].head;
}

TEST_F(CacheE2E, CutShortBodyIsNotCached) {
    std::atomic<int> served{0};
    Origin origin([&](const Request &) {
        std::string body(100, 'x');
        if (served++ == 0) {
            // half the body, then the connection ends
            return Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nCache-Control: max-age=600\r\n\r\n" +
                             body.substr(0, 50),
                         true);
        }
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nCache-Control: max-age=600\r\n\r\n" + body);
    });
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    std::string url = origin.url("/c");
    road::Response first = ask(proxy->port(), url);
    EXPECT_FALSE(first.complete);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << r.head << proxy->log();
        EXPECT_EQ(std::string(100, 'x'), r.body);
    }
    EXPECT_EQ(2u, origin.requests("/c").size());
}

TEST_F(CacheE2E, StoreServesAfterRestart) {
    Origin origin([](const Request &) {
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nCache-Control: max-age=600\r\n\r\nstored");
    });
    std::string url = origin.url("/d");
    {
        auto proxy = cache_proxy(store);
        ASSERT_TRUE(proxy->ready());
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << proxy->log();
        // The worker closes the object after the response: wait for its line.
        EXPECT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));
    }
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    road::Response r = ask(proxy->port(), url);
    ASSERT_TRUE(r.complete) << proxy->log();
    EXPECT_EQ("stored", r.body);
    EXPECT_NE(std::string::npos, r.header("X-Cache").find("HIT")) << r.head;
    EXPECT_EQ(1u, origin.requests("/d").size());
}

// "CODE/STATUS SIZE METHOD URL" of every record of a native access log.
std::vector<std::string> size_fields(const std::string &log) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        for (size_t b = 0, e; b < line.size() && f.size() < 7; b = e + 1) {
            e = line.find(' ', b);
            if (e == std::string::npos) e = line.size();
            f.push_back(line.substr(b, e - b));
        }
        if (f.size() == 7) out.push_back(f[3] + " " + f[4] + " " + f[5] + " " + f[6]);
    }
    return out;
}

// Records of an extended access log: its lines that open with a quote.
size_t extended_records(const std::string &log) {
    size_t n = log.compare(0, 1, "\"") == 0 ? 1 : 0;
    for (size_t at = 0; (at = log.find("\n\"", at)) != std::string::npos; at++) n++;
    return n;
}

// The size in both access logs is what the client got of the body: a hit
// and a revalidated copy count their bytes like a miss, a chunked body its
// content, a HEAD nothing, a local page its own text.
TEST_F(CacheE2E, AccessLogSizeIsTheBodySent) {
    const std::string body(1000, 'b');
    Origin origin([&](const Request &request) {
        if (request.has(" /chunked "))
            return Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         origin::chunked({std::string(500, 'c'), std::string(700, 'd'), "e"}));
        if (request.has("\r\nIf-Modified-Since: ")) return Reply("HTTP/1.1 304 Not Modified\r\n\r\n");
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nCache-Control: max-age=600\r\n\r\n" + body);
    });
    const std::string url_filter =
        "<url-filtering><enabled>true</enabled><policy>0</policy><template></template><deny>"
        "<enabled>true</enabled><comment>c</comment><profiles></profiles><host></host>"
        "<path>^/blocked</path><ip></ip><template></template></deny></url-filtering>";
    ProxySetup setup;
    setup.sections = {{"url-filtering", url_filter}};
    setup.extra = {"-a", store.file("access.log"), "-e", store.file("extended.log")};
    auto proxy = cache_proxy(store, setup);
    ASSERT_TRUE(proxy->ready());
    const std::string s = origin.url("/s"), chunked = origin.url("/chunked"),
                      blocked = origin.url("/blocked");
    struct Step {
        std::string method, url, extra, logged;  // logged: "CODE/STATUS SIZE"; -1: the page's length
    };
    const Step steps[] = {
        {"GET", s, "", "TCP_MISS/200 1000"},
        {"GET", s, "", "TCP_HIT/200 1000"},
        {"HEAD", s, "", "TCP_MISS/200 0"},
        {"GET", s, "Cache-Control: no-cache\r\n", "TCP_REFRESH_HIT/200 1000"},
        {"GET", chunked, "", "TCP_MISS/200 1201"},
        {"GET", blocked, "", "TCP_DENIED/403 -1"},
        {"HEAD", blocked, "", "TCP_DENIED/403 0"},
    };
    std::vector<std::string> expected;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.method + " " + st.url);
        origin::Client c(proxy->port());
        c.head_only(st.method == "HEAD");
        ASSERT_TRUE(c.send(st.method + " " + st.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + st.extra +
                           "\r\n"));
        std::string r = c.response();
        ASSERT_FALSE(r.empty()) << proxy->log();
        std::string logged = st.logged;
        size_t minus = logged.find(" -1");
        if (minus != std::string::npos)
            logged = logged.substr(0, minus + 1) + origin::header_value(r, "Content-Length");
        expected.push_back(logged + " " + st.method + " " + st.url);
        // The next request must find the log lines of this one written; the
        // extended line follows the access line.
        ASSERT_TRUE(harness::wait_until([&] {
            return size_fields(harness::read_file(store.file("access.log"))).size() >= expected.size() &&
                   extended_records(harness::read_file(store.file("extended.log"))) >= expected.size();
        })) << proxy->log();
    }
    EXPECT_EQ(expected, size_fields(harness::read_file(store.file("access.log"))));
    std::string extended = harness::read_file(store.file("extended.log"));
    EXPECT_NE(std::string::npos, extended.find("\"GET " + s + "\" 200 1000 ")) << extended;
    EXPECT_NE(std::string::npos, extended.find("\"HEAD " + blocked + "\" 403 0 ")) << extended;
}

// nginx on loopback serving static files with an expiry, from a private
// prefix; its access log records the validators each request carried.
// A single process (no master), stopped by its own pid.
class Nginx {
public:
    harness::TempDir dir;
    harness::Process process;
    int port = 0;

    bool start() {
        port = harness::free_port();
        std::error_code ec;
        std::filesystem::create_directories(dir.file("www/noetag"), ec);
        std::filesystem::create_directories(dir.file("tmp"), ec);
        for (const char *name : {"a.html", "b.html", "noetag/c.html"})
            dir.write(std::string("www/") + name, std::string("<p>") + name + " from nginx</p>\n");
        std::string conf =
            "daemon off;\nmaster_process off;\npid " + dir.file("nginx.pid") +
            ";\nerror_log " + dir.file("error.log") +
            ";\nevents { worker_connections 64; }\nhttp {\n"
            "  log_format v '$status $uri ims=[$http_if_modified_since] inm=[$http_if_none_match]';\n"
            "  access_log " + dir.file("access.log") + " v;\n"
            "  client_body_temp_path " + dir.file("tmp") + ";\n  proxy_temp_path " + dir.file("tmp") +
            ";\n  fastcgi_temp_path " + dir.file("tmp") + ";\n  uwsgi_temp_path " + dir.file("tmp") +
            ";\n  scgi_temp_path " + dir.file("tmp") + ";\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
            dir.file("www") + ";\n    expires 1h;\n    location /noetag/ { etag off; }\n  }\n}\n";
        std::string path = dir.write("nginx.conf", conf);
        if (!process.start({"/usr/sbin/nginx", "-p", dir.path(), "-c", path}, dir.file("out"),
                           dir.file("err")))
            return false;
        return harness::wait_until([&] { return harness::can_connect(port); }, 5000);
    }
    ~Nginx() { process.stop(15, 3000); }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Access-log lines, one per request served.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = harness::read_file(dir.file("access.log"));
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) out.push_back(text.substr(at, end - at));
        }
        return out;
    }
};

// Revalidation asks nginx with the stored response's own validators: its
// Last-Modified text as it came and its ETag.  nginx answers 304 only to
// an exact date, so anything else would fetch the body again every time.
// The client's validators never mix in: they are for the client's copy,
// and a 304 meant for that copy must not validate the cache's.
TEST_F(CacheE2E, RevalidatesWithNginxUsingStoredValidators) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start()) << harness::read_file(nginx.dir.file("err"));
    ProxySetup setup;
    setup.extra = {"-a", store.file("access.log")};
    auto proxy = cache_proxy(store, setup);
    ASSERT_TRUE(proxy->ready());
    struct Case {
        const char *path;
        const char *client;  // the client's own validators in the revalidating request
        bool etag;           // the stored response has an ETag
    };
    const Case cases[] = {
        {"/a.html", "", true},
        {"/b.html", "If-None-Match: \"other\"\r\nIf-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
         true},
        {"/noetag/c.html", "If-None-Match: \"other\"\r\n", false},
    };
    size_t served = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.client);
        const std::string url = nginx.url(c.path);
        road::Response first = ask(proxy->port(), url);
        ASSERT_TRUE(first.complete) << first.head << proxy->log();
        ASSERT_EQ(200, first.status);
        const std::string lm = first.header("Last-Modified"), etag = first.header("ETag");
        ASSERT_FALSE(lm.empty()) << first.head;
        ASSERT_EQ(c.etag, !etag.empty()) << first.head;
        // The object becomes findable once its writer has closed it.
        ASSERT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));

        road::Response again = ask(proxy->port(), url, std::string("Cache-Control: no-cache\r\n") + c.client);
        ASSERT_TRUE(again.complete) << again.head << proxy->log();
        EXPECT_EQ(200, again.status);
        EXPECT_EQ(first.body, again.body);
        EXPECT_NE(std::string::npos, again.header("X-Cache").find("HIT")) << again.head;

        std::vector<std::string> seen;
        ASSERT_TRUE(harness::wait_until([&] { return (seen = nginx.lines()).size() >= served + 2; }));
        served = seen.size();
        std::string logged_etag = c.etag ? etag : "-";  // nginx writes a double quote as \x22
        for (size_t q; (q = logged_etag.find('"')) != std::string::npos;) logged_etag.replace(q, 1, "\\x22");
        EXPECT_EQ("304 " + std::string(c.path) + " ims=[" + lm + "] inm=[" + logged_etag + "]", seen.back());
        EXPECT_TRUE(harness::wait_until([&] {
            return harness::read_file(store.file("access.log")).find(" TCP_REFRESH_HIT/200 ") !=
                   std::string::npos;
        }));
    }
}

// squid that asks a sibling by ICP before it fetches: it listens on
// 127.0.0.1 and runs as an unprivileged user, so its directory is opened up.
// Stopped by its own pid.
class IcpQuerier {
public:
    harness::TempDir dir;
    harness::Process process;
    int port = 0;

    bool start(const std::string &sibling, int http_port, int icp_port) {
        port = harness::free_port();
        chmod(dir.path().c_str(), 0777);
        const std::string base = dir.path();
        std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\nicp_port " +
                           std::to_string(harness::free_port()) +
                           "\nudp_incoming_address 127.0.0.1\n"
                           "cache_peer " + sibling + " sibling " + std::to_string(http_port) + " " +
                           std::to_string(icp_port) + " proxy-only\n"
                           "icp_query_timeout 3000\ndns_nameservers 127.0.0.1\n"
                           "pid_filename " + base + "/squid.pid\ncache_log " + base + "/cache.log\n"
                           "access_log stdio:" + base + "/access.log\ncache_store_log none\n"
                           "cache_mem 4 MB\npinger_enable off\ncache_effective_user proxy\n"
                           "coredump_dir " + base + "\nvisible_hostname icp-querier\n"
                           "shutdown_lifetime 0 seconds\nhttp_access allow all\nicp_access allow all\n";
        std::string path = dir.write("squid.conf", conf);
        chmod(path.c_str(), 0644);
        std::string service = "vki" + std::to_string(port);
        if (!process.start({"/usr/sbin/squid", "-N", "-n", service, "-f", path}, dir.file("out"),
                           dir.file("out")))
            return false;
        return harness::wait_until([&] { return harness::can_connect(port); }, 20000);
    }
    ~IcpQuerier() { process.stop(15, 10000); }
    std::string log() const { return harness::read_file(dir.file("access.log")); }
};

// A cache that answers ICP on another loopback address than 127.0.0.1
// answers from the address the query reached: squid takes replies only
// from the peer it asked, and then fetches its hit from the sibling.
TEST_F(CacheE2E, IcpRepliesComeFromTheQueriedAddress) {
    Origin origin([](const Request &) {
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nCache-Control: max-age=600\r\n\r\nsibling");
    });
    const int icp = harness::free_port();
    ProxySetup setup;
    setup.ip = "127.0.0.4";
    setup.edits = {{"<icpport>0</icpport>", "<icpport>" + std::to_string(icp) + "</icpport>"}};
    auto proxy = cache_proxy(store, setup);
    ASSERT_TRUE(proxy->ready()) << "127.0.0.4 must be a loopback address";
    ASSERT_TRUE(proxy->wait_log("listening on port *:" + std::to_string(icp))) << proxy->log();
    const std::string url = origin.url("/icp");
    const std::string sibling = "http://127.0.0.4:" + std::to_string(proxy->port());
    // The sibling holds the URL.
    harness::RunResult warm =
        harness::run({"/usr/bin/curl", "-q", "-s", "--max-time", "10", "-x", sibling, url}, 20000);
    ASSERT_EQ("sibling", warm.out) << proxy->log();
    ASSERT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));

    IcpQuerier squid;
    ASSERT_TRUE(squid.start("127.0.0.4", proxy->port(), icp)) << harness::read_file(squid.dir.file("out"));
    harness::RunResult got = harness::run(
        {"/usr/bin/curl", "-q", "-s", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(squid.port),
         url},
        20000);
    EXPECT_EQ("sibling", got.out);
    EXPECT_TRUE(proxy->wait_log("ICP: hit: " + url)) << proxy->log();
    EXPECT_TRUE(harness::wait_until([&] { return squid.log().find("SIBLING_HIT/127.0.0.4") != std::string::npos; }))
        << squid.log() << harness::read_file(squid.dir.file("cache.log"));
    EXPECT_EQ(1u, origin.requests("/icp").size());
}

// A URL fetched again in place of its stored copy gets a new file at the
// same path while the old file's deletion may still be under way: that
// deletion must never take the new file, which the journal lists as valid.
// The race is narrow, so many URLs run through it; afterwards every file
// is there, and a restarted proxy serves each URL from its store.
TEST_F(CacheE2E, RefetchedObjectKeepsItsFile) {
    Origin origin([](const Request &request) {
        // No validator: every revalidation fetches the body again.
        std::string path = request.path();
        return Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                     "\r\nCache-Control: max-age=600\r\n\r\n" + path);
    });
    std::vector<std::string> urls;
    for (int i = 0; i < 160; i++) urls.push_back(origin.url("/r" + std::to_string(i)));
    {
        auto proxy = cache_proxy(store);
        ASSERT_TRUE(proxy->ready());
        // Four clients at once, each through its own share of the URLs, so
        // that many deletions meet new files within the run.
        std::mutex lock;
        std::vector<std::string> faults;
        std::vector<std::thread> clients;
        for (size_t t = 0; t < 4; t++) {
            clients.emplace_back([&, t] {
                for (size_t i = t; i < urls.size(); i += 4) {
                    const std::string &url = urls[i];
                    std::string fault;
                    if (!ask(proxy->port(), url).complete)
                        fault = "first fetch";
                    else if (!harness::wait_until([&] { return journal_lists_finished(store.path(), url); }))
                        fault = "not stored";
                    else if (ask(proxy->port(), url, "Cache-Control: no-cache\r\n").header("X-Cache").find(
                                 "MISS") == std::string::npos)
                        fault = "not fetched again";
                    if (fault.empty()) continue;
                    std::lock_guard<std::mutex> g(lock);
                    faults.push_back(url + ": " + fault);
                }
            });
        }
        for (std::thread &c : clients) c.join();
        ASSERT_TRUE(faults.empty()) << faults[0] << proxy->log();
        for (const std::string &url : urls)
            ASSERT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));
        // A deletion under way ends within moments; none may take a file.
        std::string gone;
        harness::wait_until(
            [&] {
                for (const std::string &url : urls)
                    if (!harness::file_exists(harness::cache_object_file(store.path(), url))) gone += url + " ";
                return !gone.empty();
            },
            1000);
        EXPECT_EQ("", gone);
    }
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        road::Response r = ask(proxy->port(), url);
        ASSERT_TRUE(r.complete) << proxy->log();
        EXPECT_NE(std::string::npos, r.header("X-Cache").find("HIT")) << r.head;
    }
    EXPECT_FALSE(proxy->wait_log("failed to open cache file", 0)) << proxy->log();
}

// The body of a chunked message as strictly decoded; complete is false when
// the framing is wrong or the last chunk is missing.
std::string dechunk(const std::string &body, bool *complete) {
    std::string out;
    *complete = false;
    size_t at = 0;
    for (int chunks = 0; chunks < 10000; chunks++) {
        size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos || eol == at) return out;
        char *end = nullptr;
        unsigned long n = strtoul(body.c_str() + at, &end, 16);
        if (end != body.c_str() + eol) return out;
        at = eol + 2;
        if (n == 0) {
            *complete = body.compare(at, std::string::npos, "\r\n") == 0;
            return out;
        }
        if (body.size() < at + n + 2 || body.compare(at + n, 2, "\r\n") != 0) return out;
        out += body.substr(at, n);
        at += n + 2;
    }
    return out;
}

// A second client asks for a URL while the first one's download is still
// coming in: its header frames what it is sent (the declared length, chunks
// written by the proxy for HTTP/1.1, the close for HTTP/1.0), and when the
// download fails, its body fails too.
TEST_F(CacheE2E, HitOnADownloadInProgressIsFramedForItsReader) {
    const std::vector<std::string> chunks = {std::string(1000, 'a'), std::string(1000, 'b'),
                                             std::string(1000, 'c'), std::string(1000, 'd')};
    const std::string whole = chunks[0] + chunks[1] + chunks[2] + chunks[3];
    struct Case {
        const char *path;
        const char *version;
        const char *framing;  // "chunked", "length" or "close"
        bool fails;
    };
    const Case cases[] = {
        {"/chunked11", "HTTP/1.1", "chunked", false}, {"/chunked10", "HTTP/1.0", "close", false},
        {"/length11", "HTTP/1.1", "length", false},   {"/cut11", "HTTP/1.1", "chunked", true},
        {"/cut10", "HTTP/1.0", "close", true},
    };
    // The origin sends the rest of each body only when its case lets it.
    std::map<std::string, std::shared_ptr<harness::Gate>> gates;
    for (const Case &c : cases) gates[c.path] = std::make_shared<harness::Gate>();
    origin::Origin o([&](const origin::Request &r) {
        origin::Reply reply;
        reply.gate = gates.at(r.path());
        const bool cut = r.has("/cut");
        if (r.has("/length")) {
            reply.pieces.push_back("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nCache-Control: max-age=600\r\n\r\n" +
                                   chunks[0]);
            for (size_t i = 1; i < chunks.size(); i++) reply.pieces.push_back(chunks[i]);
            return reply;
        }
        reply.pieces.push_back("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=600\r\n\r\n" +
                               origin::chunked({chunks[0]}).substr(0, 1000 + 5 + 2));
        for (size_t i = 1; i < (cut ? 2 : chunks.size()); i++)
            reply.pieces.push_back(origin::chunked({chunks[i]}).substr(0, 1000 + 5 + 2));
        if (cut) reply.close = true;
        else reply.pieces.back() += "0\r\n\r\n";
        return reply;
    });
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = "http://127.0.0.1:" + std::to_string(o.port()) + c.path;
        origin::Client first(proxy->port());
        ASSERT_TRUE(first.send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        // The download is on its way: the first piece has reached its client.
        ASSERT_TRUE(first.wait_for(chunks[0])) << first.extra() << proxy->log();
        origin::Client second(proxy->port());
        ASSERT_TRUE(second.send("GET " + url + " " + c.version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        // The second reader is served from the download in progress: what
        // came so far reaches it before the origin sends the rest.
        ASSERT_TRUE(second.wait_for(chunks[0])) << second.extra() << proxy->log();
        gates.at(c.path)->open((int)chunks.size());
        const bool reset = second.read_to_end();
        first.read_to_end();
        const std::string &r = second.extra();
        size_t end = r.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << r;
        const std::string head = r.substr(0, end + 2), body = r.substr(end + 4);
        EXPECT_NE(std::string::npos, origin::header_value(head, "X-Cache").find("HIT")) << head;
        const std::string te = origin::header_value(head, "Transfer-Encoding"),
                          cl = origin::header_value(head, "Content-Length");
        const std::string expected = c.fails ? chunks[0] + chunks[1] : whole;
        if (std::string(c.framing) == "chunked") {
            EXPECT_EQ("chunked", te) << head;
            EXPECT_EQ("", cl) << head;
            bool complete = false;
            EXPECT_EQ(expected, dechunk(body, &complete));
            EXPECT_EQ(!c.fails, complete);
        } else if (std::string(c.framing) == "length") {
            EXPECT_EQ("", te) << head;
            EXPECT_EQ("4000", cl) << head;
            EXPECT_EQ(expected, body);
        } else {
            EXPECT_EQ("", te) << head;
            EXPECT_EQ("", cl) << head;
            EXPECT_EQ("close", origin::header_value(head, "Connection")) << head;
            EXPECT_EQ(expected, body);
            // A body that ends at the close can only show its failure by a reset.
            EXPECT_EQ(c.fails, reset);
        }
    }
}

// A chunk-size line is read whole: a zero-padded size is the size, not the
// last chunk, so the body kept is the whole one; a size that is none fails
// the transfer and nothing is kept.
TEST_F(CacheE2E, ChunkSizeLinesAreReadWholeBeforeAnythingIsKept) {
    struct Case {
        const char *path;
        std::string chunks;
        bool kept;
    };
    const Case cases[] = {
        {"/zeros", std::string(64, '0') + "5\r\nhello\r\n0\r\n\r\n", true},
        {"/prefix", "0x5\r\nhello\r\n0\r\n\r\n", false},
    };
    Origin origin([&](const Request &request) {
        for (const Case &c : cases)
            if (request.path() == c.path)
                return Reply("HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n" + c.chunks, true);
        return Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true);
    });
    auto proxy = cache_proxy(store);
    ASSERT_TRUE(proxy->ready());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string url = origin.url(c.path);
        // An HTTP/1.0 client gets the body buffered, with its length.
        road::Client first(proxy->port());
        ASSERT_TRUE(first.send(road::get(url, "", "HTTP/1.0")));
        road::Response r = first.read_response(10000);
        if (c.kept) {
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ("hello", r.body);
            EXPECT_TRUE(harness::wait_until([&] { return journal_lists_finished(store.path(), url); }));
        }
        road::Response again = ask(proxy->port(), url);
        if (c.kept) {
            ASSERT_TRUE(again.complete) << again.head;
            EXPECT_EQ("hello", again.body);
            EXPECT_NE(std::string::npos, again.header("X-Cache").find("HIT")) << again.head;
        }
        EXPECT_EQ(c.kept ? 1u : 2u, origin.requests(c.path).size());
    }
}

}  // namespace
