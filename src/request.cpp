#include "request.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>

#include "connection.h"
#include "dispatch.h"
#include "filebuf.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "headerfilter.h"
#include "interface.h"
#include "limits_section.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "process.h"
#include "processors.h"
#include "profiles.h"
#include "proto_http.h"
#include "redirect.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "threads.h"
#include "transfer.h"
#include "urlcommand.h"
#include "views.h"

namespace {

// The interim answer a client that expects it gets before it sends its body.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What one run of the road knows about the request body.
struct Road {
    CONNECTION_T *conn = nullptr;
    int64_t body_length = 0;   // declared or de-chunked length of the body; of a
                               // chunked body streamed on, the bytes buffered first
};

const char *ip_of(const CONNECTION_T *conn) {
    return conn->client_ip != nullptr ? conn->client_ip : "-";
}

// Marks the worker's slot busy for a new request on conn.
void slot_start(CONNECTION_T *conn) {
    VK_ASSERT(conn->thread >= 0 && conn->thread < THREAD_TABLE_SIZE);
    // Copied before the lock is taken: a failing allocation logs.
    char *ip = xstrdup(conn->client_ip);
    char *old = nullptr;
    {
        MutexGuard g(threadlistlock);
        THREAD_T &t = threads[conn->thread];
        t.state = THREAD_BUSY;
        t.requests = conn->requests;
        old = t.ip;
        t.ip = ip;
    }
    free(old);
}

// Shows the request in the worker's slot (the interface's connection list).
void slot_describe(CONNECTION_T *conn) {
    const HEADER *r = conn->request;
    char *ip = xstrdup(conn->client_ip);
    char *url = xstrdup(r->url);
    char *method = xstrdup(r->method);
    char *old[3];
    {
        MutexGuard g(threadlistlock);
        THREAD_T &t = threads[conn->thread];
        old[0] = t.ip;
        old[1] = t.url;
        old[2] = t.method;
        t.ip = ip;
        t.url = url;
        t.method = method;
    }
    for (char *p : old) free(p);
}

// The access-log record names the forwarded client when the request names
// one, else the connecting one (never an earlier request's).
void log_client(CONNECTION_T *conn) {
    const char *forwarded = conn->request->x_forwarded_for;
    conn->log.client = forwarded != nullptr ? forwarded : ip_of(conn);
}

bool has_body(const HEADER *r) {
    return r->chunked != 0 || ((r->flags & HEADER_HAS_LENGTH) != 0 && r->content_length > 0);
}

// Marks whether the client sent a body that is still in its input.
void note_body(CONNECTION_T *conn, const HEADER *r) {
    if (has_body(r)) conn->flags |= CONN_CLIENT_UNREAD;
    else conn->flags &= ~(uint32_t)CONN_CLIENT_UNREAD;
}

// A request the road cannot take: a header too large, not HTTP or unsafe,
// or a body whose framing is broken.  What the client sent after it is
// left unread.
void refuse_malformed(CONNECTION_T *conn, const char *line) {
    putlog(LOG_WARNING, line, ip_of(conn));
    connection_close_client(conn, CONN_CLIENT_UNREAD);
    request_send_page(conn, "badrequest", 400);
}

// A parsed request the road takes on: one Host line at most, since two
// would let each hop serve another host.  false when it was refused.
bool take_request(CONNECTION_T *conn, HEADER *request) {
    if (request->flags & HEADER_HOST_REPEATED) {
        http_header_free(request);
        refuse_malformed(conn, "request: more than one Host line from %s");
        return false;
    }
    conn->request = request;
    note_body(conn, request);
    return true;
}

// "Expect: 100-continue" from an HTTP/1.1 client, which waits for the
// interim answer before it sends its body.
bool expects_continue(const HEADER *r) {
    const char *expect = header_line_get(r, "Expect");
    return r->version == 2 && expect != nullptr && strcasecmp(expect, "100-continue") == 0;
}

// Asks for the body the road is about to read.  The Expect line is then
// answered and leaves the request.
void continue_body(CONNECTION_T *conn) {
    HEADER *r = conn->request;
    if (!expects_continue(r) || !has_body(r)) return;
    header_line_remove(r, "Expect");
    if ((conn->flags & CONN_NO_CLIENT) || conn->client == nullptr) return;
    if (conn->client->Write(kContinue, (int)sizeof kContinue - 1) != -1) conn->client->Flush();
}

// A refusal by policy: the page, and no keep-alive.
void refuse(CONNECTION_T *conn, const char *page, int status) {
    connection_close_client(conn);
    request_send_page(conn, page, status);
}

void set_start_variables(CONNECTION_T *conn) {
    connection_variable_set(conn, "IP", ip_of(conn));
    const DecimalText port(conn->local_port);
    connection_variable_set(conn, "PORT", port.c_str());
    conn->log.port = port.c_str();
    connection_variable_set(conn, "TIME", DecimalText((unsigned long)time(nullptr)).c_str());
    connection_variable_set(conn, "INTERFACE", conn->local_ip != nullptr ? conn->local_ip : "");
    conn->log.interface = conn->variables["INTERFACE"];
    connection_variable_set(conn, "VERSION", RELEASE_TEXT);
    connection_variable_set(conn, "CLIENTID", DecimalText((unsigned)conn->client_id).c_str());
    conn->log.clientid = conn->client_id;
}

void set_request_variables(CONNECTION_T *conn, bool with_url) {
    const HEADER *r = conn->request;
    if (r->host != nullptr) connection_variable_set(conn, "HTTP_HOST", r->host);
    connection_variable_set(conn, "HTTP_FILE", r->path != nullptr ? r->path : "");
    connection_variable_set(conn, "HTTP_METHOD", r->method != nullptr ? r->method : "");
    connection_variable_set(conn, "HTTP_PROTO", r->protocol != nullptr ? r->protocol : "");
    connection_variable_set(conn, "HTTP_PORT", DecimalText(r->port).c_str());
    if (with_url) connection_variable_set(conn, "URL", r->url != nullptr ? r->url : "");
}

// Reads the header block; false when the road ends here.
bool read_header(Road &road, std::unique_ptr<char, XFree> &text, int *result) {
    CONNECTION_T *conn = road.conn;
    int timeout = general_timeout_get(conn, GENERAL_TIMEOUT_REQUEST);
    int outcome = HEADER_GET_NONE;
    text.reset(header_get(conn, NET_CLIENT, timeout, &outcome));
    conn->log.Reset();
    if (text != nullptr) return true;
    if (outcome == HEADER_GET_REFUSED) {
        refuse_malformed(conn, "request: invalid header recieved from %s");
        return false;
    }
    // Nothing arrived: no request was made.
    *result = REQUEST_NONE;
    if (conn->requests == 0) {
        putlog(LOG_WARNING, "request: timeout waiting for header from %s", ip_of(conn));
        connection_close_client(conn);
    }
    return false;
}

// Takes the URL commands out of the request; false when the road ends here.
bool extract_commands(CONNECTION_T *conn) {
    int rc = url_command_extract(conn);
    if (rc == URL_COMMAND_ANSWERED) return false;
    if (rc == URL_COMMAND_REFUSED) {
        refuse_malformed(conn, "request: invalid header received from %s");
        return false;
    }
    return true;
}

// Stage 5 sees and may replace the raw header text, which is then parsed
// anew.  false when the road ends here.
bool raw_request_stage(Road &road, std::unique_ptr<char, XFree> &text) {
    CONNECTION_T *conn = road.conn;
    if (!processors.Has(STAGE_RAW_REQUEST)) {
        // No callback to change the text: parsing it anew, taking it on
        // and taking its commands out again would only rebuild the request
        // the road holds, each step being a function of the same text.
        text.reset();
        url_command_log(conn->commands);
        header_variables(conn, "CLIENT", conn->request->headers);
        return true;
    }
    http_header_free(conn->request);
    conn->request = nullptr;
    Filebuf raw;
    int added = raw.Add(text.get(), (int)strlen(text.get()) + 1);
    text.reset();
    if (added != 1) {
        refuse_malformed(conn, "request: invalid header received from %s");
        return false;
    }
    processors.Execute(STAGE_RAW_REQUEST, conn, &raw);
    // A callback may have replaced the bytes, with or without a terminator.
    text.reset(raw.data != nullptr ? xstrndup(raw.data, strnlen(raw.data, (size_t)raw.size))
                                   : xstrdup(""));
    HEADER *request = http_header_parse_request(text.get());
    text.reset();
    if (request == nullptr) {
        refuse_malformed(conn, "request: invalid header received from %s");
        return false;
    }
    if (!take_request(conn, request)) return false;
    log_client(conn);
    if (!extract_commands(conn)) return false;
    url_command_log(conn->commands);
    header_variables(conn, "CLIENT", request->headers);
    return true;
}

// The body's bytes did not all come.
bool body_cut_short(CONNECTION_T *conn) {
    putlog(LOG_WARNING, "request: incomplete request body from %s", ip_of(conn));
    connection_close_client(conn);
    conn->flags |= CONN_TRANSFER_FAILED;
    return false;
}

// The body's framing is broken: nothing upstream gets the request.
bool body_malformed(CONNECTION_T *conn) {
    conn->flags |= CONN_TRANSFER_FAILED;
    refuse_malformed(conn, "request: malformed request body from %s");
    return false;
}

bool read_whole_body(Road &road, int64_t length) {
    CONNECTION_T *conn = road.conn;
    continue_body(conn);
    conn->body = http_transfer_filebuf(conn, NET_CLIENT);
    if (conn->body == nullptr || (conn->flags & CONN_TRANSFER_FAILED) != 0 ||
        (int64_t)conn->body->size != length)
        return body_cut_short(conn);
    conn->flags &= ~(uint32_t)CONN_CLIENT_UNREAD;
    return true;
}

bool read_sized_body(Road &road) {
    CONNECTION_T *conn = road.conn;
    int64_t length = conn->request->content_length;
    if ((uint64_t)length > conn->upload_limit) {
        refuse(conn, "uploadlimit", 200);
        return false;
    }
    conn->upload_bytes = length;
    road.body_length = length;
    unsigned limit = general_section->maxubuffer_get(conn);
    if ((uint64_t)length > limit) {
        if (forward_section != nullptr && forward_section->credentials_ahead(conn)) {
            // A parent that asks for credentials makes the request go twice.
            putlog(LOG_REQUEST,
                   "forced buffering of POST request for proxy that requries authentication");
            return read_whole_body(road, length);
        }
        conn->body = std::make_unique<Filebuf>().release();
        conn->flags |= CONN_DIRECT_POST;
        LOG_DEBUGF("request: content (%" PRId64 ") exceeds maximum upload buffer size (%u)",
                   length, limit);
        return true;
    }
    return read_whole_body(road, length);
}

// A chunked body is read de-chunked within the upload buffer limit and goes
// upstream with its real length.  A larger one is streamed: what was read
// is put back in front of the client's input as chunks again, and is held
// to the upload allowance as a declared length is (the HTTP handler holds
// the rest to it as it streams).
bool read_chunked_body(Road &road) {
    CONNECTION_T *conn = road.conn;
    unsigned limit = general_section->maxubuffer_get(conn);
    bool forced = forward_section != nullptr && forward_section->credentials_ahead(conn);
    std::unique_ptr<Filebuf> body = std::make_unique<Filebuf>();
    NET_CHUNKED chunked;
    continue_body(conn);
    int rc = net_chunked_read(&chunked, body.get(), conn, NET_CLIENT, forced ? -1 : (int64_t)limit);
    if (rc == NET_BODY_FAILED) {
        conn->body = body.release();
        return chunked.malformed ? body_malformed(conn) : body_cut_short(conn);
    }
    if (rc == NET_BODY_OVER) {
        std::string front = request_chunk_reframe(body->data, body->size, chunked.state,
                                                  chunked.left);
        if (!front.empty()) conn->client->PushFront(front.data(), (int)front.size());
        road.body_length = body->size;
        conn->body = std::make_unique<Filebuf>().release();
        conn->flags |= CONN_DIRECT_POST;
        LOG_DEBUGF("request: chunked content exceeds maximum upload buffer size (%u)", limit);
        return true;
    }
    conn->flags &= ~(uint32_t)CONN_CLIENT_UNREAD;
    road.body_length = body->size;
    conn->upload_bytes = body->size;
    conn->body = body.release();
    if ((uint64_t)road.body_length > conn->upload_limit) {
        refuse(conn, "uploadlimit", 200);
        return false;
    }
    return true;
}

bool read_body(Road &road) {
    CONNECTION_T *conn = road.conn;
    const HEADER *r = conn->request;
    if (r->chunked != 0) return read_chunked_body(road);
    if ((r->flags & HEADER_HAS_LENGTH) != 0) return read_sized_body(road);
    conn->body = std::make_unique<Filebuf>().release();
    return true;
}

// Who may ask for what; false when the request was refused.
bool admit(CONNECTION_T *conn) {
    HEADER *r = conn->request;
    if (r->type != HEADER_CONNECT) {
        if (interface_request(conn)) {
            putlog(LOG_REQUEST, "request for web interface from %s", ip_of(conn));
            interface_handle_request(conn);
            return false;
        }
        int need = r->type == HEADER_RELATIVE ? RIGHT_TRANSPARENT : RIGHT_PROXY;
        if ((conn->rights & need) == 0) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted an unacceptable protocol",
                   ip_of(conn));
            refuse(conn, "noaccess", 404);
            return false;
        }
        return true;
    }
    if ((conn->rights & RIGHT_CONNECT) == 0) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
               ip_of(conn));
        refuse(conn, "noaccess", 404);
        return false;
    }
    if (!general_section->cportrange_check(conn, r->port)) {
        putlog(LOG_SECURITY, "denied CONNECT request from %s to port %d", ip_of(conn), r->port);
        refuse(conn, "noaccess", 404);
        return false;
    }
    return true;
}

