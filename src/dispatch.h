#pragma once
// Request dispatch: the second half of the request road.  It serves the
// pages of the URL commands that answer by themselves, runs the request
// checks (stage 0), consults the cache, settles the content coding asked
// of the server, obtains the server connection through forwarding and
// hands the request to the handler that serves it: CONNECT, HTTP, or a
// handler a plug-in registered for the scheme.
struct CONNECTION_T;

// Serves an admitted request on conn (its URL complete, the access-log
// record started).  Every end leaves conn for the worker's clean-up; a
// request body left unread keeps the client connection from being reused.
// Runs on the connection's worker; blocks on the network; holds no lock.
void request_dispatch(CONNECTION_T *conn);

// Whether host:port names this proxy itself: a port one of its listeners
// uses and an address it listens on (any local address for a listener on
// all addresses).  A request for it would loop back into the proxy.  May
// resolve host (through the DNS cache).
bool dispatch_is_self(const char *host, int port, const char *local_ip);
