#include "proto_http.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "accesslog.h"
#include "cache.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "headerfilter.h"
#include "hstream.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "mime.h"
#include "misc.h"
#include "prefetch.h"
#include "process.h"
#include "processors.h"
#include "profiles.h"
#include "protocol.h"
#include "proxyauth.h"
#include "redirect.h"
#include "request.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "transfer.h"
#include "urlcommand.h"
#include "views.h"

namespace {

// Responses one request may see before its final one: informational
// answers and one answered 407.
constexpr int RESPONSE_ROUNDS_MAX = 16;

using HeaderPtr = std::unique_ptr<HEADER, decltype(&http_header_free)>;

bool has_command(CONNECTION_T *conn, const char *name) {
    return url_command_find(conn->commands, name) != nullptr;
}

const HEADER *framing_of(CONNECTION_T *conn, int from) {
    return from == NET_SERVER ? conn->response : conn->request;
}

enum Framing { FRAME_NONE, FRAME_LENGTH, FRAME_CHUNKED, FRAME_CLOSE };

Framing framing(CONNECTION_T *conn, int from) {
    const HEADER *h = framing_of(conn, from);
    if (h == nullptr) return FRAME_NONE;
    if (from == NET_SERVER) {
        if (connection_response_bodyless(conn)) return FRAME_NONE;
        if (h->chunked) return FRAME_CHUNKED;
        if (h->flags & HEADER_UNTIL_CLOSE) return FRAME_CLOSE;
        if (h->flags & HEADER_HAS_LENGTH) return FRAME_LENGTH;
        return FRAME_CLOSE;
    }
    if (h->chunked) return FRAME_CHUNKED;
    if (h->flags & HEADER_HAS_LENGTH) return FRAME_LENGTH;
    return FRAME_NONE;
}

// The data tap on the server socket for the time of one body transfer.
class Tap {
public:
    Tap(CONNECTION_T *conn, int from) {
        if (from != NET_SERVER || conn->server == nullptr || (conn->flags & CONN_NO_TAP)) return;
        socket_ = conn->server;
        id_ = socket_->CallBackAdd(protocol_http_read_callback, conn, SOCKET_EVENT_READ);
    }
    ~Tap() {
        // The server socket is not replaced while its body is read.
        if (socket_ != nullptr) socket_->CallBackRemove(id_);
    }
    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

private:
    Socket *socket_ = nullptr;
    int id_ = 0;
};

// What one request may hold in memory for a body it buffers.
int64_t memory_bound(CONNECTION_T *conn) {
    return general_section != nullptr ? general_section->maxmemory_get(conn)
                                      : GENERAL_MAXMEMORY_FLOOR;
}

// Copies of a buffered body in memory at once: the bytes read, and the
// same bytes in the cache object held, temporary or kept, when there is one.
int64_t copies_held(const CONNECTION_T *conn) { return conn->cachemap != nullptr ? 2 : 1; }

// The buffer limit in force for a response body: the general rule's
// maxdbuffer, 0 when none (nothing of unknown length can be buffered), or
// with the "process" command what the request may hold in memory.
int64_t buffer_limit(CONNECTION_T *conn) {
    if (has_command(conn, "process")) return memory_bound(conn) / copies_held(conn);
    return general_section != nullptr ? general_section->maxdbuffer_get(conn) : 0;
}

// Reads a body that ends when the server closes into fb, at most max
// bytes, then one read more to learn whether it goes on.  NET_BODY_DONE at
// the close, NET_BODY_OVER when it goes on past max, NET_BODY_FAILED (and
// CONN_TRANSFER_FAILED) for an error, a time-out or a stop of the tap.
int read_until_close(CONNECTION_T *conn, Filebuf *fb, int64_t max) {
    Socket *src = conn->server;
    if (src == nullptr) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return NET_BODY_FAILED;
    }
    int wait = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    std::unique_ptr<char[]> block(new char[BLOCKSIZE]);
    // Each round adds at least one byte or ends, and the buffer stops at
    // FILEBUF_MAX.
    for (int64_t rounds = 0; rounds <= (int64_t)FILEBUF_MAX; rounds++) {
        int n = src->Read(block.get(), BLOCKSIZE, src->Buffered() > 0 ? -1 : wait);
        if (n == 0) return NET_BODY_DONE;
        if (n < 0) break;
        if (!fb->Add(block.get(), n)) break;
        if (fb->size > max) return NET_BODY_OVER;
    }
    conn->flags |= CONN_TRANSFER_FAILED;
    return NET_BODY_FAILED;
}

// Sends the response header to the client; false when the client could
// not take it.  Without a client there is nothing to send.  body_next: the
// caller writes body bytes it holds right after, without waiting for
// anything, so the header goes out with them in one send.
bool send_response_header(CONNECTION_T *conn, bool body_next = false) {
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return true;
    // What is left of the client's request would be read as its next one.
    if (conn->flags & CONN_CLIENT_UNREAD) connection_close_client(conn);
    if (body_next) return header_send_held(conn->response, conn, HEADER_KIND_RESPONSE) == 1;
    return header_send(conn->response, conn, NET_CLIENT, HEADER_KIND_RESPONSE) == 1;
}

// Whether the first body bytes came with the server's header, so that the
// relay writes them before it waits for anything: any bytes of a body with
// a length or until the close; for chunks, a whole size line of a chunk
// that is not the last (the last one's trailer may still be on its way)
// and at least one of its bytes.
bool streamed_body_at_hand(CONNECTION_T *conn) {
    const Socket *s = conn->server;
    Framing f = framing(conn, NET_SERVER);
    if (s == nullptr || s->in_len == 0 || f == FRAME_NONE) return false;
    if (f != FRAME_CHUNKED) return true;
    const char *nl = static_cast<const char *>(memchr(s->in_buf, '\n', s->in_len));
    if (nl == nullptr || nl - s->in_buf >= NET_CHUNK_LINE_MAX) return false;
    if ((uint32_t)(nl - s->in_buf) + 1 >= s->in_len) return false;  // no chunk byte yet
    int64_t size = 0;
    return net_chunk_size_parse(s->in_buf, (size_t)(nl - s->in_buf) + 1, &size) == 1 && size > 0;
}

// Whether the held object is complete with a body: its bytes are all in
// memory and go out without a wait.
bool cached_body_at_hand(const CONNECTION_T *conn) {
    const CACHEMAP *o = conn->cachemap;
    return o != nullptr && !(o->flags & CACHE_WRITING) && o->addr != nullptr && o->size > o->start;
}

// The log record of a response sent: status and MIME type (its size is
// what the client took of the body), then both lines.
void log_response(CONNECTION_T *conn) {
    const HEADER *resp = conn->response;
    if (resp != nullptr) {
        conn->log.status = resp->code;
        if (resp->content_type_base != nullptr && resp->content_type_base[0] != '\0') {
            conn->log.mime = resp->content_type_base;
            statincr_mimes(conn);
        }
    }
    conn->log.Write();
    conn->log.apache_Write();
}

void release_cache_object(CONNECTION_T *conn) {
    if (conn->cachemap == nullptr) return;
    cache_section->invalidate(conn->cachemap);
    conn->cachemap = nullptr;
}