// A path-only request takes its host from the Host header; false when the
// road ends here.
bool host_from_header(CONNECTION_T *conn) {
    HEADER *r = conn->request;
    if ((conn->rights & RIGHT_HOST_HEADER) == 0 || r->host_header == nullptr) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a malformatted request",
               ip_of(conn));
        refuse(conn, "nofile", 404);
        return false;
    }
    std::string host;
    int port = r->port;
    if (!request_host_split(r->host_header, host, &port)) {
        refuse_malformed(conn, "request: invalid header received from %s");
        return false;
    }
    header_set(&r->host, host.c_str());
    r->port = port;
    profile_section->profiles_update(conn);
    if (redirect_section->redirect_do(conn, REDIRECT_MODE_REQUEST) == 1) return false;
    r = conn->request;
    if (r->port == conn->local_port) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a request to website on %d",
               ip_of(conn), r->port);
        refuse(conn, "nofile", 404);
        return false;
    }
    if (!header_complete(r)) {
        refuse_malformed(conn, "request: invalid header received from %s");
        return false;
    }
    r->type = HEADER_REQUEST;
    return true;
}

// Reads the request and takes it apart: the header, the client's
// keep-alive wish, the URL commands, the raw request stage and HEAD.
// false when the road ends here.
bool read_request(Road &road, int *result) {
    CONNECTION_T *conn = road.conn;
    std::unique_ptr<char, XFree> text;
    if (!read_header(road, text, result)) return false;
    HEADER *request = http_header_parse_request(text.get());
    if (request == nullptr) {
        refuse_malformed(conn, "request: invalid header recieved from %s");
        return false;
    }
    if (!take_request(conn, request)) return false;
    log_client(conn);
    keepalive_check_client(conn);
    if (!extract_commands(conn)) return false;
    profile_section->profiles_update(conn);
    if (!raw_request_stage(road, text)) return false;
    if (strcasecmp(conn->request->method, "HEAD") == 0) conn->flags |= CONN_HEAD;
    return true;
}

