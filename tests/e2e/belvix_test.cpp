// The scanner plug-in loaded by the running program from a module
// directory made by the test: buffered bodies go to a scanning-daemon
// stand-in over a UNIX socket or loopback TCP, infected ones are replaced
// by the block page, and a daemon that cannot be reached lets them pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

// The stand-in's verdict for a body: the marker makes it infected.
const std::string kMarker = "X5O-TEST-SIGNATURE";
const std::string kVirus = "Test.Sample";

std::string verdict(const std::string &content) {
    if (content.find(kMarker) != std::string::npos) return "1 " + kVirus + "\n";
    if (content.find("SCANFAIL") != std::string::npos) return "-1\n";
    return "0 clean\n";
}

// What the stand-in saw of one scan.
struct Scan {
    std::string line;     // the request line, newline included
    std::string content;  // the body it judged
    std::string path;     // UNIX: the file it was told to read
};

// A scanning daemon on a UNIX socket (path non-empty) or on a loopback TCP
// port, made of the harness's server and this verdict script.  A silent
// one reads the request and never answers.  Every wait is bounded.
class Daemon {
public:
    explicit Daemon(const std::string &unix_path = "", bool silent = false)
        : unix_(!unix_path.empty()), silent_(silent) {
        auto handler = [this](harness::Link &l) { handle(l); };
        server_ = unix_ ? std::make_unique<harness::Server>(handler, harness::UnixPath{unix_path})
                        : std::make_unique<harness::Server>(handler);
    }
    bool ok() const { return server_->ok(); }
    int port() const { return server_->port(); }
    std::vector<Scan> scans() const {
        std::lock_guard<std::mutex> g(lock_);
        return scans_;
    }

private:
    void handle(harness::Link &l) {
        Scan s;
        s.line = l.line(5000);
        if (silent_) {
            {
                std::lock_guard<std::mutex> g(lock_);
                scans_.push_back(s);
            }
            // Until the proxy gives up and closes its end.
            l.take(1 << 20, 5000);
            return;
        }
        if (unix_) {
            s.path = s.line.substr(0, s.line.find('\n'));
            std::ifstream in(s.path, std::ios::binary);
            s.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            size_t slash = s.line.rfind('/');
            size_t size = slash == std::string::npos ? 0 : (size_t)atol(s.line.c_str() + slash + 1);
            l.send_all("OK\n");
            s.content = l.take(size, 5000);
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            scans_.push_back(s);
        }
        l.send_all(verdict(s.content));
    }

    const bool unix_;
    const bool silent_;
    mutable std::mutex lock_;
    std::vector<Scan> scans_;
    std::unique_ptr<harness::Server> server_;  // last: its threads use the members above
};

// A module directory holding the built plug-in and its section file.
struct Modules {
    harness::TempDir dir;
    Modules() {
        const std::string built = harness::build_dir() + "/modules/";
        for (const char *name : {"belvix.so", "belvix.xml"}) {
            std::string bytes = harness::read_file(built + name);
            EXPECT_FALSE(bytes.empty()) << built << name;
            dir.write(name, bytes);
        }
    }
    std::vector<std::string> options(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> o = {"-m", dir.path() + "/"};
        o.insert(o.end(), more.begin(), more.end());
        return o;
    }
};

// The bundled configuration with a belvix section of the given settings
// and one rule.
std::string config(const std::string &settings, const std::string &rule = "",
                   const std::vector<std::pair<std::string, std::string>> &edits = {}) {
    std::string element = "<belvix><enabled>true</enabled>" + settings + "<scan>" + rule +
                           "<enabled>true</enabled></scan></belvix>";
    return harness::with_section(road::config_with(edits), "belvix", element);
}

std::string unix_settings(const std::string &path) {
    return "<address>" + path + "</address>";
}
std::string tcp_settings(int port) {
    return "<address></address><host>127.0.0.1</host><port>" + std::to_string(port) + "</port>";
}

const std::string kClean = "<html><body>plain page</body></html>";
const std::string kInfected = "<html><body>" + kMarker + "</body></html>";
const std::string kFailing = "<html><body>SCANFAIL</body></html>";
const std::string kSized = std::string(1234 - 4, 'a') + "tail";

