#include "transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "socket.h"

namespace {

Socket *source_of(CONNECTION_T *conn, int which) {
    return which == NET_SERVER ? conn->server : conn->client;
}
Socket *dest_of(CONNECTION_T *conn, int which) {
    return which == NET_SERVER ? conn->client : conn->server;
}

// Time-outs in milliseconds for poll, at least one second: 0 would end
// every transfer before its first block.
int seconds_to_ms(int t) {
    if (t < 1) t = 1;
    if (t > INT_MAX / 1000) t = INT_MAX / 1000;
    return t * 1000;
}
int block_wait_ms(CONNECTION_T *conn) {
    return seconds_to_ms(general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT));
}
int line_wait_s(CONNECTION_T *conn) {
    return seconds_to_ms(general_timeout_get(conn, GENERAL_TIMEOUT_IO)) / 1000;
}

void mark_failed(CONNECTION_T *conn) {
    LOG_DEBUGF("network: transfer failed");
    conn->flags |= CONN_TRANSFER_FAILED;
}

// The destination stopped taking bytes or went away.  A client whose
// response is also being cached for other readers is let go and the body
// read on into the cache alone; otherwise the transfer ends (false).
bool destination_lost(CONNECTION_T *conn, int which) {
    if (which != NET_SERVER || (conn->flags & CONN_CACHING) == 0 || conn->cachemap == nullptr)
        return false;
    if (cache_section == nullptr || cache_section->refcount(conn->cachemap) <= 1) return false;
    putlog(LOG_ERROR, "network: allowing transfer with no client to continue");
    delete conn->client;
    conn->client = nullptr;
    conn->flags |= CONN_NO_CLIENT;
    return true;
}

// Sends what is queued for the destination; false ends the transfer.
bool flush_dest(CONNECTION_T *conn, int which) {
    Socket *dst = dest_of(conn, which);
    if (dst == nullptr || dst->out_len == 0 || dst->Flush() == 0) return true;
    return destination_lost(conn, which);
}

// Writes to the destination.  What a throttled socket queued is pushed out
// before the next block is read: a peer that waits for those bytes before
// it sends more would otherwise wait for ever, and the queue would grow by
// everything the source sends faster.  false ends the transfer.
bool write_dest(CONNECTION_T *conn, int which, const char *buf, int len) {
    Socket *dst = dest_of(conn, which);
    if (dst == nullptr) return true;
    if (dst->Write(buf, len) == -1) return destination_lost(conn, which);
    return flush_dest(conn, which);
}

// Whether bytes for the destination of a download may wait for the next
// write to leave with it: a client socket that sends both in one call.
// Whoever holds must send what it held before it waits for the source.
bool holds_for(int which, const Socket *dst) {
    return which == NET_SERVER && dst != nullptr && dst->JoinsWrites();
}

// Holds bytes for the destination; an earlier write that failed ends the
// transfer as a failed write would.
int hold_dest(CONNECTION_T *conn, int which, Socket *dst, const char *buf, int len) {
    if (dst->Hold(buf, len) == 0) return NET_END_DONE;
    return destination_lost(conn, which) ? NET_END_DONE : NET_END_DEST;
}

// How much one Read may ask for.  Buffered input is served alone: asking
// for more would block in a read for bytes that may never come.
int read_size(const Socket *src, int64_t n) {
    int want = BLOCKSIZE;
    if (n >= 0 && n < want) want = (int)n;
    if (src->in_len > 0 && src->in_len < (uint32_t)want) want = (int)src->in_len;
    return want;
}

// Input that a peer sends while it is not the source (a pipelined request,
// say) is kept in its input buffer, as long as the buffer takes more; past
// that only errors and hang-ups are watched.
short other_events(const Socket *s) { return s->in_len < SOCKET_INPUT_MAX ? POLLIN : 0; }

constexpr short POLL_LOST = POLLERR | POLLHUP | POLLNVAL;

