// The second half of the road, one request at a time: which step answers,
// in which order, and what the client, the server and the access-log record
// see.  The client and, where a case reaches one, the server are socket
// pairs; a server socket already in place means no forwarding or connect.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "handler_fixture.h"
#include "connection.h"
#include "dispatch.h"
#include "header.h"
#include "process.h"
#include "processors.h"
#include "socket.h"
#include "urlcommand.h"

namespace {

// Everything one socket end gets until the other end closes.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    return got;
}

// A stage-0 check that blocks every request it sees (its page is its own
// business: it sends none).
int block_all(CONNECTION_T *, Filebuf *) { return 1; }

// A handler a plug-in registers for a scheme: its answer is one line.
int serve_scheme(CONNECTION_T *conn) {
    conn->client->Write("plug-in\n", 8);
    conn->client->Flush();
    return 1;
}

struct Case {
    const char *what;
    const char *request;  // commands go in front of the host
    const char *answer;   // what the server sends; null: no server is reached
    uint32_t flags;       // CONN_* bits the road left
    int forward_type;
    bool blocked;         // a stage-0 check blocks
    bool registered;      // a plug-in serves "gopher"
    const char *client;   // what the client's answer starts with ("": none)
    const char *server;   // what the server's request starts with
    const char *cachecode;
    int keepalive;        // keepalive_client afterwards
};

const Case kCases[] = {
    {"a template page answers before any check", "GET http://xx--template[blocked].h.test/ HTTP/1.1",
     nullptr, 0, FORWARD_DIRECT, true, false, "HTTP/1.1 403 ", "", "TCP_MISS", 1},
    {"prefetch alone is queued and answered unknown", "GET http://xx--prefetch.h.test/ HTTP/1.1",
     nullptr, 0, FORWARD_DIRECT, false, false, "HTTP/1.1 404 ", "", "TCP_MISS", 1},
    {"prefetch with a template answers with the page",
     "GET http://xx--prefetch.xx--template[empty].h.test/ HTTP/1.1", nullptr, 0, FORWARD_DIRECT,
     false, false, "HTTP/1.1 200 ", "", "TCP_MISS", 1},
    {"a page with the body still unread closes the connection",
     "GET http://xx--template[blocked].h.test/ HTTP/1.1", nullptr,
     CONN_DIRECT_POST | CONN_CLIENT_UNREAD, FORWARD_DIRECT, false, false, "HTTP/1.1 403 ", "",
     "TCP_MISS", 0},
    {"a blocked request is logged denied, the check's page its own",
     "GET http://h.test/ HTTP/1.1", nullptr, 0, FORWARD_DIRECT, true, false, "", "", "TCP_DENIED",
     1},
    {"offline with nothing cached", "GET http://xx--offline.h.test/ HTTP/1.1", nullptr, 0,
     FORWARD_DIRECT, false, false, "HTTP/1.1 404 ", "", "TCP_MISS", 1},
    {"an unknown scheme on a direct connection", "GET gopher://h.test/ HTTP/1.1",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, FORWARD_DIRECT, false, false,
     "HTTP/1.1 501 ", "", "TCP_MISS", 0},
    {"a scheme a plug-in serves", "GET gopher://h.test/ HTTP/1.1",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, FORWARD_DIRECT, false, true, "plug-in\n",
     "", "TCP_MISS", 1},
    {"an unknown scheme through a parent goes to the parent", "GET gopher://h.test/ HTTP/1.1",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, FORWARD_HTTP_PROXY, false, true,
     "HTTP/1.1 200 OK", "GET gopher://h.test", "TCP_MISS", 1},
    {"http goes to the server", "GET http://xx--fresh.h.test/a HTTP/1.1",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, FORWARD_DIRECT, false, false,
     "HTTP/1.1 200 OK", "GET /a HTTP/1.1", "TCP_MISS", 1},
};

// The dispatch with the bundled sections, on records whose client (and
// server) are socket pairs; no check or plug-in outlives its case.
class RequestDispatch : public testcfg::HandlerSections {
protected:
    void TearDown() override {
        processors.Remove(block_all);
        protocols.Remove(serve_scheme);
        HandlerSections::TearDown();
    }
};

// One admitted request: parsed, its commands taken out, its client end
// returned in *client_end and its server end (when answer is given) in
// *server_end with the answer already sent.
CONNECTION_T *admitted(const Case &tc, int *client_end, int *server_end) {
    CONNECTION_T *conn = connection_new();
    std::string text = std::string(tc.request) + "\r\nHost: h.test\r\n\r\n";
    conn->request = http_header_parse_request(text.c_str());
    EXPECT_NE(nullptr, conn->request);
    EXPECT_EQ(URL_COMMAND_GO_ON, url_command_extract(conn));
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    conn->client = std::make_unique<Socket>(sv[0]).release();
    *client_end = sv[1];
    *server_end = -1;
    if (tc.answer != nullptr) {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        conn->server = std::make_unique<Socket>(sv[0]).release();
        *server_end = sv[1];
        std::string answer = tc.answer;
        EXPECT_EQ((ssize_t)answer.size(), write(sv[1], answer.data(), answer.size()));
        shutdown(sv[1], SHUT_WR);
    }
    conn->flags = tc.flags;
    conn->forward_type = tc.forward_type;
    conn->keepalive_client = 1;
    conn->client_ip = strdup("127.0.0.1");
    return conn;
}

}  // namespace

TEST_F(RequestDispatch, EachStepAnswersInRoadOrder) {
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.what);
        if (tc.blocked) {
            ASSERT_EQ(1, processors.Add(block_all, STAGE_REQUEST_CHECK));
        }
        if (tc.registered) {
            ASSERT_EQ(1, protocols.Add(serve_scheme, "gopher"));
        }
        int client_end = -1, server_end = -1;
        CONNECTION_T *conn = admitted(tc, &client_end, &server_end);
        request_dispatch(conn);
        delete conn->client;
        conn->client = nullptr;
        std::string client = drain(client_end);
        close(client_end);
        if (tc.client[0] == '\0') {
            EXPECT_EQ("", client);
        } else {
            EXPECT_EQ(0u, client.find(tc.client)) << client;
        }
        if (server_end != -1) {
            delete conn->server;
            conn->server = nullptr;
            std::string server = drain(server_end);
            close(server_end);
            EXPECT_EQ(0u, server.find(tc.server)) << server;
        }
        EXPECT_STREQ(tc.cachecode, conn->log.cachecode());
        EXPECT_EQ(tc.keepalive, conn->keepalive_client);
        processors.Remove(block_all);
        protocols.Remove(serve_scheme);
        http_header_free(conn->request);
        conn->request = nullptr;
        http_header_free(conn->response);
        conn->response = nullptr;
        url_command_free(conn->commands);
        conn->commands = nullptr;
        connection_free(conn);
    }
}
