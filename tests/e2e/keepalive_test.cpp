// Keep-alive through the real binary: one connection carrying several
// requests, the client's choice of closing, idle connections in the client
// pool, and request bodies that must never be read as the next request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// The requests of one connection: whether the proxy keeps it after each.
TEST(KeepAlive, ClientChoosesWhetherTheConnectionStays) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        const char *version;
        const char *headers;
        bool kept;
    };
    const Case cases[] = {
        {"HTTP/1.1 without Connection", "HTTP/1.1", "", true},
        {"HTTP/1.0 without Connection", "HTTP/1.0", "", false},
        {"HTTP/1.1 with Connection: close", "HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.0 with Connection: keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", true},
        {"Proxy-Connection: close wins", "HTTP/1.1",
         "Connection: keep-alive\r\nProxy-Connection: close\r\n", false},
    };
    int closed_after_three = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto client = std::make_unique<Client>(proxy.port());
        int rounds = c.kept ? 3 : 1;
        for (int i = 0; i < rounds; i++) {
            ASSERT_TRUE(client->send(road::get(road::quiet_url("/" + std::to_string(i)),
                                               c.headers, c.version)));
            Response r = client->read_response();
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ(c.kept ? "keep-alive" : "close", r.header("Connection"));
            EXPECT_EQ(c.kept ? "keep-alive" : "close", r.header("Proxy-Connection"));
        }
        if (!c.kept) {
            EXPECT_TRUE(client->closed_by_peer());
            continue;
        }
        EXPECT_FALSE(client->closed_by_peer(300));
        client.reset();
        closed_after_three++;
        EXPECT_TRUE(proxy.wait_log("127.0.0.1 disconnected after making 3 requests", 5000,
                                   closed_after_three));
    }
}

// Requests sent together are answered in order on the same connection:
// the answers to HEAD requests carry no body, so any other order breaks the
// framing.
TEST(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    const char *methods[] = {"GET", "HEAD", "HEAD", "GET", "HEAD", "GET"};
    std::string burst;
    for (const char *m : methods)
        burst += std::string(m) + " " + road::quiet_url() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(client.send(burst));
    for (const char *m : methods) {
        SCOPED_TRACE(m);
        bool head = std::string(m) == "HEAD";
        Response r = client.read_response(5000, head);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_FALSE(r.header("Content-Length").empty());
        EXPECT_EQ(head, r.body.empty());
        EXPECT_EQ(std::string::npos, r.body.find("HTTP/1.1")) << r.body;
    }
    EXPECT_FALSE(client.closed_by_peer(300));
    EXPECT_TRUE(client.extra().empty()) << client.extra();
}

TEST(KeepAlive, IdleClientIsClosedAfterTheKeepAliveTimeout) {
    Proxy proxy(road::config_with({{"<keeptimeout>15</keeptimeout>", "<keeptimeout>1</keeptimeout>"}}));
    ASSERT_TRUE(proxy.ready());
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get(road::quiet_url())));
    ASSERT_TRUE(client.read_response().complete);
    EXPECT_TRUE(client.closed_by_peer(10000));
    EXPECT_TRUE(client.extra().empty()) << client.extra();
    EXPECT_TRUE(proxy.wait_log("network: 127.0.0.1 disconnected after making 1 requests"));
}

// What follows a request body in a request never becomes the next request
// unless the body was read whole.
TEST(KeepAlive, UnreadBodyIsNeverTakenForTheNextRequest) {
    Proxy proxy(road::config_with({{"<maxubuffer>1M</maxubuffer>", "<maxubuffer>1K</maxubuffer>"}}));
    ASSERT_TRUE(proxy.ready());
    // A body that looks like a request of its own.
    const std::string smuggled = road::get(road::quiet_url("/smuggled"));
    const std::string big = smuggled + std::string(2048 - smuggled.size(), 'b');
    auto chunked = [](const std::string &body) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", body.size());
        return std::string(size) + body + "\r\n0\r\n\r\n";
    };
    struct Case {
        const char *what;
        std::string request;
        bool kept;  // the body was read whole: the connection may stay
    };
    const Case cases[] = {
        {"declared length over the buffer limit",
         "POST " + road::quiet_url("/post") + " HTTP/1.1\r\nContent-Length: " +
             std::to_string(big.size()) + "\r\n\r\n" + big,
         false},
        {"chunked over the buffer limit",
         "POST " + road::quiet_url("/post") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(big),
         false},
        {"refused path-only request with a body",
         "POST /post HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
             "\r\n\r\n" + smuggled,
         false},
        {"declared length within the limit",
         "POST " + road::quiet_url("/post") + " HTTP/1.1\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         true},
        {"chunked within the limit",
         "POST " + road::quiet_url("/post") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(smuggled),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        Response r = client.read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(std::string::npos, r.body.find("smuggled"));
        if (!c.kept) {
            EXPECT_EQ("close", r.header("Connection"));
            EXPECT_TRUE(client.closed_by_peer());
            EXPECT_TRUE(client.extra().empty()) << client.extra();
            continue;
        }
        EXPECT_EQ("keep-alive", r.header("Connection"));
        // Exactly one answer follows the next request: a body read as a
        // request would have its own.
        ASSERT_TRUE(client.send(road::get(road::quiet_url("/after"))));
        Response next = client.read_response();
        ASSERT_TRUE(next.complete) << next.head;
        EXPECT_FALSE(client.closed_by_peer(300));
        EXPECT_TRUE(client.extra().empty()) << client.extra();
    }
    EXPECT_EQ(0, proxy.occurrences("smuggled"));
}

// A body that stops short ends the request without an answer.
TEST(KeepAlive, BodyCutShortClosesTheConnection) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char *what;
        std::string request;
    };
    const Case cases[] = {
        {"declared length", "POST " + road::quiet_url() + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
        {"chunked", "POST " + road::quiet_url() +
                        " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nabc"},
    };
    int cut = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        client.shutdown_write();
        EXPECT_TRUE(client.closed_by_peer());
        EXPECT_TRUE(client.extra().empty()) << client.extra();
        cut++;
        EXPECT_TRUE(proxy.wait_log("warning: request: incomplete request body from 127.0.0.1",
                                   5000, cut));
    }
}