// One side's turn in the relay: false ends it.
bool relay_side(Socket *from, Socket *to, short revents, bool buffered, char *block, int64_t limit,
                int64_t *relayed, const char *lost) {
    if (buffered || (revents & POLLIN)) {
        int64_t room = limit < 0 ? -1 : limit - *relayed;
        int r = from->Read(block, read_size(from, room));
        if (r <= 0) return false;
        if (to->Write(block, r) == -1) return false;
        // A throttled peer's queue goes out now: the other side of an
        // interactive tunnel may be waiting for exactly those bytes.
        if (to->out_len > 0 && to->Flush() == -1) return false;
        *relayed += r;
        return true;
    }
    if (revents & POLL_LOST) {
        putlog(LOG_ERROR, "%s", lost);
        return false;
    }
    return true;
}

// Outcomes of reading one framing line.
enum LineRead { LINE_OK, LINE_NONE, LINE_TOO_LONG };

// One line of at most NET_CHUNK_LINE_MAX bytes into line (terminated).  A
// longer line is never cut into a shorter one that could mean something
// else: it is refused.
LineRead read_line(Socket *src, int timeout, char (&line)[NET_CHUNK_LINE_MAX + 1], int *length) {
    int r = src->GetLine(line, sizeof line, timeout);
    if (r >= (int)sizeof line) return LINE_TOO_LONG;
    if (r > 0) {
        *length = r;
        return LINE_OK;
    }
    // GetLine gives up once this much is buffered without a line end.
    if (r == -1 && src->in_len >= (uint32_t)SOCKET_LINE_MAX) return LINE_TOO_LONG;
    return LINE_NONE;
}

bool blank_line(const char *line) {
    return line[0] == '\n' || (line[0] == '\r' && line[1] == '\n');
}

bool chunk_fail(NET_CHUNKED *ch, CONNECTION_T *conn, bool framing) {
    if (framing) putlog(LOG_WARNING, "network: bad chunked framing from peer");
    ch->state = NET_CHUNK_FAILED;
    ch->malformed = framing ? 1 : 0;
    mark_failed(conn);
    return false;
}

// Reads framing until chunk bytes are due (NET_CHUNK_DATA with left > 0)
// or the body has ended.  false: the body failed.
bool chunk_advance(NET_CHUNKED *ch, CONNECTION_T *conn, int which) {
    if (ch->state == NET_CHUNK_END) return true;
    if (ch->state == NET_CHUNK_FAILED) return false;
    if (ch->state == NET_CHUNK_DATA && ch->left > 0) return true;
    Socket *src = source_of(conn, which);
    if (src == nullptr) return chunk_fail(ch, conn, false);
    int timeout = line_wait_s(conn);
    char line[NET_CHUNK_LINE_MAX + 1];
    int length = 0;
    LineRead r;
    if (ch->state == NET_CHUNK_DATA) {
        r = read_line(src, timeout, line, &length);
        if (r != LINE_OK) return chunk_fail(ch, conn, r == LINE_TOO_LONG);
        if (!blank_line(line)) return chunk_fail(ch, conn, true);
        ch->state = NET_CHUNK_SIZE;
    }
    int64_t size = 0;
    int got = net_chunk_size_read(conn, which, &size);
    if (got != 1) return chunk_fail(ch, conn, got == 0);
    if (size > 0) {
        ch->state = NET_CHUNK_DATA;
        ch->left = size;
        return true;
    }
    // The trailer is read to its empty line so that the next message on
    // the connection starts where it should.
    for (int i = 0; i < NET_CHUNK_TRAILERS_MAX; i++) {
        r = read_line(src, timeout, line, &length);
        if (r != LINE_OK) return chunk_fail(ch, conn, r == LINE_TOO_LONG);
        if (blank_line(line)) {
            ch->state = NET_CHUNK_END;
            return true;
        }
    }
    return chunk_fail(ch, conn, true);
}


// Writes chunk framing to the destination; false ends the body.
bool write_framing(CONNECTION_T *conn, int which, const char *text) {
    return write_dest(conn, which, text, (int)strlen(text));
}