origin::Reply page(const origin::Request &req) {
    const std::string line = req.line();
    auto has = [&](const char *path) { return line.find(std::string(" ") + path + " ") != std::string::npos; };
    const std::string type = "Content-Type: text/html\r\n";
    if (has("/infected")) return origin::Reply(origin::response(200, kInfected, type));
    if (has("/failing")) return origin::Reply(origin::response(200, kFailing, type));
    if (has("/sized")) return origin::Reply(origin::response(200, kSized, type));
    if (has("/kept"))
        return origin::Reply(origin::response(200, kClean, type + "Cache-Control: max-age=600\r\n"));
    if (has("/sizedbad")) return origin::Reply(origin::response(200, kSized + kMarker, type));
    const std::string kept = type + "Cache-Control: max-age=600\r\n";
    if (has("/failkept")) return origin::Reply(origin::response(200, kFailing, kept));
    if (has("/badkept")) return origin::Reply(origin::response(200, kInfected, kept));
    return origin::Reply(origin::response(200, kClean, type));
}

// path of the origin through the proxy; labels go in front of the host
// (URL commands).
road::Response fetch(const road::Proxy &proxy, const origin::Origin &o, const std::string &path,
                     const std::string &labels = "") {
    road::Client client(proxy.port());
    EXPECT_TRUE(client.send(road::get("http://" + labels + "127.0.0.1:" + std::to_string(o.port()) + path)));
    return client.read_response();
}

size_t asked(const origin::Origin &o, const std::string &path) {
    size_t n = 0;
    for (const origin::Request &r : o.requests()) n += r.line() == "GET " + path + " HTTP/1.1";
    return n;
}

struct Case {
    const char *path;
    const std::string *body;  // what the origin sends
    bool blocked;
    const char *logged;       // the verdict's log line
};

void expect_cases(const road::Proxy &proxy, const origin::Origin &o, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        road::Response r = fetch(proxy, o, c.path);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(c.blocked ? 403 : 200, r.status) << r.head;
        if (c.blocked) {
            EXPECT_NE(std::string::npos, r.body.find("Belvix detected")) << r.body;
            EXPECT_NE(std::string::npos, r.body.find(kVirus)) << r.body;
            EXPECT_EQ(std::string::npos, r.body.find(kMarker)) << r.body;
        } else {
            EXPECT_EQ(*c.body, r.body);
        }
        EXPECT_TRUE(proxy.wait_log(c.logged)) << proxy.log();
    }
}

TEST(Belvix, UnixDaemonJudgesBufferedBodies) {
    Modules modules;
    harness::TempDir run;
    const std::string socket_path = run.file("scan.sock");
    Daemon daemon(socket_path);
    ASSERT_TRUE(daemon.ok());
    origin::Origin o(page);
    const std::string access = run.file("extended.log");
    road::Proxy proxy(config(unix_settings(socket_path)), modules.options({"-e", access}));
    ASSERT_TRUE(proxy.ready());
    EXPECT_TRUE(proxy.wait_log("initializing belvix module")) << proxy.log();

    expect_cases(proxy, o,
                 {{"/infected", &kInfected, true, ("detected " + kVirus + " virus with Belvix").c_str()},
                  {"/clean", &kClean, false, "no viruses detected by Belvix"},
                  {"/failing", &kFailing, false, "error checking file for viruses"}});

    // The daemon was told the body file's full path with a newline, read
    // the body exactly as buffered, and the file is gone after the verdict.
    std::vector<Scan> scans = daemon.scans();
    ASSERT_EQ(3u, scans.size());
    const std::string *bodies[] = {&kInfected, &kClean, &kFailing};
    for (size_t i = 0; i < scans.size(); i++) {
        SCOPED_TRACE(scans[i].line);
        EXPECT_EQ(0u, scans[i].line.find("/tmp/vk"));
        EXPECT_EQ(std::string("/tmp/vk").size() + 6 + 1, scans[i].line.size());
        EXPECT_EQ(*bodies[i], scans[i].content);
        EXPECT_FALSE(harness::file_exists(scans[i].path));
    }
    // The block is in the extended access log with the plug-in's filter and the name.
    EXPECT_TRUE(harness::wait_until([&] {
        return harness::read_file(access).find("Belvix") != std::string::npos;
    })) << harness::read_file(access);
    EXPECT_NE(std::string::npos, harness::read_file(access).find(kVirus));
}

