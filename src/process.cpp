#include "process.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "accesslog.h"
#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "processors.h"
#include "proto_http.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

// Never destroyed: workers may still read it while the process exits.
Protocols &protocols = *new Protocols;

namespace {

// Sends the response a stage-7 or stage-1 callback built, with page as its
// body, and frees it.
void local_response_send(CONNECTION_T *conn, Filebuf *page) {
    HEADER *response = conn->response;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page != nullptr ? page->size : 0;
    response->chunked = 0;
    // The rest of a body left in the socket would be read as the next request.
    if ((conn->flags & CONN_DIRECT_POST) != 0) connection_close_client(conn);
    if (header_send(response, conn, NET_CLIENT, HEADER_KIND_RESPONSE) == 1 && page != nullptr)
        http_send_body(conn, page);
    http_header_free(response);
    conn->response = nullptr;
}

bool command_given(const CONNECTION_T *conn, const char *name) {
    return url_command_find(conn->commands, name) != nullptr;
}

}  // namespace

int process_request(CONNECTION_T *conn, Filebuf *body) {
    processors.Execute(STAGE_AUTHENTICATE, conn, body);
    if (conn->user != nullptr) {
        // An identity is longer than a short string: one copy serves all three.
        const std::string user = conn->user;
        if (global != nullptr) global->stats.Count("users", user, STAT_NUMBER);
        conn->log.username = user;
        conn->variables["USERNAME"] = user;
    }
    if (conn->response == nullptr) processors.Execute(STAGE_REQUEST_MODIFY, conn, body);
    if (conn->response == nullptr) {
        HEADER *request = conn->request;
        // A streamed body keeps the framing it arrives in; a buffered one
        // goes upstream with its real length.
        if (request != nullptr && (conn->flags & CONN_DIRECT_POST) == 0) {
            request->chunked = 0;
            if (body != nullptr && body->size > 0) {
                request->flags |= HEADER_HAS_LENGTH;
                request->content_length = body->size;
            }
        }
        return 1;
    }
    local_response_send(conn, body != nullptr ? body : conn->body);
    return 0;
}

int process_response(CONNECTION_T *conn, Filebuf *body) {
    conn->flags &= ~(uint32_t)(CONN_SCAN_CLEAN | CONN_SCAN_UNCHECKED | CONN_SCAN_INFECTED);
    if (processors.Execute(STAGE_RESPONSE_CHECK, conn, body) == 1) {
        conn->log.set_cachecode(CACHE_CODE_TCP_DENIED);
        return 0;
    }
    processors.Execute(STAGE_RESPONSE_MODIFY, conn, body);
    // The scanners skip a cached copy marked clean, so only a body that every
    // scanner with a rule here actually judged clean is marked.
    if ((conn->flags & CONN_SCAN_CLEAN) && !(conn->flags & CONN_SCAN_UNCHECKED) &&
        conn->cachemap != nullptr && cache_section != nullptr)
        cache_section->flag_set(conn->cachemap, CACHE_CLEAN);
    return 1;
}

void process_scan_verdict(CONNECTION_T *conn, int verdict) {
    if (conn == nullptr) return;
    switch (verdict) {
    case SCAN_CLEAN: conn->flags |= CONN_SCAN_CLEAN; break;
    case SCAN_INFECTED:
        conn->flags |= CONN_SCAN_INFECTED;
        // Whoever asks for it next must not get what a scanner refused, and
        // the scanner's block page takes time to send: the copy goes now,
        // before it.  Other blocks depend on the client's profiles, so only
        // a scanner's verdict drops the copy for everybody.
        if (conn->cachemap != nullptr && cache_section != nullptr) {
            cache_section->invalidate(conn->cachemap);
            conn->cachemap = nullptr;
        }
        break;
    default: conn->flags |= CONN_SCAN_UNCHECKED; break;
    }
}

int keepalive_request_keeps(const HEADER *r) {
    // A request framed both ways may be read another way by another hop:
    // nothing after it is taken for a next request.
    if (r == nullptr || r->keep_alive == 0 || r->proxy_keep_alive == 0 ||
        (r->flags & HEADER_LENGTH_AND_CHUNKED))
        return 0;
    if (r->keep_alive == 1 || r->proxy_keep_alive == 1) return 1;
    return r->version == 2 ? 1 : 0;
}

void keepalive_check_client(CONNECTION_T *conn) {
    const HEADER *r = conn->request;
    conn->keepalive_client = r != nullptr && r->type != HEADER_CONNECT ? keepalive_request_keeps(r) : 0;
}

void keepalive_check_server(CONNECTION_T *conn) {
    const HEADER *r = conn->response;
    if (r == nullptr || ((r->flags & HEADER_HAS_LENGTH) == 0 && r->chunked == 0) ||
        (r->flags & HEADER_UNTIL_CLOSE) != 0) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    } else if (r->keep_alive == 0 || r->proxy_keep_alive == 0 ||
               (r->flags & HEADER_LENGTH_AND_CHUNKED)) {
        // The server has said it closes (a pooled connection would be
        // dead), or framed its answer two ways: what follows the chunks is
        // never read as the next answer.
        conn->keepalive_server = 0;
    } else {
        conn->keepalive_server =
            r->keep_alive == 1 || r->proxy_keep_alive == 1 || r->version == 2 ? 1 : 0;
    }
    LOG_DEBUGF("protocol: keepalive_server = %d", conn->keepalive_server);
}