// A server socket made non-blocking for the time of an upload, so that a
// server that answers early and stops reading never holds a write; its
// mode is put back at the end.  SSL sockets stay as they are (their writes
// must repeat whole records).
class Unblocked {
public:
    explicit Unblocked(Socket *s) {
        if (s == nullptr || s->ssl_on) return;
        int flags = fcntl(s->fd, F_GETFL);
        if (flags == -1) return;
        if (flags & O_NONBLOCK) {
            socket_ = s;
        } else if (s->Blocking(false) != -1) {
            socket_ = s;
            restore_ = true;
        }
    }
    ~Unblocked() {
        if (restore_) socket_->Blocking(true);
    }
    Unblocked(const Unblocked &) = delete;
    Unblocked &operator=(const Unblocked &) = delete;
    Socket *socket() const { return socket_; }

private:
    Socket *socket_ = nullptr;
    bool restore_ = false;
};

// The one loop that moves a body one way: bytes from the source go to a
// sink (the destination socket, or a buffer) while the other socket is
// watched, its input kept and its loss noticed.
class Relay {
public:
    Relay(CONNECTION_T *conn, int which, int64_t n, const char *poll_what, const char *source_lost)
        : conn_(conn), which_(which), n_(n), poll_what_(poll_what), source_lost_(source_lost) {}
    virtual ~Relay() = default;
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Moves n bytes (-1: until the source closes), each block within the
    // connect time-out.  NET_END_DONE when the count was reached, or for -1
    // the source closed in order; NET_END_SOURCE when the source ended
    // early, failed or timed out; otherwise what deliver or other_lost
    // stopped with.
    int run();
    int64_t total() const { return total_; }

protected:
    // Takes len bytes just read: NET_END_DONE goes on, anything else ends
    // the relay with that outcome.
    virtual int deliver(const char *buf, int len) = 0;
    // The other socket hung up or failed (revents as polled; its input, if
    // any, was read and gave nothing): NET_END_DONE goes on, anything else
    // ends the relay.
    virtual int other_lost(Socket *other, short revents) = 0;
    // Whether the other socket (the server of an upload) has begun its
    // answer, which ends the relay first.
    virtual bool answered(const Socket *other) const { return false; }
    // Whether the other socket's input is taken before the source's.
    virtual bool other_first() const { return false; }
    // Before the relay waits, and when it ends: bytes held back for the
    // destination leave, so nothing waits in the proxy for the source.
    // NET_END_DONE goes on, anything else ends the relay.
    virtual int push_held() { return NET_END_DONE; }

    // Whether the source still owes bytes after the block just read (for
    // a read until close it may always).
    bool more_due() const { return n_ != 0; }

    CONNECTION_T *conn_;
    int which_;
    int wait_ms_ = 0;

private:
    int64_t n_;
    int64_t total_ = 0;
    const char *poll_what_;
    const char *source_lost_;
};

