// Virus scanning against the real ClamAV daemon, started in the foreground
// on a UNIX socket in a private directory with a signature database the
// test writes (no downloaded signatures, no network), and stopped by its
// own pid: the scan itself, and downloads through the proxy.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

#include "clamav.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "main.h"
#include "processors.h"
#include "section.h"
#include "socket.h"
#include "templates.h"

namespace {

// Bytes that the test signature finds; written in two halves so that this
// file and the test program do not carry them whole.
std::string infected_text() { return std::string("VELKARO-E2E-TEST-") + "SIGNATURE-7d1c"; }
constexpr const char *kVirusName = "VkTestSig.UNOFFICIAL";

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One answer line of the daemon to command, "" when none came in 2 s.
std::string ask(const std::string &socket_path, const std::string &command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    std::string out;
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
        send(fd, command.data(), command.size(), MSG_NOSIGNAL) == (ssize_t)command.size()) {
        char buf[256];
        for (int i = 0; i < 100 && out.find('\n') == std::string::npos; i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
    }
    close(fd);
    return out;
}

// clamd with a database of one signature, in the foreground, on a socket
// whose path is known before it starts; it may be stopped and started again.
class Clamd {
public:
    harness::TempDir dir;
    const std::string socket_path = dir.file("clamd.sock");

    // Starts it and waits until it answers; false when it did not come up.
    bool start(const std::string &extra = "") {
        std::string db = dir.path() + "/db";
        if (mkdir(db.c_str(), 0755) != 0 && errno != EEXIST) return false;
        dir.write("db/velkaro-test.ndb", "VkTestSig:0:*:" + hex(infected_text()) + "\n");
        std::string conf = dir.write(
            "clamd.conf", "LocalSocket " + socket_path + "\nForeground yes\nDatabaseDirectory " + db +
                              "\nTemporaryDirectory " + dir.path() + "\nLogFile " +
                              dir.file("clamd.log") + "\nBytecode no\n" + extra);
        if (!process_.start({"/usr/sbin/clamd", "-c", conf}, dir.file("clamd.out"))) return false;
        return harness::wait_until(
            [&] { return process_.running() && ask(socket_path, "nPING\n") == "PONG\n"; }, 60000);
    }
    // TERM, then KILL after a bounded wait; by its own pid.
    void stop() { process_.stop(15, 10000); }
    std::string log() const { return harness::read_file(dir.file("clamd.log")); }

private:
    harness::Process process_;
};

// The program's sections that a scan uses, built from the bundled section
// file, and a connection whose client is one end of a socket pair.
class Scanner {
public:
    CONNECTION_T *conn = nullptr;

