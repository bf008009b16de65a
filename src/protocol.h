#pragma once
// The server connection of a request: a kept connection from the server
// pool, or a new one made directly, to an HTTP parent proxy, through a
// SOCKS server or through a parent's CONNECT tunnel, optionally wrapped in
// SSL; re-opening a connection that the server dropped before answering;
// answering a parent proxy's 407; and the parent-proxy test.
//
// Everything here runs on the worker (or internal thread) that owns the
// connection, blocks on the network and holds no lock across it.
#include <string>

struct CONNECTION_T;
struct serverpool_key_t;

// Fills key with everything that makes conn's server connection reusable:
// the request's scheme, SSL, the host and port connected to (the parent's
// for an HTTP parent), the forwarding type, the parent and its credentials
// (null when going direct), the URL's credentials, the local address
// outgoing connections are bound to, and the client connection that owns
// it once the server may have bound it to that client's credentials
// (connection_pool_owner).  The texts point into conn, and into
// bind, which receives the dotted bind address (empty for any).  Both the
// look-up before connecting and the return to the pool after the request
// build the key this way, so a pooled connection is only ever given to a
// request of the same route and identity.  Takes the network section's
// read lock.
void protocol_pool_key(CONNECTION_T *conn, serverpool_key_t *key, std::string *bind);

// Obtains the server socket of conn's request: a pooled one for a GET, HEAD
// or OPTIONS request without a body, else a new connection as
// forward_type says, wrapped in SSL with CONN_SSL.  Sets conn->server and
// returns its descriptor (0 or more), or a negative connect code with
// conn->server null: -1 bad arguments or a failed SOCKS, CONNECT-tunnel or
// SSL set-up, -2 connection failure or time-out, -3 name resolution
// failure.  Sets keepalive_server (1 for a pooled socket, else 0), the
// access-log peer and, going direct, the peer code.
int protocol_start(CONNECTION_T *conn);

// Deletes the server socket, flushes the client's pending output and
// opens a new connection as protocol_start does, never one from the pool.
int protocol_reconnect(CONNECTION_T *conn);

// Reads the response header of conn's request from the server within
// timeout seconds.  When a reused connection (pooled, or kept after an
// answered 407) was closed or reset before a byte of an answer, a GET,
// HEAD or OPTIONS request goes once more, on a new connection, with the
// credentials it carried; nothing goes again after a time-out, nor any
// other request.  Returns the header text (malloc, the caller frees it),
// or null having answered the client: "noconnect" or the connect error's
// page with status 503, "badresponse" with 502 for a header over the size
// limit.  After a streamed request body the client connection is not kept.
[[nodiscard]] char *header_get_reconnect(CONNECTION_T *conn, int timeout);

// Answers a parent proxy's 407 held in conn->response: Basic or NTLM, as
// its Proxy-Authenticate asks (an "NTLM" value whole, or a value starting
// with "Basic"; of several lines the last).  1 when credentials were sent;
// 0 when not, the 407 in conn->response then going on to the client with
// its body still to be read; PROXYAUTH_FAILED (proxyauth.h) when the
// exchange used up the parent's answer and came to nothing: the caller
// answers the client with "noconnect" 503.  The caller sends the body
// again: it must not call this once a streamed body has begun to go up.
int proxy_authenticate(CONNECTION_T *conn);

// Sends conn's request to the server as to an origin server with an
// Authorization of the Basic scheme made from the request URL's user and
// password (an absent one counts as empty).  The value stays on the
// request until the caller has read the response header, so that a send
// again on a new connection carries it too; the caller then clears it with
// protocol_authorization_clear.  Returns 1, or 0 when nothing could be
// sent.
int authenicate_basic_response(CONNECTION_T *conn);
// Drops the request's Authorization that authenicate_basic_response set.
void protocol_authorization_clear(CONNECTION_T *conn);

// The parent-proxy test of the "proxytest" view, on a connection whose
// server is an HTTP parent: the parent is asked to fetch "/" from a port
// that the proxy opens for the test, and the request header that arrives
// there becomes conn->response (parsed as a request; the caller frees it).
// Changes the request's host, path and port.  1 when a header arrived,
// else 0.  Waits up to the general time-out for the parent.
int proxy_test(CONNECTION_T *conn);
