// CONNECT through an HTTP parent: the request the parent gets, and the
// tunnel opened only on a 2xx answer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "../e2e/origin.h"
#include "config_helpers.h"
#include "connect.h"
#include "connection.h"
#include "general.h"
#include "header.h"
#include "network.h"
#include "performance.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"

namespace {

// Builds paths under the source tree's conf directory, so the fixture loads the section document
// kept with the sources instead of writing one per test.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// A connection whose server socket is connected to a parent stand-in.
class ParentConnect : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        // Runs after the base SetUp has emptied the registry and the section document, so the
        // loader starts from nothing; on failure the test stops and prints the loader's error
        // text.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The current template section is kept aside and a fresh one installed; TearDown puts the
        // kept pointer back, so other tests see the global as they left it.
        saved_templates_ = template_section;
        template_section = new TemplateSection;
        // Created only when no performance log exists yet; release() hands the object to the
        // global pointer, which keeps it for the rest of the process.
        if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
        globalstats_init();
    }
    void TearDown() override {
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    // A record for request, its server connected to the parent on port.
    static CONNECTION_T *connected(int port, const char *request) {
        CONNECTION_T *conn = connection_new();
        conn->request = http_header_parse_request(request);
        EXPECT_NE(nullptr, conn->request);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a
        // pointer; a failed connect still yields a record, and the test's later checks fail
        // instead.
        int fd = net_connect("127.0.0.1", port, 5);
        EXPECT_GE(fd, 0);
        conn->server = std::make_unique<Socket>(fd).release();
        // Marks the server socket as a parent proxy, the forwarding mode under test.
        conn->forward_type = FORWARD_HTTP_PROXY;
        return conn;
    }
    static void release(CONNECTION_T *conn) {
        // Each pointer is nulled once freed, so connection_free at the end finds no socket or
        // request header still attached.
        delete conn->server;
        conn->server = nullptr;
        delete conn->client;
        conn->client = nullptr;
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
    }

private:
    TemplateSection *saved_templates_ = nullptr;
};

TEST_F(ParentConnect, TunnelOpensOnlyOnSuccess) {
    struct Case {
        const char *name;
        origin::Reply reply;
        int result;
    };
    // Only 2xx answers give 1: 200 and 204 both do, whatever the HTTP version. Every other case
    // gives -1, among them 407 with no credentials to answer it, a line that is no status line,
    // and an empty reply.
    const Case cases[] = {
        {"200", origin::Reply("HTTP/1.1 200 Connection established\r\n\r\n"), 1},
        {"204", origin::Reply("HTTP/1.0 204 Fine\r\n\r\n"), 1},
        {"403", origin::Reply(origin::response(403, "no")), -1},
        {"407 without credentials",
         origin::Reply(origin::response(407, "", "Proxy-Authenticate: Basic realm=\"p\"\r\n")), -1},
        {"302", origin::Reply(origin::response(302, "", "Location: /x\r\n")), -1},
        {"no status line", origin::Reply("hello there\r\n\r\n"), -1},
        {"no answer", origin::Reply("", true), -1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        origin::Origin parent([&](const origin::Request &) { return tc.reply; });
        CONNECTION_T *conn = connected(parent.port(), "GET http://target.example:8080/x HTTP/1.1\r\n\r\n");
        HEADER *request = conn->request;
        EXPECT_EQ(tc.result, proxy_connect(conn));
        // Whatever the parent answers, proxy_connect must leave the client's request in place and
        // store nothing in conn->response.
        EXPECT_EQ(request, conn->request);
        EXPECT_EQ(nullptr, conn->response);
        // ASSERT, since indexing requests()[0] with no recorded request would read past the end.
        ASSERT_TRUE(parent.wait_requests(1));
        const origin::Request got = parent.requests()[0];
        EXPECT_EQ("CONNECT target.example:8080 HTTP/1.1", got.line());
        EXPECT_TRUE(got.has("\r\nProxy-Connection: keep-alive\r\n")) << got.head;
        EXPECT_TRUE(got.has("\r\nHost: target.example:8080\r\n")) << got.head;
        release(conn);
    }
}

// A client's CONNECT passed on to the parent: the client is told the
// tunnel is open only when the parent said so, else it gets "noconnect".
TEST_F(ParentConnect, ClientConnectThroughParent) {
    struct Case {
        const char *name;
        origin::Reply reply;
        const char *client_gets;
    };
    const Case cases[] = {
        {"accepted", origin::Reply("HTTP/1.1 200 OK\r\n\r\n"),
         "HTTP/1.1 200 Connection Established\r\n\r\n"},
        {"refused", origin::Reply(origin::response(403, "no")), "HTTP/1.1 503 "},
        {"challenge", origin::Reply(origin::response(407, "", "Proxy-Authenticate: Basic realm=\"p\"\r\n")),
         "HTTP/1.1 503 "},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        origin::Origin parent([&](const origin::Request &) { return tc.reply; });
        CONNECTION_T *conn = connected(parent.port(), "CONNECT target.example:443 HTTP/1.1\r\n\r\n");
        int sv[2];
        // The socket pair stands in for the client: sv[0] becomes conn->client and the test reads
        // what the client would get from sv[1].
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        conn->client = std::make_unique<Socket>(sv[0]).release();
        // Set to 1 so the test can see protocol_connect clear it in every case.
        conn->keepalive_client = 1;
        // protocol_connect runs on its own thread because, once the tunnel opens, it keeps
        // relaying until the client side ends.
        std::thread handler([conn] { protocol_connect(conn); });
        std::string got;
        origin::read_until_text(sv[1], got, "\r\n\r\n", 10000);
        shutdown(sv[1], SHUT_RDWR);  // ends a relay when the tunnel opened
        handler.join();
        close(sv[1]);
        // Position 0 means the reply begins with the expected text; a refused CONNECT and a 407
        // challenge both reach the client as 503.
        EXPECT_EQ(0u, got.find(tc.client_gets)) << got;
        EXPECT_EQ(0, conn->keepalive_client);
        EXPECT_EQ(nullptr, conn->response);
        ASSERT_TRUE(parent.wait_requests(1));
        EXPECT_EQ("CONNECT target.example:443 HTTP/1.1", parent.requests()[0].line());
        release(conn);
    }
}

}  // namespace
