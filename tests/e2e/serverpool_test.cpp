// Upstream connections kept between requests of different clients: what
// one client did on a connection never serves another.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "origin.h"
#include "road_client.h"

namespace {

using road::Client;
using road::Proxy;
using road::Response;

// An origin that authenticates the TCP connection, not the request, as
// NTLM and Negotiate do: once a connection has presented the credentials
// ("NTLM" after a challenge on the same connection, or "Negotiate" at
// once), every later request on it is served as that user, with or
// without an Authorization line.  Anything else gets its challenge.
class ConnectionAuthOrigin {
public:
    ConnectionAuthOrigin() : origin_([this](const origin::Request &r) { return answer(r); }) {}
    std::string url(const std::string &path) const { return origin_.url(path); }

private:
    origin::Reply answer(const origin::Request &r) {
        std::lock_guard<std::mutex> g(lock_);
        std::string &state = state_[r.connection];
        const std::string auth = r.header("Authorization");
        if (auth.rfind("NTLM TlRMTVNTUAAB", 0) == 0) {
            state = "challenged";
            return origin::Reply(origin::response(
                401, "challenge", "WWW-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAAA==\r\n"));
        }
        if (auth.rfind("NTLM TlRMTVNTUAAD", 0) == 0 && state == "challenged") state = "alice";
        if (auth.rfind("Negotiate ", 0) == 0) state = "alice";
        if (state == "alice") return origin::Reply(origin::response(200, "private to alice"));
        return origin::Reply(origin::response(
            401, "who are you", "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Negotiate\r\n"));
    }

    std::mutex lock_;
    std::map<int, std::string> state_;  // per accepted connection: "", challenged, alice
    origin::Origin origin_;             // last: its threads use the members above
};

// A connection that one client authenticated with NTLM or Negotiate goes on
// serving that client, before any other kept connection to the same
// origin, and is never handed to another client, who would be served as
// the first.  Another client's connection, kept meanwhile, is older in the
// pool than the one the first client returns after each request.
TEST(ServerPool, ConnectionBoundAuthenticationStaysWithItsClient) {
    struct Case {
        const char *what;
        std::vector<std::string> handshake;  // Authorization values alice sends in turn
    };
    const Case cases[] = {
        {"NTLM", {"NTLM TlRMTVNTUAABAAAA", "NTLM TlRMTVNTUAADAAAA"}},
        {"Negotiate", {"Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXeg"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionAuthOrigin o;
        Proxy proxy(harness::bundled_config());
        ASSERT_TRUE(proxy.ready());
        const std::string url = o.url("/doc");
        // Another client, on a connection of its own, with no credentials.
        auto bob_is_refused = [&](const char *when) {
            SCOPED_TRACE(when);
            Client bob(proxy.port());
            ASSERT_TRUE(bob.send(road::get(url)));
            Response r = bob.read_response();
            ASSERT_TRUE(r.complete) << r.head;
            EXPECT_EQ(401, r.status);
            EXPECT_EQ("who are you", r.body);
        };
        Client alice(proxy.port());
        Response r;
        for (size_t i = 0; i < c.handshake.size(); i++) {
            ASSERT_TRUE(alice.send(road::get(url, "Authorization: " + c.handshake[i] + "\r\n")));
            r = alice.read_response();
            ASSERT_TRUE(r.complete) << r.head;
            if (i == 0) bob_is_refused("during the handshake");
        }
        EXPECT_EQ("private to alice", r.body);
        // The browser goes on without the header on its authenticated
        // connection.
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(alice.send(road::get(url)));
            r = alice.read_response();
            EXPECT_EQ("private to alice", r.body);
        }
        bob_is_refused("after the handshake");
    }
}

}  // namespace
