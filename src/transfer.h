#pragma once
// Moving bytes over the two sockets of a connection: the two-way relay of
// CONNECT tunnels, one-way body transfers (by length, until close, or in
// chunks), reading a body into a Filebuf and writing a Filebuf out.
//
// Direction (which): 1 = the server socket is the source (or the target of
// a write) and the client the destination; any other value = the client is
// the source and the server the destination.  The destination may be
// missing (the client is gone, CONN_NO_CLIENT): then nothing is written.
//
// All of these block on the network and run on the worker that owns the
// connection: hold no lock.  Read taps on the source socket see every body
// byte read (never the chunk framing).
#include <cstdint>

struct CACHEMAP;
struct CONNECTION_T;
class Filebuf;

// Relays both ways between conn->client and conn->server until a side
// closes or fails, or until limit bytes in all (-1: no limit).  A tunnel
// waits without a time-out.  Returns the bytes relayed in both directions
// (0 without both sockets).
int64_t net_proxy(CONNECTION_T *conn, int64_t limit);

// Copies n bytes (-1: until the source closes) from the source to the
// destination, waiting at most the connect time-out for each block; the
// destination is flushed at the end.  A lost client (which 1) ends the
// transfer, unless the response is being cached for other readers too:
// then the client socket is deleted, CONN_NO_CLIENT set and the body read
// on into the cache.  Anything but the full count, or for -1 the source's
// orderly close, sets CONN_TRANSFER_FAILED.  Returns the bytes read.
// Whether others read the object too is CacheSection::refcount (takes the
// cache mutex), which marks an object that only this download holds
// invalid: it is not kept without its client.
int64_t net_transfer(CONNECTION_T *conn, int which, int64_t n);

// Reads n bytes (-1: until the source closes) from the source into fb
// (null: read and drop).  Input the other socket sends meanwhile is kept
// in its input buffer.  Returns 1 when n bytes were read (at once for n 0);
// 0 otherwise.  For -1 the source's orderly close gives 0 and leaves the
// flags alone; every other stop (early close, error, time-out, a lost
// socket, fb full) sets CONN_TRANSFER_FAILED.
[[nodiscard]] int net_filebuf_read(Filebuf *fb, CONNECTION_T *conn, int which, int64_t n);

// Writes the buffer to the server (which 1) or the client (other values)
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
// (CACHEMAP.size) to the server (which 1) or the client, without a flush.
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
    int64_t left = 0;  // bytes of the current chunk not yet read
};

// Results of net_chunked_read.
constexpr int NET_BODY_FAILED = 0;  // CONN_TRANSFER_FAILED set
constexpr int NET_BODY_DONE = 1;    // the whole body was read
constexpr int NET_BODY_OVER = 2;    // fb holds max bytes and the body goes on

// A chunk-size line longer than this is cut (extensions are ignored);
// a trailer of more lines than NET_CHUNK_TRAILERS_MAX is bad framing.
constexpr int NET_CHUNK_LINE = 64;
constexpr int NET_CHUNK_TRAILERS_MAX = 64;

// Reads a chunked body from the source, de-chunked, into fb (null: read and
// drop), until its last chunk and trailer.  Chunk-size and ending lines
// wait at most the connection's time-out.  max >= 0 stops once fb holds max
// bytes with body still to come (NET_BODY_OVER; the rest can follow with
// net_chunked_transfer from the same record); -1 no bound but the
// buffer's own.  A size line that is not hexadecimal or does not fit 63
// bits, a chunk not followed by an empty line, a trailer without its end,
// or a short read fails the body.
[[nodiscard]] int net_chunked_read(NET_CHUNKED *ch, Filebuf *fb, CONNECTION_T *conn, int which,
                                   int64_t max);

// Relays the rest of a chunked body from the source to the destination.
// rechunk 1: each chunk keeps its size ("%x\r\n", bytes, "\r\n") and the
// body ends with "0\r\n\r\n" (trailers are not passed on); rechunk 0: only
// the bytes go out, for a peer that reads until close.  After a failure
// (see net_chunked_read) no last chunk is written.  Returns the body bytes
// read from the source.
int64_t net_chunked_transfer(NET_CHUNKED *ch, CONNECTION_T *conn, int which, int rechunk);

// For a response body delimited by the close of the connection that stopped
// short, the one way the client can tell: flushes what the client socket
// holds, then sets SO_LINGER 0 on it, so that its close (the client
// connection is not kept: keepalive_client 0) is a reset.  Nothing happens
// without a client.  Blocks while the client takes the queued bytes.
void net_client_reset_on_close(CONNECTION_T *conn);
