#pragma once
// The record of one client connection and of the request being served on
// it.  One thread uses a record at a time (its worker, or the client pool
// while it is idle), so the record has no lock.
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "accesslog.h"
#include "misc.h"

class Socket;
class Filebuf;
class HTMLStream;
class Stats;
struct HEADER;
struct CACHEMAP;
struct url_command_t;

// CONNECTION_T.flags: per-request bits, 0 at creation and after each request.
enum ConnFlag : uint32_t {
    CONN_BUFFERING = 0x1,          // the response body is collected whole before it is sent
    CONN_REVALIDATE = 0x2,         // a conditional request goes upstream
    CONN_VALIDATED = 0x4,          // validation succeeded: no stale-cache warning
    CONN_CACHING = 0x8,            // the response is being stored into a new cache object
    CONN_PROXY_AUTH_TRIED = 0x10,  // credentials were sent to the parent once
    CONN_OFFLINE = 0x20,           // serve from the cache only
    CONN_PROCESSING = 0x40,        // the response may need content processing
    CONN_POOLED_SERVER = 0x80,     // the server socket came from the server pool
    CONN_LIMIT_CACHED = 0x100,     // the download allowance applies to cached objects too
    CONN_PREFETCH = 0x200,         // internal prefetch request
    CONN_DECODE = 0x400,           // encoded content was asked for on the client's behalf
    CONN_TRANSFER_FAILED = 0x800,  // transfer incomplete or stopped: no keep-alive
    CONN_HTTPS = 0x1000,           // no HTTP parent proxy may be chosen
    CONN_SSL = 0x2000,             // the server socket speaks SSL
    CONN_NO_CLIENT = 0x4000,       // nothing is written to a client; closed after the request
    CONN_NO_TAP = 0x8000,          // no data tap on the server socket
    CONN_HEAD = 0x10000,           // no response body goes to the client
    CONN_CARP_PEER = 0x20000,      // another array member caches this object
    CONN_DIRECT_POST = 0x40000,    // the request body streams from client to server
    // This proxy verified the client's own credentials (Basic or PAM): its
    // Proxy-Authorization never leaves for a parent.
    CONN_CREDENTIALS_CHECKED = 0x80000,
    // Verdicts of the virus scanners that have a rule for this request, on
    // the body of its response (process_scan_verdict).
    CONN_SCAN_CLEAN = 0x100000,      // a scanner found the body clean
    CONN_SCAN_UNCHECKED = 0x200000,  // a scanner gave no verdict: it passed unscanned
    CONN_SCAN_INFECTED = 0x400000,   // a scanner found a virus and blocked the body
    // The client's request (its body, or the rest of a refused header) is
    // not all read: the connection is not kept, and it ends gracefully.
    CONN_CLIENT_UNREAD = 0x800000,
    // A body sent to the client until the close stopped short: the
    // connection ends with a reset, so the cut body never looks whole.
    CONN_CLIENT_CUT = 0x1000000,
};

// CONNECTION_T.auth_flags: kept for the life of the connection.
enum ConnAuthFlag : uint32_t {
    CONN_EXTERNAL_AUTH_FAILED = 0x1,  // no authentication program runs again
    CONN_AUTH_REQUIRED = 0x2,         // a 401 or 407 challenge is due
    // The client sent credentials upstream that authenticate the TCP
    // connection, not the request (NTLM, Negotiate): the server connections
    // it uses from then on are pooled for it alone.
    CONN_UPSTREAM_BOUND = 0x4,
};

// CONNECTION_T.rights: from the matched access entry; 0 after each request.
enum ConnRight : int {
    RIGHT_INTERFACE = 0x1,     // web-interface pages
    RIGHT_PROXY = 0x2,         // absolute-URL requests
    RIGHT_TRANSPARENT = 0x4,   // path-only requests
    RIGHT_HOST_HEADER = 0x8,   // the Host header names the host of a path-only request
    RIGHT_CONNECT = 0x10,      // CONNECT tunnels
    RIGHT_BYPASS = 0x20,       // the "bypass" URL command is honoured
    RIGHT_URL_COMMANDS = 0x40, // URL commands are honoured
};

