// Requests with bodies and the answers they get end to end: a server that
// answers before it has read the body, a client that half-closes after its
// request, and "Expect: 100-continue".
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "origin.h"
#include "road_client.h"

namespace {

using origin::Origin;
using origin::Reply;
using origin::Request;

// Python's own HTTP server on loopback, serving an empty directory; it
// answers a POST with 501 at once and closes without reading the body.
class PythonServer {
public:
    PythonServer() {
        port_ = harness::free_port();
        ok_ = process_.start({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind",
                              "127.0.0.1", "--directory", dir_.path()},
                             dir_.file("out"), dir_.file("out")) &&
              harness::wait_until([&] { return harness::can_connect(port_); }, 20000);
        EXPECT_TRUE(ok_) << harness::read_file(dir_.file("out"));
    }
    ~PythonServer() { process_.stop(); }
    bool ok() const { return ok_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    const harness::TempDir &dir() const { return dir_; }

private:
    harness::TempDir dir_;
    harness::Process process_;
    int port_ = 0;
    bool ok_ = false;
};

// Reads from fd until text has arrived, the peer closes or ms pass.
std::string read_until_text(int fd, const std::string &text, int ms) {
    std::string got;
    origin::read_until_text(fd, got, text, ms);
    return got;
}

// Everything until the peer closes (or ms pass).
std::string read_rest(int fd, int ms = 10000) {
    std::string got;
    origin::read_until(fd, got, SIZE_MAX, ms);
    return got;
}

}  // namespace

// A server that answers before it has read the whole body: its answer
// reaches the client, for a buffered body (200 KB) and a streamed one
// (2 MiB, over the upload buffer), 10 of 10 times each.
TEST(Upload, EarlyAnswerOfPythonsServerReachesTheClient) {
    PythonServer server;
    ASSERT_TRUE(server.ok());
    road::Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        size_t size;
    };
    const Case cases[] = {{"buffered 200 KB", 200 * 1024}, {"streamed 2 MiB", 2 * 1024 * 1024}};
    harness::TempDir files;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string upload = files.write("upload", std::string(c.size, 'p'));
        int answered = 0;
        std::string seen;
        for (int run = 0; run < 10; run++) {
            harness::RunResult r = road::curl(proxy.port(), {"-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                             "Expect:", "--data-binary", "@" + upload,
                                                             server.url("/post")});
            if (r.out == "501") answered++;
            else seen += " " + r.out;
        }
        EXPECT_EQ(10, answered) << "of 10 runs; others:" << seen;
    }
}

// A client that half-closes after its request still gets the whole
// answer, whether the server's header, its streamed body or its buffered
// body was still to come; 3 of 3 runs each.
TEST(Upload, HalfClosedClientGetsTheWholeAnswer) {
    const std::string body(20000, 'b');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        const char *version;
    };
    const Case cases[] = {
        {"header still to come", {"", head + body}, "HTTP/1.1"},
        {"streamed body still to come", {head + body.substr(0, 100), body.substr(100)}, "HTTP/1.1"},
        {"buffered body still to come",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("64\r\n") +
              body.substr(0, 100) + "\r\n",
          origin::chunked({body.substr(100)})},
         "HTTP/1.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Origin o([&](const Request &) {
            Reply r;
            r.pieces = c.pieces;
            r.pause_ms = 300;
            return r;
        });
        road::Proxy proxy(harness::bundled_config());
        ASSERT_TRUE(proxy.ready());
        int whole = 0;
        for (int run = 0; run < 3; run++) {
            origin::Client client(proxy.port());
            ASSERT_TRUE(client.send(road::get(o.url("/big"), "", c.version)));
            shutdown(client.fd(), SHUT_WR);
            std::string got = read_rest(client.fd());
            if (got.compare(0, 13, "HTTP/1.1 200 ") == 0 && origin::body_of(got) == body) whole++;
        }
        EXPECT_EQ(3, whole) << "of 3 runs";
    }
}