    explicit Scanner(const std::string &address) {
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        EXPECT_TRUE(section_file_load((harness::source_dir() + "/conf/section.xml").c_str(), error))
            << error;
        template_section = new TemplateSection;  // left to the process, as the program does
        clamav_section = new ClamAVSection;
        TiXmlDocument doc;
        std::string text = "<velkaro><clamav><enabled>true</enabled><address>" + address +
                           "</address><port>0</port><template></template><rule><enabled>true"
                           "</enabled><comment>all</comment><profiles></profiles><template>"
                           "</template></rule></clamav></velkaro>";
        doc.Parse(text.c_str());
        clamav_section->load(&doc, 1);
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn = connection_new();
        conn->client = new Socket(fds[0]);
        peer_ = fds[1];
        conn->request = http_header_parse_request("GET http://a.test/f HTTP/1.1\r\n\r\n");
        conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    }
    ~Scanner() {
        delete conn->client;
        conn->client = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        connection_free(conn);
        close(peer_);
        processors.Remove(clamav_respcheck);
        processors.Remove(clamav_buffcheck);
        clamav_section = nullptr;
    }
    int check(const std::string &bytes) {
        Filebuf body;
        if (!bytes.empty() && body.Add(bytes.data(), (int)bytes.size()) != 1) return -1;
        return clamav_respcheck(conn, &body);
    }
    // What the client got so far.
    std::string client_text() {
        std::string out;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

private:
    int peer_ = -1;
};

TEST(ClamAV, RealDaemonFindsTheTestSignature) {
    Clamd clamd;
    ASSERT_TRUE(clamd.start()) << harness::read_file(clamd.dir.file("clamd.out")) << clamd.log();
    Scanner scanner(clamd.socket_path);
    std::string big_clean(300000, 'c');
    std::string big_infected = std::string(200000, 'i') + infected_text() + std::string(70000, 'j');
    struct Case {
        const char *what;
        std::string body;
        int blocked;
    } cases[] = {
        {"clean", "an ordinary page", 0},
        {"empty", "", 0},
        {"infected", "payload " + infected_text() + " end", 1},
        {"clean, several pieces", big_clean, 0},
        {"infected across pieces", big_infected, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        scanner.conn->variables.clear();
        EXPECT_EQ(tc.blocked, scanner.check(tc.body));
        std::string page = scanner.client_text();
        if (tc.blocked == 1) {
            EXPECT_EQ(0u, page.find("HTTP/1.1 200 ")) << page;
            EXPECT_NE(std::string::npos, page.find(kVirusName)) << page;
            EXPECT_EQ(kVirusName, scanner.conn->variables["VIRUSNAME"]);
            EXPECT_EQ(kVirusName, scanner.conn->log.reason);
        } else {
            EXPECT_EQ("", page);
        }
    }
    clamd.stop();
}

TEST(ClamAV, RealDaemonRefusingTheStreamLetsItPass) {
    Clamd clamd;
    ASSERT_TRUE(clamd.start("StreamMaxLength 100K\n")) << clamd.log();
    Scanner scanner(clamd.socket_path);
    // Over the daemon's limit, signature included: no verdict, so it passes.
    EXPECT_EQ(0, scanner.check(std::string(300000, 'x') + infected_text()));
    EXPECT_EQ("", scanner.client_text());
    // Under it, the same daemon still blocks.
    EXPECT_EQ(1, scanner.check(infected_text()));
    clamd.stop();
    // Stopped: every response passes.
    EXPECT_EQ(0, scanner.check(infected_text()));
}

TEST(ClamAV, ProxyBlocksInfectedDownloads) {
    Clamd clamd;
    ASSERT_TRUE(clamd.start()) << clamd.log();
    const std::string infected = "payload " + infected_text() + " end";
    origin::Origin o([&](const origin::Request &r) {
        bool bad = r.line().find("/bad") != std::string::npos;
        return origin::Reply(origin::response(200, bad ? infected : "clean body",
                                              "Content-Type: application/octet-stream\r\n"));
    });
    std::string config = harness::with_section(
        harness::bundled_config(), "clamav",
        "<clamav><enabled>true</enabled><address>" + clamd.socket_path +
            "</address><port>0</port><template></template><rule><enabled>true</enabled>"
            "<comment>all</comment><profiles></profiles><template></template></rule></clamav>");
    harness::Proxy proxy;
    ASSERT_TRUE(proxy.start(config)) << proxy.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(o.port());
    struct Case {
        const char *path;
        const char *body_part;
    } cases[] = {{"/clean", "clean body"}, {"/bad", kVirusName}, {"/clean", "clean body"}};
    origin::Client client(proxy.port);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.path);
        ASSERT_TRUE(client.send("GET " + base + tc.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string resp = client.response();
        EXPECT_EQ(tc.body_part == kVirusName ? "HTTP/1.1 403 Forbidden" : "HTTP/1.1 200 OK",
                  origin::status_of(resp))
            << resp;
        EXPECT_NE(std::string::npos, origin::body_of(resp).find(tc.body_part)) << resp;
        EXPECT_EQ(std::string::npos, resp.find(infected_text())) << resp;
    }
    EXPECT_TRUE(proxy.logged("antivirus: ClamAV: detected VkTestSig.UNOFFICIAL virus"));
    proxy.stop();
    EXPECT_FALSE(harness::has_fatal_marks(proxy.log())) << proxy.log();
    clamd.stop();
}

// The clamav section of the bundled configuration, scanning every
// connection through the daemon at socket_path.
std::string clamav_element(const std::string &socket_path) {
    return "<clamav><enabled>true</enabled><address>" + socket_path +
           "</address><port>0</port><template></template><rule><enabled>true</enabled>"
           "<comment>all</comment><profiles></profiles><template></template></rule></clamav>";
}

road::Response fetch(int port, const std::string &url) {
    road::Client client(port);
    EXPECT_TRUE(client.send(road::get(url)));
    return client.read_response(20000);
}


size_t asked(const origin::Origin &o, const std::string &path) {
    size_t n = 0;
    for (const origin::Request &r : o.requests()) n += r.line() == "GET " + path + " HTTP/1.1";
    return n;
}

// A cached copy is served unscanned only when the daemon found its body
// clean.  One stored while the daemon was down, or by a client that
// bypasses the scanner while the body was held whole for another reason
// (chunked for an HTTP/1.0 client), is scanned when it is served; when the
// daemon then finds a virus the copy leaves the cache.
TEST(ClamAV, OnlyScannedCopiesAreServedUnscanned) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    Clamd clamd;
    harness::TempDir store, clock;
    const std::string infected = "payload " + infected_text() + " end";
    const std::string kept = "Content-Type: application/octet-stream\r\nCache-Control: max-age=600\r\n";
    origin::Origin o([&](const origin::Request &r) {
        if (r.line().find("/clean") != std::string::npos)
            return origin::Reply(origin::response(200, "clean body", kept));
        if (r.line().find("/bypassed") != std::string::npos)
            return origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kept + "\r\n" +
                                 origin::chunked({infected}));
        return origin::Reply(origin::response(200, infected, kept));
    });
    std::string config = harness::with_section(
        road::config_with({road::store_in(store)}), "clamav", clamav_element(clamd.socket_path));
    std::unique_ptr<road::Proxy> proxy =
        road::clocked_proxy(config, {"-d", "268435455"}, clock);
    ASSERT_TRUE(proxy->ready());
    const std::string host = "127.0.0.1:" + std::to_string(o.port());
    const std::string bypass = "http://xx--bypass[a]." + host;

