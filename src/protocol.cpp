#include "protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "compat.h"
#include "connect.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proxyauth.h"
#include "request.h"
#include "serverpool.h"
#include "socket.h"
#include "socks.h"
#include "transfer.h"

namespace {

// Methods whose request may safely go upstream a second time: a server
// that closed a reused connection may or may not have acted on the first.
bool resendable(const HEADER *req) {
    const char *m = req->method != nullptr ? req->method : "";
    return strcmp(m, "GET") == 0 || strcmp(m, "HEAD") == 0 || strcmp(m, "OPTIONS") == 0;
}

bool via_parent(const CONNECTION_T *conn) {
    return conn->forward_type == FORWARD_HTTP_PROXY || conn->forward_type == FORWARD_SOCKS4 ||
           conn->forward_type == FORWARD_SOCKS5 || conn->forward_type == FORWARD_CONNECT_PROXY;
}

struct in_addr bind_address(CONNECTION_T *conn) {
    struct in_addr any {};
    any.s_addr = htonl(INADDR_ANY);
    return network_section != nullptr ? network_section->interface_select(conn) : any;
}

// The request again, with its body when it carries one (used after a
// reconnect).  Returns 1 when the header went out.
int request_resend(CONNECTION_T *conn) {
    int kind = conn->forward_type == FORWARD_HTTP_PROXY ? HEADER_KIND_PARENT : HEADER_KIND_ORIGIN;
    if (!header_send(conn->request, conn, NET_SERVER, kind)) return 0;
    if ((conn->request->flags & HEADER_HAS_LENGTH) && conn->body != nullptr &&
        conn->body->size > 0)
        return net_filebuf_send(conn->body, conn, NET_SERVER) != -1 ? 1 : 0;
    return 1;
}

// Connects to host:port for conn and wraps the descriptor in a Socket set
// as conn->server.  Returns the descriptor or the connect code.
int open_server(CONNECTION_T *conn, const char *host, int port) {
    int fd = net_connect(host, port, bind_address(conn),
                         general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT));
    if (fd < 0) return fd;
    conn->server = std::make_unique<Socket>(fd).release();
    // A write to a server that stops reading waits as long as a read would.
    conn->server->SetWriteTimeout(general_timeout_get(conn, GENERAL_TIMEOUT_IO));
    return fd;
}

// Answers the client with a page; a connection without a client (the
// internal fetch) has nobody to answer.
void answer(CONNECTION_T *conn, const char *name, int status) {
    if (conn->flags & CONN_NO_CLIENT) return;
    request_send_page(conn, name, status);
}

void drop_server(CONNECTION_T *conn) {
    delete conn->server;
    conn->server = nullptr;
}

// The server sent a header over its limits.
char *refuse_response(CONNECTION_T *conn) {
    putlog(LOG_ERROR, "Bad response from server");
    conn->keepalive_server = 0;
    answer(conn, "badresponse", 502);
    return nullptr;
}

int server_start(CONNECTION_T *conn, bool from_pool);

}  // namespace

void protocol_pool_key(CONNECTION_T *conn, serverpool_key_t *key, std::string *bind) {
    const HEADER *req = conn->request;
    *key = serverpool_key_t{};
    key->protocol = req->protocol;
    key->ssl = (conn->flags & CONN_SSL) ? 1 : 0;
    key->forward_type = conn->forward_type;
    if (conn->forward_type == FORWARD_HTTP_PROXY) {
        // An HTTP parent serves every origin on one connection.
        key->host = conn->proxy_host != nullptr ? conn->proxy_host : req->host;
        key->port = conn->proxy_port;
    } else {
        key->host = req->host;
        key->port = req->port;
    }
    if (via_parent(conn)) {
        key->proxy_host = conn->proxy_host;
        key->proxy_port = conn->proxy_port;
        key->proxy_user = conn->proxy_user;
        key->proxy_password = conn->proxy_password;
        key->proxy_domain = conn->proxy_domain;
    }
    key->user = req->user;
    key->password = req->password;
    struct in_addr local = bind_address(conn);
    bind->clear();
    if (local.s_addr != htonl(INADDR_ANY)) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &local, text, sizeof text) != nullptr) *bind = text;
    }
    key->bind_address = bind->c_str();
    key->owner = connection_pool_owner(conn);
}

