#pragma once
// The request road: reads one request from a client connection, takes out
// its URL commands, lets the filter callbacks and the policy sections judge
// and rewrite it, checks what the client may do and hands the admitted
// request to the dispatch (request_dispatch).  Everything runs on the worker
// that owns the connection; what the road allocates hangs on the connection
// and is released by the worker loop after the request.
#include <cstdint>
#include <string>

struct CONNECTION_T;

// handle_request results.
enum RequestResult : int {
    REQUEST_NONE = 0,    // no request arrived: time-out, or the client closed
    REQUEST_SERVED = 1,  // a request was read, whatever became of it
};

// Serves one request on conn: reads its header within the general
// time-out (the keep-alive time-out after the first request), and ends with
// a page, a redirect, a challenge or the dispatch.  A malformed or
// oversized header gets "badrequest" with status 400 and no keep-alive.
// Whenever the road ends with a request body not read, CONN_CLIENT_UNREAD
// stays set, so the client connection is not kept alive
// (connection_keepalive_settle).  Returns a RequestResult.  Blocks on the
// client socket; takes threadlistlock briefly, never across I/O.
int handle_request(CONNECTION_T *conn);

// Sends the template page name with status as the whole answer of the
// request.  When no such page exists the built-in "unknown" page goes with
// the same status; when nothing could be sent at all keepalive_client
// becomes 0, so the client is not left waiting for an answer.  Returns 1
// when a page was sent.  Blocks while the client takes the page; hold no
// section lock.
int request_send_page(CONNECTION_T *conn, const char *name, int status);

// The host and port that a Host header value names: the text up to the
// first colon and the decimal port after it (the port stays *port without
// a colon).  Returns false for a value that is no usable host: empty, a
// host with other than host-name characters, or a port that is not 1 to
// 65535 written in digits.
bool request_host_split(const char *value, std::string &host, int *port);

// Where the reading of a chunked body stopped when its buffer limit was
// reached: state NET_CHUNK_SIZE (at a chunk boundary) or NET_CHUNK_DATA
// with left bytes of the current chunk still unread.  Returns the text that,
// put back in front of the client's input before the unread rest, makes the
// whole body a valid chunked body again: the buffered bytes become one
// chunk (joined with the unread rest of the current chunk).
std::string request_chunk_reframe(const char *buffered, int64_t length, int state, int64_t left);