int Relay::run() {
    wait_ms_ = block_wait_ms(conn_);
    ScratchBlock block = scratch_block(BLOCKSIZE);
    int ended = NET_END_SOURCE;
    bool watch_other = true;  // a client that ended its input is not read any more
    // Each round moves a block, takes the other socket's input, or ends.
    while (n_ < 0 || n_ > 0) {
        Socket *src = source_of(conn_, which_);
        Socket *other = dest_of(conn_, which_);
        if (src == nullptr) break;
        if (other != nullptr && answered(other)) {
            ended = NET_END_ANSWER;
            break;
        }
        // Input that is there is read without asking poll first; poll waits
        // only when nothing has come.  An upload asks first all the same:
        // the server's early answer must be seen before more is sent.
        bool buffered = src->Buffered() > 0;
        int got = SOCKET_AGAIN;
        short revents[2] = {0, 0};  // as polled, when nothing was read
        if (!other_first()) got = src->ReadNow(block.get(), read_size(src, n_));
        if (got == SOCKET_AGAIN) {
            int pushed = push_held();
            if (pushed != NET_END_DONE) {
                ended = pushed;
                break;
            }
            // The push may have let a lost client go (destination_lost).
            other = dest_of(conn_, which_);
            struct pollfd p[2] = {{src->fd, POLLIN, 0}, {-1, 0, 0}};
            if (other != nullptr)
                p[1] = {other->fd, (short)(watch_other ? other_events(other) : 0), 0};
            int r = poll(p, other != nullptr ? 2 : 1, buffered ? 0 : wait_ms_);
            if (r == -1) {
                if (errno == EINTR) continue;  // a signal: poll again
                LOG_SYSCALL("poll", "%s", poll_what_);
                break;
            }
            if (r == 0 && !buffered) break;  // time-out
            if (other_first() && other != nullptr && (p[1].revents & POLLIN) &&
                other->Read(nullptr, -1) > 0)
                continue;  // the server spoke: see whether it answered
            if (buffered || (p[0].revents & POLLIN)) {
                got = src->Read(block.get(), read_size(src, n_));
            } else {
                revents[0] = p[0].revents;
                revents[1] = p[1].revents;
            }
        }
        if (got != SOCKET_AGAIN) {
            if (got == 0 && n_ < 0) ended = NET_END_DONE;
            if (got <= 0) break;
            total_ += got;
            if (n_ > 0) n_ -= got;
            int taken = deliver(block.get(), got);
            if (taken != NET_END_DONE) {
                ended = taken;
                break;
            }
            continue;
        }
        if (revents[0] & POLL_LOST) {
            putlog(LOG_ERROR, "%s", source_lost_);
            break;
        }
        if (other == nullptr || revents[1] == 0) continue;
        got = (revents[1] & POLLIN) ? other->Read(nullptr, -1) : -1;
        if (got > 0) continue;
        if (got == 0 && which_ == NET_SERVER && !(revents[1] & (POLLERR | POLLHUP))) {
            // The client only ended its input: it still reads the answer.
            connection_close_client(conn_);
            watch_other = false;
            continue;
        }
        int gone = other_lost(other, revents[1]);
        if (gone != NET_END_DONE) {
            ended = gone;
            break;
        }
    }
    if (n_ == 0 && ended == NET_END_SOURCE) ended = NET_END_DONE;
    if (ended == NET_END_DONE || ended == NET_END_SOURCE) {
        int pushed = push_held();
        if (pushed != NET_END_DONE && ended == NET_END_DONE) ended = pushed;
    }
    return ended;
}

// A body relayed to the destination socket: net_transfer.
class SocketRelay : public Relay {
public:
    // upstream: the server of an upload, non-blocking, written while its
    // input is watched (null otherwise).
    SocketRelay(CONNECTION_T *conn, int which, int64_t n, bool upload, Socket *upstream)
        : Relay(conn, which, n, "transferring data between sockets",
                "network: client socket lost while transferring data between sockets, system "
                "overloaded or network disrupted"),
          upload_(upload), upstream_(upstream) {}

protected:
    int deliver(const char *buf, int len) override {
        Socket *dst = dest_of(conn_, which_);
        if (upstream_ != nullptr && dst == upstream_)
            return net_write_upstream(upstream_, buf, len, wait_ms_);
        // A download's blocks are held back while the next may already be
        // there (push_held sends them before any wait), up to the queue's
        // first allocation: they leave with one call instead of one each.
        // The last block is written, which sends it with the held ones
        // without copying it.
        if (more_due() && holds_for(which_, dst) &&
            (uint64_t)dst->out_len + (uint64_t)len <= SOCKET_BUFFER_STEP)
            return hold_dest(conn_, which_, dst, buf, len);
        return write_dest(conn_, which_, buf, len) ? NET_END_DONE : NET_END_DEST;
    }
    int push_held() override {
        if (!holds_for(which_, dest_of(conn_, which_))) return NET_END_DONE;
        return flush_dest(conn_, which_) ? NET_END_DONE : NET_END_DEST;
    }
    int other_lost(Socket *other, short) override {
        if (upload_ && net_answer_started(other)) return NET_END_ANSWER;
        return destination_lost(conn_, which_) ? NET_END_DONE : NET_END_DEST;
    }
    bool answered(const Socket *other) const override {
        return upload_ && net_answer_started(other);
    }
    bool other_first() const override { return upload_; }

private:
    bool upload_;
    Socket *upstream_;
};

