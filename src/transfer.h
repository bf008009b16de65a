#pragma once
// Moving bytes over the two sockets of a connection: the two-way relay of
// CONNECT tunnels, one-way body transfers (by length, until close, or in
// chunks), reading a body into a Filebuf and writing a Filebuf out.
//
// Direction (which, a NetSide): NET_SERVER = the server socket is the
// source (or the target of a write) and the client the destination; any
// other value (NET_CLIENT) = the client is the source and the server the
// destination.  The destination may be
// missing (the client is gone, CONN_NO_CLIENT): then nothing is written.
//
// All of these block on the network and run on the worker that owns the
// connection: hold no lock.  Read taps on the source socket see every body
// byte read (never the chunk framing).
#include <cstddef>
#include <cstdint>

#include "transfer_types.h"

struct CACHEMAP;
struct CONNECTION_T;
class Filebuf;
class Socket;

// Relays both ways between conn->client and conn->server until a side
// closes or fails, or until limit bytes in all (-1: no limit).  A tunnel
// waits without a time-out.  Returns the bytes relayed in both directions
// (0 without both sockets).
int64_t net_proxy(CONNECTION_T *conn, int64_t limit);

// How net_transfer ended.
enum NetEnd : int {
    NET_END_DONE = 0,    // the count was reached, or for -1 the source closed in order
    NET_END_SOURCE = 1,  // the source ended early, failed or timed out
    NET_END_DEST = 2,    // the destination failed or went away
    NET_END_ANSWER = 3,  // from the client to the server: the server began its answer
    NET_END_OVER = 4,    // net_chunked_transfer: the body went on past its max
};

// Copies n bytes (-1: until the source closes) from the source to the
// destination, waiting at most the connect time-out for each block; the
// destination is flushed at the end.  A client that ends its input while
// it is the destination (which NET_SERVER) is no longer watched and
// keepalive_client becomes 0; the client is lost only when a write to it
// fails.  A lost client ends the transfer, unless the response is being
// cached for other readers too: then the client socket is deleted, CONN_NO_CLIENT set and
// the body read on into the cache.  Whether others read the object too is
// CacheSection::refcount (takes the cache mutex), which marks an object
// that only this download holds invalid: it is not kept without its client.
// With end given and the client as the source, the transfer also ends as
// soon as the server sends anything but an interim (1xx) answer, which
// stays buffered in the server socket.  *end (when given) tells how it
// ended; anything but NET_END_DONE sets CONN_TRANSFER_FAILED, except that a
// caller who asks for end of a transfer from the client handles
// NET_END_DEST and NET_END_ANSWER itself.  Returns the bytes read.
int64_t net_transfer(CONNECTION_T *conn, int which, int64_t n, int *end = nullptr);

// Reads n bytes (-1: until the source closes) from the source into fb
// (null: read and drop).  Input the other socket sends meanwhile is kept
// in its input buffer; a client that ends its input while the server is
// read is no longer watched and keepalive_client becomes 0.  Returns 1 when n bytes were read (at once for n 0);
// 0 otherwise.  For -1 the source's orderly close gives 0 and leaves the
// flags alone; every other stop (early close, error, time-out, a lost
// socket, fb full) sets CONN_TRANSFER_FAILED.
[[nodiscard]] int net_filebuf_read(Filebuf *fb, CONNECTION_T *conn, int which, int64_t n);

// Writes the buffer to the server (NET_SERVER) or the client (other values)
// and flushes.  To a missing client (CONN_NO_CLIENT, or no client socket)
// nothing is written and the result is the buffer's length.  Otherwise the
// result of Socket::WriteFilebuf: -1 when a write failed; -1 without a
// server socket.  fb must not be null (also for the chunked form below).
int net_filebuf_send(const Filebuf *fb, CONNECTION_T *conn, int which);

// Writes the buffer in chunked coding (pieces of at most BLOCKSIZE bytes),
// the last chunk and a flush, to the target net_filebuf_send chooses.
// Returns the body bytes sent (the buffer's length; for a missing client
// the length without writing anything), or -1 when a write failed: then no
// last chunk is sent, so the peer cannot take the cut body for whole.
// Exported to plug-ins.
int net_filebuf_send_chunked(const Filebuf *fb, CONNECTION_T *conn, int which);

// Writes a cached object's body from body offset pos to its end
// (CACHEMAP.size) to the server (NET_SERVER) or the client, without a flush.
// A pos at or past the end, an object without a mapping, or a missing
// client writes nothing and gives 0.  Otherwise the bytes Socket::Write
// sent at once (the rest is queued), or -1 when a write failed; -1 without
// a server socket.  The caller holds the object, whose mapping must not
// move meanwhile.  Exported to plug-ins.
int64_t net_cache_send(const CACHEMAP *object, CONNECTION_T *conn, int which, unsigned pos);