// How one request through the handler goes on or ends.  Every end runs
// through finish, which applies its row of kEndings.
enum Outcome {
    OUT_NEXT,           // not an end: the next step follows
    OUT_AGAIN,          // not an end: another response header is to be read
    OUT_SERVED,         // the response went to the client (as much as it took)
    OUT_NO_RESPONSE,    // no usable response header; the client got a page
    OUT_NO_COPY,        // the held object lost its stored header; the client got a page
    OUT_ANSWERED,       // a page, hook, view or check answered instead
    OUT_ANSWERED_DROP,  // the same, and the object held is not kept
    OUT_HEADER_ONLY,    // a header without a body went out, or the type was refused
    OUT_BLOCKED,        // the content checks blocked the body and sent their page
    OUT_REPLACED,       // a page replaced the response (status template, cut or undecodable body)
    OUT_COUNT,
};

// What each end does: the handler's result, the access-log lines, whether
// the cache object held is dropped, and whether the server connection may
// still be pooled (after an early end its body may still be coming).
enum LogLines { LINES_NONE, LINES_RESPONSE, LINES_AS_SET };
struct Ending {
    int result;
    LogLines lines;  // LINES_RESPONSE: with the response's status and type first
    bool drop_object;
    bool server_kept;
};
constexpr Ending kEndings[OUT_COUNT] = {
    /* OUT_NEXT */ {1, LINES_NONE, false, false},
    /* OUT_AGAIN */ {1, LINES_NONE, false, false},
    /* OUT_SERVED */ {1, LINES_RESPONSE, false, true},
    /* OUT_NO_RESPONSE */ {-1, LINES_NONE, false, false},
    /* OUT_NO_COPY */ {-1, LINES_NONE, true, false},
    /* OUT_ANSWERED */ {1, LINES_NONE, false, false},
    /* OUT_ANSWERED_DROP */ {1, LINES_NONE, true, false},
    /* OUT_HEADER_ONLY */ {1, LINES_RESPONSE, true, false},
    /* OUT_BLOCKED */ {1, LINES_RESPONSE, false, false},
    /* OUT_REPLACED */ {1, LINES_AS_SET, true, false},
};

// The one end of the handler: the object dropped when the end says so, the
// access-log lines, the response freed.
int finish(CONNECTION_T *conn, Outcome outcome) {
    // OUT_NEXT and OUT_AGAIN are not ends: a step that returns one to the
    // end is a broken step.
    VK_ASSERT(outcome > OUT_AGAIN && outcome < OUT_COUNT);
    const Ending &end = kEndings[outcome];
    if (end.drop_object) release_cache_object(conn);
    if (end.lines == LINES_RESPONSE) {
        log_response(conn);
    } else if (end.lines == LINES_AS_SET) {
        conn->log.Write();
        conn->log.apache_Write();
    }
    http_header_free(conn->response);
    conn->response = nullptr;
    if (!end.server_kept) conn->keepalive_server = 0;
    return end.result;
}

// A response header that cannot be taken: the client gets 502.
Outcome bad_response(CONNECTION_T *conn) {
    putlog(LOG_ERROR, "Bad response from server");
    request_send_page(conn, "badresponse", 502);
    return OUT_NO_RESPONSE;
}

// Forgets a response that another one follows.
void drop_response(CONNECTION_T *conn) {
    http_header_free(conn->response);
    conn->response = nullptr;
}

// Reads what the server sent into its input buffer; false when it sent
// nothing more (closed or failed).
bool take_server_input(Socket *s) { return s->Read(nullptr, -1) > 0; }

// Sends a buffered request body to the server while watching for an early
// answer: a server or parent that answers before it has the whole body (a
// 407 or 401 challenge, a refusal) may stop reading it, and a blocking
// write would then wait out the time-out.  Interim answers do not count.
// On an early answer the rest is not sent, and the connection, whose
// request is now incomplete, is not kept.  Returns true unless a write
// failed.
bool send_body_watching(CONNECTION_T *conn) {
    Socket *s = conn->server;
    const Filebuf *body = conn->body;
    if (s == nullptr || body == nullptr || body->size == 0) return true;
    // An SSL session is written whole; its records do not suit this loop.
    if (s->ssl_on || s->Blocking(false) == -1)
        return net_filebuf_send(conn->body, conn, NET_SERVER) != -1;
    const int wait_ms = general_timeout_get(conn, GENERAL_TIMEOUT_IO) * 1000;
    const int block = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    int end = NET_END_DONE;
    // Each round hands one block over, or ends.
    for (int done = 0; done < body->size && end == NET_END_DONE; done += block) {
        if (net_answer_started(s)) end = NET_END_ANSWER;
        else end = net_write_upstream(s, body->data + done, std::min(block, body->size - done), wait_ms);
    }
    s->Blocking(true);
    if (end != NET_END_DONE) {
        // What is still queued would only be pushed at a server that stopped
        // reading; the request is incomplete, so the connection ends with it.
        s->Clear(1);
        conn->keepalive_server = 0;
        if (end == NET_END_ANSWER) LOG_DEBUGF("request: server answered before the whole request body");
    }
    return end != NET_END_DEST;
}

// How long a streamed body waits for the server's (or parent's) 100
// Continue before it goes anyway.
constexpr int CONTINUE_WAIT_MS = 1000;

// What came of waiting for a 100 Continue.
enum ContinueWait { CONTINUE_GOT, CONTINUE_SILENT, CONTINUE_ANSWER };

// Waits up to CONTINUE_WAIT_MS for the server to ask for the body.  Its
// interim answers are dropped; a final answer (or the server's close)
// stays for the response reading.
ContinueWait await_continue(Socket *s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONTINUE_WAIT_MS);
    // Each round takes more of the server's input or ends.
    for (;;) {
        while (s->in_len > 0) {
            int64_t n = header_interim_length(s->in_buf, s->in_len);
            if (n < 0) return CONTINUE_ANSWER;
            if (n == 0) break;
            // 100 asks for the body; 102 and 103 only say the server is busy.
            const char *code = s->in_buf + 8;  // after "HTTP/d.d", checked by the length
            while (*code == ' ' || *code == '\t') code++;
            bool go = strncmp(code, "100", 3) == 0;
            std::unique_ptr<char[]> drop = std::make_unique<char[]>((size_t)n);
            if (s->Read(drop.get(), (int)n) != (int)n) return CONTINUE_ANSWER;
            if (go) return CONTINUE_GOT;
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return CONTINUE_SILENT;
        struct pollfd p = {s->fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r == -1 && errno == EINTR) continue;
        if (r <= 0) return CONTINUE_SILENT;
        if (!take_server_input(s)) return CONTINUE_ANSWER;
    }
}

// How a request with a body went upstream.
struct Upload {
    bool streamed = false;      // the body comes from the client as it goes up
    bool expect = false;        // the header asked the server for 100 Continue
    bool client_waits = false;  // the client asked for 100 Continue and has not had it
    bool started = false;       // bytes of a streamed body went up: it cannot go again
    NET_CHUNKED chunked;        // where a streamed chunked body stands
};

// Results of sending a request.
enum SendResult {
    SEND_ANSWER,         // read the server's answer (it may have come early)
    SEND_CLIENT_FAILED,  // the client's streamed body failed or passed the upload
                         // allowance: the request ended
};