int protocol_start(CONNECTION_T *conn) { return server_start(conn, true); }

namespace {

int server_start(CONNECTION_T *conn, bool from_pool) {
    HEADER *req = conn->request;
    VK_ASSERT(req != nullptr);  // the road and the internal fetch set it first
    conn->keepalive_server = 0;

    if (via_parent(conn)) {
        conn->log.peer = conn->proxy_host != nullptr ? conn->proxy_host : "-";
    } else {
        conn->log.peer = req->host != nullptr ? req->host : "-";
        conn->log.set_peercode(PEER_CODE_DIRECT);
    }

    // A pooled connection may turn out dead, and then the request goes
    // again: only requests that may safely go twice take one, and none
    // with a body, which may be streamed and gone.
    if (from_pool && req->type != HEADER_CONNECT && resendable(req) &&
        !(req->flags & HEADER_HAS_LENGTH) && !req->chunked && req->protocol != nullptr &&
        req->host != nullptr && global != nullptr && global->serverpool != nullptr) {
        serverpool_key_t key;
        std::string bind;
        protocol_pool_key(conn, &key, &bind);
        if (key.host != nullptr) {
            Socket *pooled = global->serverpool->Find(key);
            if (pooled != nullptr) {
                conn->server = pooled;
                conn->flags |= CONN_POOLED_SERVER;
                conn->keepalive_server = 1;
                pooled->SetWriteTimeout(general_timeout_get(conn, GENERAL_TIMEOUT_IO));
                return pooled->fd;
            }
        }
    }

    int fd;
    switch (conn->forward_type) {
    case FORWARD_HTTP_PROXY:
        fd = open_server(conn, conn->proxy_host, conn->proxy_port);
        if (fd < 0) {
            putlog(LOG_ERROR, "network: connection to proxy server failed");
            return fd;
        }
        break;
    case FORWARD_SOCKS4:
    case FORWARD_SOCKS5: {
        bool four = conn->forward_type == FORWARD_SOCKS4;
        fd = open_server(conn, conn->proxy_host, conn->proxy_port);
        if (fd < 0) return fd;
        if ((four ? proxy_socks4(conn) : proxy_socks5(conn)) != 1) {
            putlog(LOG_ERROR, four ? "network: connection to socks4 server failed"
                                   : "network: connection to socks5 server failed");
            drop_server(conn);
            return -1;
        }
        break;
    }
    case FORWARD_CONNECT_PROXY:
        fd = open_server(conn, conn->proxy_host, conn->proxy_port);
        if (fd < 0) return fd;
        if (proxy_connect(conn) != 1) {
            putlog(LOG_ERROR, "network: connection to proxy failed");
            drop_server(conn);
            return -1;
        }
        break;
    default:
        fd = open_server(conn, req->host, req->port);
        if (fd < 0) return fd;
        break;
    }

    if ((conn->flags & CONN_SSL) && !conn->server->Encrypt(1, req->host)) {
        drop_server(conn);
        return -1;
    }
    return fd;
}

}  // namespace

int protocol_reconnect(CONNECTION_T *conn) {
    drop_server(conn);
    if (conn->client != nullptr) conn->client->Flush();
    return server_start(conn, false);
}

char *header_get_reconnect(CONNECTION_T *conn, int timeout) {
    int outcome = HEADER_GET_NONE;
    char *text = header_get(conn, NET_SERVER, timeout, &outcome);
    if (text != nullptr) return text;
    if (outcome == HEADER_GET_REFUSED) return refuse_response(conn);
    // A reused connection (pooled, or kept after a parent's challenge) that
    // the server closed before a byte of an answer may have gone stale
    // meanwhile: a request that may safely go twice goes once more, on a
    // new connection.  Never after a time-out: that server had it.
    bool reused = conn->keepalive_server == 1;
    if (outcome == HEADER_GET_CLOSED && reused && resendable(conn->request) &&
        !(conn->flags & CONN_DIRECT_POST)) {
        int code = protocol_reconnect(conn);
        if (code < 0) {
            answer(conn, error_to_template(code), 503);
            return nullptr;
        }
        if (request_resend(conn)) {
            text = header_get(conn, NET_SERVER, timeout, &outcome);
            if (text != nullptr) return text;
            if (outcome == HEADER_GET_REFUSED) return refuse_response(conn);
        }
    } else if (conn->flags & CONN_DIRECT_POST) {
        putlog(LOG_WARNING, "request: server dropped connection during direct POST");
        connection_close_client(conn);
    }
    conn->keepalive_server = 0;
    answer(conn, "noconnect", 503);
    return nullptr;
}

