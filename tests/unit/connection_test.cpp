/*
 * Checks the connection record through one request's life: the defaults of connection_new, what
 * connection_reset keeps or drops between requests and whether it keeps the connection, the
 * client-close and keep-alive helpers, the single places that decide bodyless responses and cached
 * copies, pool ownership from connection-bound credentials, and the release of shared statistics.
 * Records are held by ConnPtr so connection_free runs at every scope exit, ASSERT failures
 * included. fill_request loads a record with request-level state so each reset can be checked to
 * clear it all.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "atom.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "lock.h"
#include "mem.h"
#include "stats.h"
#include "urlcommand.h"

namespace {
// Deleter that makes unique_ptr call connection_free instead of delete.
struct ConnFree {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnFree>;

url_command_t **two_commands() {
    // Heap storage from xmalloc and xstrdup, so that connection_reset can free the list, its
    // entries and their strings.
    auto **list = static_cast<url_command_t **>(xmalloc(3 * sizeof(url_command_t *)));
    for (int i = 0; i < 2; i++) list[i] = static_cast<url_command_t *>(xmalloc(sizeof(url_command_t)));
    list[0]->name = xstrdup("bypass");
    list[0]->options = xstrdup("-f");
    list[1]->name = xstrdup("fresh");
    return list;
}

// A response built by a handler is freed by that handler; the record must
// only forget it.  This address is never dereferenced.
HEADER *handler_owned_response() {
    // A static byte gives a stable, non-null address that is never freed, so the reset can only be
    // seen to forget the response, not release it.
    static char storage;
    return reinterpret_cast<HEADER *>(&storage);
}

// A request served with everything a road may leave behind.
void fill_request(CONNECTION_T *c) {
    c->commands = two_commands();
    c->htmlstream = std::make_unique<HTMLStream>().release();
    c->body = std::make_unique<Filebuf>().release();
    c->proxy_host = xstrdup("parent.example");
    c->proxy_port = 3128;
    c->response = handler_owned_response();
    c->variables["URL"] = "http://a.example/";
    c->profiles = {"staff", "nofilter"};
    // Rights, bypass and flags are made non-zero so the test can see the reset clear them.
    c->rights = RIGHT_PROXY | RIGHT_BYPASS | RIGHT_URL_COMMANDS;
    c->bypass = BYPASS_URL_FILTER | BYPASS_COOKIE_FILTER;
    c->flags = CONN_PROCESSING | CONN_OFFLINE;
    c->keepalive_client = 1;
    c->keepalive_server = 1;
}
}  // namespace

TEST(Connection, NewRecordDefaults) {
    ConnPtr c(connection_new());
    EXPECT_EQ(FORWARD_DIRECT, c->forward_type);
    // Both transfer limits start at the largest 32-bit value.
    EXPECT_EQ(0xFFFFFFFFu, c->download_limit);
    EXPECT_EQ(0xFFFFFFFFu, c->upload_limit);
    EXPECT_EQ(0, c->rights);
    EXPECT_EQ(0u, c->bypass);
    EXPECT_EQ(0u, c->flags);
    EXPECT_EQ(0u, c->auth_flags);
    EXPECT_EQ(0, c->requests);
    EXPECT_EQ(0, c->keepalive_client);
    EXPECT_EQ(nullptr, c->client);
    EXPECT_EQ(nullptr, c->request);
    EXPECT_EQ(nullptr, c->userstats);
    EXPECT_EQ(nullptr, c->proxy_host);
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_TRUE(c->variables.empty());
    EXPECT_EQ("-", c->log.client);
    EXPECT_EQ("-", c->log.url);
}

// After a request the record keeps what belongs to the connection and drops
// what belonged to the request, the bypass skips included.
TEST(Connection, ResetAfterRequest) {
    ConnPtr c(connection_new());
    // Connection-level fields, set before the request state; all of them must come through the
    // reset unchanged.
    c->thread = 5;
    c->client_id = 42;
    c->client_ip = xstrdup("127.0.0.1");
    c->local_ip = xstrdup("127.0.0.2");
    c->local_port = 8080;
    c->user = xstrdup("ann@127.0.0.1");
    c->proxy_user = xstrdup("pu");
    c->proxy_password = xstrdup("pp");
    c->proxy_domain = xstrdup("pd");
    c->login_user = "admin";
    c->login_password = "secret";
    c->auth_flags = CONN_AUTH_REQUIRED;
    c->forward_type = FORWARD_SOCKS5;
    fill_request(c.get());

    // 1 means keep the connection: CONN_PROCESSING with a keep-alive client and no failure flag,
    // as in the next test's first case.
    ASSERT_EQ(1, connection_reset(c.get()));

    EXPECT_EQ(nullptr, c->commands);
    EXPECT_EQ(nullptr, c->htmlstream);
    EXPECT_EQ(nullptr, c->body);
    EXPECT_EQ(nullptr, c->proxy_host);
    EXPECT_EQ(nullptr, c->response);
    EXPECT_EQ(nullptr, c->request);
    EXPECT_TRUE(c->variables.empty());
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_EQ(0, c->rights);
    EXPECT_EQ(0u, c->bypass);
    EXPECT_EQ(0u, c->flags);
    // The counter of served requests rises by one per reset: 1 here, 2 after the second round.
    EXPECT_EQ(1, c->requests);

    EXPECT_EQ(5, c->thread);
    EXPECT_EQ(42u, c->client_id);
    EXPECT_STREQ("127.0.0.1", c->client_ip);
    EXPECT_STREQ("127.0.0.2", c->local_ip);
    EXPECT_STREQ("ann@127.0.0.1", c->user);
    EXPECT_STREQ("pu", c->proxy_user);
    EXPECT_STREQ("pp", c->proxy_password);
    EXPECT_STREQ("pd", c->proxy_domain);
    EXPECT_EQ("admin", c->login_user);
    EXPECT_EQ("secret", c->login_password);
    EXPECT_EQ(static_cast<uint32_t>(CONN_AUTH_REQUIRED), c->auth_flags);
    EXPECT_EQ(1, c->keepalive_client);
    EXPECT_EQ(1, c->keepalive_server);

    // The next request starts from the same state as the first.
    fill_request(c.get());
    ASSERT_EQ(1, connection_reset(c.get()));
    EXPECT_EQ(2, c->requests);
    EXPECT_EQ(0u, c->bypass);
}

TEST(Connection, ResetDecidesWhetherToClose) {
    struct Case {
        const char *what;
        uint32_t flags;
        int keepalive;
        int keep;              // connection_reset result
        int requests;          // counter afterwards
        uint32_t flags_after;
        int keepalive_after;
    };
    // Any of the three failure flags, or a client asking to close, gives 0 and leaves
    // keepalive_client 0. CONN_NO_CLIENT also gives 0, but counts no request and keeps both flags
    // and keep-alive untouched.
    const Case cases[] = {
        {"keep-alive client", CONN_PROCESSING, 1, 1, 1, 0, 1},
        {"client asked to close", CONN_PROCESSING, 0, 0, 1, 0, 0},
        {"transfer failed", CONN_TRANSFER_FAILED, 1, 0, 1, 0, 0},
        {"request input left unread", CONN_CLIENT_UNREAD, 1, 0, 1, 0, 0},
        {"body to the client cut", CONN_CLIENT_CUT, 1, 0, 1, 0, 0},
        {"no client", CONN_NO_CLIENT | CONN_PREFETCH, 1, 0, 0,
         CONN_NO_CLIENT | CONN_PREFETCH, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        ConnPtr c(connection_new());
        c->flags = tc.flags;
        c->keepalive_client = tc.keepalive;
        c->keepalive_server = 1;
        EXPECT_EQ(tc.keep, connection_reset(c.get()));
        EXPECT_EQ(tc.requests, c->requests);
        EXPECT_EQ(tc.flags_after, c->flags);
        EXPECT_EQ(tc.keepalive_after, c->keepalive_client);
        // Only a failed transfer also drops the server connection's keep-alive.
        if (tc.flags & CONN_TRANSFER_FAILED) {
            EXPECT_EQ(0, c->keepalive_server);
        }
    }
}

// Closing the client keeps the endings it is given and no other bit; the
// settlement leaves connections alone unless the request went wrong.
TEST(Connection, CloseClientAndSettleKeepAlive) {
    ConnPtr c(connection_new());
    c->keepalive_client = 1;
    c->flags = CONN_PROCESSING;
    // CONN_CLIENT_UNREAD survives and CONN_HEAD does not, while CONN_PROCESSING, already set,
    // stays: the result is CONN_PROCESSING | CONN_CLIENT_UNREAD.
    connection_close_client(c.get(), CONN_CLIENT_UNREAD | CONN_HEAD);
    EXPECT_EQ(0, c->keepalive_client);
    EXPECT_EQ(CONN_PROCESSING | CONN_CLIENT_UNREAD, c->flags);

    struct Case {
        uint32_t flags;
        int client_after, server_after;
    } cases[] = {{0, 1, 1},
                 {CONN_CLIENT_UNREAD, 0, 1},
                 {CONN_CLIENT_CUT, 0, 1},
                 {CONN_TRANSFER_FAILED, 0, 0},
                 {CONN_NO_CLIENT, 1, 1}};
    // Unread input or a cut body drops only the client side; a failed transfer drops both sides;
    // no flag, or CONN_NO_CLIENT, leaves both.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.flags);
        c->flags = tc.flags;
        c->keepalive_client = c->keepalive_server = 1;
        connection_keepalive_settle(c.get());
        EXPECT_EQ(tc.client_after, c->keepalive_client);
        EXPECT_EQ(tc.server_after, c->keepalive_server);
    }
}

// Whether a response carries a body, and whether a request is answered
// from the cache, each decided in one place.
TEST(Connection, BodylessResponsesAndCachedCopies) {
    struct Case {
        const char *what;
        const char *method;
        uint32_t flags;
        int status;  // 0: no response yet
        bool bodyless;
    } cases[] = {
        {"ordinary answer", "GET", 0, 200, false},
        {"no response yet", "GET", 0, 0, true},
        {"client sent HEAD", "GET", CONN_HEAD, 200, true},
        {"request made HEAD after the road", "head", 0, 200, true},
        {"interim", "GET", 0, 100, true},
        {"no content", "POST", 0, 204, true},
        {"not modified", "GET", 0, 304, true},
        {"switching protocols", "GET", 0, 101, true},
        {"reset content has a body frame", "GET", 0, 205, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        ConnPtr c(connection_new());
        c->flags = tc.flags;
        c->request = header_new();
        header_set(&c->request->method, tc.method);
        if (tc.status != 0) {
            c->response = header_new();
            c->response->code = tc.status;
        }
        EXPECT_EQ(tc.bodyless, connection_response_bodyless(c.get()));
        http_header_free(c->request);
        http_header_free(c->response);
        c->request = c->response = nullptr;
    }

    ConnPtr c(connection_new());
    EXPECT_FALSE(connection_cached_copy(c.get()));
    // Set back to null before the record is freed, so connection_free never follows it.
    c->cachemap = reinterpret_cast<CACHEMAP *>(c.get());  // only compared with null
    EXPECT_TRUE(connection_cached_copy(c.get()));
    // Revalidation wins over a present cache map: no cached copy is served.
    c->flags |= CONN_REVALIDATE;
    EXPECT_FALSE(connection_cached_copy(c.get()));
    c->cachemap = nullptr;
}

// Connections share their access entry's statistics; the last one to let go
// deletes them (under ASan a premature delete shows as a use after free).
// Credentials whose handshake a server binds to the TCP connection make
// the client the owner of the server connections it uses from then on.
TEST(Connection, ConnectionBoundCredentialsMakeTheClientThePoolOwner) {
    struct Case {
        const char *authorization;
        bool bound;
    };
    // Only the NTLM and Negotiate schemes bind, the scheme matched in either case ("ntlm" too);
    // "NTLMSSP", which lacks the space before any token, Bearer and Basic do not.
    const Case cases[] = {
        {nullptr, false},
        {"Basic YWxpY2U6c2VjcmV0", false},
        {"NTLMSSP", false},
        {"Bearer ntlm", false},
        {"NTLM TlRMTVNTUAABAAAA", true},
        {"ntlm TlRMTVNTUAADAAAA", true},
        {"Negotiate YIIBhwYGKwYB", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.authorization != nullptr ? tc.authorization : "(none)");
        ConnPtr c(connection_new());
        c->client_id = 42;
        c->request = header_new();
        header_set(&c->request->authorization, tc.authorization);
        // A bound record reports its client_id, 42, as the pool owner; any other gives 0.
        EXPECT_EQ(tc.bound ? 42u : 0u, connection_pool_owner(c.get()));
        // The mark outlives the request that set it.
        http_header_free(c->request);
        c->request = header_new();
        EXPECT_EQ(tc.bound ? 42u : 0u, connection_pool_owner(c.get()));
        http_header_free(c->request);
        c->request = nullptr;
    }
}

TEST(Connection, FreeReleasesSharedStatistics) {
    // By the counts below, the entry starts at 1: two New() calls make 3, freeing a leaves 2, the
    // entry's release leaves 1, and freeing b drops the last one.
    Stats *shared = userstats_init();
    CONNECTION_T *a = connection_new();
    CONNECTION_T *b = connection_new();
    {
        // The count is shared between connections, so it changes only under atomlock.
        MutexGuard g(atomlock, LK_LEAF);
        shared->New();
        shared->New();
        a->userstats = shared;
        b->userstats = shared;
    }
    a->client_ip = xstrdup("127.0.0.1");
    // Its strings are set so that freeing a releases them together with its share of the
    // statistics.
    a->proxy_authorization = xstrdup("Basic eA==");
    connection_free(a);
    EXPECT_EQ(2, shared->count);
    userstats_release(shared);  // the access entry goes away first
    EXPECT_EQ(1, shared->count);
    // b can still use the statistics after the entry let go; the first increment of a counter
    // returns 1.
    EXPECT_EQ(1u, b->userstats->Increment("cache", "hit"));
    connection_free(b);
    // Freeing a null record is expected to do nothing.
    connection_free(nullptr);
}
