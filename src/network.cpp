#include "network.h"

#include <memory>

#include "connection.h"
#include "socket.h"

void net_close(CONNECTION_T *conn) {
    if (conn == nullptr) return;
    std::unique_ptr<Socket> client(conn->client);
    conn->client = nullptr;
    client.reset();
    connection_free(conn);
}
