// Keep-alive through the real binary: one connection carrying several
// requests, the client's choice of closing, idle connections in the client
// pool, and request bodies that must never be read as the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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

// Templates that show request and response lines as variables: the
// "noconnect" page (a request to a port where nothing listens) and the
// page for an origin's 404.
std::string showing_templates(const harness::TempDir &dir) {
    std::string noconnect = dir.write(
        "noconnect.html", "[@CLIENT[x-secret]@|@CLIENT[x-same]@|@CLIENT[user-agent]@|@CLIENT[cookie]@]");
    std::string missing =
        dir.write("404.html", "[@SERVER[x-leak]@|@SERVER[x-same]@|@CLIENT[x-secret]@]");
    auto entry = [](const char *name, const std::string &file) {
        return std::string("<template><enabled>true</enabled><comment>t</comment><profiles></profiles>"
                           "<name>") +
               name + "</name><file>" + file +
               "</file><mimetype>text/plain</mimetype><code>-1</code><type>file</type>"
               "<parse>true</parse></template>";
    };
    return harness::with_section(harness::bundled_config(), "templates",
                                 "<templates><directory></directory>" + entry("noconnect", noconnect) +
                                     entry("404", missing) + "</templates>");
}

// What one request's header said never shows in a later one: not upstream,
// not in a page's variables, not in the access log, neither on the same
// connection nor on the next client's, whose requests the same worker
// serves with the line nodes, variable nodes and blocks the earlier ones
// left it.  The earlier lines are long, the later ones short, with the
// same names.
TEST(KeepAlive, NothingOfOneRequestShowsInALaterOne) {
    const std::string secret = "S" + std::string(400, 's') + "END";
    const std::string same_long = "L" + std::string(200, 'l');
    origin::Origin o([&](const origin::Request &r) {
        if (r.path() == "/echo")
            return origin::Reply(origin::response(200, r.head, "Content-Type: text/plain\r\n"));
        std::string lines = "X-Same: s\r\n";
        if (r.line().find("leak") != std::string::npos)
            lines = "X-Leak: " + secret + "\r\nX-Same: " + same_long + "\r\n";
        return origin::Reply(origin::response(404, "origin page", lines));
    });
    harness::TempDir files;
    harness::TempDir logs;
    const std::string access = logs.file("extended.log");
    // The worker waits for the connection's next request itself.
    Proxy proxy(showing_templates(files), {"-C", "3", "-e", access});
    ASSERT_TRUE(proxy.ready());
    const std::string full = "X-Secret: " + secret + "\r\nX-Same: " + same_long +
                             "\r\nUser-Agent: agent-" + secret + "\r\nCookie: c=" + secret + "\r\n";
    auto absent = [&](const std::string &text) {
        EXPECT_EQ(std::string::npos, text.find(secret.substr(0, 50))) << text;
        EXPECT_EQ(std::string::npos, text.find(same_long.substr(0, 50))) << text;
    };

    Client first(proxy.port());
    ASSERT_TRUE(first.send(road::get(o.url("/echo"), full)));
    Response r = first.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_NE(std::string::npos, r.body.find("X-Secret: " + secret + "\r\n")) << r.body;
    ASSERT_TRUE(first.send(road::get(road::quiet_url("/gone"), full)));
    r = first.read_response();
    EXPECT_EQ("[" + secret + "|" + same_long + "|agent-" + secret + "|c=" + secret + "]", r.body);
    ASSERT_TRUE(first.send(road::get(o.url("/page?leak"), full)));
    r = first.read_response();
    EXPECT_EQ("[" + secret + "|" + same_long + "|" + secret + "]", r.body);

    // The same connection, then another client's.
    Client second(proxy.port());
    for (Client *c : {&first, &second}) {
        SCOPED_TRACE(c == &first ? "same connection" : "next client");
        ASSERT_TRUE(c->send(road::get(o.url("/echo"), "X-Same: b\r\n")));
        r = c->read_response();
        ASSERT_TRUE(r.complete) << r.head;
        absent(r.body);
        EXPECT_NE(std::string::npos, r.body.find("\r\nX-Same: b\r\n")) << r.body;
        EXPECT_EQ(std::string::npos, r.body.find("X-Secret")) << r.body;
        EXPECT_EQ(std::string::npos, r.body.find("User-Agent")) << r.body;
        EXPECT_EQ(std::string::npos, r.body.find("Cookie")) << r.body;
        ASSERT_TRUE(c->send(road::get(road::quiet_url("/gone"), "X-Same: b\r\n")));
        r = c->read_response();
        EXPECT_EQ("[|b||]", r.body);
        ASSERT_TRUE(c->send(road::get(o.url("/page"), "X-Same: b\r\n")));
        r = c->read_response();
        EXPECT_EQ("[|s|]", r.body);
        absent(r.head);
    }
    // The extended log names the agent of the two requests of the first
    // connection that reached the origin, and of no later one.
    std::string lines;
    EXPECT_TRUE(harness::wait_until([&] {
        lines = harness::read_file(access);
        // Its title line and one line for each request that got an answer.
        return std::count(lines.begin(), lines.end(), '\n') >= 7;
    }, 10000)) << lines;
    int named = 0;
    for (size_t at = 0; (at = lines.find("agent-S", at)) != std::string::npos; at++) named++;
    EXPECT_EQ(2, named) << lines;
}

