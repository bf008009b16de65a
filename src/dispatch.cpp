#include "dispatch.h"

#include "connection.h"
#include "processors.h"
#include "request.h"

void request_dispatch(CONNECTION_T *conn) {
    // A streamed body is still in the client's input: it must not be read as
    // the next request.
    if (conn->flags & CONN_DIRECT_POST) conn->keepalive_client = 0;
    // The request checks: one that blocks has sent its page.
    if (processors.Execute(STAGE_REQUEST_CHECK, conn, nullptr) == 1) {
        conn->log.set_cachecode(CACHE_CODE_TCP_DENIED);
        return;
    }
    request_send_page(conn, "badprotocol", 501);
}
