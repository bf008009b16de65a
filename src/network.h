#pragma once
// Stand-in for the network layer: only net_close, which the pools need,
// doing no more than closing and freeing.  It neither counts the closed
// connection in the performance log nor logs the disconnection; the network
// layer replaces this unit.
struct CONNECTION_T;

// Ends a client connection: deletes its client socket (closing the
// descriptor) and frees the record with connection_free.  Null is ignored.
// May block in the socket's final flush: hold no pool or section lock.
void net_close(CONNECTION_T *conn);
