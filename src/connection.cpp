#include "connection.h"

#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "main.h"
#include "mem.h"
#include "network.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "urlcommand.h"

namespace {

// Bytes read at a time while a client's last input is dropped.
constexpr size_t kDrainBlock = 16384;
// How often a reset waits to see the kernel's send queue empty.
constexpr int kSendQueueCheckMs = 10;

using VariableNode = std::map<std::string, std::string>::node_type;

// Nodes of variables cleared on this thread, for connection_variable_set.
// Bounded in count and in the room each one holds, so that a thread keeps
// at most some 16 KiB whatever the requests it served.
constexpr size_t kSpareVariables = 48;
constexpr size_t kSpareVariableRoom = 256;
thread_local std::vector<VariableNode> spare_variables;

void variables_clear(std::map<std::string, std::string> &variables) {
    while (!variables.empty() && spare_variables.size() < kSpareVariables) {
        VariableNode node = variables.extract(variables.begin());
        if (node.key().capacity() + node.mapped().capacity() <= kSpareVariableRoom)
            spare_variables.push_back(std::move(node));
    }
    variables.clear();
}

void free_string(char *&text) {
    free(text);
    text = nullptr;
}

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)left : 0;
}

bool input_waiting(int fd) {
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Flush, shut the sending side, then read and drop what the client still
// sends, so that the close finds no unread input to reset the connection
// with.
void drain_client(Socket *client) {
    client->Flush();
    if (shutdown(client->fd, SHUT_WR) == -1) return;  // ENOTCONN: the client is gone
    auto deadline = Clock::now() + std::chrono::milliseconds(CONNECTION_DRAIN_MS);
    ScratchBlock block = scratch_block(kDrainBlock);
    int64_t dropped = 0;
    // Each round drops bytes, or ends at the client's close, an error or
    // the deadline.
    while (dropped < CONNECTION_DRAIN_MAX) {
        struct pollfd p = {client->fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r == -1 && errno == EINTR) continue;  // a signal: wait on
        if (r <= 0) return;
        ssize_t n = recv(client->fd, block.get(), kDrainBlock, 0);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return;
        dropped += n;
    }
}

// Flush, wait until the kernel has sent what it holds, then make the close
// a reset.
void reset_client(Socket *client) {
    client->Flush();
    auto deadline = Clock::now() + std::chrono::milliseconds(CONNECTION_DRAIN_MS);
    int queued = 0;
    // Each round waits a little for the client to take the rest.
    while (ioctl(client->fd, TIOCOUTQ, &queued) == 0 && queued > 0 && ms_left(deadline) > 0) {
        struct pollfd p = {client->fd, 0, 0};
        if (poll(&p, 1, kSendQueueCheckMs) == 1 && (p.revents & (POLLERR | POLLHUP))) break;
    }
    struct linger now = {1, 0};
    setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// Whether credentials name a scheme whose handshake a server binds to the
// TCP connection it came on, rather than to the request.
bool connection_bound_scheme(const char *credentials) {
    if (credentials == nullptr) return false;
    while (*credentials == ' ' || *credentials == '\t') credentials++;
    for (const char *scheme : {"NTLM", "Negotiate"}) {
        size_t n = strlen(scheme);
        if (strncasecmp(credentials, scheme, n) == 0 &&
            (credentials[n] == '\0' || credentials[n] == ' ' || credentials[n] == '\t'))
            return true;
    }
    return false;
}

}  // namespace

void connection_end(CONNECTION_T *conn, uint32_t how) {
    Socket *client = conn->client;
    if (client != nullptr && client->fd != -1) {
        if (how & CONN_CLIENT_CUT)
            reset_client(client);
        else if ((how & CONN_CLIENT_UNREAD) || input_waiting(client->fd))
            drain_client(client);
    }
    net_close(conn);
}

CONNECTION_T *connection_new() {
    // Owned by the caller until connection_free; a failed allocation goes
    // through the new-handler, which ends the process.
    return std::make_unique<CONNECTION_T>().release();
}

int connection_reset(CONNECTION_T *conn) {
    // The worker closes or invalidates the cache object and pools or deletes
    // the server socket before this; either left here would leak for good.
    VK_ASSERT(conn->cachemap == nullptr);
    VK_ASSERT(conn->server == nullptr);

    url_command_free(conn->commands);
    conn->commands = nullptr;
    std::unique_ptr<HTMLStream> stream(conn->htmlstream);
    conn->htmlstream = nullptr;
    std::unique_ptr<Filebuf> body(conn->body);
    conn->body = nullptr;
    free_string(conn->proxy_host);
    conn->response = nullptr;
    variables_clear(conn->variables);
    conn->profiles.clear();
    conn->rights = 0;
    // A "bypass" command or entry grants its skips to one request only; the
    // access check sets them again for the next.
    conn->bypass = 0;
    http_header_free(conn->request);
    conn->request = nullptr;

    connection_keepalive_settle(conn);
    if (conn->flags & CONN_NO_CLIENT) return 0;
    conn->requests++;
    conn->flags = 0;
    return conn->keepalive_client != 0 ? 1 : 0;
}

void connection_variable_set(CONNECTION_T *conn, std::string_view name, std::string_view value) {
    std::map<std::string, std::string> &variables = conn->variables;
    if (spare_variables.empty()) {
        variables.insert_or_assign(std::string(name), std::string(value));
        return;
    }
    VariableNode node = std::move(spare_variables.back());
    spare_variables.pop_back();
    node.key().assign(name.data(), name.size());
    auto at = variables.lower_bound(node.key());
    if (at != variables.end() && at->first == node.key()) {
        at->second.assign(value.data(), value.size());
        spare_variables.push_back(std::move(node));
        return;
    }
    node.mapped().assign(value.data(), value.size());
    variables.insert(at, std::move(node));
}

void connection_close_client(CONNECTION_T *conn, uint32_t ending) {
    conn->keepalive_client = 0;
    conn->flags |= ending & (CONN_CLIENT_UNREAD | CONN_CLIENT_CUT);
}

void connection_keepalive_settle(CONNECTION_T *conn) {
    if (conn->flags & CONN_TRANSFER_FAILED) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    }
    // What is left of a request would be read as the next one, and a cut
    // body must end with the connection.
    if (conn->flags & (CONN_CLIENT_UNREAD | CONN_CLIENT_CUT)) conn->keepalive_client = 0;
}

