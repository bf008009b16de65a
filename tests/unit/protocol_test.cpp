// The server connection: what makes a pooled connection reusable, the
// parent-proxy test, and the check that keeps the proxy from connecting to
// itself.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "../e2e/origin.h"
#include "connection.h"
#include "dispatch.h"
#include "hash.h"
#include "header.h"
#include "network.h"
#include "performance.h"
#include "protocol.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"

namespace {

struct Conn {
    CONNECTION_T *c = connection_new();
    explicit Conn(const char *request) { c->request = http_header_parse_request(request); }
    ~Conn() {
        delete c->server;
        c->server = nullptr;
        http_header_free(c->request);
        http_header_free(c->response);
        c->request = c->response = nullptr;
        connection_free(c);
    }
    void parent(int type, const char *host, int port) {
        c->forward_type = type;
        c->proxy_host = strdup(host);
        c->proxy_port = port;
        c->proxy_user = strdup("pu");
        c->proxy_password = strdup("pp");
    }
};

std::string text(const char *t) { return t == nullptr ? "(null)" : t; }

}  // namespace

// The pool key names the route and the identity: an HTTP parent is keyed
// by the parent (it serves every origin on one connection) with its
// credentials; a direct route has no parent in its key; SSL and the URL's
// credentials always count.
TEST(Protocol, PoolKeyNamesRouteAndIdentity) {
    struct Case {
        const char *name;
        const char *request;
        int type;  // -1: direct
        int ssl;
        const char *host;
        int port;
        const char *proxy_host;
        const char *proxy_user;
        const char *user;
    };
    const Case cases[] = {
        {"direct", "GET http://o.example:81/x HTTP/1.1\r\n\r\n", -1, 0, "o.example", 81, nullptr,
         nullptr, nullptr},
        {"direct ssl with credentials", "GET http://u:p@o.example/x HTTP/1.1\r\n\r\n", -1, 1,
         "o.example", 80, nullptr, nullptr, "u"},
        {"http parent", "GET http://o.example/x HTTP/1.1\r\n\r\n", FORWARD_HTTP_PROXY, 0,
         "parent.example", 3128, "parent.example", "pu", nullptr},
        {"socks5", "GET http://o.example/x HTTP/1.1\r\n\r\n", FORWARD_SOCKS5, 0, "o.example", 80,
         "parent.example", "pu", nullptr},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Conn conn(tc.request);
        ASSERT_NE(nullptr, conn.c->request);
        if (tc.type != -1) conn.parent(tc.type, "parent.example", 3128);
        if (tc.ssl) conn.c->flags |= CONN_SSL;
        serverpool_key_t key;
        std::string bind;
        protocol_pool_key(conn.c, &key, &bind);
        EXPECT_STREQ("http", key.protocol);
        EXPECT_EQ(tc.ssl, key.ssl);
        EXPECT_EQ(tc.type == -1 ? (int)FORWARD_DIRECT : tc.type, key.forward_type);
        EXPECT_EQ(text(tc.host), text(key.host));
        EXPECT_EQ(tc.port, key.port);
        EXPECT_EQ(text(tc.proxy_host), text(key.proxy_host));
        EXPECT_EQ(text(tc.proxy_user), text(key.proxy_user));
        EXPECT_EQ(text(tc.user), text(key.user));
        EXPECT_EQ("", bind);
    }
}

// The parent is asked to fetch "/" from a port opened for the test, and
// the request it sends there is kept as the connection's response.
TEST(Protocol, ParentTestKeepsWhatTheParentForwarded) {
    origin::Origin parent([](const origin::Request &r) {
        // The request line names the port to call back: "GET http://a:p/ ...".
        std::string line = r.line();
        size_t colon = line.find(':', line.find("//"));
        int port = atoi(line.c_str() + colon + 1);
        origin::Client back(port);
        back.send("GET / HTTP/1.1\r\nHost: x\r\nVia: 1.1 parent\r\n\r\n");
        back.closed(2000);
        return origin::Reply(origin::response(200, "done"));
    });
    test_global();
    if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
    globalstats_init();
    Conn conn("GET http://o.example/x HTTP/1.1\r\n\r\n");
    conn.parent(FORWARD_HTTP_PROXY, "127.0.0.1", parent.port());
    int fd = net_connect("127.0.0.1", parent.port(), 5);
    ASSERT_GE(fd, 0);
    conn.c->server = std::make_unique<Socket>(fd).release();
    Socket *server = conn.c->server;
    EXPECT_EQ(1, proxy_test(conn.c));
    EXPECT_EQ(server, conn.c->server);
    EXPECT_EQ(0, conn.c->keepalive_server);
    ASSERT_NE(nullptr, conn.c->response);
    EXPECT_STREQ("GET", conn.c->response->method);
    EXPECT_NE(nullptr, strstr(conn.c->response->raw, "Via: 1.1 parent"));
    ASSERT_TRUE(parent.wait_requests(1));
    EXPECT_EQ(0u, parent.requests()[0].line().find("GET http://127.0.0.1:"));
}

// A request for one of the proxy's own listening addresses and ports
// would loop back into it.
TEST(Protocol, RequestsForTheProxyItselfAreRecognised) {
    NET_LISTENER saved[2] = {socklist[0], socklist[1]};
    socklist[0] = NET_LISTENER{};
    socklist[0].in_use = 1;
    socklist[0].port = 8080;
    socklist[0].address = const_cast<char *>("127.0.0.1");
    socklist[1] = NET_LISTENER{};
    socklist[1].in_use = 1;
    socklist[1].port = 3128;  // all addresses
    struct Case {
        const char *host;
        int port;
        bool self;
    };
    const Case cases[] = {
        {"127.0.0.1", 8080, true},   {"localhost", 8080, true}, {"127.0.0.2", 8080, false},
        {"127.0.0.1", 8081, false},  {"127.0.0.9", 3128, true}, {"192.0.2.1", 3128, false},
        {nullptr, 8080, false},
    };
    GLOBAL *g = test_global();
    if (g->dnscache == nullptr) g->dnscache = hash_create(DNSCACHE_BUCKETS);
    if (performance_log == nullptr) performance_log = std::make_unique<PerformanceLog>().release();
    globalstats_init();
    for (const Case &tc : cases) {
        SCOPED_TRACE(text(tc.host) + ":" + std::to_string(tc.port));
        EXPECT_EQ(tc.self, dispatch_is_self(tc.host, tc.port, "127.0.0.1"));
    }
    socklist[0] = saved[0];
    socklist[1] = saved[1];
}
