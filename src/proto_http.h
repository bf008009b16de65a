#pragma once
// The HTTP protocol handler and its body transfers.  For now only the
// sending of a complete body to the client, which every page the proxy
// answers with needs, and the reading of a whole body into a buffer, which
// the request road needs; the handler itself, the relays, the discarding of
// bodies and the data tap come with this unit later.  Until then a body read
// from the server passes no data tap (nothing feeds a cache object, an HTML
// stream or the download counters).
class Filebuf;
struct CONNECTION_T;

// Writes body to the client and flushes it, unless the request is HEAD
// (CONN_HEAD: nothing is written, 1).  Returns 1 when written (an empty
// body writes nothing), 0 when there is no client to write to (no socket or
// CONN_NO_CLIENT) or the write failed.  Blocks while the client takes the
// bytes; hold no lock.
int http_send_body(CONNECTION_T *conn, const Filebuf *body);

// Reads a whole message body into a new buffer, de-chunked: from the server
// (from 1, framed by conn->response) or from the client (from 0, framed by
// conn->request).  A declared length reads that many bytes, chunked reads
// every chunk, neither reads until the source closes (for the client's
// request: nothing).  A body that stops short sets CONN_TRANSFER_FAILED and
// the buffer holds what came.  Returns the buffer (never null), owned by
// the caller.  Blocks on the socket; hold no lock.
Filebuf *http_transfer_filebuf(CONNECTION_T *conn, int from);
