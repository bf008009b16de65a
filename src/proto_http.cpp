#include "proto_http.h"

#include "connection.h"
#include "filebuf.h"
#include "socket.h"

int http_send_body(CONNECTION_T *conn, const Filebuf *body) {
    if (conn->flags & CONN_HEAD) return 1;
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return 0;
    if (body == nullptr || body->size == 0) return 1;
    if (conn->client->Write(body->data, body->size) == -1) return 0;
    return conn->client->Flush() == -1 ? 0 : 1;
}