TEST(Belvix, LongestBodyFilePathReachesTheDaemonWhole) {
    Modules modules;
    harness::TempDir run;
    const std::string socket_path = run.file("scan.sock");
    Daemon daemon(socket_path);
    ASSERT_TRUE(daemon.ok());
    origin::Origin o(page);
    // The body file's path fills all 63 bytes of its room.
    std::string dir = run.path() + "/";
    dir += std::string(63 - std::string("/vkXXXXXX").size() - dir.size(), 't');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    road::Proxy proxy(config(unix_settings(socket_path), "",
                             {{"<tempdir>/tmp</tempdir>", "<tempdir>" + dir + "</tempdir>"}}),
                      modules.options());
    ASSERT_TRUE(proxy.ready());
    expect_cases(proxy, o,
                 {{"/infected", &kInfected, true, ("detected " + kVirus + " virus with Belvix").c_str()}});
    std::vector<Scan> scans = daemon.scans();
    ASSERT_EQ(1u, scans.size());
    EXPECT_EQ(64u, scans[0].line.size());
    EXPECT_EQ(kInfected, scans[0].content);
}

TEST(Belvix, TcpDaemonGetsNameSizeAndBytes) {
    Modules modules;
    Daemon daemon;
    ASSERT_TRUE(daemon.ok());
    origin::Origin o(page);
    road::Proxy proxy(config(tcp_settings(daemon.port())), modules.options());
    ASSERT_TRUE(proxy.ready());

    expect_cases(proxy, o,
                 {{"/sized", &kSized, false, "No virus Found"},
                  {"/sizedbad", nullptr, true, ("detected " + kVirus + " virus with Belvix").c_str()}});
    std::vector<Scan> scans = daemon.scans();
    ASSERT_EQ(2u, scans.size());
    EXPECT_EQ(0u, scans[0].line.find("vk"));
    EXPECT_EQ(std::string("vk").size() + 6, scans[0].line.find('/'));
    EXPECT_EQ("/1234\n", scans[0].line.substr(scans[0].line.find('/')));
    EXPECT_EQ(kSized, scans[0].content);
    EXPECT_EQ(kSized + kMarker, scans[1].content);
}

TEST(Belvix, DaemonDownLetsBodiesPass) {
    Modules modules;
    harness::TempDir run;
    origin::Origin o(page);
    // A daemon listens on the longest path a socket address holds; a
    // configured path one byte longer must not reach it cut short.
    std::string longest = run.path() + "/";
    longest += std::string(107 - longest.size(), 's');
    Daemon daemon(longest);
    ASSERT_TRUE(daemon.ok());
    struct Down {
        std::string settings;
        const char *logged;
    } downs[] = {
        {unix_settings(run.file("nobody.sock")), "connection to Belvix daemon failed"},
        {tcp_settings(harness::free_port()), "connection to Belvix failed"},
        {unix_settings(longest + "x"), "connection to Belvix daemon failed"},
    };
    for (const Down &d : downs) {
        SCOPED_TRACE(d.logged);
        road::Proxy proxy(config(d.settings), modules.options());
        ASSERT_TRUE(proxy.ready());
        expect_cases(proxy, o, {{"/infected", &kInfected, false, d.logged}});
    }
    EXPECT_TRUE(daemon.scans().empty());
}

TEST(Belvix, DaemonThatNeverAnswersLetsBodiesPass) {
    Modules modules;
    harness::TempDir run;
    const std::string socket_path = run.file("scan.sock");
    Daemon unix_daemon(socket_path, true), tcp_daemon("", true);
    ASSERT_TRUE(unix_daemon.ok());
    ASSERT_TRUE(tcp_daemon.ok());
    origin::Origin o(page);
    struct Silent {
        std::string settings;
        const char *logged;
    } silents[] = {
        {unix_settings(socket_path), "error checking file for viruses"},
        {tcp_settings(tcp_daemon.port()), "'OK' not returned from Belvix"},
    };
    for (const Silent &d : silents) {
        SCOPED_TRACE(d.logged);
        // The connection's time-out bounds each wait for the daemon.
        road::Proxy proxy(config(d.settings, "", {{"<timeout>60</timeout>", "<timeout>1</timeout>"}}),
                          modules.options());
        ASSERT_TRUE(proxy.ready());
        expect_cases(proxy, o, {{"/infected", &kInfected, false, d.logged}});
    }
    EXPECT_EQ(1u, unix_daemon.scans().size());
    EXPECT_EQ(1u, tcp_daemon.scans().size());
}

TEST(Belvix, BodyFileThatCannotBeMadeLetsBodiesPass) {
    Modules modules;
    harness::TempDir run;
    const std::string socket_path = run.file("scan.sock");
    Daemon daemon(socket_path);
    ASSERT_TRUE(daemon.ok());
    origin::Origin o(page);
    // The body file's path has 64 bytes of room: this directory leaves none.
    const std::string long_dir = "/tmp/" + std::string(60, 'd');
    road::Proxy proxy(config(unix_settings(socket_path), "",
                             {{"<tempdir>/tmp</tempdir>", "<tempdir>" + long_dir + "</tempdir>"}}),
                      modules.options());
    ASSERT_TRUE(proxy.ready());
    expect_cases(proxy, o, {{"/infected", &kInfected, false, "cannot open file"}});
    for (const Scan &s : daemon.scans()) EXPECT_EQ("", s.line);
}