// A body read into a buffer (or dropped, fb null): net_filebuf_read.
class BufferRelay : public Relay {
public:
    BufferRelay(CONNECTION_T *conn, int which, int64_t n, Filebuf *fb)
        : Relay(conn, which, n, "reading data",
                "network: sock1 lost while reading data, system overloaded or network disrupted"),
          fb_(fb) {}

protected:
    int deliver(const char *buf, int len) override {
        // A full buffer ends the body short of its end.
        return fb_ == nullptr || fb_->Add(buf, len) != 0 ? NET_END_DONE : NET_END_DEST;
    }
    int other_lost(Socket *, short revents) override {
        if (!(revents & POLLIN) && (revents & POLL_LOST))
            putlog(LOG_ERROR,
                   "network: sock2 lost while reading data, system overloaded or network disrupted");
        return NET_END_DEST;
    }

private:
    Filebuf *fb_;
};

}  // namespace

int64_t net_proxy(CONNECTION_T *conn, int64_t limit) {
    VK_ASSERT(conn != nullptr);
    Socket *c = conn->client;
    Socket *s = conn->server;
    if (c == nullptr || s == nullptr) return 0;
    ScratchBlock block = scratch_block(BLOCKSIZE);
    int64_t relayed = 0;
    while (limit < 0 || relayed < limit) {
        bool c_buffered = c->Buffered() > 0;
        bool s_buffered = s->Buffered() > 0;
        struct pollfd p[2] = {{c->fd, POLLIN, 0}, {s->fd, POLLIN, 0}};
        // A tunnel lasts as long as both peers keep it open: no time-out.
        if (poll(p, 2, c_buffered || s_buffered ? 0 : -1) == -1) {
            if (errno == EINTR) continue;  // a signal: poll again
            LOG_SYSCALL("poll", "relaying a tunnel");
            break;
        }
        if (!relay_side(c, s, p[0].revents, c_buffered, block.get(), limit, &relayed,
                        "network: active client socket lost while trying to make a connection, "
                        "system overloaded or network disrupted"))
            break;
        if (limit >= 0 && relayed >= limit) break;
        if (!relay_side(s, c, p[1].revents, s_buffered, block.get(), limit, &relayed,
                        "network: active outgoing socket lost while trying to reach a network "
                        "host, system overloaded or network disrupted"))
            break;
    }
    return relayed;
}

int64_t net_transfer(CONNECTION_T *conn, int which, int64_t n, int *end) {
    VK_ASSERT(conn != nullptr);
    // An upload whose caller handles the outcome stops at the server's
    // answer: writing on at a server that no longer reads would only wait.
    const bool upload = which != NET_SERVER && end != nullptr;
    // Writes to a server that may answer early never block: they are pushed
    // while its input is watched.
    Unblocked unblocked(upload ? dest_of(conn, which) : nullptr);
    SocketRelay relay(conn, which, n, upload, unblocked.socket());
    int ended = relay.run();
    Socket *dst = dest_of(conn, which);
    // A request the server cut short is not sent on.
    if (unblocked.socket() != nullptr && dst == unblocked.socket() && ended != NET_END_DONE)
        unblocked.socket()->Clear(1);
    if (dst != nullptr) dst->Flush();
    if (end != nullptr) *end = ended;
    if (ended != NET_END_DONE && !(upload && ended != NET_END_SOURCE)) mark_failed(conn);
    return relay.total();
}

int net_filebuf_read(Filebuf *fb, CONNECTION_T *conn, int which, int64_t n) {
    VK_ASSERT(conn != nullptr);
    if (n == 0) return 1;
    BufferRelay relay(conn, which, n, fb);
    if (relay.run() == NET_END_DONE) return n > 0 ? 1 : 0;
    // For a read until close only the orderly end is a whole body.
    mark_failed(conn);
    return 0;
}

int net_filebuf_send(const Filebuf *fb, CONNECTION_T *conn, int which) {
    VK_ASSERT(conn != nullptr && fb != nullptr);
    if (which == NET_SERVER)
        return conn->server != nullptr ? (int)conn->server->WriteFilebuf(fb) : -1;
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return fb->size;
    return (int)conn->client->WriteFilebuf(fb);
}

