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

int general_timeout(CONNECTION_T *conn) {
    return general_section != nullptr ? general_section->timeout_get(conn) : 60;
}

bool has_command(CONNECTION_T *conn, const char *name) {
    return url_command_find(conn->commands, name) != nullptr;
}

const HEADER *framing_of(CONNECTION_T *conn, int from) {
    return from == 1 ? conn->response : conn->request;
}

// A response to HEAD, and one of status 1xx, 204 or 304, carries no body
// whatever its header says.
bool bodyless(const CONNECTION_T *conn) {
    const HEADER *resp = conn->response;
    if (resp == nullptr) return true;
    if (conn->flags & CONN_HEAD) return true;
    if (conn->request != nullptr && conn->request->method != nullptr &&
        strcasecmp(conn->request->method, "HEAD") == 0)
        return true;
    return http_bodyless(resp->code);
}

enum Framing { FRAME_NONE, FRAME_LENGTH, FRAME_CHUNKED, FRAME_CLOSE };

Framing framing(CONNECTION_T *conn, int from) {
    const HEADER *h = framing_of(conn, from);
    if (h == nullptr) return FRAME_NONE;
    if (from == 1) {
        if (bodyless(conn)) return FRAME_NONE;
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
        if (from != 1 || conn->server == nullptr || (conn->flags & CONN_NO_TAP)) return;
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

// The buffer limit in force for a response body: the general rule's
// maxdbuffer, 0 when none (nothing of unknown length can be buffered), or
// the largest buffer with the "process" command.
int64_t buffer_limit(CONNECTION_T *conn) {
    if (has_command(conn, "process")) return FILEBUF_MAX;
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
    int wait = general_section != nullptr ? general_section->ctimeout_get(conn) : 60;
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
// not take it.  Without a client there is nothing to send.
bool send_response_header(CONNECTION_T *conn) {
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return true;
    // What is left of the client's request would be read as its next one.
    if (conn->flags & CONN_CLIENT_UNREAD) conn->keepalive_client = 0;
    return header_send(conn->response, conn, 0, 2) == 1;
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

// An end before the response was sent in full: the server connection is
// not kept, as its body may still be coming.
int end_early(CONNECTION_T *conn, int result, bool drop_cache) {
    if (drop_cache) release_cache_object(conn);
    http_header_free(conn->response);
    conn->response = nullptr;
    conn->keepalive_server = 0;
    return result;
}

// The normal end: both access-log lines, the response freed.
int end_logged(CONNECTION_T *conn) {
    log_response(conn);
    http_header_free(conn->response);
    conn->response = nullptr;
    return 1;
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
    if (s->ssl_on || s->Blocking(false) == -1) return net_filebuf_send(conn->body, conn, 1) != -1;
    const int wait_ms = general_timeout(conn) * 1000;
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
    SEND_CLIENT_FAILED,  // the client's streamed body failed: the request ended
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
    if (req->chunked)
        net_chunked_transfer(&up->chunked, conn, 0, 1, &end);
    else
        net_transfer(conn, 0, req->content_length, &end);
    if (end == NET_END_DONE) {
        conn->flags &= ~(uint32_t)CONN_CLIENT_UNREAD;
        return SEND_ANSWER;
    }
    // Either way the request upstream is incomplete.
    conn->keepalive_server = 0;
    conn->keepalive_client = 0;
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
    header_send(req, conn, 1, conn->forward_type == FORWARD_HTTP_PROXY ? 1 : 0);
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

// The next response header from upstream, freeing the parent credentials
// once it has been read (a send again on a new connection carries them).
char *next_header(CONNECTION_T *conn) {
    char *text = header_get_reconnect(conn, general_timeout(conn));
    free(conn->proxy_authorization);
    conn->proxy_authorization = nullptr;
    return text;
}

// The stored header text of the held cache object.
char *cached_header_text(CONNECTION_T *conn) { return cache_section->header_text(conn->cachemap); }

// Shows the raw response text to the stage-6 callbacks and returns the
// text they leave (a heap string).
char *raw_response_stage(CONNECTION_T *conn, char *text) {
    if (strncasecmp(text, "HTTP/", 5) != 0) return text;
    Filebuf fb;
    size_t len = strlen(text);
    if (len >= (size_t)INT_MAX || !fb.Add(text, (int)len + 1)) return text;
    processors.Execute(STAGE_RAW_RESPONSE, conn, &fb);
    char *after = xstrndup(fb.data != nullptr ? fb.data : "", fb.data != nullptr ? fb.size : 0);
    free(text);
    return after;
}

// A Last-Modified value as the cache stores it (local time).
time_t last_modified_time(const char *value) {
    struct tm tm {};
    if (value == nullptr || strptime(value, "%a, %d %b %Y %T GMT", &tm) == nullptr) return -1;
    tm.tm_isdst = -1;
    return mktime(&tm);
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
        b.state = net_filebuf_read(b.body.get(), conn, 1, conn->response->content_length)
                      ? NET_BODY_DONE
                      : NET_BODY_FAILED;
        break;
    case FRAME_CHUNKED:
        b.chunked = true;
        b.state = limit > 0 ? net_chunked_read(&b.ch, b.body.get(), conn, 1, limit) : NET_BODY_OVER;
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
    if (!(conn->flags & CONN_TRANSFER_FAILED) || bodyless(conn)) return;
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
    if (!rechunk) conn->keepalive_client = 0;
    if (!send_response_header(conn)) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return;
    }
    AccessBodyCount count(&conn->client, &conn->log, resp->chunked != 0);
    bool head = (conn->flags & CONN_HEAD) != 0;
    Socket *client = (conn->flags & CONN_NO_CLIENT) ? nullptr : conn->client;
    if (!head && client != nullptr && b.body->size > 0) {
        if (rechunk) client->PutSock("%x\r\n", b.body->size);
        if (net_filebuf_send(b.body.get(), conn, 0) == -1 ||
            (rechunk && (client->PutSock("\r\n") == -1))) {
            conn->flags |= CONN_TRANSFER_FAILED;
            return;
        }
    }
    {
        Tap tap(conn, 1);
        if (b.chunked) {
            net_chunked_transfer(&b.ch, conn, 1, rechunk ? 1 : 0);
        } else {
            net_transfer(conn, 1, -1);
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
        conn->keepalive_client = 0;
    }
    if (!send_response_header(conn)) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return;
    }
    AccessBodyCount count(&conn->client, &conn->log, resp->chunked != 0);
    if (!dechunk) {
        http_transfer(conn, 1);
        mark_cut(conn);
        return;
    }
    {
        Tap tap(conn, 1);
        NET_CHUNKED ch;
        net_chunked_transfer(&ch, conn, 1, 0);
    }
    mark_cut(conn);
    if (conn->htmlstream != nullptr) conn->htmlstream->Add(nullptr, 0);
}

// Whether a check or hook needs the body decoded: a stage-4 callback asks
// for the whole body only to look into it.
bool checks_need_body(CONNECTION_T *conn) {
    return processors.Execute(STAGE_BUFFER_DECIDE, conn, nullptr) != 0;
}

// The buffered road: collect the body, decode it, run the hooks and the
// response checks, encode it for the client and send it with its length.
int serve_buffered(CONNECTION_T *conn, bool cached_copy) {
    HEADER *resp = conn->response;
    buffertimeout_set(conn);
    Buffered b;
    if (cached_copy && !(conn->flags & CONN_CACHING)) {
        b.body.reset(cache_section->read_filebuf(conn->cachemap));
        if (b.body == nullptr) b.body = std::make_unique<Filebuf>();
    } else {
        b = read_buffered(conn);
    }
    if (b.state == NET_BODY_OVER) {
        stream_rest(conn, b);
        return end_logged(conn);
    }
    if (b.state == NET_BODY_FAILED) {
        // A cut body is never passed on as if it were whole.
        conn->keepalive_server = 0;
        if (conn->download_limit == 0)
            request_send_page(conn, "downloadlimit", 200);
        else
            request_send_page(conn, "badresponse", 502);
        release_cache_object(conn);
        conn->log.Write();
        conn->log.apache_Write();
        return end_early(conn, 1, true);
    }
    if (conn->flags & CONN_NO_CLIENT) return end_logged(conn);

    Filebuf *body = b.body.get();
    if (body->size > 0) {
        bool processed = true;
        if (resp->content_encoding != nullptr && resp->content_encoding[0] != '\0') {
            int64_t limit = buffer_limit(conn);
            if (body->Decode(resp->content_encoding, limit > 0 ? limit : FILEBUF_MAX)) {
                header_set(&resp->content_encoding, nullptr);
                // The tap left the encoded bytes out of the HTML stream.
                if (conn->htmlstream != nullptr) conn->htmlstream->Add(body->data, body->size);
            } else if (checks_need_body(conn)) {
                putlog(LOG_ERROR,
                       "request: refused %s: its %s body cannot be decoded for the content checks",
                       conn->request->url != nullptr ? conn->request->url : "-",
                       resp->content_encoding);
                conn->keepalive_server = 0;
                request_send_page(conn, "badresponse", 502);
                release_cache_object(conn);
                conn->log.Write();
                conn->log.apache_Write();
                return end_early(conn, 1, true);
            } else {
                processed = false;  // nothing needs it decoded: it goes as it came
            }
        }
        if (conn->htmlstream != nullptr) conn->htmlstream->Add(nullptr, 0);
        if (processed) {
            if (hooks.Execute(HOOK_BEFORE_FILTER, conn, body) == 1) return end_early(conn, 1, false);
            if (!process_response(conn, body)) {
                log_response(conn);
                return end_early(conn, 1, false);
            }
            if (hooks.Execute(HOOK_AFTER_FILTER, conn, body) != 0) return end_early(conn, 1, false);
            if (has_command(conn, "raw") && show_filebuf(conn, body)) return end_early(conn, 1, false);
            if (has_command(conn, "htmltree")) {
                if (conn->htmlstream == nullptr) {
                    conn->htmlstream = std::make_unique<HTMLStream>().release();
                    conn->htmlstream->Add(body->data, body->size);
                    conn->htmlstream->Add(nullptr, 0);
                }
                if (show_htmltree(conn)) return end_early(conn, 1, false);
            }
            const char *coding = nullptr;
            int compressout = general_section != nullptr ? general_section->compressout_get(conn) : 0;
            if (body->Encode((conn->flags & CONN_DECODE) != 0, conn->request->accept_encoding,
                             compressout, &coding))
                header_set(&resp->content_encoding, coding);
        }
    }
    // The body has a known length now, so the client may stay whatever
    // framing the server used.
    keepalive_check_client(conn);
    resp->flags |= HEADER_HAS_LENGTH;
    resp->flags &= ~HEADER_UNTIL_CLOSE;
    resp->content_length = body->size;
    resp->chunked = 0;
    if (send_response_header(conn)) {
        AccessBodyCount count(&conn->client, &conn->log, false);
        if (!http_send_body(conn, body)) conn->keepalive_client = 0;
    } else {
        conn->keepalive_client = 0;
    }
    return end_logged(conn);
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
        conn->keepalive_client = 0;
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
        cache_section->send(conn->cachemap, conn, 0);
    mark_cut(conn);
}

}  // namespace

int protocol_http_read_callback(void *data, int length, char *bytes) {
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(data);
    if (length <= 0) return 0;
    // An encoded body reaches the HTML stream once it is decoded.
    if (conn->htmlstream != nullptr && conn->response != nullptr &&
        (conn->response->content_encoding == nullptr || conn->response->content_encoding[0] == '\0'))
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
            moved = net_chunked_transfer(&ch, conn, from, 1);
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
    HEADER *req = conn->request;
    VK_ASSERT(req != nullptr);  // dispatch hands over admitted requests only

    bool cached_copy = conn->cachemap != nullptr && !(conn->flags & CONN_REVALIDATE);
    char *text = nullptr;
    Upload up;
    if (cached_copy) {
        text = cached_header_text(conn);
        if (text == nullptr) {
            release_cache_object(conn);
            request_send_page(conn, "nocache", 404);
            return end_early(conn, -1, false);
        }
    } else {
        if (send_request(conn, &up) == SEND_CLIENT_FAILED) return end_early(conn, 1, true);
        text = next_header(conn);
        if (text == nullptr) return end_early(conn, -1, false);
    }

    // Validation and informational answers bring another header; each round
    // reads one.
    HEADER *resp = nullptr;
    for (int round = 0;; round++) {
        if (round >= RESPONSE_ROUNDS_MAX) {
            free(text);
            putlog(LOG_ERROR, "Bad response from server");
            request_send_page(conn, "badresponse", 502);
            return end_early(conn, -1, false);
        }
        text = raw_response_stage(conn, text);
        resp = http_header_parse_response(text);
        if (resp == nullptr) {
            free(text);
            putlog(LOG_ERROR, "Bad response from server");
            request_send_page(conn, "badresponse", 502);
            return end_early(conn, -1, false);
        }
        // An HTTP/0.9 reply has no header: what came is body data.
        if (resp->version == 0 && conn->server != nullptr)
            conn->server->PushFront(text, (int)strlen(text));
        free(text);
        text = nullptr;
        header_set(&resp->host, req->host);
        header_set(&resp->path, req->path);
        http_header_free(conn->response);
        conn->response = resp;
        header_variables(conn, "SERVER", resp->headers);
        if (!(conn->flags & CONN_PREFETCH) && profile_section != nullptr)
            profile_section->profiles_update(conn);

        if (has_command(conn, "cookies") && interface_cookies_show(conn))
            return end_early(conn, 1, false);
        if (has_command(conn, "mimeprofiles") && show_profiles(conn))
            return end_early(conn, 1, false);
        if (has_command(conn, "variables") && show_variables(conn))
            return end_early(conn, 1, false);

        // Every informational answer but a protocol switch is followed by
        // the real one; it says nothing of the connection.
        if (!cached_copy && resp->code >= 100 && resp->code <= 199 && resp->code != 101) {
            http_header_free(resp);
            conn->response = resp = nullptr;
            text = next_header(conn);
            if (text == nullptr) return end_early(conn, -1, false);
            continue;
        }
        {
            // A response without a body does not end at a close, whatever
            // its framing lines say: the client connection stays as it was.
            int kept_client = conn->keepalive_client;
            keepalive_check_server(conn);
            if (bodyless(conn)) conn->keepalive_client = kept_client;
        }

        if (!cached_copy && resp->code == 407 && conn->forward_type == FORWARD_HTTP_PROXY &&
            !(conn->flags & CONN_PROXY_AUTH_TRIED) &&
            (req->proxy_authorization != nullptr ||
             (conn->proxy_user != nullptr && conn->proxy_password != nullptr))) {
            // A streamed body that has begun to go up cannot go again: the
            // challenge is the client's, on a connection that is not kept.
            int answered = 0;
            if (up.started) conn->keepalive_server = 0;
            else answered = proxy_authenticate(conn);
            if (answered == PROXYAUTH_FAILED) {
                if (!(conn->flags & CONN_NO_CLIENT)) request_send_page(conn, "noconnect", 503);
                return end_early(conn, -1, false);
            }
            if (answered == 1) {
                http_header_free(resp);
                conn->response = resp = nullptr;
                conn->flags |= CONN_PROXY_AUTH_TRIED;
                if (resend_body(conn, &up) == SEND_CLIENT_FAILED) return end_early(conn, 1, true);
                text = next_header(conn);
                if (text == nullptr) return end_early(conn, -1, false);
                continue;
            }
            header_set(&resp->proxy_authenticate, nullptr);
        }

        if (conn->server == nullptr && conn->cachemap == nullptr) return end_early(conn, 1, false);

        // Cache settlement.
        if (cached_copy) {
            char age[32];
            snprintf(age, sizeof age, "%lu",
                     (unsigned long)(utc_time() - conn->cachemap->mtime));
            header_set(&resp->age, age);
            if (!(conn->flags & CONN_VALIDATED) &&
                (cache_section->flag_get(conn->cachemap) & CACHE_EXPIRED))
                header_set(&resp->warning, "110 stale cache");
            if (!transfer_limit_check(conn)) return end_early(conn, 1, false);
            break;
        }
        if (conn->cachemap != nullptr) {
            bool same = resp->code == 304;
            if (!same && resp->last_modified != nullptr) {
                time_t lm = last_modified_time(resp->last_modified);
                same = lm != -1 && lm == conn->cachemap->last_modified;
                if (same) {
                    // The body that follows is not wanted.
                    conn->keepalive_server = 0;
                    delete conn->server;
                    conn->server = nullptr;
                }
            }
            if (same) {
                conn->log.set_cachecode(CACHE_CODE_TCP_REFRESH_HIT);
                conn->flags &= ~CONN_REVALIDATE;
                conn->flags |= CONN_VALIDATED;
                cache_section->validated(conn->cachemap);
                http_header_free(resp);
                conn->response = resp = nullptr;
                putlog(LOG_CACHE, "validated: %s", conn->cachemap->key);
                statincr_cacherefreshhit(conn);
                cached_copy = true;
                text = cached_header_text(conn);
                if (text == nullptr) {
                    release_cache_object(conn);
                    request_send_page(conn, "nocache", 404);
                    return end_early(conn, -1, false);
                }
                continue;
            }
            statdecr_cachehit(conn);
            statincr_cachemiss(conn);
            statincr_cacherefreshmiss(conn);
            conn->log.set_cachecode(CACHE_CODE_TCP_REFRESH_MISS);
            putlog(LOG_CACHE, "failed validation: %s", conn->cachemap->key);
            release_cache_object(conn);
        }
        if (!transfer_limit_check(conn)) return end_early(conn, 1, false);
        break;
    }

    // Length and X-Cache.
    if (cached_copy) {
        frame_cached_copy(conn);
        xcache_header_update(conn, 0);
    } else {
        if (cacheable(req) && cacheable(resp)) {
            unsigned create = (conn->flags & CONN_PREFETCH) ? (CACHE_WRITING | CACHE_PREFETCHED)
                                                            : CACHE_WRITING;
            conn->cachemap = cache_section->cache_open(conn, req->url, resp->raw, create);
            if (conn->cachemap != nullptr) {
                putlog(LOG_CACHE, "create: %s", req->url);
                conn->flags |= CONN_CACHING;
            }
        }
        if ((conn->flags & CONN_PREFETCH) && conn->cachemap == nullptr)
            return end_early(conn, 1, false);
        xcache_header_update(conn, 1);
    }

    // Response policy.
    char status[16];
    snprintf(status, sizeof status, "%d", resp->code);
    if (template_section != nullptr && template_section->send(status, conn, resp->code)) {
        release_cache_object(conn);
        conn->log.Write();
        conn->log.apache_Write();
        return end_early(conn, 1, true);
    }
    if ((resp->code == 301 || resp->code == 302) && resp->location != nullptr) {
        redirect_section->redirect_do(conn, 1);
        if (conn->commands != nullptr && resp->location != nullptr) {
            std::unique_ptr<char, XFree> location(url_command_add(conn, resp->location));
            header_set(&resp->location, location.get());
        }
    }
    header_section->filter(conn, 2);

    if ((conn->flags & CONN_HEAD) || http_bodyless(resp->code)) {
        if (resp->code == 101) conn->keepalive_client = 0;  // the protocol it switches to is not relayed
        if (!send_response_header(conn)) conn->keepalive_client = 0;
        log_response(conn);
        return end_early(conn, 1, true);
    }
    if (has_command(conn, "mime") && mime_section->check_show(conn)) return end_early(conn, 1, true);
    if (has_command(conn, "headers") && show_headers(conn)) return end_early(conn, 1, true);
    if (!mime_section->check_and_block(conn)) {
        conn->log.set_cachecode(CACHE_CODE_TCP_DENIED);
        conn->log.status = resp->code;
        log_response(conn);
        return end_early(conn, 1, true);
    }
    putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", req->method,
           req->url != nullptr ? req->url : "-");
    statincr_httprequests(conn);
    if (prefetch_section != nullptr) prefetch_section->setup_callbacks(conn);

    // Buffering decision.
    if ((conn->flags & (CONN_PROCESSING | CONN_PREFETCH)) && buffer_check(conn)) {
        conn->flags |= CONN_BUFFERING;
        if (conn->cachemap != nullptr) {
            cache_section->flag_set(conn->cachemap, CACHE_FORCE);
        } else if (cacheable(req) && cacheable(resp)) {
            conn->cachemap = cache_section->cache_open(conn, req->url, resp->raw,
                                                       CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
            if (conn->cachemap != nullptr) {
                putlog(LOG_CACHE, "create: %s", req->url);
                conn->flags |= CONN_CACHING;
            }
        }
    }
    LOG_DEBUGF("buffering: %d processing: %d", (conn->flags & CONN_BUFFERING) ? 1 : 0,
               (conn->flags & CONN_PROCESSING) ? 1 : 0);

    if (conn->flags & CONN_BUFFERING) return serve_buffered(conn, cached_copy);

    if (cached_copy && !(conn->flags & CONN_CACHING)) {
        if (conn->htmlstream != nullptr && conn->cachemap->addr != nullptr) {
            conn->htmlstream->Add(conn->cachemap->addr, (int)conn->cachemap->size);
            conn->htmlstream->Add(nullptr, 0);
        }
        if (send_response_header(conn)) send_cached_body(conn);
    } else {
        stream_response(conn);
    }
    return end_logged(conn);
}