// CONNECTION_T.bypass: filters this request skips.
enum BypassFlag : uint32_t {
    BYPASS_URL_FILTER = 0x1,
    BYPASS_HEADER_FILTER = 0x2,
    BYPASS_MIME_FILTER = 0x4,
    BYPASS_REDIRECT = 0x8,
    BYPASS_COOKIE_FILTER = 0x10,
    BYPASS_EXTERNAL = 0x40,
    BYPASS_FORWARD = 0x80,
    BYPASS_KEYWORD_FILTER = 0x100,
    BYPASS_DNSBL = 0x200,
    BYPASS_LIMITS = 0x400,
    BYPASS_ANTIVIRUS = 0x800,
    BYPASS_URL_BLACKLIST = 0x2000,
};

// CONNECTION_T.forward_type: how the server is reached.
enum ForwardType : int {
    FORWARD_HTTP_PROXY = 0,     // HTTP parent proxy
    FORWARD_SOCKS4 = 1,
    FORWARD_SOCKS5 = 2,
    FORWARD_CONNECT_PROXY = 3,  // parent proxy through a CONNECT tunnel
    FORWARD_DIRECT = 4,
};

// No download or upload limit.
constexpr uint32_t CONN_NO_LIMIT = 0xFFFFFFFFu;

// Heap strings are malloc'd and owned by the record unless said otherwise.
struct CONNECTION_T {
    int thread = 0;                 // slot of the serving worker
    uint32_t client_id = 0;         // never 0 once accepted
    uint32_t flags = 0;             // ConnFlag
    uint32_t auth_flags = 0;        // ConnAuthFlag
    Socket *client = nullptr;       // deleted by net_close; null without a client
    Socket *server = nullptr;       // this request's upstream; pooled or deleted by the worker
    int prefetch_depth = 0;
    char *client_ip = nullptr;
    int local_port = 0;
    char *local_ip = nullptr;
    int requests = 0;               // requests already served on this connection
    int keepalive_client = 0;
    int keepalive_server = 0;
    time_t buffer_deadline = 0;     // when a buffering client gets the progress page; 0 none
    int64_t download_bytes = 0;
    uint32_t download_limit = CONN_NO_LIMIT;
    int64_t upload_bytes = 0;
    uint32_t upload_limit = CONN_NO_LIMIT;
    char *proxy_authorization = nullptr;  // sent to a parent only while answering it
    char *proxy_host = nullptr;           // parent or SOCKS server; freed after each request
    int proxy_port = 0;
    int forward_type = FORWARD_DIRECT;
    char *user = nullptr;                 // identity "name@address" for logs and statistics
    char *proxy_user = nullptr;           // parent credentials, kept for the connection
    char *proxy_password = nullptr;
    char *proxy_domain = nullptr;
    std::string login_user;               // interface login of the access entry
    std::string login_password;
    int rights = 0;                       // ConnRight
    uint32_t bypass = 0;                  // BypassFlag
    url_command_t **commands = nullptr;   // null-terminated; freed by url_command_free
    StringList profiles;                  // profile names of this request
    CACHEMAP *cachemap = nullptr;         // one reference, released by the worker
    HEADER *request = nullptr;            // freed by http_header_free
    HEADER *response = nullptr;           // freed by the handler that used it
    Filebuf *body = nullptr;              // owned
    HTMLStream *htmlstream = nullptr;     // owned
    std::map<std::string, std::string> variables;  // template and rule variables
    LogEntry log;
    Stats *userstats = nullptr;           // shared reference, released by userstats_release
};

// A new record: every count, flag and pointer 0 or null, no limits, direct
// forwarding, a fresh log record.  Allocation failure is fatal.
[[nodiscard]] CONNECTION_T *connection_new();

