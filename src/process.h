#pragma once
// The decisions the protocol handlers share: running the filter callbacks
// of a request (stages 7 and 1) and of a buffered response (stages 2 and
// 3), whether the client and the server connection stay open, whether a
// response body is collected whole before it is sent, the download
// allowance, and the registry of protocol handlers by scheme.  Everything
// here runs on the worker thread of the connection; the callbacks take
// their own sections' locks.
#include <string>
#include <vector>

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Runs stage 7 (authentication) and, unless a stage-7 callback built a
// response, stage 1 on the request; body is the request body buffer
// (conn->body, the callbacks may change it) or null.  When no callback
// built a response the body becomes what is sent upstream (a buffered body
// gets its length) and the result is 1.  Otherwise the local response is
// sent to the client with the body buffer as its page (conn->body when body
// is null) and a Content-Length of that page, the client connection closes
// when the request body is still unread (CONN_DIRECT_POST), the response is
// freed and conn->response cleared, and the result is 0.  Counts the
// request's identity in the statistics.  Blocks while the response is
// written; holds no lock.
int process_request(CONNECTION_T *conn, Filebuf *body);

// Runs stage 2 on a buffered response body and, unless a callback blocked
// it (then the page was sent and the log record says TCP_DENIED), stage 3.
// The request's cache object gets CACHE_CLEAN only when a virus scanner
// has a rule for the request and every scanner that has one found this
// body clean; a body that passed without a verdict stays unmarked, so that
// it is scanned again when it is served.  When a scanner blocked the body,
// the cache object is invalidated and released (conn->cachemap becomes
// null), whether the body was being stored or served from the cache.
// Returns 1 when the response may be sent, 0 when it was blocked.  Takes
// the cache mutex; blocks in the callbacks.
int process_response(CONNECTION_T *conn, Filebuf *body);

// What a virus scanner made of a response body.
enum ScanVerdict {
    SCAN_CLEAN = 0,       // scanned, no virus
    SCAN_INFECTED = 1,    // a virus: the scanner blocks the body
    SCAN_NO_VERDICT = 2,  // not scanned (daemon unreachable, unexpected answer): it passes
};
// Called by a scanner's stage-2 callback that has a rule for conn, once it
// knows the verdict on the body; process_response decides from these
// whether the cached copy may skip the scanners later.  An infected verdict
// invalidates conn's cache object at once, so the call must come before the
// scanner sends its block page.  Exported to plug-ins; takes the cache mutex.
void process_scan_verdict(CONNECTION_T *conn, int verdict);

// Sets conn->keepalive_client from the request: never for CONNECT or when
// Connection or Proxy-Connection says "close"; always when either says
// "keep-alive"; otherwise for HTTP/1.1.
void keepalive_check_client(CONNECTION_T *conn);
// Whether request r leaves its client connection open for another: 1, or
// 0 when it asked to close, is HTTP/1.0 without keep-alive, or is framed
// two ways.  What it becomes (a CONNECT's tunnel) is the caller's to judge.
int keepalive_request_keeps(const HEADER *r);

// Sets conn->keepalive_server from the response.  A response whose body
// ends only when the server closes (no length, not chunked) keeps neither
// side.  Otherwise a "close" in Connection or Proxy-Connection closes the
// server connection; a "keep-alive" in either, or HTTP/1.1, keeps it.
void keepalive_check_server(CONNECTION_T *conn);

// 1 when the client takes gzip or deflate (its Accept-Encoding read by
// accept_encoding_quality, unless the proxy asked for encoded content on
// its behalf, CONN_DECODE), else 0.
int accepts_encoded_content(CONNECTION_T *conn);
// 1 when the client takes every coding of a Content-Encoding value as it
// is (none without its own Accept-Encoding, or with CONN_DECODE), else 0:
// the body is then decoded for it.
int accepts_codings(CONNECTION_T *conn, const char *content_encoding);
// 1 when the response may be compressed for the client: a whole 200 that
// neither the response nor the request marks no-transform.
int compression_allowed(CONNECTION_T *conn);

// Whether the response body is to be collected whole (1) or streamed (0),
// decided before the body is read, when CONN_PROCESSING or CONN_PREFETCH
// is set.  A declared length over the download buffer limit streams unless
// the "process" command is given.  Runs the stage-4 callbacks; clears
// CONN_PROCESSING when no content check asked for the body.  Takes the
// general section's read lock.
int buffer_check(CONNECTION_T *conn);

// Sets conn->buffer_deadline from the general section's buffer wait: 0 for
// none, else the current time plus that many seconds.
void buffertimeout_set(CONNECTION_T *conn);
// Called by the data tap for each piece of body received: once the wait
// for a response that is being buffered into a new cache object has run
// out, the object goes on downloading without the client, which gets the
// progress page and loses its connection (CONN_NO_CLIENT).
void buffertimeout_check(CONNECTION_T *conn);

// Whether the response's declared length fits the download allowance
// (1); cached objects (unless CONN_LIMIT_CACHED) always pass, and so do
// responses without a length unless the allowance is already spent and
// they may have a body.  Otherwise logs, sends "downloadlimit" with status
// 200 before any header and returns 0.  Blocks while the page is written.
int transfer_limit_check(CONNECTION_T *conn);

// A protocol handler: serves the request on conn; its result is passed on.
typedef int (*protocol_handler_t)(CONNECTION_T *conn);

struct Protocol {
    protocol_handler_t handler = nullptr;
    std::string scheme;
};

// Handlers by URL scheme, offered a request before the built-in HTTP and
// FTP handlers.  The program registers none: plug-ins do, while they load,
// before any worker runs, so Execute reads without a lock.
class Protocols {
public:
    // Appends the handler for scheme; 0 when the handler is registered
    // already (under any scheme), else 1.
    int Add(protocol_handler_t handler, const char *scheme);
    // Removes the first entry of handler; 1 when there was one.
    int Remove(protocol_handler_t handler);
    // Calls the handler of the first entry whose scheme equals scheme
    // exactly and returns its result; -1 when none is registered.
    int Execute(const char *scheme, CONNECTION_T *conn) const;

private:
    std::vector<Protocol> entries_;
};

// The process's registry, exported to plug-ins; never destroyed.
extern Protocols &protocols;
