#include "connect.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"
#include "stats.h"
#include "transfer.h"

namespace {

// A parent gets one answer with credentials after its first 407, so one
// CONNECT sees at most two answers.
constexpr int CONNECT_ANSWERS_MAX = 2;

// One answer of the parent, parsed; null when none came or it does not
// parse.
HEADER *read_answer(CONNECTION_T *conn) {
    int outcome = HEADER_GET_NONE;
    int timeout = general_timeout_get(conn, GENERAL_TIMEOUT_IO);
    std::unique_ptr<char, XFree> text(header_get(conn, NET_SERVER, timeout, &outcome));
    if (text == nullptr) return nullptr;
    return http_header_parse_response(text.get());
}

// Only a real status line of 2xx opens a tunnel: a first line that is no
// status line parses as an HTTP/0.9 "200" but says nothing of the kind.
bool success(const HEADER *answer) {
    return answer->version != 0 && answer->code >= 200 && answer->code <= 299;
}

// Offers a 407 to the credentials step; true when they were sent and the
// next answer is to be read.  conn->response holds the 407 meanwhile.
bool answer_challenge(CONNECTION_T *conn, HEADER *answer) {
    if (answer->code != 407 || (conn->flags & CONN_PROXY_AUTH_TRIED)) return false;
    conn->response = answer;
    int sent = proxy_authenticate(conn);
    conn->response = nullptr;
    return sent == 1;
}

}  // namespace

int protocol_connect(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    putlog(LOG_REQUEST, "CONNECT %s:%d", req->host, req->port);
    statincr_connectrequests(conn);

    bool open = true;
    if (conn->forward_type == FORWARD_HTTP_PROXY) {
        open = false;
        bool answered = false;
        if (header_send(req, conn, NET_SERVER, HEADER_KIND_PARENT)) {
            for (int n = 0; n < CONNECT_ANSWERS_MAX; n++) {
                std::unique_ptr<HEADER, decltype(&http_header_free)> answer(read_answer(conn),
                                                                          http_header_free);
                if (answer == nullptr) break;
                answered = true;
                if (success(answer.get())) {
                    open = true;
                    break;
                }
                if (!answer_challenge(conn, answer.get())) break;
                answered = false;
                LOG_DEBUGF("request: authentication required by server for CONNECT to %s:%d",
                           req->host, req->port);
                conn->flags |= CONN_PROXY_AUTH_TRIED;
            }
        }
        if (!open) {
            if (answered)
                putlog(LOG_ERROR, "request: failed CONNECT to %s:%d", req->host, req->port);
            else
                putlog(LOG_REQUEST, "error: failed CONNECT to %s:%d", req->host, req->port);
            request_send_page(conn, "noconnect", 503);
        }
        free(conn->proxy_authorization);
        conn->proxy_authorization = nullptr;
    }

    if (open && conn->client != nullptr) {
        static const char established[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
        if (conn->client->Write(established, (int)sizeof established - 1) != -1 &&
            conn->client->Flush() == 0) {
            LOG_DEBUGF("request: established CONNECT to %s:%d", req->host, req->port);
            conn->log.status = 200;
            conn->log.size = net_proxy(conn, -1);
        }
    }

    // A tunnel always ends its client connection.
    connection_close_client(conn);
    conn->keepalive_server = 0;
    http_header_free(conn->response);
    conn->response = nullptr;
    conn->log.Write();
    conn->log.apache_Write();
    return 0;
}

int proxy_connect(CONNECTION_T *conn) {
    HEADER *req = conn->request;
    HEADER *tunnel = header_new();
    tunnel->type = HEADER_CONNECT;
    tunnel->version = 2;
    tunnel->port = req->port;
    header_set(&tunnel->method, "CONNECT");
    header_set(&tunnel->protocol, "connect");
    header_set(&tunnel->host, req->host);
    header_set(&tunnel->path, "/");
    conn->request = tunnel;

    int result = -1;
    if (header_send(tunnel, conn, NET_SERVER, HEADER_KIND_PARENT)) {
        for (int n = 0; n < CONNECT_ANSWERS_MAX; n++) {
            std::unique_ptr<HEADER, decltype(&http_header_free)> answer(read_answer(conn),
                                                                      http_header_free);
            if (answer == nullptr) break;
            if (success(answer.get())) {
                result = 1;
                break;
            }
            if (!answer_challenge(conn, answer.get())) break;
            LOG_DEBUGF("request: authentication required by proxy server for CONNECT to %s:%d",
                       tunnel->host, tunnel->port);
            conn->flags |= CONN_PROXY_AUTH_TRIED;
        }
    }
    free(conn->proxy_authorization);
    conn->proxy_authorization = nullptr;
    conn->request = req;
    conn->response = nullptr;
    http_header_free(tunnel);
    return result;
}