// Where a chunked body stands.  A zeroed record is a body not yet begun.
enum NetChunkState : int {
    NET_CHUNK_SIZE = 0,    // a chunk-size line comes next
    NET_CHUNK_DATA = 1,    // left bytes of a chunk, then the line that ends it
    NET_CHUNK_END = 2,     // the last chunk and its trailer were read
    NET_CHUNK_FAILED = 3,  // bad framing or a short read; CONN_TRANSFER_FAILED set
};
struct NET_CHUNKED {
    int state = NET_CHUNK_SIZE;
    int64_t left = 0;    // bytes of the current chunk not yet read
    int malformed = 0;   // with NET_CHUNK_FAILED: bad framing, not a short read
};

// Results of net_chunked_read.
constexpr int NET_BODY_FAILED = 0;  // CONN_TRANSFER_FAILED set
constexpr int NET_BODY_DONE = 1;    // the whole body was read
constexpr int NET_BODY_OVER = 2;    // fb holds max bytes and the body goes on

// A chunk-size line of more bytes than this (its line end included) is
// refused, never cut; a trailer of more lines than NET_CHUNK_TRAILERS_MAX
// is bad framing.
constexpr int NET_CHUNK_LINE_MAX = 4096;
constexpr int NET_CHUNK_TRAILERS_MAX = 64;

// Parses a chunk-size line of len bytes (its line end, "\r\n" or "\n",
// may be included): hexadecimal digits from its first byte (leading zeros
// are skipped) whose value fits a signed 64-bit length, then optional
// blanks, then either nothing or ";" and extensions (ignored).  Returns 1
// with *size set, or 0 for anything else.  Pure: safe on any bytes.
[[nodiscard]] int net_chunk_size_parse(const char *line, size_t len, int64_t *size);

// Whether a server socket's input holds the start of a final answer: bytes
// past any complete interim (1xx) answers that cannot begin another one.
// Reads nothing; a partial interim answer is not yet an answer.
bool net_answer_started(const Socket *server);

// Writes len bytes to a server that may answer before it has read them
// (its socket non-blocking), pushing what it cannot take at once while its
// input is watched; what the server sends stays buffered.  NET_END_DONE
// when all went, NET_END_ANSWER when the server began its final answer
// first (the rest may still be queued), NET_END_DEST when the server failed
// or took nothing for wait_ms.
int net_write_upstream(Socket *server, const char *buf, int len, int wait_ms);

// Reads one chunk-size line from the server (NET_SERVER) or the client within
// the general time-out and parses it whole.  1 with *size set; 0 for a
// line that is malformed or longer than NET_CHUNK_LINE_MAX; -1 when no
// line came (end of input, an error, the time-out).
[[nodiscard]] int net_chunk_size_read(CONNECTION_T *conn, int which, int64_t *size);

// Reads a chunked body from the source, de-chunked, into fb (null: read and
// drop), until its last chunk and trailer.  Chunk-size and ending lines
// wait at most the connection's time-out.  max >= 0 stops once fb holds max
// bytes with body still to come (NET_BODY_OVER; the rest can follow with
// net_chunked_transfer from the same record); -1 no bound but the
// buffer's own.  A size line that net_chunk_size_read refuses, a chunk not
// followed by an empty line, or a trailer without its end fails the body
// as malformed; a short read fails it too.
[[nodiscard]] int net_chunked_read(NET_CHUNKED *ch, Filebuf *fb, CONNECTION_T *conn, int which,
                                   int64_t max);

// net_chunked_transfer's rechunk argument.
enum NetRechunk : int {
    NET_CHUNKS_DROP = 0,  // only the bytes go out, for a peer that reads until close
    NET_CHUNKS_KEEP = 1,  // each chunk keeps its size; the body ends with the last chunk
};

// Relays the rest of a chunked body from the source to the destination.
// NET_CHUNKS_KEEP: each chunk keeps its size ("%x\r\n", bytes, "\r\n") and
// the body ends with "0\r\n\r\n" (trailers are not passed on);
// NET_CHUNKS_DROP: only the bytes go out, for a peer that reads until close.  After a failure
// (see net_chunked_read) no last chunk is written.  end as for
// net_transfer (a malformed body is NET_END_SOURCE).  max >= 0 relays at
// most max body bytes: a body that goes on past them stops there with
// NET_END_OVER, no last chunk written and the body not to be continued
// (CONN_TRANSFER_FAILED as for NET_END_DEST); -1 no bound.  Returns the
// body bytes read from the source.
int64_t net_chunked_transfer(NET_CHUNKED *ch, CONNECTION_T *conn, int which, int rechunk,
                             int *end = nullptr, int64_t max = -1);