// Idle keep-alive connections wait in the client pool, not in threads, and
// other clients are served meanwhile.
TEST(KeepAlive, HundredsOfIdleClientsAreHeldByThePool) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    const int idle = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < idle; i++) {
        clients.push_back(std::make_unique<Client>(proxy.port()));
        ASSERT_TRUE(clients.back()->send(road::get(road::quiet_url())));
    }
    for (int i = 0; i < idle; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->read_response().complete);
    }
    // Idle workers end after the thread time-out; the connections stay.
    EXPECT_TRUE(harness::wait_until([&] { return proxy.threads() < 40; }, 20000))
        << proxy.threads();
    Client other(proxy.port());
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(other.send(road::get(road::quiet_url("/other"))));
        ASSERT_TRUE(other.read_response().complete);
    }
    for (int i = 0; i < idle; i += 30) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->send(road::get(road::quiet_url("/again"))));
        Response r = clients[i]->read_response();
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ("keep-alive", r.header("Connection"));
    }
}

// With workers that end as soon as they have nothing to do, connections
// are handed to workers at the very moment their wait runs out; none is
// lost.
TEST(KeepAlive, HandOffAtTheEndOfAWorkersWaitLosesNoConnection) {
    Proxy proxy(harness::bundled_config(), {"-T", "0"});
    ASSERT_TRUE(proxy.ready());
    const int connections = 20;
    const int rounds = 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; i++) clients.push_back(std::make_unique<Client>(proxy.port()));
    for (int round = 0; round < rounds; round++) {
        for (int i = 0; i < connections; i++)
            ASSERT_TRUE(clients[i]->send(road::get(road::quiet_url("/r"))));
        for (int i = 0; i < connections; i++) {
            SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
            ASSERT_TRUE(clients[i]->read_response().complete);
        }
    }
}

// Workers serve what is ready in the pool themselves; a worker held up by a
// slow server must not hold up another client's request, whether it comes
// on a kept connection or a new one.  The pool waits up to five seconds
// here (and the overload factor keeps every worker's own keep-alive wait
// at 0, so kept connections go to the pool), so a request left to the
// pool thread's wait would wait that long.
TEST(KeepAlive, ASlowTransferHoldsUpNoOtherClient) {
    auto gate = std::make_shared<harness::Gate>();
    origin::Origin o([gate](const origin::Request &r) {
        if (r.path() != "/slow") return origin::Reply(origin::response(200, "fast"));
        origin::Reply slow;
        slow.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na", "b"};
        slow.gate = gate;
        return slow;
    });
    Proxy proxy(harness::bundled_config(), {"-C", "5", "-o", "100000"});
    ASSERT_TRUE(proxy.ready());
    Client kept(proxy.port());
    ASSERT_TRUE(kept.send(road::get(o.url("/first"))));
    ASSERT_TRUE(kept.read_response().complete);

    Client slow(proxy.port());
    ASSERT_TRUE(slow.send(road::get(o.url("/slow"))));
    ASSERT_TRUE(o.wait_requests(2));
    struct Case {
        const char *what;
        Client *client;
    };
    Client fresh(proxy.port());
    const Case cases[] = {{"kept connection", &kept}, {"new connection", &fresh}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto t0 = harness::Clock::now();
        ASSERT_TRUE(c.client->send(road::get(o.url("/next"))));
        Response r = c.client->read_response(10000);
        EXPECT_TRUE(r.complete);
        EXPECT_LT(harness::ms_since(t0), 2000);
    }
    gate->open();
    Response r = slow.read_response(10000);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ("ab", r.body);
}

}  // namespace

namespace {

// curl sends its two requests over one connection.
TEST(KeepAlive, CurlReusesItsConnection) {
    Proxy proxy(harness::bundled_config());
    ASSERT_TRUE(proxy.ready());
    harness::RunResult r = road::curl(
        proxy.port(), {"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                       road::quiet_url("/one"), road::quiet_url("/two")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1\n0\n", r.out);
    EXPECT_TRUE(proxy.wait_log("127.0.0.1 disconnected after making 2 requests")) << proxy.log();
}

}  // namespace