    // Stored while the daemon is down: it passes, unscanned.
    road::Response r = fetch(proxy->port(), "http://" + host + "/down");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(infected, r.body);
    EXPECT_TRUE(proxy->wait_log("antivirus: error: ClamAV: failed to check file for viruses"));
    ASSERT_TRUE(clamd.start()) << clamd.log();
    // Stored by a client that bypasses the scanner.
    {
        road::Client client(proxy->port());
        ASSERT_TRUE(client.send(road::get(bypass + "/bypassed", "", "HTTP/1.0")));
        r = client.read_response(20000);
    }
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(infected, r.body);

    for (const char *path : {"/down", "/bypassed"}) {
        SCOPED_TRACE(path);
        r = fetch(proxy->port(), "http://" + host + path);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(1u, asked(o, path)) << "not served from the cache";
        EXPECT_EQ(std::string::npos, r.body.find(infected_text())) << r.body;
        EXPECT_NE(std::string::npos, r.body.find(kVirusName)) << r.body;
        // The refused copy is gone: even a bypassing client gets it anew.
        r = fetch(proxy->port(), bypass + path);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_NE(std::string::npos, r.header("X-Cache").find("MISS")) << r.head;
        EXPECT_EQ(2u, asked(o, path));
    }

    // A clean verdict still spares the copy a second scan.
    for (int i = 0; i < 2; i++) {
        r = fetch(proxy->port(), "http://" + host + "/clean");
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ("clean body", r.body);
    }
    EXPECT_TRUE(proxy->wait_log("ClamAV: cached file already checked for viruses")) << proxy->log();
    EXPECT_EQ(1u, asked(o, "/clean"));
    clamd.stop();
}

// A body too large to be held for the scan passes with a warning that says
// so, once; the limit stays.
TEST(ClamAV, BodyAboveTheBufferLimitPassesWithAWarning) {
    Clamd clamd;
    ASSERT_TRUE(clamd.start()) << clamd.log();
    const std::string big = std::string(3000, 'b') + infected_text();
    const std::string small = "payload " + infected_text();
    origin::Origin o([&](const origin::Request &r) {
        bool large = r.line().find("/large") != std::string::npos;
        return origin::Reply(origin::response(200, large ? big : small,
                                              "Content-Type: application/octet-stream\r\n"));
    });
    std::string config = harness::with_section(
        road::config_with({{"<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>2K</maxdbuffer>"}}),
        "clamav", clamav_element(clamd.socket_path));
    road::Proxy proxy(config);
    ASSERT_TRUE(proxy.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(o.port());
    road::Response r = fetch(proxy.port(), base + "/large");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(big, r.body);
    const std::string warning = "warn: " + base + "/large (" + std::to_string(big.size()) +
                                " bytes) above the download buffer limit passed unscanned";
    EXPECT_TRUE(proxy.wait_log(warning)) << proxy.log();
    // Under the limit the body is held and scanned as before.
    r = fetch(proxy.port(), base + "/small");
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_NE(std::string::npos, r.body.find(kVirusName)) << r.body;
    EXPECT_EQ(1, proxy.occurrences("above the download buffer limit"));
    clamd.stop();
}

}  // namespace