// Tells the client that waits for it to send its body.
void continue_client(CONNECTION_T *conn, Upload *up) {
    if (!up->client_waits) return;
    up->client_waits = false;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return;
    if (conn->client->Write(kContinue, (int)sizeof kContinue - 1) != -1) conn->client->Flush();
}

// Streams the client's body upstream once the server is ready for it (its
// 100, or the wait without one), unless it answered first.
SendResult stream_body(CONNECTION_T *conn, Upload *up) {
    if (up->expect && conn->server != nullptr && await_continue(conn->server) == CONTINUE_ANSWER) {
        // The answer came before the body, which stays with the client
        // unless the answer is a challenge this proxy meets.
        conn->keepalive_server = 0;
        return SEND_ANSWER;
    }
    continue_client(conn, up);
    up->started = true;
    const HEADER *req = conn->request;
    int end = NET_END_SOURCE;
    if (req->chunked) {
        // No length told the road whether the body keeps to the upload
        // allowance: it is held to it as it goes, and what went counts.
        const int64_t allowance =
            conn->upload_limit == CONN_NO_LIMIT ? -1 : (int64_t)conn->upload_limit;
        conn->upload_bytes = net_chunked_transfer(&up->chunked, conn, NET_CLIENT,
                                                  NET_CHUNKS_KEEP, &end, allowance);
    } else {
        net_transfer(conn, NET_CLIENT, req->content_length, &end);
    }
    if (end == NET_END_DONE) {
        conn->flags &= ~(uint32_t)CONN_CLIENT_UNREAD;
        return SEND_ANSWER;
    }
    // Either way the request upstream is incomplete.
    conn->keepalive_server = 0;
    connection_close_client(conn);
    if (end == NET_END_OVER) {
        // The server must not take the part that went for a whole request;
        // the client has had no answer yet but a 100.
        delete conn->server;
        conn->server = nullptr;
        putlog(LOG_REQUEST, "request: upload above the upload allowance stopped");
        request_send_page(conn, "uploadlimit", 200);
        return SEND_CLIENT_FAILED;
    }
    if (end != NET_END_SOURCE) {
        // The server answered, or stopped taking the body: its answer is
        // what the client gets.
        LOG_DEBUGF("request: server answered before the whole request body");
        return SEND_ANSWER;
    }
    // The client's body stopped short or broke its framing.  The server
    // must not take the part that came for a whole request.
    delete conn->server;
    conn->server = nullptr;
    if (up->chunked.malformed) {
        putlog(LOG_WARNING, "request: malformed request body from %s",
               conn->client_ip != nullptr ? conn->client_ip : "-");
        request_send_page(conn, "badrequest", 400);
    } else {
        putlog(LOG_WARNING, "request: incomplete request body from %s",
               conn->client_ip != nullptr ? conn->client_ip : "-");
    }
    return SEND_CLIENT_FAILED;
}

// Sends the request header upstream, and its body: streamed from the client
// with CONN_DIRECT_POST, else the buffered one.  A buffered body never
// waits for a 100 Continue, so Expect does not go with it.  A streamed one
// asks for it when the client did (HTTP/1.1), or when a parent that may
// ask for credentials comes first: the body then goes once, after them.
SendResult send_request(CONNECTION_T *conn, Upload *up) {
    HEADER *req = conn->request;
    if (general_section != nullptr && general_section->xforwardedfor_get(conn) == 1)
        header_set(&req->x_forwarded_for, conn->client_ip);
    if (general_section != nullptr && general_section->via_get(conn) == 1) via_header_update(conn);
    const char *expect = header_line_get(req, "Expect");
    up->client_waits = req->version == 2 && expect != nullptr && strcasecmp(expect, "100-continue") == 0;
    up->streamed = (conn->flags & CONN_DIRECT_POST) != 0;
    bool parent_asks = conn->forward_type == FORWARD_HTTP_PROXY &&
                       (conn->proxy_user != nullptr || conn->proxy_password != nullptr);
    up->expect = up->streamed && (up->client_waits || parent_asks);
    if (up->expect) header_line_set(req, "Expect", "100-continue");
    else header_line_remove(req, "Expect");
    header_send(req, conn, NET_SERVER,
                conn->forward_type == FORWARD_HTTP_PROXY ? HEADER_KIND_PARENT : HEADER_KIND_ORIGIN);
    if (!(req->flags & HEADER_HAS_LENGTH) && !req->chunked) return SEND_ANSWER;
    if (up->streamed) return stream_body(conn, up);
    send_body_watching(conn);
    return SEND_ANSWER;
}

// The body again after an answered 407 (the header went with the answer).
SendResult resend_body(CONNECTION_T *conn, Upload *up) {
    HEADER *req = conn->request;
    if (up->streamed) return stream_body(conn, up);
    if ((req->flags & HEADER_HAS_LENGTH) && conn->body != nullptr && conn->body->size > 0)
        send_body_watching(conn);
    return SEND_ANSWER;
}

// One request's way through the handler, from step to step.
struct Exchange {
    explicit Exchange(CONNECTION_T *c) : conn(c), cached_copy(connection_cached_copy(c)) {}
    CONNECTION_T *conn;
    bool cached_copy;                   // the response comes from the held object
    Upload up;                          // how the request body went upstream
    time_t sent = 0;                    // when the request went upstream (utc_time)
    std::unique_ptr<char, XFree> text;  // the response header text to be read
    // Or, for a cached copy, the stored header already parsed.
    std::unique_ptr<HEADER, void (*)(HEADER *)> parsed{nullptr, http_header_free};
};

// Reads the next response header from upstream into x.text, then frees
// the parent credentials (a send again on a new connection carries them).
// false when none came: the client has been answered.
bool next_header(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    x.text.reset(header_get_reconnect(conn, general_timeout_get(conn, GENERAL_TIMEOUT_IO)));
    free(conn->proxy_authorization);
    conn->proxy_authorization = nullptr;
    return x.text != nullptr;
}

// Takes the stored header text of the held object as the response to be
// read; false (the client got "nocache") when the object has none.
bool stored_header(Exchange &x) {
    // The object's parsed header spares parsing its text again, unless a
    // callback is to see the text.
    if (!processors.Has(STAGE_RAW_RESPONSE)) {
        x.parsed.reset(cache_section->header_copy(x.conn->cachemap));
        if (x.parsed != nullptr) return true;
    }
    x.text.reset(cache_section->header_text(x.conn->cachemap));
    if (x.text != nullptr) return true;
    request_send_page(x.conn, "nocache", 404);
    return false;
}

// Shows the raw response text to the stage-6 callbacks and returns the
// text they leave (a heap string).
char *raw_response_stage(CONNECTION_T *conn, char *text) {
    // Without a callback the text would only be copied there and back.
    if (strncasecmp(text, "HTTP/", 5) != 0 || !processors.Has(STAGE_RAW_RESPONSE)) return text;
    Filebuf fb;
    size_t len = strlen(text);
    if (len >= (size_t)INT_MAX || !fb.Add(text, (int)len + 1)) return text;
    processors.Execute(STAGE_RAW_RESPONSE, conn, &fb);
    char *after = xstrndup(fb.data != nullptr ? fb.data : "", fb.data != nullptr ? fb.size : 0);
    free(text);
    return after;
}

// A Last-Modified value as the cache reads it (the utc_time clock); -1
// when it is no HTTP date.
time_t last_modified_time(const char *value) {
    time_t t = 0;
    return http_date_read(value, &t) ? t : -1;
}