// The receive time-out of a worker's wait for the next request bounds
// that wait alone: a body that pauses longer than the wait, a tunnel idle
// as long, and a request that comes after the wait went to the pool, all
// go through whole.
TEST(KeepAlive, TheWaitsTimeOutEndsWithTheWait) {
    origin::Origin o([](const origin::Request &r) {
        return origin::Reply(origin::response(200, "got " + r.body, "Content-Type: text/plain\r\n"));
    });
    harness::Echo echo;
    std::string config =
        road::config_with({{"<cportrange>443</cportrange>", "<cportrange>1-65535</cportrange>"},
                           {"<maxubuffer>1M</maxubuffer>", "<maxubuffer>1K</maxubuffer>"}});
    // A wait of one or two seconds on each kept connection, shorter than
    // the pauses below.
    Proxy proxy(config, {"-C", "2"});
    ASSERT_TRUE(proxy.ready());
    const int pause_ms = 2500;
    struct Case {
        const char *what;
        std::string head;
        std::vector<std::string> pieces;  // sent with a pause between them
        std::string body;                 // what the origin must get
    };
    const std::string big(3000, 'q');
    const std::string post = "POST " + o.url("/up") + " HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        {"buffered body", post + "Content-Length: 10\r\n\r\n", {"01234", "56789"}, "0123456789"},
        // Over the upload buffer: streamed to the origin as it comes.
        {"streamed body", post + "Content-Length: 6000\r\n\r\n", {big, big}, big + big},
        {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", {"5\r\nab", "cde\r\n0\r\n\r\n"},
         "abcde"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(proxy.port());
        ASSERT_TRUE(client.send(road::get(o.url("/first"))));
        ASSERT_TRUE(client.read_response().complete);
        // Within the wait: the worker's read takes it.
        ASSERT_TRUE(client.send(c.head + c.pieces[0]));
        for (size_t i = 1; i < c.pieces.size(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            ASSERT_TRUE(client.send(c.pieces[i]));
        }
        Response r = client.read_response(10000);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("got " + c.body, r.body);
    }

    // A tunnel opened within the wait stays open while it is idle.
    Client client(proxy.port());
    ASSERT_TRUE(client.send(road::get(o.url("/first"))));
    ASSERT_TRUE(client.read_response().complete);
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    ASSERT_TRUE(client.wait_for("\r\n\r\n"));
    for (const char *word : {"ping", "pong"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        ASSERT_TRUE(client.send(word));
        ASSERT_TRUE(client.wait_for(word)) << word;
    }

    // A request that comes after the wait is served from the pool.
    Client late(proxy.port());
    ASSERT_TRUE(late.send(road::get(o.url("/first"))));
    ASSERT_TRUE(late.read_response().complete);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    ASSERT_TRUE(late.send(road::get(o.url("/later"))));
    Response r = late.read_response();
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ("got ", r.body);
}

}  // namespace
