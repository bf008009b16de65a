#include "proto_http.h"

#include <memory>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "socket.h"
#include "transfer.h"

int http_send_body(CONNECTION_T *conn, const Filebuf *body) {
    if (conn->flags & CONN_HEAD) return 1;
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return 0;
    if (body == nullptr || body->size == 0) return 1;
    if (conn->client->Write(body->data, body->size) == -1) return 0;
    return conn->client->Flush() == -1 ? 0 : 1;
}

Filebuf *http_transfer_filebuf(CONNECTION_T *conn, int from) {
    std::unique_ptr<Filebuf> body = std::make_unique<Filebuf>();
    const HEADER *h = from == 1 ? conn->response : conn->request;
    if (h == nullptr) return body.release();
    if (h->chunked != 0) {
        NET_CHUNKED chunked;
        (void)net_chunked_read(&chunked, body.get(), conn, from, -1);
    } else if ((h->flags & HEADER_HAS_LENGTH) != 0) {
        (void)net_filebuf_read(body.get(), conn, from, h->content_length);
    } else if (from == 1) {
        (void)net_filebuf_read(body.get(), conn, from, -1);
    }
    return body.release();
}
