#pragma once
// The FTP protocol handler: serves "ftp" URLs over the control connection
// the road opened, with HTML directory listings (and the simple file
// operations of their form) and file retrieval through passive or active
// data connections.  A logged-in control connection goes back to the
// server pool after the request.
//
// Only anonymous downloads are cached; a cached copy is validated against
// the time the directory listing gives the file.
//
// Everything runs on the connection's worker and blocks on the network.
#include <cstdint>

struct CONNECTION_T;
class Filebuf;
class Socket;

// Serves conn's "ftp" request.  1 when it was served to its end (access-log
// lines written), 255 when it ended early (the client got a template or
// nothing, no access-log line; the control connection is not pooled).  A
// user, password, path or form argument holding a control byte is refused
// with "badrequest" 400 before anything reaches the server.
int protocol_ftp(CONNECTION_T *conn);

// Reads reply lines (at most 127 characters each, all of them within the
// FTP time-out) until one whose number is a or b; returns it, or -1 when no
// further line arrives in that time.
int ftp_code_wait(CONNECTION_T *conn, int a, int b);

// Opens a data connection (passive or active as the "ftp" section says)
// and sends the command built from format (at most 255 characters) on the
// control connection.  Returns the new data socket (the caller deletes
// it), or null.
Socket *ftp_transfer_setup(CONNECTION_T *conn, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Reads n bytes (-1: until close) from data into a new buffer (the caller
// owns it); data stands in for the server socket meanwhile.
Filebuf *ftp_transfer_filebuf(CONNECTION_T *conn, int from, Socket *data, int64_t n);

// Relays n bytes (-1: until close) from data to the client; returns the
// network layer's result (bytes read; CONN_TRANSFER_FAILED on a cut).
int64_t ftp_transfer(CONNECTION_T *conn, int from, Socket *data, int64_t n);

// The data tap of a file retrieval (data is the connection): feeds a held
// cache object (a prefetch stops when it cannot take the bytes), counts
// download_bytes and spends the download allowance; -1 stops the transfer
// with CONN_TRANSFER_FAILED when the allowance is used up.
int protocol_ftp_read_callback(void *data, int length, char *bytes);
