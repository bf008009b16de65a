#include "transfer.h"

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
#include "log.h"
#include "main.h"
#include "mem.h"
#include "socket.h"

namespace {

Socket *source_of(CONNECTION_T *conn, int which) { return which == 1 ? conn->server : conn->client; }
Socket *dest_of(CONNECTION_T *conn, int which) { return which == 1 ? conn->client : conn->server; }

// Time-outs in milliseconds for poll, at least one second: 0 would end
// every transfer before its first block.
int seconds_to_ms(int t) {
    if (t < 1) t = 1;
    if (t > INT_MAX / 1000) t = INT_MAX / 1000;
    return t * 1000;
}
int block_wait_ms(CONNECTION_T *conn) {
    return seconds_to_ms(general_section != nullptr ? general_section->ctimeout_get(conn) : 60);
}
int line_wait_s(CONNECTION_T *conn) {
    return seconds_to_ms(general_section != nullptr ? general_section->timeout_get(conn) : 60) /
           1000;
}

void mark_failed(CONNECTION_T *conn) {
    LOG_DEBUGF("network: transfer failed");
    conn->flags |= CONN_TRANSFER_FAILED;
}

// The destination stopped taking bytes or went away.  A client whose
// response is also being cached for other readers is let go and the body
// read on into the cache alone; otherwise the transfer ends (false).
bool destination_lost(CONNECTION_T *conn, int which) {
    if (which != 1 || (conn->flags & CONN_CACHING) == 0 || conn->cachemap == nullptr) return false;
    if (cache_section == nullptr || cache_section->refcount(conn->cachemap) <= 1) return false;
    putlog(LOG_ERROR, "network: allowing transfer with no client to continue");
    delete conn->client;
    conn->client = nullptr;
    conn->flags |= CONN_NO_CLIENT;
    return true;
}

// Writes to the destination.  What a throttled socket queued is pushed out
// before the next block is read: a peer that waits for those bytes before
// it sends more would otherwise wait for ever, and the queue would grow by
// everything the source sends faster.  false ends the transfer.
bool write_dest(CONNECTION_T *conn, int which, const char *buf, int len) {
    Socket *dst = dest_of(conn, which);
    if (dst == nullptr) return true;
    if (dst->Write(buf, len) != -1 && (dst->out_len == 0 || dst->Flush() == 0)) return true;
    return destination_lost(conn, which);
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

int64_t chunk_size(const char *line) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    int64_t v = 0;
    int digits = 0;
    for (; *p != '\0'; p++, digits++) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else break;
        if (v > (INT64_MAX >> 4)) return -1;  // would not fit: no sane body is this long
        v = (v << 4) | d;
    }
    if (digits == 0) return -1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == ';' || *p == '\r' || *p == '\n' || *p == '\0') return v;
    return -1;
}

bool blank_line(const char *line) {
    return line[0] == '\n' || (line[0] == '\r' && line[1] == '\n');
}