int net_filebuf_send_chunked(const Filebuf *fb, CONNECTION_T *conn, int which) {
    VK_ASSERT(conn != nullptr && fb != nullptr);
    Socket *s;
    if (which == NET_SERVER) {
        s = conn->server;
        if (s == nullptr) return -1;
    } else {
        if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return fb->size;
        s = conn->client;
    }
    int sent = 0;
    while (sent < fb->size) {
        int piece = fb->size - sent < BLOCKSIZE ? fb->size - sent : BLOCKSIZE;
        if (s->PutSock("%x\r\n", (unsigned)piece) == -1 || s->Write(fb->data + sent, piece) == -1 ||
            s->PutSock("\r\n") == -1)
            return -1;
        sent += piece;
    }
    if (s->PutSock("0\r\n\r\n") == -1 || s->Flush() == -1) return -1;
    return sent;
}

int64_t net_cache_send(const CACHEMAP *object, CONNECTION_T *conn, int which, unsigned pos) {
    VK_ASSERT(object != nullptr && conn != nullptr);
    Socket *s;
    if (which == NET_SERVER) {
        s = conn->server;
        if (s == nullptr) return -1;
    } else {
        if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return 0;
        s = conn->client;
    }
    // 64-bit sums: start + pos can pass 32 bits.
    uint64_t from = (uint64_t)object->start + pos;
    if (object->addr == nullptr || from >= object->size) return 0;
    uint64_t left = object->size - from;
    const char *p = object->addr + from;
    int64_t sent = 0;
    // Write takes an int length: a body of up to 4 GiB goes in a few pieces.
    while (left > 0) {
        int piece = left > (uint64_t)(INT_MAX / 2) ? INT_MAX / 2 : (int)left;
        int r = s->Write(p, piece);
        if (r == -1) return -1;
        sent += r;
        p += piece;
        left -= (uint64_t)piece;
    }
    return sent;
}

int net_chunked_read(NET_CHUNKED *ch, Filebuf *fb, CONNECTION_T *conn, int which, int64_t max) {
    VK_ASSERT(ch != nullptr && conn != nullptr);
    // Each round reads at least one body byte or ends.
    for (;;) {
        if (!chunk_advance(ch, conn, which)) return NET_BODY_FAILED;
        if (ch->state == NET_CHUNK_END) return NET_BODY_DONE;
        int64_t want = ch->left;
        if (fb != nullptr && max >= 0) {
            int64_t room = max - fb->size;
            if (room <= 0) return NET_BODY_OVER;
            if (want > room) want = room;
        }
        if (net_filebuf_read(fb, conn, which, want) != 1) {
            ch->state = NET_CHUNK_FAILED;  // net_filebuf_read marked the connection
            return NET_BODY_FAILED;
        }
        ch->left -= want;
    }
}

int net_chunk_size_parse(const char *line, size_t len, int64_t *size) {
    if (line == nullptr) return 0;
    if (len > 0 && line[len - 1] == '\n') len--;
    if (len > 0 && line[len - 1] == '\r') len--;
    int64_t v = 0;
    size_t i = 0;
    for (; i < len; i++) {
        char c = line[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        if (v > (INT64_MAX >> 4)) return 0;  // would not fit: no sane body is this long
        v = (v << 4) | d;
    }
    if (i == 0) return 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i < len && line[i] != ';') return 0;
    *size = v;
    return 1;
}

int net_chunk_size_read(CONNECTION_T *conn, int which, int64_t *size) {
    VK_ASSERT(conn != nullptr && size != nullptr);
    Socket *src = source_of(conn, which);
    if (src == nullptr) return -1;
    char line[NET_CHUNK_LINE_MAX + 1];
    int length = 0;
    LineRead r = read_line(src, line_wait_s(conn), line, &length);
    if (r == LINE_NONE) return -1;
    if (r == LINE_TOO_LONG) return 0;
    return net_chunk_size_parse(line, (size_t)length, size);
}

bool net_answer_started(const Socket *server) {
    size_t at = 0;
    // Each round passes one complete interim answer.
    while (at < server->in_len) {
        int64_t n = header_interim_length(server->in_buf + at, server->in_len - at);
        if (n < 0) return true;
        if (n == 0) return false;
        at += (size_t)n;
    }
    return false;
}

