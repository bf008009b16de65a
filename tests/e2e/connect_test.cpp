// CONNECT tunnels and SSL towards servers, end to end: the real binary
// between clients (raw sockets and curl) and loopback servers (an echo
// server, and openssl s_server with a self-signed certificate).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"
#include "road_client.h"

namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// openssl s_server with a fresh self-signed certificate, answering each
// request with its status page.
class TlsServer {
public:
    explicit TlsServer(const harness::TempDir &dir) {
        harness::RunResult r = harness::run(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "1",
             "-subj", "/CN=localhost"},
            20000);
        EXPECT_EQ(0, r.status) << r.err;
        port_ = harness::free_port();
        EXPECT_TRUE(process_.start({"/usr/bin/openssl", "s_server", "-accept",
                                    "127.0.0.1:" + std::to_string(port_), "-cert",
                                    dir.file("cert.pem"), "-key", dir.file("key.pem"), "-www",
                                    "-quiet"},
                                   dir.file("s_server.log")));
        ready_ = harness::wait_until([&] { return harness::can_connect(port_); }, 10000);
    }
    ~TlsServer() { process_.stop(); }
    int port() const { return port_; }
    bool ready() const { return ready_; }

private:
    harness::Process process_;
    int port_ = 0;
    bool ready_ = false;
};

// The bundled configuration with every port open to CONNECT.
std::string any_port_config() {
    std::string text = harness::bundled_config();
    const std::string from = "<cportrange>443</cportrange>";
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos) text.replace(at, from.size(), "<cportrange>1-65535</cportrange>");
    return text;
}

}  // namespace

// The client is told the tunnel is open with the bare status line, then
// bytes go both ways unchanged; the client connection ends with the tunnel
// and the access log counts the bytes relayed.
TEST(Connect, DirectTunnelRelaysBothWays) {
    harness::Echo echo;
    harness::TempDir dir;
    std::string access = dir.file("access.log");
    road::Proxy p(any_port_config(), {"-a", access});
    ASSERT_TRUE(p.ok());
    origin::Client c(p.port());
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    ASSERT_TRUE(c.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                       "\r\nProxy-Connection: keep-alive\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(origin::read_until(c.fd(), reply, 39, 10000)) << reply;
    EXPECT_EQ("HTTP/1.1 200 Connection Established\r\n\r\n", reply);
    for (const std::string &piece : {std::string("ping"), std::string(20000, 'z')}) {
        ASSERT_TRUE(c.send(piece));
        std::string back;
        ASSERT_TRUE(origin::read_until(c.fd(), back, piece.size(), 10000));
        EXPECT_EQ(piece, back);
    }
    shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.closed(10000));
    ASSERT_TRUE(harness::wait_until([&] { return has(harness::read_file(access), "CONNECT"); }));
    std::string line = harness::read_file(access);
    EXPECT_TRUE(has(line, " 40008 CONNECT ")) << line;
    EXPECT_TRUE(p.proxy.logged("request: CONNECT " + target)) << p.proxy.log();
}

TEST(Connect, UnreachableTargetGetsNoconnect) {
    int closed_port = harness::free_port();
    road::Proxy p(any_port_config());
    ASSERT_TRUE(p.ok());
    origin::Client c(p.port());
    std::string target = "127.0.0.1:" + std::to_string(closed_port);
    ASSERT_TRUE(c.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    std::string resp = c.response();
    EXPECT_EQ(0u, resp.find("HTTP/1.1 503 ")) << resp;
    EXPECT_TRUE(has(resp, "Connection failed")) << resp;
}

// HTTPS through the proxy as a browser does it (CONNECT), and the "https"
// URL command, which has the proxy speak SSL to the server itself.
TEST(Connect, HttpsServerThroughTunnelAndThroughTheHttpsCommand) {
    harness::TempDir dir;
    TlsServer tls(dir);
    ASSERT_TRUE(tls.ready());
    road::Proxy p(any_port_config());
    ASSERT_TRUE(p.ok());
    std::string proxy = "http://127.0.0.1:" + std::to_string(p.port());
    std::string there = "127.0.0.1:" + std::to_string(tls.port());
    struct Case {
        const char *name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"tunnel", {"/usr/bin/curl", "-sS", "-k", "--noproxy", "", "-x", proxy, "https://" + there + "/"}},
        {"https command", {"/usr/bin/curl", "-sS", "--noproxy", "", "-x", proxy, "http://xx--https." + there + "/"}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        harness::RunResult r = harness::run(tc.argv, 20000);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(has(r.out, "s_server")) << r.out << r.err;
    }
}