// The body of a response the proxy buffers: read whole, or only up to the
// buffer limit when it runs longer.
struct Buffered {
    std::unique_ptr<Filebuf> body;
    int state = NET_BODY_DONE;  // NET_BODY_DONE, NET_BODY_OVER or NET_BODY_FAILED
    bool chunked = false;       // OVER: the rest comes in chunks (ch), else until close
    NET_CHUNKED ch;
};

Buffered read_buffered(CONNECTION_T *conn) {
    Buffered b;
    b.body = std::make_unique<Filebuf>();
    Tap tap(conn, 1);
    int64_t limit = buffer_limit(conn);
    switch (framing(conn, 1)) {
    case FRAME_NONE:
        break;
    case FRAME_LENGTH:
        b.state = net_filebuf_read(b.body.get(), conn, NET_SERVER, conn->response->content_length)
                      ? NET_BODY_DONE
                      : NET_BODY_FAILED;
        break;
    case FRAME_CHUNKED:
        b.chunked = true;
        b.state = limit > 0 ? net_chunked_read(&b.ch, b.body.get(), conn, NET_SERVER, limit)
                            : NET_BODY_OVER;
        break;
    case FRAME_CLOSE:
        b.state = limit > 0 ? read_until_close(conn, b.body.get(), limit) : NET_BODY_OVER;
        break;
    }
    if (b.state == NET_BODY_FAILED) conn->flags |= CONN_TRANSFER_FAILED;
    return b;
}

// A body sent to the client until the close that stopped short ends with a
// reset: an orderly close would make it look whole.
void mark_cut(CONNECTION_T *conn) {
    const HEADER *resp = conn->response;
    if (!(conn->flags & CONN_TRANSFER_FAILED) || connection_response_bodyless(conn)) return;
    if ((resp->flags & HEADER_HAS_LENGTH) || resp->chunked) return;
    conn->flags |= CONN_CLIENT_CUT;
}

// Sends what was buffered of a body that outgrew the buffer limit, then
// relays the rest unprocessed: in chunks to an HTTP/1.1 client when it
// came chunked, else until the server closes, with the client connection
// closed after it.
void stream_rest(CONNECTION_T *conn, Buffered &b) {
    LOG_DEBUGF("request: warn: response exceeds maximum download buffer size");
    conn->flags &= ~CONN_BUFFERING;
    HEADER *resp = conn->response;
    bool rechunk = b.chunked && conn->request->version >= 2;
    resp->flags &= ~HEADER_HAS_LENGTH;
    resp->chunked = rechunk ? 1 : 0;
    if (!rechunk) connection_close_client(conn);
    bool head = (conn->flags & CONN_HEAD) != 0;
    if (!send_response_header(conn, !head && b.body->size > 0)) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return;
    }
    AccessBodyCount count(&conn->client, &conn->log, resp->chunked != 0);
    Socket *client = (conn->flags & CONN_NO_CLIENT) ? nullptr : conn->client;
    if (!head && client != nullptr && b.body->size > 0) {
        if (rechunk) client->PutSock("%x\r\n", b.body->size);
        if (net_filebuf_send(b.body.get(), conn, NET_CLIENT) == -1 ||
            (rechunk && (client->PutSock("\r\n") == -1))) {
            conn->flags |= CONN_TRANSFER_FAILED;
            return;
        }
    }
    {
        Tap tap(conn, 1);
        if (b.chunked) {
            net_chunked_transfer(&b.ch, conn, NET_SERVER,
                                 rechunk ? NET_CHUNKS_KEEP : NET_CHUNKS_DROP);
        } else {
            net_transfer(conn, NET_SERVER, -1);
        }
    }
    mark_cut(conn);
    if (conn->htmlstream != nullptr) conn->htmlstream->Add(nullptr, 0);
}

// Streams the response body to the client as it comes.  A chunked body
// keeps its chunks for an HTTP/1.1 client; an HTTP/1.0 client cannot read
// chunks, so it gets the bytes alone until the connection closes.
void stream_response(CONNECTION_T *conn) {
    HEADER *resp = conn->response;
    bool dechunk = framing(conn, 1) == FRAME_CHUNKED && conn->request->version < 2;
    if (dechunk) {
        resp->chunked = 0;
        resp->flags &= ~HEADER_HAS_LENGTH;
        connection_close_client(conn);
    }
    if (!send_response_header(conn, streamed_body_at_hand(conn))) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return;
    }
    AccessBodyCount count(&conn->client, &conn->log, resp->chunked != 0);
    if (!dechunk) {
        http_transfer(conn, NET_SERVER);
        mark_cut(conn);
        return;
    }
    {
        Tap tap(conn, 1);
        NET_CHUNKED ch;
        net_chunked_transfer(&ch, conn, NET_SERVER, NET_CHUNKS_DROP);
    }
    mark_cut(conn);
    if (conn->htmlstream != nullptr) conn->htmlstream->Add(nullptr, 0);
}

// Whether a check or hook needs the body decoded: a stage-4 callback asks
// for the whole body only to look into it.
bool checks_need_body(CONNECTION_T *conn) {
    return processors.Execute(STAGE_BUFFER_DECIDE, conn, nullptr) != 0;
}

// A page instead of the response.  The object that was taking the body
// goes first: a client that asks again as soon as it has the page must not
// find it still there.
Outcome replace_with_page(CONNECTION_T *conn, const char *page, int status) {
    release_cache_object(conn);
    request_send_page(conn, page, status);
    return OUT_REPLACED;
}

// A body that would hold more memory than the request may: refused, and
// what was read of it goes with the request.
Outcome refuse_oversize(CONNECTION_T *conn) {
    putlog(LOG_WARNING, "request: refused %s: its body would hold more than %" PRId64
           " bytes in memory", conn->request->url != nullptr ? conn->request->url : "-",
           memory_bound(conn));
    return replace_with_page(conn, "badresponse", 502);
}