int accepts_encoded_content(CONNECTION_T *conn) {
    const char *accept = conn->request != nullptr ? conn->request->accept_encoding : nullptr;
    if ((conn->flags & CONN_DECODE) == 0 && accept != nullptr &&
        (accept_encoding_quality(accept, "gzip") > 0 ||
         accept_encoding_quality(accept, "deflate") > 0))
        return 1;
    LOG_DEBUGF("request: client doesn't support encoded content");
    return 0;
}

int accepts_codings(CONNECTION_T *conn, const char *content_encoding) {
    if ((conn->flags & CONN_DECODE) != 0 || conn->request == nullptr) return 0;
    for (const std::string &coding : header_list_members(content_encoding))
        if (accept_encoding_quality(conn->request->accept_encoding, coding.c_str()) == 0) return 0;
    return 1;
}

int compression_allowed(CONNECTION_T *conn) {
    const HEADER *request = conn->request;
    const HEADER *response = conn->response;
    // A part of a body, or one its sender wants left as it is, would reach
    // the client as something else than what was asked for.
    return request != nullptr && response != nullptr && response->code == 200 &&
                   !header_list_directive(response->cache_control, "no-transform") &&
                   !header_list_directive(request->cache_control, "no-transform")
               ? 1
               : 0;
}

int buffer_check(CONNECTION_T *conn) {
    const HEADER *request = conn->request;
    const HEADER *response = conn->response;
    if (request == nullptr || response == nullptr) return 0;
    if ((response->flags & HEADER_HAS_LENGTH) != 0 &&
        (uint64_t)response->content_length > general_section->maxdbuffer_get(conn) &&
        !command_given(conn, "process")) {
        LOG_DEBUGF("request: warn: response exceeds maximum download buffer size");
        // A scanner or filter that wanted this body never sees it: that
        // must not pass without a word at the default log mask.
        if ((conn->flags & CONN_PREFETCH) == 0 &&
            processors.Execute(STAGE_BUFFER_DECIDE, conn, nullptr) != 0)
            putlog(LOG_WARNING,
                   "warn: %s (%" PRIu64 " bytes) above the download buffer limit passed unscanned",
                   request->url != nullptr ? request->url : "-",
                   (uint64_t)response->content_length);
        return 0;
    }
    bool encoded = content_coded(response->content_encoding);
    if ((conn->flags & CONN_PREFETCH) != 0) return conn->htmlstream != nullptr && encoded ? 1 : 0;
    if (encoded && accepts_codings(conn, response->content_encoding) == 0) return 1;
    if (response->chunked != 0 && request->version == 1) return 1;
    if (processors.Execute(STAGE_BUFFER_DECIDE, conn, nullptr) != 0) return 1;
    conn->flags &= ~(uint32_t)CONN_PROCESSING;
    if (command_given(conn, "raw") || command_given(conn, "htmltree") ||
        (encoded && conn->htmlstream != nullptr))
        return 1;
    if (general_section->compressout_get(conn) == 1 && request->accept_encoding != nullptr &&
        response->content_type != nullptr && !encoded && accepts_encoded_content(conn) == 1 &&
        compression_allowed(conn) == 1 &&
        general_section->encodemime_check(conn, response->content_type))
        return 1;
    return 0;
}

void buffertimeout_set(CONNECTION_T *conn) {
    int wait = general_section->bufferwait_get(conn);
    LOG_DEBUGF("request: buffer timeout: %d", wait);
    conn->buffer_deadline = wait != 0 ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T *conn) {
    if (conn->client == nullptr || (conn->flags & CONN_NO_CLIENT)) return;
    if (!(conn->flags & CONN_BUFFERING) || !(conn->flags & CONN_CACHING)) return;
    if (conn->buffer_deadline == 0 || conn->cachemap == nullptr || time(nullptr) < conn->buffer_deadline)
        return;
    cache_section->flag_set(conn->cachemap, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(conn, conn->cachemap);
    connection_close_client(conn);
    delete conn->client;
    conn->client = nullptr;
    conn->flags |= CONN_NO_CLIENT;
}

int transfer_limit_check(CONNECTION_T *conn) {
    const HEADER *response = conn->response;
    if (response == nullptr) return 1;
    if (conn->cachemap != nullptr && (conn->flags & CONN_LIMIT_CACHED) == 0) return 1;
    // Bodies may be larger than any 32-bit allowance: "no limit" must stay
    // no limit for them.
    if (conn->download_limit == CONN_NO_LIMIT) return 1;
    bool bodyless = connection_response_bodyless(conn);
    if ((response->flags & HEADER_HAS_LENGTH) == 0) {
        // A body of unknown length cannot start on a spent allowance: its
        // first byte would stop it, and what the client got would look
        // like a whole empty body.
        if (conn->download_limit != 0 || bodyless) return 1;
    } else if ((uint64_t)response->content_length <= conn->download_limit) {
        return 1;
    }
    putlog(LOG_WARNING, "limits: transfer would exceed transfer limit");
    if (template_section != nullptr) template_section->send("downloadlimit", conn, 200);
    return 0;
}

int Protocols::Add(protocol_handler_t handler, const char *scheme) {
    for (const Protocol &p : entries_)
        if (p.handler == handler) return 0;
    Protocol p;
    p.handler = handler;
    p.scheme = scheme != nullptr ? scheme : "";
    entries_.push_back(std::move(p));
    return 1;
}

int Protocols::Remove(protocol_handler_t handler) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->handler == handler) {
            entries_.erase(it);
            return 1;
        }
    }
    return 0;
}

int Protocols::Execute(const char *scheme, CONNECTION_T *conn) const {
    if (scheme == nullptr) return -1;
    for (const Protocol &p : entries_)
        if (p.scheme == scheme) return p.handler(conn);
    return -1;
}
