#include "dispatch.h"

#include "connection.h"
#include "request.h"

void request_dispatch(CONNECTION_T *conn) {
    // A streamed body is still in the client's input: it must not be read as
    // the next request.
    if (conn->flags & CONN_DIRECT_POST) conn->keepalive_client = 0;
    request_send_page(conn, "badprotocol", 501);
}