// Every line named name in the list that is sent, joined as one list.
std::string line_values(const HEADER *h, const char *name) {
    std::string joined;
    const std::list<HTTP_HEADER> &lines = (h->flags & HEADER_FILTERED) ? h->filtered : h->headers;
    for (const HTTP_HEADER &line : lines) {
        if (strcasecmp(line.name.c_str(), name) != 0) continue;
        std::string value = header_trim_ows(line.value);
        if (value.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += value;
    }
    return joined;
}

// A response compressed here is another representation of what the server
// sent: caches must tell it by the client's Accept-Encoding, its byte
// ranges are not the server's, and its validator cannot stand for the
// server's bytes.
void mark_compressed(HEADER *resp) {
    std::string vary = line_values(resp, "Vary");
    if (vary.empty()) {
        header_line_set(resp, "Vary", "Accept-Encoding");
    } else if (!header_list_directive(vary.c_str(), "*") &&
               !header_list_directive(vary.c_str(), "Accept-Encoding")) {
        header_line_set(resp, "Vary", (vary + ", Accept-Encoding").c_str());
    }
    header_line_remove(resp, "Accept-Ranges");
    const char *etag = header_line_get(resp, "ETag");
    if (etag != nullptr) {
        std::string tag = header_trim_ows(etag);
        if (!tag.empty() && tag.compare(0, 2, "W/") != 0)
            header_line_set(resp, "ETag", ("W/" + tag).c_str());
    }
}

// Decodes a buffered body for the checks; *processed false when it goes
// on as it came (it does not decode and nothing needs to look into it).
// A body the content checks need but cannot read is refused: never passed
// on unchecked.
Outcome decode_body(CONNECTION_T *conn, Filebuf *body, bool *processed) {
    HEADER *resp = conn->response;
    *processed = true;
    if (!content_coded(resp->content_encoding)) return OUT_NEXT;
    // With "process" only the memory bound limits what decoding makes.
    int64_t limit = has_command(conn, "process") ? FILEBUF_MAX : buffer_limit(conn);
    int64_t room = memory_bound(conn) - copies_held(conn) * body->size;
    int decoded = body->Decode(resp->content_encoding, limit > 0 ? limit : FILEBUF_MAX, room);
    if (decoded == 1) {
        header_set(&resp->content_encoding, nullptr);
        // The tap left the encoded bytes out of the HTML stream.
        if (conn->htmlstream != nullptr) conn->htmlstream->Add(body->data, body->size);
        return OUT_NEXT;
    }
    if (decoded == -1) return refuse_oversize(conn);
    if (!checks_need_body(conn)) {
        *processed = false;
        return OUT_NEXT;
    }
    putlog(LOG_ERROR, "request: refused %s: its %s body cannot be decoded for the content checks",
           conn->request->url != nullptr ? conn->request->url : "-", resp->content_encoding);
    return replace_with_page(conn, "badresponse", 502);
}

// The hooks, the response checks and the diagnostic views on a decoded
// body, then its coding for the client.
Outcome check_body(CONNECTION_T *conn, Filebuf *body) {
    if (hooks.Execute(HOOK_BEFORE_FILTER, conn, body) == 1) return OUT_ANSWERED;
    if (!process_response(conn, body)) return OUT_BLOCKED;
    if (hooks.Execute(HOOK_AFTER_FILTER, conn, body) != 0) return OUT_ANSWERED;
    if (has_command(conn, "raw") && show_filebuf(conn, body)) return OUT_ANSWERED;
    if (has_command(conn, "htmltree")) {
        if (conn->htmlstream == nullptr) {
            conn->htmlstream = std::make_unique<HTMLStream>().release();
            conn->htmlstream->Add(body->data, body->size);
            conn->htmlstream->Add(nullptr, 0);
        }
        if (show_htmltree(conn)) return OUT_ANSWERED;
    }
    const char *coding = nullptr;
    int compressout = general_section != nullptr ? general_section->compressout_get(conn) : 0;
    if (compression_allowed(conn) &&
        body->Encode((conn->flags & CONN_DECODE) != 0, conn->request->accept_encoding, compressout,
                     &coding)) {
        header_set(&conn->response->content_encoding, coding);
        mark_compressed(conn->response);
    }
    return OUT_NEXT;
}

// Sends a whole body with its length.  The length is known now, so the
// client may stay whatever framing the server used.
void send_with_length(CONNECTION_T *conn, const Filebuf *body) {
    HEADER *resp = conn->response;
    keepalive_check_client(conn);
    resp->flags |= HEADER_HAS_LENGTH;
    resp->flags &= ~HEADER_UNTIL_CLOSE;
    resp->content_length = body->size;
    resp->chunked = 0;
    if (!send_response_header(conn, body->size > 0 && !(conn->flags & CONN_HEAD))) {
        connection_close_client(conn);
        return;
    }
    AccessBodyCount count(&conn->client, &conn->log, false);
    if (!http_send_body(conn, body)) connection_close_client(conn);
}

// The buffered road: collect the body, decode it, run the hooks and the
// response checks, encode it for the client and send it with its length.
Outcome serve_buffered(CONNECTION_T *conn, bool cached_copy) {
    buffertimeout_set(conn);
    Buffered b;
    if (cached_copy && !(conn->flags & CONN_CACHING)) {
        b.body.reset(cache_section->read_filebuf(conn->cachemap));
        if (b.body == nullptr) b.body = std::make_unique<Filebuf>();
    } else {
        // A declared length is weighed before a byte of the body is read.
        const HEADER *resp = conn->response;
        if ((resp->flags & HEADER_HAS_LENGTH) &&
            resp->content_length > memory_bound(conn) / copies_held(conn))
            return refuse_oversize(conn);
        b = read_buffered(conn);
    }
    if (b.state == NET_BODY_OVER) {
        // With "process" the limit is what the request may hold: the body
        // is never passed on unchecked.
        if (has_command(conn, "process")) return refuse_oversize(conn);
        // A check that asked for the whole body never sees it: that must
        // not pass without a word at the default log mask.
        if (!(conn->flags & CONN_PREFETCH) && checks_need_body(conn))
            putlog(LOG_WARNING,
                   "warn: %s (over %u bytes) above the download buffer limit passed unscanned",
                   conn->request->url != nullptr ? conn->request->url : "-",
                   (unsigned)buffer_limit(conn));
        stream_rest(conn, b);
        return OUT_SERVED;
    }
    if (b.state == NET_BODY_FAILED) {
        // A cut body is never passed on as if it were whole.
        if (conn->download_limit == 0) return replace_with_page(conn, "downloadlimit", 200);
        return replace_with_page(conn, "badresponse", 502);
    }
    if (conn->flags & CONN_NO_CLIENT) return OUT_SERVED;
    Filebuf *body = b.body.get();
    if (body->size > 0) {
        bool processed = true;
        Outcome o = decode_body(conn, body, &processed);
        if (o != OUT_NEXT) return o;
        if (conn->htmlstream != nullptr) conn->htmlstream->Add(nullptr, 0);
        if (processed) o = check_body(conn, body);
        if (o != OUT_NEXT) return o;
    }
    send_with_length(conn, body);
    return OUT_SERVED;
}

// The header of a cached copy frames the bytes its reader will get.  A
// complete object goes with its length.  One still being written goes with
// the length its server declared; without one, in chunks written here for
// an HTTP/1.1 reader, or until the close for an HTTP/1.0 reader, which
// cannot read chunks.
void frame_cached_copy(CONNECTION_T *conn) {
    HEADER *resp = conn->response;
    const CACHEMAP *object = conn->cachemap;
    if (!(cache_section->flag_get(conn->cachemap) & CACHE_WRITING)) {
        resp->flags |= HEADER_HAS_LENGTH;
        resp->flags &= ~HEADER_UNTIL_CLOSE;
        resp->content_length = (int64_t)object->size - object->start;
        resp->chunked = 0;
        return;
    }
    if (!resp->chunked && (resp->flags & HEADER_HAS_LENGTH) && !(resp->flags & HEADER_UNTIL_CLOSE))
        return;
    resp->flags &= ~HEADER_HAS_LENGTH;
    if (conn->request->version >= 2) {
        resp->chunked = 1;
        resp->flags &= ~HEADER_UNTIL_CLOSE;
    } else {
        resp->chunked = 0;
        resp->flags |= HEADER_UNTIL_CLOSE;
        connection_close_client(conn);
    }
}

// Sends the body of a cached copy as its header framed it (the object may
// have been completed meanwhile: the framing stays).  A body whose download
// failed under its reader fails for the reader too: chunks end without the
// last one, and a body that ends at the close ends with a reset.
void send_cached_body(CONNECTION_T *conn) {
    const HEADER *resp = conn->response;
    AccessBodyCount count(&conn->client, &conn->log, resp->chunked != 0);
    if (resp->chunked)
        cache_section->send_chunked(conn->cachemap, conn);
    else
        cache_section->send(conn->cachemap, conn, NET_CLIENT);
    mark_cut(conn);
}

// The first response header: the held object's stored one for a cached
// copy; else the request goes upstream and the server's answer is read.
Outcome first_header(Exchange &x) {
    if (x.cached_copy) return stored_header(x) ? OUT_NEXT : OUT_NO_COPY;
    x.sent = utc_time();
    if (send_request(x.conn, &x.up) == SEND_CLIENT_FAILED) return OUT_ANSWERED_DROP;
    return next_header(x) ? OUT_NEXT : OUT_NO_RESPONSE;
}

// Shows the header text to the raw-response callbacks, parses it and makes
// it the connection's response; the diagnostic commands that show it
// answer instead.
Outcome take_header(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    HEADER *resp = x.parsed.release();
    if (resp == nullptr) {
        // The cache's own line is never taken from a server nor sent on.
        if (s_strcasestr(x.text.get(), CACHE_VARIANT_FIELD) != nullptr)
            x.text.reset(xstrdup(cache_strip_reserved(x.text.get()).c_str()));
        x.text.reset(raw_response_stage(conn, x.text.release()));
        resp = http_header_parse_response(x.text.get());
        if (resp == nullptr) return bad_response(conn);
        // An HTTP/0.9 reply has no header: what came is body data.
        if (resp->version == 0 && conn->server != nullptr)
            conn->server->PushFront(x.text.get(), (int)strlen(x.text.get()));
        x.text.reset();
    }
    header_set(&resp->host, conn->request->host);
    header_set(&resp->path, conn->request->path);
    http_header_free(conn->response);
    conn->response = resp;
    header_variables(conn, "SERVER", resp->headers);
    if (!(conn->flags & CONN_PREFETCH) && profile_section != nullptr)
        profile_section->profiles_update(conn);
    if (has_command(conn, "cookies") && interface_cookies_show(conn)) return OUT_ANSWERED;
    if (has_command(conn, "mimeprofiles") && show_profiles(conn)) return OUT_ANSWERED;
    if (has_command(conn, "variables") && show_variables(conn)) return OUT_ANSWERED;
    return OUT_NEXT;
}

// Every informational answer but a protocol switch is followed by the real
// one; it says nothing of the connection.
Outcome pass_interim(Exchange &x) {
    int code = x.conn->response->code;
    if (x.cached_copy || code < 100 || code > 199 || code == 101) return OUT_NEXT;
    drop_response(x.conn);
    return next_header(x) ? OUT_AGAIN : OUT_NO_RESPONSE;
}

// A body in transfer codings other than one final chunking has no end
// that can be found: refused, and the server connection goes with it.
// An answer without a body is not judged by its framing lines.
Outcome refuse_coding(Exchange &x) {
    if (x.cached_copy || !(x.conn->response->flags & HEADER_CODING_REFUSED) ||
        connection_response_bodyless(x.conn))
        return OUT_NEXT;
    return bad_response(x.conn);
}

// Whether the server connection may be pooled after this response.  A
// response without a body does not end at a close, whatever its framing
// lines say: the client connection stays as it was.
void judge_server(CONNECTION_T *conn) {
    int kept_client = conn->keepalive_client;
    keepalive_check_server(conn);
    if (connection_response_bodyless(conn)) conn->keepalive_client = kept_client;
}

// A 407 of a parent this proxy has credentials for is answered once; the
// request then goes again and its answer is read.  Any other 407 goes to
// the client without the parent's challenge.
Outcome answer_challenge(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    const HEADER *req = conn->request;
    HEADER *resp = conn->response;
    if (x.cached_copy || resp->code != 407 || conn->forward_type != FORWARD_HTTP_PROXY ||
        (conn->flags & CONN_PROXY_AUTH_TRIED) ||
        (req->proxy_authorization == nullptr &&
         (conn->proxy_user == nullptr || conn->proxy_password == nullptr)))
        return OUT_NEXT;
    // A streamed body that has begun to go up cannot go again: the
    // challenge is the client's, on a connection that is not kept.
    int answered = 0;
    if (x.up.started) conn->keepalive_server = 0;
    else answered = proxy_authenticate(conn);
    if (answered == PROXYAUTH_FAILED) {
        if (!(conn->flags & CONN_NO_CLIENT)) request_send_page(conn, "noconnect", 503);
        return OUT_NO_RESPONSE;
    }
    if (answered != 1) {
        header_set(&resp->proxy_authenticate, nullptr);
        return OUT_NEXT;
    }
    drop_response(conn);
    conn->flags |= CONN_PROXY_AUTH_TRIED;
    if (resend_body(conn, &x.up) == SEND_CLIENT_FAILED) return OUT_ANSWERED_DROP;
    return next_header(x) ? OUT_AGAIN : OUT_NO_RESPONSE;
}

void object_outdated(CONNECTION_T *conn);

// The held object is served as the server confirmed it: with its stored
// header read next, or with merged (the stored header a 304 updated).
Outcome serve_confirmed(Exchange &x, const std::string *merged) {
    CONNECTION_T *conn = x.conn;
    conn->log.set_cachecode(CACHE_CODE_TCP_REFRESH_HIT);
    conn->flags &= ~CONN_REVALIDATE;
    conn->flags |= CONN_VALIDATED;
    drop_response(conn);
    putlog(LOG_CACHE, "validated: %s", conn->cachemap->key);
    statincr_cacherefreshhit(conn);
    x.cached_copy = true;
    if (merged == nullptr) return stored_header(x) ? OUT_AGAIN : OUT_NO_COPY;
    x.text.reset(xstrdup(merged->c_str()));
    return OUT_AGAIN;
}

// Whether a 304 names a strong validator other than the stored one: it
// speaks of another representation, and validates nothing.
bool names_other_validator(const HEADER *resp, const CACHEMAP *object) {
    const char *etag = header_line_get(resp, "ETag");
    if (etag == nullptr) return false;
    std::string tag = header_trim_ows(etag);
    if (tag.empty() || tag.compare(0, 2, "W/") == 0) return false;
    const char *stored = object->header != nullptr ? header_line_get(object->header, "ETag") : nullptr;
    return stored == nullptr || header_trim_ows(stored) != tag;
}

// The object held is not the server's: it goes, and the request goes again
// without conditions, on the same connection when it is kept.
Outcome fetch_again(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    object_outdated(conn);
    drop_response(conn);
    HEADER *req = conn->request;
    header_line_remove(req, "If-None-Match");
    header_line_remove(req, "If-Modified-Since");
    header_set(&req->if_modified_since, nullptr);
    conn->flags &= ~CONN_REVALIDATE;
    if (conn->keepalive_server != 1 || conn->server == nullptr) {
        int code = protocol_reconnect(conn);
        if (code < 0) {
            if (!(conn->flags & CONN_NO_CLIENT)) request_send_page(conn, error_to_template(code), 503);
            return OUT_NO_RESPONSE;
        }
    }
    int kind = conn->forward_type == FORWARD_HTTP_PROXY ? HEADER_KIND_PARENT : HEADER_KIND_ORIGIN;
    if (!header_send(req, conn, NET_SERVER, kind)) {
        if (!(conn->flags & CONN_NO_CLIENT)) request_send_page(conn, "noconnect", 503);
        return OUT_NO_RESPONSE;
    }
    return next_header(x) ? OUT_AGAIN : OUT_NO_RESPONSE;
}

// The answer that confirmed the held object updates its stored header
// with its fields, and this client and later hits get the result: its Date
// and freshness are the ones the object is judged by from now on.  One that
// sets a cookie goes to this client alone and changes nothing stored; an
// update that the cache may not keep (private, no-store) drops the object
// after this client got it.
Outcome update_confirmed(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    const HEADER *resp = conn->response;
    std::unique_ptr<char, XFree> stored(cache_section->header_text(conn->cachemap));
    if (stored == nullptr) {
        request_send_page(conn, "nocache", 404);
        return OUT_NO_COPY;
    }
    // The variant line is made again: a 304 may name other Vary fields,
    // which this request's values select.
    const std::string merged = cache_strip_reserved(cache_merge_not_modified(stored.get(), resp).c_str());
    if (header_line_get(resp, "Set-Cookie") == nullptr) {
        std::unique_ptr<HEADER, void (*)(HEADER *)> m(http_header_parse_response(merged.c_str()),
                                                       http_header_free);
        if (m == nullptr || !cache_storable(nullptr, m.get())) {
            cache_section->retire(conn->cachemap);
        } else if (CACHEMAP *updated = cache_section->replace_header(
                       conn->cachemap, cache_stored_text(conn, m.get()).c_str())) {
            conn->cachemap = updated;
        } else {
            cache_section->validated(conn->cachemap);
        }
    }
    return serve_confirmed(x, &merged);
}

// A 304 for the held object, unless it names another representation.
Outcome take_not_modified(Exchange &x) {
    if (names_other_validator(x.conn->response, x.conn->cachemap)) return fetch_again(x);
    return update_confirmed(x);
}

// A revalidated object the server confirmed (304, or without an ETag sent,
// the Last-Modified it was stored with) is served.
Outcome confirm_object(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    if (x.cached_copy || conn->cachemap == nullptr) return OUT_NEXT;
    const HEADER *resp = conn->response;
    if (resp->code == 304) return take_not_modified(x);
    // After If-None-Match, a 200 is another representation whatever its
    // date says.
    if (resp->last_modified == nullptr || header_line_get(conn->request, "If-None-Match") != nullptr)
        return OUT_NEXT;
    time_t lm = last_modified_time(resp->last_modified);
    // A stored date that could not be read confirms nothing.
    if (lm == -1 || conn->cachemap->last_modified == 0 || lm != conn->cachemap->last_modified)
        return OUT_NEXT;
    // The body that follows is not wanted.
    conn->keepalive_server = 0;
    delete conn->server;
    conn->server = nullptr;
    return update_confirmed(x);
}

// Reads response headers until the one that answers the request:
// informational answers, an answered 407 and a confirmed object each bring
// another.
Outcome read_response(Exchange &x) {
    // Each round reads one header.
    for (int round = 0; round < RESPONSE_ROUNDS_MAX; round++) {
        Outcome o = take_header(x);
        if (o == OUT_NEXT) o = pass_interim(x);
        if (o == OUT_NEXT) o = refuse_coding(x);
        if (o == OUT_NEXT) {
            judge_server(x.conn);
            o = answer_challenge(x);
        }
        if (o == OUT_NEXT) o = confirm_object(x);
        if (o != OUT_AGAIN) return o;
    }
    return bad_response(x.conn);
}

// Opens a new object for the response being read: "create: %s" and
// CONN_CACHING when one was made.
void create_object(CONNECTION_T *conn, unsigned flags) {
    const HEADER *req = conn->request;
    // Judged on the response as it came, before the header filter and the
    // cookie rules.
    if (!cache_section->enabled_now() || !cache_storable(req, conn->response)) return;
    // A server that authenticated this client's connection answers it as
    // that user, with or without credentials in the request.
    if (conn->auth_flags & CONN_UPSTREAM_BOUND) return;
    const std::string text = cache_stored_text(conn, conn->response);
    conn->cachemap = cache_section->cache_open(conn, req->url, text.c_str(), flags);
    if (conn->cachemap == nullptr) return;
    putlog(LOG_CACHE, "create: %s", req->url);
    conn->flags |= CONN_CACHING;
}

// A revalidated object the server did not confirm goes; the response is
// then a miss.
void object_outdated(CONNECTION_T *conn) {
    statdecr_cachehit(conn);
    statincr_cachemiss(conn);
    statincr_cacherefreshmiss(conn);
    conn->log.set_cachecode(CACHE_CODE_TCP_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", conn->cachemap->key);
    release_cache_object(conn);
}

// A cached copy says how old it is (one Age line: the one it was stored
// with counts in), and that it is stale unless the server has just
// confirmed it.
void date_cached_copy(CONNECTION_T *conn) {
    char age[32];
    snprintf(age, sizeof age, "%lld", (long long)cache_section->current_age(conn->cachemap));
    header_line_remove(conn->response, "Age");
    header_set(&conn->response->age, age);
    if (!(conn->flags & CONN_VALIDATED) && (cache_section->flag_get(conn->cachemap) & CACHE_EXPIRED))
        header_set(&conn->response->warning, "110 stale cache");
}

// Cache settlement: the response against the object held, the download
// allowance, then the length and X-Cache (a miss may create an object).
Outcome settle_cache(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    if (conn->server == nullptr && conn->cachemap == nullptr) return OUT_ANSWERED;
    if (x.cached_copy) date_cached_copy(conn);
    else if (conn->cachemap != nullptr) object_outdated(conn);
    if (!transfer_limit_check(conn)) return OUT_ANSWERED;
    if (x.cached_copy) {
        frame_cached_copy(conn);
        xcache_header_update(conn, HEADER_XCACHE_HIT);
        return OUT_NEXT;
    }
    if (cacheable(conn->request) && cacheable(conn->response)) {
        create_object(conn, (conn->flags & CONN_PREFETCH) ? (CACHE_WRITING | CACHE_PREFETCHED)
                                                          : CACHE_WRITING);
        if (conn->cachemap != nullptr) cache_section->response_delay_set(conn->cachemap, utc_time() - x.sent);
    }
    // A prefetch is only ever for the cache.
    if ((conn->flags & CONN_PREFETCH) && conn->cachemap == nullptr) return OUT_ANSWERED;
    xcache_header_update(conn, HEADER_XCACHE_MISS);
    return OUT_NEXT;
}

// A response without a body: its header alone.
Outcome send_header_only(CONNECTION_T *conn) {
    // The protocol a 101 switches to is not relayed.
    if (conn->response->code == 101) connection_close_client(conn);
    if (!send_response_header(conn)) connection_close_client(conn);
    return OUT_HEADER_ONLY;
}

// The response-side policy: status templates, redirects, header and
// content-type filters and the views that show the response instead.
Outcome apply_policy(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    const HEADER *req = conn->request;
    HEADER *resp = conn->response;
    const DecimalText status(resp->code);
    if (template_section != nullptr && template_section->send(status.c_str(), conn, resp->code))
        return OUT_REPLACED;
    if ((resp->code == 301 || resp->code == 302) && resp->location != nullptr) {
        redirect_section->redirect_do(conn, REDIRECT_MODE_LOCATION);
        if (conn->commands != nullptr && resp->location != nullptr) {
            std::unique_ptr<char, XFree> location(url_command_add(conn, resp->location));
            header_set(&resp->location, location.get());
        }
    }
    header_section->filter(conn, HEADER_DIRECTION_RESPONSE);
    if (connection_response_bodyless(conn)) return send_header_only(conn);
    if (has_command(conn, "mime") && mime_section->check_show(conn)) return OUT_ANSWERED_DROP;
    if (has_command(conn, "headers") && show_headers(conn)) return OUT_ANSWERED_DROP;
    if (!mime_section->check_and_block(conn)) {
        conn->log.set_cachecode(CACHE_CODE_TCP_DENIED);
        conn->log.status = resp->code;
        return OUT_HEADER_ONLY;
    }
    putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", req->method,
           req->url != nullptr ? req->url : "-");
    statincr_httprequests(conn);
    if (prefetch_section != nullptr) prefetch_section->setup_callbacks(conn);
    return OUT_NEXT;
}

// Whether the body is collected whole before it goes: a held object is
// then kept whatever happens, and without one a temporary object holds the
// body for a client that gets the progress page meanwhile.
void decide_buffering(CONNECTION_T *conn) {
    if ((conn->flags & (CONN_PROCESSING | CONN_PREFETCH)) && buffer_check(conn)) {
        conn->flags |= CONN_BUFFERING;
        if (conn->cachemap != nullptr)
            cache_section->flag_set(conn->cachemap, CACHE_FORCE);
        else if (cacheable(conn->request) && cacheable(conn->response))
            create_object(conn, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
    }
    LOG_DEBUGF("buffering: %d processing: %d", (conn->flags & CONN_BUFFERING) ? 1 : 0,
               (conn->flags & CONN_PROCESSING) ? 1 : 0);
}

// The body to the client: collected whole, from the held object, or
// streamed as it comes.
Outcome send_response(Exchange &x) {
    CONNECTION_T *conn = x.conn;
    decide_buffering(conn);
    if (conn->flags & CONN_BUFFERING) return serve_buffered(conn, x.cached_copy);
    if (!x.cached_copy || (conn->flags & CONN_CACHING)) {
        stream_response(conn);
        return OUT_SERVED;
    }
    if (conn->htmlstream != nullptr && conn->cachemap->addr != nullptr) {
        conn->htmlstream->Add(conn->cachemap->addr, (int)conn->cachemap->size);
        conn->htmlstream->Add(nullptr, 0);
    }
    if (send_response_header(conn, cached_body_at_hand(conn))) send_cached_body(conn);
    return OUT_SERVED;
}

}  // namespace

int protocol_http_read_callback(void *data, int length, char *bytes) {
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(data);
    if (length <= 0) return 0;
    // An encoded body reaches the HTML stream once it is decoded.
    if (conn->htmlstream != nullptr && conn->response != nullptr &&
        !content_coded(conn->response->content_encoding))
        conn->htmlstream->Add(bytes, length);
    if (tap_store_and_count(conn, bytes, length) == -1) return -1;
    buffertimeout_check(conn);
    return 0;
}

int tap_store_and_count(CONNECTION_T *conn, const char *bytes, int length) {
    if (conn->cachemap != nullptr &&
        cache_section->add(conn->cachemap, bytes, (unsigned)length) == -1 &&
        (conn->flags & CONN_PREFETCH))
        return -1;
    conn->download_bytes += length;
    if (conn->download_limit != CONN_NO_LIMIT) {
        if (conn->download_limit <= (uint32_t)length) {
            conn->download_limit = 0;
            conn->flags |= CONN_TRANSFER_FAILED;
            return -1;
        }
        conn->download_limit -= (uint32_t)length;
    }
    return 0;
}

int64_t next_chunksize(CONNECTION_T *conn, int from) {
    int64_t size = 0;
    return net_chunk_size_read(conn, from, &size) == 1 ? size : -1;
}

Filebuf *http_transfer_filebuf(CONNECTION_T *conn, int from) {
    auto fb = std::make_unique<Filebuf>();
    Tap tap(conn, from);
    switch (framing(conn, from)) {
    case FRAME_NONE:
        break;
    case FRAME_LENGTH:
        (void)net_filebuf_read(fb.get(), conn, from, framing_of(conn, from)->content_length);
        break;
    case FRAME_CHUNKED: {
        NET_CHUNKED ch;
        (void)net_chunked_read(&ch, fb.get(), conn, from, -1);
        break;
    }
    case FRAME_CLOSE:
        (void)net_filebuf_read(fb.get(), conn, from, -1);
        break;
    }
    return fb.release();
}

int64_t http_transfer(CONNECTION_T *conn, int from) {
    int64_t moved = 0;
    {
        Tap tap(conn, from);
        switch (framing(conn, from)) {
        case FRAME_NONE:
            break;
        case FRAME_LENGTH:
            moved = net_transfer(conn, from, framing_of(conn, from)->content_length);
            break;
        case FRAME_CHUNKED: {
            NET_CHUNKED ch;
            moved = net_chunked_transfer(&ch, conn, from, NET_CHUNKS_KEEP);
            break;
        }
        case FRAME_CLOSE:
            moved = net_transfer(conn, from, -1);
            break;
        }
    }
    if (conn->htmlstream != nullptr) conn->htmlstream->Add(nullptr, 0);
    return moved;
}

int http_transfer_discard(CONNECTION_T *conn, int from) {
    uint32_t before = conn->flags & CONN_TRANSFER_FAILED;
    switch (framing(conn, from)) {
    case FRAME_NONE:
        return 1;
    case FRAME_LENGTH:
        return net_filebuf_read(nullptr, conn, from, framing_of(conn, from)->content_length);
    case FRAME_CHUNKED: {
        NET_CHUNKED ch;
        return net_chunked_read(&ch, nullptr, conn, from, -1) == NET_BODY_DONE ? 1 : 0;
    }
    case FRAME_CLOSE:
        break;
    }
    (void)net_filebuf_read(nullptr, conn, from, -1);
    return (conn->flags & CONN_TRANSFER_FAILED) == before ? 1 : 0;
}

int http_send_body(CONNECTION_T *conn, const Filebuf *body) {
    if (conn->flags & CONN_HEAD) return 1;
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return 0;
    if (body == nullptr || body->size == 0) return 1;
    if (conn->client->Write(body->data, body->size) == -1) return 0;
    return conn->client->Flush() == -1 ? 0 : 1;
}

int protocol_http(CONNECTION_T *conn) {
    // The dispatch hands over admitted requests only.
    VK_ASSERT(conn->request != nullptr);
    Exchange x(conn);
    Outcome o = first_header(x);
    if (o == OUT_NEXT) o = read_response(x);
    // What the server said counts for the cache, whatever the client sees.
    if (o == OUT_NEXT && !x.cached_copy) cache_invalidate_after(conn->request, conn->response);
    if (o == OUT_NEXT) o = settle_cache(x);
    if (o == OUT_NEXT) o = apply_policy(x);
    if (o == OUT_NEXT) o = send_response(x);
    return finish(conn, o);
}