// "Expect: 100-continue" from an HTTP/1.1 client: a body the proxy buffers
// is asked for with "100 Continue" just before it is read; a streamed body
// when the server says so, or after a short wait.  A request refused
// before its body is read gets no 100, and an HTTP/1.0 client none at all.
TEST(Upload, ExpectContinue) {
    const std::string small(10, 's');
    const std::string large(4096, 'l');
    struct Case {
        const char *what;
        const char *version;
        std::string target;   // "" the origin's /post, "self" the proxy itself
        std::string body;
        bool server_continue;  // the origin answers Expect with its own 100
        bool server_refuses;   // the origin refuses before the body
        int first;             // status of the first answer the client gets
        int final_status;
    };
    const Case cases[] = {
        {"buffered", "HTTP/1.1", "", small, false, false, 100, 200},
        {"streamed, the server continues", "HTTP/1.1", "", large, true, false, 100, 200},
        {"streamed, the server is silent", "HTTP/1.1", "", large, false, false, 100, 200},
        {"streamed, the server refuses", "HTTP/1.1", "", large, false, true, 401, 401},
        {"refused by the proxy", "HTTP/1.1", "self", large, false, false, 404, 404},
        {"HTTP/1.0", "HTTP/1.0", "", small, false, false, 200, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Origin o([](const Request &r) {
            return Reply(origin::response(200, "got " + std::to_string(r.body.size())));
        });
        o.on_head([&](const Request &r) {
            bool expects = origin::header_value(r.head, "Expect") == "100-continue";
            if (c.server_refuses) return Reply(origin::response(401, "no"), true);
            if (c.server_continue && expects) return Reply("HTTP/1.1 100 Continue\r\n\r\n");
            return Reply();
        });
        road::Proxy proxy(road::config_with({{"<maxubuffer>1M</maxubuffer>", "<maxubuffer>1K</maxubuffer>"}}));
        ASSERT_TRUE(proxy.ready());
        origin::Client client(proxy.port());
        std::string target = c.target.empty()
                                 ? o.url("/post")
                                 : "http://127.0.0.1:" + std::to_string(proxy.port()) + "/self";
        ASSERT_TRUE(client.send("POST " + target + " " + c.version + "\r\nHost: 127.0.0.1\r\n" +
                                "Content-Length: " + std::to_string(c.body.size()) +
                                "\r\nExpect: 100-continue\r\n\r\n"));
        if (std::string(c.version) == "HTTP/1.0") {
            ASSERT_TRUE(client.send(c.body));
        }
        std::string first = read_until_text(client.fd(), "\r\n\r\n", 5000);
        ASSERT_EQ(0u, first.find("HTTP/1.1 " + std::to_string(c.first) + " ")) << first;
        if (c.first != 100) {
            std::string rest = first + read_rest(client.fd());
            EXPECT_EQ(std::string::npos, rest.find(" 100 ")) << rest;
            EXPECT_NE(std::string::npos, rest.find("Connection: close\r\n")) << rest;
            if (c.final_status == 200) {
                EXPECT_EQ("got " + std::to_string(c.body.size()), origin::body_of(rest));
            }
            continue;
        }
        EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", first.substr(0, first.find("\r\n\r\n") + 4));
        ASSERT_TRUE(client.send(c.body));
        std::string rest = first.substr(first.find("\r\n\r\n") + 4);
        std::string answer = rest + client.response();
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200 ")) << answer;
        EXPECT_EQ("got " + std::to_string(c.body.size()), origin::body_of(answer)) << answer;
        ASSERT_TRUE(o.wait_requests(1));
        // Upstream, Expect goes only with a body that is streamed.
        bool streamed = c.body.size() > 1024;
        EXPECT_EQ(streamed, origin::header_value(o.requests()[0].head, "Expect") == "100-continue")
            << o.requests()[0].head;
    }
}