int proxy_authenticate(CONNECTION_T *conn) {
    const HEADER *resp = conn->response;
    if (resp == nullptr || resp->proxy_authenticate == nullptr) return 0;
    // Of several challenges the last one this proxy can answer decides,
    // whether they came on one line or several.
    const std::vector<std::string> challenges = header_challenges(resp->proxy_authenticate);
    for (auto c = challenges.rbegin(); c != challenges.rend(); ++c) {
        if (strcasecmp(c->c_str(), "NTLM") == 0) return send_ntlm_response(conn);
        if (strncasecmp(c->c_str(), "Basic", 5) == 0) return send_basic_response(conn);
    }
    return 0;
}

int authenicate_basic_response(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    std::string pair = std::string(req->user != nullptr ? req->user : "") + ":" +
                       (req->password != nullptr ? req->password : "");
    std::string encoded(base64_encoded_size(pair.size()), '\0');
    int n = to64frombits(&encoded[0], encoded.size(), pair.data(), pair.size());
    VK_ASSERT(n >= 0);  // sized for exactly this text
    encoded.resize((size_t)n);
    header_set(&req->authorization, ("Basic " + encoded).c_str());
    return header_send(req, conn, NET_SERVER, HEADER_KIND_ORIGIN);
}

void protocol_authorization_clear(CONNECTION_T *conn) {
    if (conn->request != nullptr) header_set(&conn->request->authorization, nullptr);
}

int proxy_test(CONNECTION_T *conn) {
    if (conn->server == nullptr || conn->request == nullptr) return 0;
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    if (getsockname(conn->server->fd, (struct sockaddr *)&local, &len) != 0) return 0;
    int listener = s_socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1) return 0;
    local.sin_port = 0;
    len = sizeof local;
    if (bind(listener, (struct sockaddr *)&local, sizeof local) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&local, &len) != 0) {
        close(listener);
        return 0;
    }
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, address, sizeof address) == nullptr) {
        close(listener);
        return 0;
    }
    HEADER *req = conn->request;
    header_set(&req->host, address);
    header_set(&req->path, "/");
    req->port = ntohs(local.sin_port);
    if (!header_complete(req) || !header_send(req, conn, NET_SERVER, HEADER_KIND_PARENT)) {
        close(listener);
        return 0;
    }
    int timeout = general_timeout_get(conn, GENERAL_TIMEOUT_IO);
    struct pollfd p {};
    p.fd = listener;
    p.events = POLLIN;
    int ready;
    do {
        ready = p_poll(&p, 1, timeout > 0 ? timeout * 1000 : 0);
    } while (ready == -1 && errno == EINTR);
    if (ready != 1) {
        close(listener);
        return 0;
    }
    int fd = s_accept(listener, nullptr, nullptr);
    close(listener);
    if (fd == -1) return 0;
    // What arrives is a request: it is read as a client's would be, with
    // the real sockets of the connection set aside meanwhile.
    Socket *kept_server = conn->server;
    Socket *kept_client = conn->client;
    std::unique_ptr<Socket> incoming = std::make_unique<Socket>(fd);
    conn->server = nullptr;
    conn->client = incoming.get();
    int outcome = HEADER_GET_NONE;
    std::unique_ptr<char, XFree> text(header_get(conn, NET_CLIENT, timeout, &outcome));
    conn->client = kept_client;
    conn->server = kept_server;
    incoming.reset();
    conn->keepalive_server = 0;
    if (text == nullptr) return 0;
    HEADER *forwarded = http_header_parse_request(text.get());
    if (forwarded == nullptr) return 0;
    http_header_free(conn->response);
    conn->response = forwarded;
    return 1;
}