// The body and the request checks: authentication and processing, the
// limits (profiles again first: authentication may have named the user)
// and the body against the allowance they gave, the URL commands in force,
// redirects and "https".  false when the road ends here.
bool judge_request(Road &road) {
    CONNECTION_T *conn = road.conn;
    if (!read_body(road)) return false;
    set_request_variables(conn, false);
    if (!process_request(conn, conn->body)) return false;
    profile_section->profiles_update(conn);
    if (limit_section->check_and_block(conn) != 0) return false;
    conn->upload_bytes = road.body_length;
    if (road.body_length > 0 && (uint64_t)road.body_length > conn->upload_limit) {
        refuse(conn, "uploadlimit", 200);
        return false;
    }
    bypass_check(conn);
    if ((conn->rights & RIGHT_URL_COMMANDS) == 0) {
        url_command_free(conn->commands);
        conn->commands = nullptr;
    }
    if (url_command_find(conn->commands, "limits") != nullptr && limits_show(conn) == 1)
        return false;
    if (redirect_section->redirect_do(conn, REDIRECT_MODE_REQUEST) == 1) return false;
    HEADER *request = conn->request;
    if (url_command_find(conn->commands, "https") != nullptr) {
        if ((request->flags & HEADER_DEFAULT_PORT) != 0) request->port = 443;
        conn->flags |= CONN_HTTPS | CONN_SSL;
    }
    return true;
}

