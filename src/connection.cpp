#include "connection.h"

#include <cstdlib>
#include <memory>

#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "mem.h"
#include "stats.h"
#include "urlcommand.h"

namespace {
void free_string(char *&text) {
    free(text);
    text = nullptr;
}
}  // namespace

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
    conn->variables.clear();
    conn->profiles.clear();
    conn->rights = 0;
    // A "bypass" command or entry grants its skips to one request only; the
    // access check sets them again for the next.
    conn->bypass = 0;
    http_header_free(conn->request);
    conn->request = nullptr;

    if (conn->flags & CONN_TRANSFER_FAILED) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    }
    if (conn->flags & CONN_NO_CLIENT) return 0;
    conn->requests++;
    conn->flags = 0;
    return conn->keepalive_client != 0 ? 1 : 0;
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
    std::unique_ptr<CONNECTION_T> gone(conn);
}
