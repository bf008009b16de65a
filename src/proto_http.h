#pragma once
// The HTTP protocol handler and its body transfers: sending a request and
// its body upstream, reading and judging the response, deciding whether
// its body is collected whole, and sending it to the client while it feeds
// the cache, the counters and the allowance through the server socket's
// data tap.
//
// Body framing, for the server's response as for the client's request: a
// chunked body ends with its last chunk; a declared length ends it after
// that many bytes; a response with neither (or with a Transfer-Encoding
// other than chunked) ends when the server closes.  A body cut short (an
// early close, a bad chunk, a time-out, the allowance used up) sets
// CONN_TRANSFER_FAILED: the worker then keeps neither connection and
// drops what was cached of it; a body the client reads until the close
// also gets CONN_CLIENT_CUT, so its connection ends with a reset.
//
// A request body goes upstream once: buffered, while the server's input is
// watched for an early answer; streamed from the client, after the
// server's 100 Continue (or a short wait) when the client or a parent that
// may ask for credentials calls for one.  Whatever the server answered,
// early or not, is what the client gets.
//
// Everything here runs on the connection's worker, blocks on the network
// and holds no lock across it.
#include <cstdint>

#include "transfer_types.h"

struct CONNECTION_T;
class Filebuf;

// Serves conn's request once its server connection exists (or a cached
// copy is to be served): sends the request and its body, reads the
// response, applies the response policy and sends the response to the
// client.  Returns 1 when it ran to an end, whatever the client got, -1
// when the server sent no usable header (the client got a page).
int protocol_http(CONNECTION_T *conn);

// Reads a whole message body into a new buffer, de-chunked: from the server
// (NET_SERVER, framed by conn->response, through the data tap unless
// CONN_NO_TAP) or from the client (NET_CLIENT, framed by conn->request; a
// request with neither length nor chunks has no body).  A response to HEAD
// and one of status 1xx, 204 or 304 has no body.  Returns the buffer
// (never null; the caller owns it); a cut body sets CONN_TRANSFER_FAILED
// and the buffer holds what came.
[[nodiscard]] Filebuf *http_transfer_filebuf(CONNECTION_T *conn, int from);

// Relays a message body from the server to the client (NET_SERVER,
// through the data tap) or from the client to the server (NET_CLIENT).  A
// chunked body keeps its chunks and ends with "0\r\n\r\n" (never after a
// failure).
// Returns the body bytes read from the source.
int64_t http_transfer(CONNECTION_T *conn, int from);

// Reads and drops a message body (framed as above).  1 when it was read
// whole, 0 when it was cut short.
int http_transfer_discard(CONNECTION_T *conn, int from);

// Reads one chunk-size line from the server (NET_SERVER) or the client
// (NET_CLIENT) within the general time-out and returns the size, the line
// read whole as net_chunk_size_read does; -1 when no line came or it is no
// size.
int64_t next_chunksize(CONNECTION_T *conn, int from);

// Writes body to the client and flushes it, unless the request is HEAD
// (CONN_HEAD: nothing is written, 1).  Returns 1 when written (an empty
// body writes nothing), 0 when there is no client to write to (no socket or
// CONN_NO_CLIENT) or the write failed.
int http_send_body(CONNECTION_T *conn, const Filebuf *body);

// The data tap, registered on the server socket for read events while a
// response body is read; data is the connection.  Feeds the cache object,
// counts download_bytes and spends the download allowance (no limit,
// 0xFFFFFFFF, is never spent); returns -1 to stop the transfer when the
// allowance is used up (CONN_TRANSFER_FAILED set) or a prefetch object
// cannot take the bytes, else 0.
int protocol_http_read_callback(void *data, int length, char *bytes);
// The part of a server-side data tap that every protocol shares: stores the
// bytes into the connection's cache object and counts them against the
// download allowance.  -1 stops the transfer (allowance spent, marked
// CONN_TRANSFER_FAILED, or a prefetch whose object refused them).
int tap_store_and_count(CONNECTION_T *conn, const char *bytes, int length);