bool chunk_fail(NET_CHUNKED *ch, CONNECTION_T *conn, bool framing) {
    if (framing) putlog(LOG_WARNING, "network: bad chunked framing from peer");
    ch->state = NET_CHUNK_FAILED;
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
    char line[NET_CHUNK_LINE];
    int r;
    if (ch->state == NET_CHUNK_DATA) {
        r = src->GetLine(line, sizeof line, timeout);
        if (r <= 0) return chunk_fail(ch, conn, false);
        if (!blank_line(line)) return chunk_fail(ch, conn, true);
        ch->state = NET_CHUNK_SIZE;
    }
    r = src->GetLine(line, sizeof line, timeout);
    if (r <= 0) return chunk_fail(ch, conn, false);
    int64_t size = chunk_size(line);
    if (size < 0) return chunk_fail(ch, conn, true);
    if (size > 0) {
        ch->state = NET_CHUNK_DATA;
        ch->left = size;
        return true;
    }
    // The trailer is read to its empty line so that the next message on
    // the connection starts where it should.
    for (int i = 0; i < NET_CHUNK_TRAILERS_MAX; i++) {
        r = src->GetLine(line, sizeof line, timeout);
        if (r <= 0) return chunk_fail(ch, conn, false);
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

}  // namespace

int64_t net_proxy(CONNECTION_T *conn, int64_t limit) {
    VK_ASSERT(conn != nullptr);
    Socket *c = conn->client;
    Socket *s = conn->server;
    if (c == nullptr || s == nullptr) return 0;
    std::unique_ptr<char[]> block = std::make_unique<char[]>(BLOCKSIZE);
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

int64_t net_transfer(CONNECTION_T *conn, int which, int64_t n) {
    VK_ASSERT(conn != nullptr);
    const int wait_ms = block_wait_ms(conn);
    std::unique_ptr<char[]> block = std::make_unique<char[]>(BLOCKSIZE);
    int64_t total = 0;
    bool closed = false;  // the source ended its stream in order
    // Each round moves a block, takes the destination's input, or ends.
    while (n < 0 || n > 0) {
        Socket *src = source_of(conn, which);
        Socket *dst = dest_of(conn, which);
        if (src == nullptr) break;
        bool buffered = src->Buffered() > 0;
        struct pollfd p[2] = {{src->fd, POLLIN, 0}, {-1, 0, 0}};
        if (dst != nullptr) p[1] = {dst->fd, other_events(dst), 0};
        int r = poll(p, dst != nullptr ? 2 : 1, buffered ? 0 : wait_ms);
        if (r == -1) {
            if (errno == EINTR) continue;  // a signal: poll again
            LOG_SYSCALL("poll", "transferring data between sockets");
            break;
        }
        if (r == 0 && !buffered) break;  // time-out
        if (buffered || (p[0].revents & POLLIN)) {
            int got = src->Read(block.get(), read_size(src, n));
            if (got == 0) closed = true;
            if (got <= 0) break;
            total += got;
            if (n > 0) n -= got;
            if (!write_dest(conn, which, block.get(), got)) break;
            continue;
        }
        if (p[0].revents & POLL_LOST) {
            putlog(LOG_ERROR, "network: client socket lost while transferring data between "
                              "sockets, system overloaded or network disrupted");
            break;
        }
        if (dst != nullptr && p[1].revents != 0) {
            if ((p[1].revents & POLLIN) && dst->Read(nullptr, -1) > 0) continue;
            if (!destination_lost(conn, which)) break;
        }
    }
    Socket *dst = dest_of(conn, which);
    if (dst != nullptr) dst->Flush();
    if (!(n == 0 || (n < 0 && closed))) mark_failed(conn);
    return total;
}

int net_filebuf_read(Filebuf *fb, CONNECTION_T *conn, int which, int64_t n) {
    VK_ASSERT(conn != nullptr);
    if (n == 0) return 1;
    const int wait_ms = block_wait_ms(conn);
    std::unique_ptr<char[]> block = std::make_unique<char[]>(BLOCKSIZE);
    bool closed = false;
    while (n < 0 || n > 0) {
        Socket *src = source_of(conn, which);
        Socket *other = dest_of(conn, which);
        if (src == nullptr) break;
        bool buffered = src->Buffered() > 0;
        struct pollfd p[2] = {{src->fd, POLLIN, 0}, {-1, 0, 0}};
        if (other != nullptr) p[1] = {other->fd, other_events(other), 0};
        int r = poll(p, other != nullptr ? 2 : 1, buffered ? 0 : wait_ms);
        if (r == -1) {
            if (errno == EINTR) continue;  // a signal: poll again
            LOG_SYSCALL("poll", "reading data");
            break;
        }
        if (r == 0 && !buffered) break;  // time-out
        if (buffered || (p[0].revents & POLLIN)) {
            int got = src->Read(block.get(), read_size(src, n));
            if (got == 0) closed = true;
            if (got <= 0) break;
            if (fb != nullptr && fb->Add(block.get(), got) == 0) break;  // the buffer is full
            if (n > 0) n -= got;
            continue;
        }
        if (p[0].revents & POLL_LOST) {
            putlog(LOG_ERROR, "network: sock1 lost while reading data, system overloaded or "
                              "network disrupted");
            break;
        }
        if (other != nullptr && (p[1].revents & POLLIN)) {
            if (other->Read(nullptr, -1) > 0) continue;
            break;
        }
        if (other != nullptr && (p[1].revents & POLL_LOST)) {
            putlog(LOG_ERROR, "network: sock2 lost while reading data, system overloaded or "
                              "network disrupted");
            break;
        }
    }
    if (n == 0) return 1;
    // For a read until close only the orderly end is a whole body.
    if (!(n < 0 && closed)) mark_failed(conn);
    return 0;
}

int net_filebuf_send(const Filebuf *fb, CONNECTION_T *conn, int which) {
    VK_ASSERT(conn != nullptr && fb != nullptr);
    if (which == 1) return conn->server != nullptr ? (int)conn->server->WriteFilebuf(fb) : -1;
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return fb->size;
    return (int)conn->client->WriteFilebuf(fb);
}

int net_filebuf_send_chunked(const Filebuf *fb, CONNECTION_T *conn, int which) {
    VK_ASSERT(conn != nullptr && fb != nullptr);
    Socket *s;
    if (which == 1) {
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
    if (which == 1) {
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

int64_t net_chunked_transfer(NET_CHUNKED *ch, CONNECTION_T *conn, int which, int rechunk) {
    VK_ASSERT(ch != nullptr && conn != nullptr);
    int64_t total = 0;
    char size_line[32];
    // Each round relays one whole chunk or ends.
    for (;;) {
        if (!chunk_advance(ch, conn, which)) return total;
        if (ch->state == NET_CHUNK_END) {
            if (rechunk == 1) {
                write_framing(conn, which, "0\r\n\r\n");
                Socket *dst = dest_of(conn, which);
                if (dst != nullptr) dst->Flush();
            }
            return total;
        }
        if (rechunk == 1) {
            snprintf(size_line, sizeof size_line, "%" PRIx64 "\r\n", ch->left);
            if (!write_framing(conn, which, size_line)) {
                ch->state = NET_CHUNK_FAILED;
                mark_failed(conn);
                return total;
            }
        }
        int64_t got = net_transfer(conn, which, ch->left);
        total += got;
        ch->left -= got;
        if (ch->left > 0) {
            ch->state = NET_CHUNK_FAILED;  // net_transfer marked the connection
            return total;
        }
        if (rechunk == 1 && !write_framing(conn, which, "\r\n")) {
            ch->state = NET_CHUNK_FAILED;
            mark_failed(conn);
            return total;
        }
    }
}

void net_client_reset_on_close(CONNECTION_T *conn) {
    VK_ASSERT(conn != nullptr);
    conn->keepalive_client = 0;
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return;
    Socket *c = conn->client;
    c->Flush();
    struct linger now = {1, 0};
    if (setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now) == -1)
        LOG_SYSCALL("setsockopt", "resetting a cut response");
}