// Admission: the worker's slot, the request header filter, who may ask for
// what, the host of a path-only request, then the variables and the
// access-log record of the admitted request.  false when the road ends.
bool admit_request(Road &road) {
    CONNECTION_T *conn = road.conn;
    slot_describe(conn);
    header_section->filter(conn, HEADER_DIRECTION_REQUEST);
    if (!admit(conn)) return false;
    if (conn->request->type == HEADER_RELATIVE && conn->request->host == nullptr &&
        !host_from_header(conn))
        return false;
    const HEADER *request = conn->request;
    set_request_variables(conn, true);
    conn->log.method = request->method;
    if (request->url != nullptr) conn->log.url = request->url;
    conn->log.useragent = request->user_agent != nullptr ? request->user_agent : "-";
    conn->log.referer = request->referer != nullptr ? request->referer : "-";
    statincr_hosts(conn);
    return true;
}

// The road up to admission, then the dispatch; every return ends it.
void road_run(Road &road, int *result) {
    CONNECTION_T *conn = road.conn;
    slot_start(conn);
    if (conn->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ",
               conn->client != nullptr ? conn->client->fd : -1, ip_of(conn), conn->local_port);
    set_start_variables(conn);
    if (!read_request(road, result) || !judge_request(road) || !admit_request(road)) return;
    request_dispatch(conn);
}

}  // namespace