int net_write_upstream(Socket *server, const char *buf, int len, int wait_ms) {
    VK_ASSERT(server != nullptr);
    if (len > 0 && server->Write(buf, len) == -1) return NET_END_DEST;
    // Each round pushes queued bytes or takes the server's input, within
    // the wait for either.
    while (server->out_len > 0) {
        if (net_answer_started(server)) return NET_END_ANSWER;
        struct pollfd p = {server->fd, POLLIN | POLLOUT, 0};
        int r = poll(&p, 1, wait_ms);
        if (r == -1 && errno == EINTR) continue;  // a signal: wait again
        if (r <= 0 || (p.revents & POLLNVAL)) return NET_END_DEST;
        if (p.revents & POLLIN) {
            // What the server sent stays buffered for the response reading.
            if (server->Read(nullptr, -1) <= 0)
                return net_answer_started(server) ? NET_END_ANSWER : NET_END_DEST;
            continue;
        }
        if (p.revents & (POLLERR | POLLHUP)) return NET_END_DEST;
        if (server->Write(nullptr, -1) == -1) return NET_END_DEST;
    }
    return NET_END_DONE;
}

int64_t net_chunked_transfer(NET_CHUNKED *ch, CONNECTION_T *conn, int which, int rechunk,
                             int *end, int64_t max) {
    VK_ASSERT(ch != nullptr && conn != nullptr);
    int64_t total = 0;
    char size_line[32];
    int ended = NET_END_SOURCE;
    const bool upload = which != NET_SERVER && end != nullptr;
    Unblocked unblocked(upload ? dest_of(conn, which) : nullptr);
    const int wait_ms = block_wait_ms(conn);
    // Framing goes to an upstream that may answer early as the bytes do.
    auto framing = [&](const char *text) -> int {
        if (unblocked.socket() == nullptr) return write_framing(conn, which, text) ? NET_END_DONE : NET_END_DEST;
        return net_write_upstream(unblocked.socket(), text, (int)strlen(text), wait_ms);
    };
    // Each round relays one whole chunk or ends.
    for (;;) {
        if (!chunk_advance(ch, conn, which)) break;
        if (ch->state == NET_CHUNK_END) {
            ended = NET_END_DONE;
            if (rechunk == 1) {
                ended = framing("0\r\n\r\n");
                Socket *dst = dest_of(conn, which);
                if (dst != nullptr) dst->Flush();
            }
            break;
        }
        // Another chunk is due: past max already, before its size line goes.
        if (max >= 0 && total >= max) {
            ended = NET_END_OVER;
            break;
        }
        if (rechunk == 1) {
            snprintf(size_line, sizeof size_line, "%" PRIx64 "\r\n", ch->left);
            // A download's size line waits for its chunk's bytes, which the
            // relay below sends with it (or sends it alone before it waits).
            Socket *dst = dest_of(conn, which);
            ended = holds_for(which, dst)
                        ? hold_dest(conn, which, dst, size_line, (int)strlen(size_line))
                        : framing(size_line);
            if (ended != NET_END_DONE) break;
            ended = NET_END_SOURCE;
        }
        int piece = NET_END_SOURCE;
        int64_t want = max >= 0 && ch->left > max - total ? max - total : ch->left;
        int64_t got = net_transfer(conn, which, want, end != nullptr ? &piece : nullptr);
        total += got;
        ch->left -= got;
        if (got < want) {
            ended = piece;
            break;
        }
        if (ch->left > 0) {
            ended = NET_END_OVER;  // max ends inside this chunk
            break;
        }
        if (rechunk == 1) {
            ended = framing("\r\n");
            if (ended != NET_END_DONE) break;
            ended = NET_END_SOURCE;
        }
    }
    if (ended != NET_END_DONE) {
        if (ch->state != NET_CHUNK_FAILED) ch->state = NET_CHUNK_FAILED;
        // A failed chunk marked the connection already; a lost destination
        // of an upload is the caller's to handle.
        bool upload = which != NET_SERVER && end != nullptr;
        if (!(upload && ended != NET_END_SOURCE)) mark_failed(conn);
    }
    if (end != nullptr) *end = ended;
    return total;
}