bool connection_response_bodyless(const CONNECTION_T *conn) {
    const HEADER *resp = conn->response;
    if (resp == nullptr || (conn->flags & CONN_HEAD)) return true;
    // A callback may have made the request HEAD after the road set the flag:
    // the server then sends no body either.
    const HEADER *req = conn->request;
    if (req != nullptr && req->method != nullptr && strcasecmp(req->method, "HEAD") == 0)
        return true;
    return http_bodyless(resp->code);
}

uint32_t connection_pool_owner(CONNECTION_T *conn) {
    const HEADER *req = conn->request;
    if (req != nullptr && connection_bound_scheme(req->authorization))
        conn->auth_flags |= CONN_UPSTREAM_BOUND;
    return (conn->auth_flags & CONN_UPSTREAM_BOUND) ? conn->client_id : 0;
}

bool connection_cached_copy(const CONNECTION_T *conn) {
    return conn->cachemap != nullptr && !(conn->flags & CONN_REVALIDATE);
}

void connection_free(CONNECTION_T *conn) {
    if (conn == nullptr) return;
    conn->profiles.clear();
    free_string(conn->client_ip);
    free_string(conn->local_ip);
    free_string(conn->user);
    free_string(conn->proxy_host);
    free_string(conn->proxy_user);
    free_string(conn->proxy_password);
    free_string(conn->proxy_domain);
    free_string(conn->proxy_authorization);
    userstats_release(conn->userstats);
    conn->userstats = nullptr;
    // Nobody else may take what the server bound to this client.
    if ((conn->auth_flags & CONN_UPSTREAM_BOUND) && global != nullptr &&
        global->serverpool != nullptr)
        global->serverpool->Release(conn->client_id);
    std::unique_ptr<CONNECTION_T> gone(conn);
}
