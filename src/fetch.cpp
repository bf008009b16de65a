#include "fetch.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "main.h"
#include "mem.h"
#include "process.h"
#include "proto_http.h"
#include "protocol.h"
#include "serverpool.h"
#include "socket.h"
#include "transfer.h"
#include "url.h"

namespace {

constexpr const char *DEFAULT_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";
// Seconds the response header may take, a pooled connection's reconnect
// included.
constexpr int FETCH_TIMEOUT = 60;
// Informational answers before the final one.
constexpr int FETCH_INTERIM_MAX = 8;

HEADER *request_for(const URL *url, const std::list<HTTP_HEADER> *headers) {
    HEADER *req = header_new();
    req->type = HEADER_REQUEST;
    req->version = 2;
    req->port = url->port;
    header_set(&req->method, "GET");
    header_set(&req->protocol, url->protocol);
    header_set(&req->host, url->host);
    header_set(&req->path, url->path != nullptr && url->path[0] != '\0' ? url->path : "/");
    header_set(&req->user, url->user);
    header_set(&req->password, url->password);
    if (headers != nullptr) {
        req->headers = *headers;
    } else {
        HTTP_HEADER agent;
        agent.pass = 1;
        agent.name = "User-Agent";
        agent.value = DEFAULT_AGENT;
        req->headers.push_back(agent);
    }
    (void)header_complete(req);  // the URL only names the request in log lines
    return req;
}

// Reads the final response header into conn->response; false when none
// came or it does not parse.
bool read_response(CONNECTION_T *conn) {
    for (int n = 0; n <= FETCH_INTERIM_MAX; n++) {
        std::unique_ptr<char, XFree> text(header_get_reconnect(conn, FETCH_TIMEOUT));
        if (text == nullptr) return false;
        HEADER *resp = http_header_parse_response(text.get());
        if (resp == nullptr) return false;
        if (resp->version == 0 && conn->server != nullptr)
            conn->server->PushFront(text.get(), (int)strlen(text.get()));
        http_header_free(conn->response);
        conn->response = resp;
        if (resp->code < 100 || resp->code > 199 || resp->code == 101) return true;
    }
    return false;
}

// The body of conn's response, read up to max bytes (-1: no bound but the
// buffer's own); over set, and null or what came returned, when it is
// longer.  A declared length beyond the bound is not read at all.
Filebuf *read_body(CONNECTION_T *conn, int64_t max, bool &over) {
    const HEADER *r = conn->response;
    const bool bodiless = r->code == 204 || r->code == 304 || (r->code >= 100 && r->code < 200);
    if (max < 0 || bodiless) return http_transfer_filebuf(conn, NET_SERVER);
    const bool until_close = (r->flags & HEADER_UNTIL_CLOSE) != 0;
    if (!until_close && r->chunked != 0) {
        auto fb = std::make_unique<Filebuf>();
        NET_CHUNKED ch;
        if (net_chunked_read(&ch, fb.get(), conn, NET_SERVER, max) == NET_BODY_OVER) over = true;
        return fb.release();
    }
    if (!until_close && (r->flags & HEADER_HAS_LENGTH) != 0) {
        if (r->content_length > max) {
            over = true;
            return nullptr;
        }
        return http_transfer_filebuf(conn, NET_SERVER);
    }
    // Until the server closes: one byte past the bound tells it is over,
    // and a close before it is the body's end.
    auto fb = std::make_unique<Filebuf>();
    const uint32_t failed_before = conn->flags & CONN_TRANSFER_FAILED;
    if (net_filebuf_read(fb.get(), conn, NET_SERVER, max + 1) == 1) {
        over = true;
    } else if (failed_before == 0) {
        conn->flags &= ~(uint32_t)CONN_TRANSFER_FAILED;
    }
    return fb.release();
}

}  // namespace

HTTPRESPONSE *http_fetch(URL *url, std::list<HTTP_HEADER> *headers, int64_t max_body, bool *too_large) {
    if (too_large != nullptr) *too_large = false;
    if (url == nullptr || url->host == nullptr || url->protocol == nullptr) return nullptr;
    CONNECTION_T *conn = connection_new();
    conn->flags |= CONN_NO_CLIENT | CONN_NO_TAP;
    conn->client_ip = xstrdup("127.0.0.1");
    conn->local_ip = xstrdup("127.0.0.1");
    conn->request = request_for(url, headers);

    std::unique_ptr<Filebuf> body;
    bool answered = false;
    if (protocol_start(conn) >= 0) {
        bool sent = (url->user != nullptr || url->password != nullptr)
                        ? authenicate_basic_response(conn) == 1
                        : header_send(conn->request, conn, NET_SERVER, HEADER_KIND_ORIGIN) == 1;
        // A request that did not go out on a pooled connection is sent
        // again on a new one by the reading step.
        (void)sent;
        answered = read_response(conn);
        protocol_authorization_clear(conn);
        if (answered) {
            keepalive_check_server(conn);
            bool over = false;
            body.reset(read_body(conn, max_body, over));
            // A body cut short is no document, nor is one past the bound;
            // the rest of either leaves with the connection.
            if (over) {
                if (too_large != nullptr) *too_large = true;
                conn->keepalive_server = 0;
                body.reset();
            }
            if (conn->flags & CONN_TRANSFER_FAILED) body.reset();
        }
    }

    if (conn->server != nullptr) {
        if (answered && body != nullptr && conn->keepalive_server == 1 && global != nullptr &&
            global->serverpool != nullptr) {
            serverpool_key_t key;
            std::string bind;
            protocol_pool_key(conn, &key, &bind);
            global->serverpool->Add(conn->server, key);
        } else {
            delete conn->server;
        }
        conn->server = nullptr;
    }

    HTTPRESPONSE *result = nullptr;
    if (body != nullptr) {
        result = std::make_unique<HTTPRESPONSE>().release();
        result->header = conn->response;
        result->body = body.release();
    } else {
        http_header_free(conn->response);
    }
    conn->response = nullptr;
    http_header_free(conn->request);
    conn->request = nullptr;
    connection_free(conn);
    return result;
}

void httpresponse_free(HTTPRESPONSE *response) {
    if (response == nullptr) return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}