// Releases what one request left in the record and makes it ready for the
// next: the command list, HTML stream and body (freed), proxy_host, the
// response (only forgotten: its handler freed it), the variables and
// profiles, rights and bypass (0) and the request header (freed).  The
// keep-alive flags are settled (connection_keepalive_settle).  Unless the
// record has no client, requests grows by one and flags become 0.  The
// worker has already released the cache object and the server socket
// (asserted).
// Returns 1 when the connection stays open for another request, 0 when
// the caller must close it (no client, or no keep-alive).
[[nodiscard]] int connection_reset(CONNECTION_T *conn);

// conn->variables[name] = value.  A name not yet set takes a node the
// thread kept from an earlier request's variables, when it has one: the
// same names come back at every request, and their nodes and texts need
// not be allocated again.
void connection_variable_set(CONNECTION_T *conn, std::string_view name, std::string_view value);

// Ends keep-alive of the client connection with this request; the
// response header says so when it has not gone yet.  ending adds what the
// close needs, as CONN_CLIENT_* bits: CONN_CLIENT_UNREAD when the client's
// input is not all read (a graceful ending), CONN_CLIENT_CUT after a body
// until close that stopped short (a reset), 0 for a plain close.
void connection_close_client(CONNECTION_T *conn, uint32_t ending = 0);

// The one decision, at the end of a request, of which connections stay:
// after a failed transfer neither (keepalive_client and keepalive_server
// 0), after a request whose client input is left unread or whose body to
// the client was cut not the client's.  Otherwise both stay as the request
// left them.  Idempotent; the worker takes it before it pools the server
// connection, and connection_reset takes it again.
void connection_keepalive_settle(CONNECTION_T *conn);

// Whether the response of conn's request carries no body, whatever its
// framing lines say: no response yet, a HEAD request (as the client sent
// it, or as it went upstream after a rewrite), or a status of 1xx, 204 or
// 304.
bool connection_response_bodyless(const CONNECTION_T *conn);

// The owner under which conn's server connections are pooled and looked
// up (serverpool_key_t.owner): its client_id once credentials that a
// server binds to the TCP connection (an Authorization of the scheme NTLM
// or Negotiate) have gone upstream from this client connection, else 0
// (shared).  Marks the connection when the current request carries such
// credentials; the mark lasts as long as the connection.
uint32_t connection_pool_owner(CONNECTION_T *conn);

// Whether the request is answered from the cache object it holds without
// asking a server: an object is held and it is not being revalidated.
bool connection_cached_copy(const CONNECTION_T *conn);

// Most a graceful ending reads and drops of what the client still sends,
// and the longest it waits for it.
constexpr int64_t CONNECTION_DRAIN_MAX = 1048576;
constexpr int CONNECTION_DRAIN_MS = 2000;

// The one way a client connection ends after its last answer; closes it
// with net_close (conn is freed).  how holds the request's
// CONN_CLIENT_UNREAD and CONN_CLIENT_CUT bits (taken before the flags were
// reset).  After a cut body the answer is flushed and, once the kernel has
// sent it (waiting up to CONNECTION_DRAIN_MS), the connection is reset.
// When the client's input was not all read, or bytes of it wait in the
// socket, the answer is flushed, the sending side shut, and what the client
// still sends read and dropped (up to CONNECTION_DRAIN_MAX bytes or
// CONNECTION_DRAIN_MS) before the close: closing on unread input would
// reset the connection and could destroy the answer before the client read
// it.  Otherwise a plain close.  Blocks up to CONNECTION_DRAIN_MS; holds no
// lock.
void connection_end(CONNECTION_T *conn, uint32_t how);

// Frees the record and what it keeps for the life of the connection: its
// strings, its profiles, its reference to userstats (the last one deletes
// them) and the server connections pooled for it alone.  Sockets,
// headers, body, HTML stream and commands must have been released before
// (worker loop, net_close).  Null is ignored.  Takes atomlock and the
// server pool's mutex: hold no leaf lock, nor the server pool's.
void connection_free(CONNECTION_T *conn);