int handle_request(CONNECTION_T *conn) {
    Road road;
    road.conn = conn;
    int result = REQUEST_SERVED;
    road_run(road, &result);
    return result;
}

int request_send_page(CONNECTION_T *conn, const char *name, int status) {
    if (template_section->send(name, conn, status) == 1) return 1;
    if ((conn->flags & CONN_NO_CLIENT) == 0 && conn->client != nullptr &&
        strcasecmp(name, "unknown") != 0 && template_section->send("unknown", conn, status) == 1)
        return 1;
    connection_close_client(conn);
    return 0;
}

bool request_host_split(const char *value, std::string &host, int *port) {
    if (value == nullptr) return false;
    const char *colon = strchr(value, ':');
    host.assign(value, colon != nullptr ? (size_t)(colon - value) : strlen(value));
    for (char &c : host) c = (char)tolower((unsigned char)c);
    if (!header_host_check(host.c_str())) return false;
    if (colon == nullptr || colon[1] == '\0') return true;
    long number = 0;
    for (const char *p = colon + 1; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        number = number * 10 + (*p - '0');
        if (number > 65535) return false;
    }
    if (number < 1) return false;
    *port = (int)number;
    return true;
}

std::string request_chunk_reframe(const char *buffered, int64_t length, int state, int64_t left) {
    std::string out;
    char size[32];
    if (state == NET_CHUNK_DATA) {
        // The rest of the current chunk follows in the input, then its CRLF.
        // Summed without a sign: a sum past 63 bits makes a size line that
        // the streaming refuses, rather than wrapping to no chunk at all
        // and losing these bytes.
        const uint64_t joined = (uint64_t)length + (uint64_t)left;
        if (joined == 0) return out;
        snprintf(size, sizeof size, "%" PRIx64 "\r\n", joined);
        out.append(size);
        if (length > 0) out.append(buffered, (size_t)length);
        return out;
    }
    if (length <= 0) return out;
    snprintf(size, sizeof size, "%" PRIx64 "\r\n", (uint64_t)length);
    out.append(size);
    out.append(buffered, (size_t)length);
    out.append("\r\n");
    return out;
}
