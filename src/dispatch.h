#pragma once
// Request dispatch: the second half of the request road (command pages,
// stage-0 checks, cache lookup, the server connection and the protocol
// handlers).
//
// Stand-in: the dispatch comes with the upstream connections.  Until then a
// request that passes admission is answered with the page "badprotocol"
// (status 501): the proxy cannot fetch anything yet, and says so.  A request
// body that the dispatch would have streamed upstream stays unread, so such
// a connection is not kept alive.
struct CONNECTION_T;

// Serves an admitted request on conn (its URL complete, the access-log
// record started).  Blocks while the client takes the answer; holds no lock.
void request_dispatch(CONNECTION_T *conn);
