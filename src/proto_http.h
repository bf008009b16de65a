#pragma once
// The HTTP protocol handler and its body transfers.  For now only the
// sending of a complete body to the client, which every page the proxy
// answers with needs; the handler itself comes with this unit later.
class Filebuf;
struct CONNECTION_T;

// Writes body to the client and flushes it, unless the request is HEAD
// (CONN_HEAD: nothing is written, 1).  Returns 1 when written (an empty
// body writes nothing), 0 when there is no client to write to (no socket or
// CONN_NO_CLIENT) or the write failed.  Blocks while the client takes the
// bytes; hold no lock.
int http_send_body(CONNECTION_T *conn, const Filebuf *body);