// The scanner daemon, an origin and a caching proxy on a clock the test
// can move past the start-up pause.
struct CachingRig {
    Modules modules;
    harness::TempDir run, store, clock;
    std::string socket_path = run.file("scan.sock");
    Daemon daemon{socket_path};
    origin::Origin o{page};
    std::unique_ptr<road::Proxy> proxy = road::clocked_proxy(
        config(unix_settings(socket_path), "", {road::store_in(store)}), modules.options(), clock);
};

TEST(Belvix, CleanCachedCopyIsNotScannedAgain) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    CachingRig rig;
    ASSERT_TRUE(rig.daemon.ok());
    ASSERT_TRUE(rig.proxy->ready());
    Daemon &daemon = rig.daemon;
    origin::Origin &o = rig.o;
    road::Proxy *proxy = rig.proxy.get();
    // Stored and scanned once; the hit is served from the clean copy.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        road::Response r = fetch(*proxy, o, "/kept");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(kClean, r.body);
    }
    EXPECT_TRUE(proxy->wait_log("cached file already checked for viruses")) << proxy->log();
    EXPECT_EQ(1u, o.requests().size());
    EXPECT_EQ(1u, daemon.scans().size());
}

// Only a clean verdict marks the cached copy: a copy the daemon could not
// judge is scanned again when it is served, and a body the daemon finds
// infected while it is stored leaves the cache.
TEST(Belvix, OnlyCleanVerdictsKeepTheCachedCopyUnscanned) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    CachingRig rig;
    ASSERT_TRUE(rig.daemon.ok());
    ASSERT_TRUE(rig.proxy->ready());
    Daemon &daemon = rig.daemon;
    origin::Origin &o = rig.o;
    road::Proxy *proxy = rig.proxy.get();

    // No verdict: served from the cache, and scanned each time.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        road::Response r = fetch(*proxy, o, "/failkept");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(kFailing, r.body);
        EXPECT_NE(std::string::npos, r.header("X-Cache").find(i == 0 ? "MISS" : "HIT")) << r.head;
    }
    EXPECT_EQ(1u, asked(o, "/failkept"));
    EXPECT_EQ(2u, daemon.scans().size());

    // Blocked while stored: a client that bypasses the scanner gets it anew
    // from the origin, never the copy the daemon refused.
    road::Response blocked = fetch(*proxy, o, "/badkept");
    ASSERT_TRUE(blocked.complete) << blocked.head;
    EXPECT_NE(std::string::npos, blocked.body.find("Belvix detected")) << blocked.body;
    road::Response bypassed = fetch(*proxy, o, "/badkept", "xx--bypass[a].");
    ASSERT_TRUE(bypassed.complete) << bypassed.head;
    EXPECT_NE(std::string::npos, bypassed.header("X-Cache").find("MISS")) << bypassed.head;
    EXPECT_EQ(2u, asked(o, "/badkept"));
}

TEST(Belvix, UnmatchedAndBypassedConnectionsAreNotScanned) {
    Modules modules;
    harness::TempDir run;
    const std::string socket_path = run.file("scan.sock");
    Daemon daemon(socket_path);
    ASSERT_TRUE(daemon.ok());
    origin::Origin o(page);
    struct Setup {
        const char *what;
        std::string config;
    } setups[] = {
        {"no rule for the profiles", config(unix_settings(socket_path), "<profiles>nobody</profiles>")},
        {"antivirus bypass",
         config(unix_settings(socket_path), "", {{"<bypass>0</bypass>", "<bypass>2048</bypass>"}})},
        {"section disabled",
         harness::with_section(road::config_with({}), "belvix",
                               "<belvix><enabled>false</enabled>" + unix_settings(socket_path) +
                                   "<scan><enabled>true</enabled></scan></belvix>")},
    };
    for (const Setup &s : setups) {
        SCOPED_TRACE(s.what);
        road::Proxy proxy(s.config, modules.options());
        ASSERT_TRUE(proxy.ready());
        road::Response r = fetch(proxy, o, "/infected");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(kInfected, r.body);
    }
    EXPECT_TRUE(daemon.scans().empty());
}

}  // namespace
