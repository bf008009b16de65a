#pragma once
// The HTTP header record: reading a header block from a socket, parsing
// request and response headers, and writing a record back out as a request
// to an origin server, a request to a parent proxy or a response to the
// client.  A record belongs to one thread at a time (the worker serving its
// connection); nothing here takes a lock of its own.
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "transfer_types.h"

class Filebuf;
struct CONNECTION_T;
struct CACHEMAP;

// HEADER.type
enum HeaderType : int {
    HEADER_CONNECT = 0,   // CONNECT host:port
    HEADER_RESPONSE = 1,
    HEADER_REQUEST = 2,   // absolute URL
    HEADER_RELATIVE = 3,  // path only
};

// HEADER.flags
enum HeaderFlag : uint32_t {
    HEADER_FILTERED = 0x1,      // send `filtered` instead of `headers`
    HEADER_HAS_LENGTH = 0x2,    // content_length is valid
    HEADER_DEFAULT_PORT = 0x4,  // the request named no port; the scheme's is used
    // A response whose Transfer-Encoding is not plain "chunked": its body
    // runs until the server closes, so that connection is never kept.
    HEADER_UNTIL_CLOSE = 0x8,
    // Content-Length came beside chunked coding, or chunked coding came in
    // an HTTP/1.0 message: the chunks frame the body, and the connection
    // the message came on ends after it, so that bytes the other reading
    // would take for a next message never are one.
    HEADER_LENGTH_AND_CHUNKED = 0x10,
    // The request had more than one Host line; it is refused.
    HEADER_HOST_REPEATED = 0x20,
    // A response whose transfer codings are anything but a final "chunked"
    // ("identity" aside): its body cannot be framed, so it is refused
    // (HEADER_UNTIL_CLOSE is set with it).
    HEADER_CODING_REFUSED = 0x1000,
    // Connection names a field other than the hop-by-hop ones: those
    // fields are read here but never passed on.
    HEADER_CONNECTION_FIELDS = 0x2000,
    // Connection names a field the cache reads (Cache-Control, Expires,
    // Date, Age, Vary, Set-Cookie, ETag, Last-Modified, any Content-
    // field): the next hop would see another response than the one
    // stored, so it is never stored.
    HEADER_CONNECTION_CACHED = 0x4000,
    // A recognised field came on more than one line.
    HEADER_FIELD_REPEATED = 0x8000,
};

// Limits of what is read and parsed.  Anything larger is refused whole,
// never cut: a cut header would be fetched, filtered or cached as if it
// were the request.
constexpr int HEADER_MAX = 65536;        // a whole block, its blank line included
constexpr int HEADER_LINE_MAX = 4095;    // one line, without its CR LF
constexpr int HEADER_TARGET_MAX = 2047;  // the request target
constexpr int HEADER_METHOD_MAX = 23;
constexpr int HEADER_VERSION_MAX = 9;    // the request's version word
constexpr int HEADER_CREDENTIAL_MAX = 128;   // user and password in the target
constexpr int HEADER_STATUS_LINE_MAX = 255;  // first response line with its LF
// url holds scheme, host, port and path; a path-only request whose host
// comes from the Host header may need more than the target limit.
constexpr int HEADER_URL_MAX = 4095;
// Via and X-Cache values this proxy builds.
constexpr int HEADER_TRACE_MAX = 1023;

// One header line as received.
struct HTTP_HEADER {
    HTTP_HEADER() = default;
    // A line made here, written with one blank after the colon.
    HTTP_HEADER(int pass_value, std::string line_name, std::string line_value)
        : pass(pass_value), name(std::move(line_name)), value(std::move(line_value)) {}

    int pass = 1;       // 1: written out as received; 0: recognised, rebuilt from
                        // its field or dropped
    std::string name;   // as received
    std::string value;  // without the spaces and tabs around it
    // The white space around the value as received: a line written out as
    // received goes byte for byte.  A line made here has one blank.
    std::string space_before = " ";
    std::string space_after;
};

// A parsed request or response header.  Every char* is a malloc'd string
// owned by the record (null when unset); replace one by freeing the old
// value.  Create with header_new, free with http_header_free.
struct HEADER {
    char *raw = nullptr;       // the text as received, up to and including the blank line
    char *url = nullptr;       // "scheme://host:port/path"; null for a path-only
                               // request until its host is known
    int type = HEADER_RELATIVE;  // HeaderType
    int version = 1;           // 0 HTTP/0.9, 1 HTTP/1.0 and others, 2 HTTP/1.1
    int port = 0;
    int code = -1;             // response status; -1 unset
    int64_t content_length = 0;  // valid with HEADER_HAS_LENGTH
    int chunked = 0;
    int keep_alive = -1;       // Connection: 1 keep-alive, 0 close, -1 absent
    int proxy_keep_alive = -1; // Proxy-Connection, the same
    char *user = nullptr;      // from the target, decoded
    char *password = nullptr;
    char *method = nullptr;
    char *protocol = nullptr;  // lower case; "connect" for CONNECT
    char *host = nullptr;      // decoded, lower case
    char *path = nullptr;      // "/" when the target has none
    char *referer = nullptr;
    char *user_agent = nullptr;
    char *location = nullptr;
    char *content_type = nullptr;
    char *content_encoding = nullptr;
    char *accept_encoding = nullptr;
    char *www_authenticate = nullptr;
    char *authorization = nullptr;
    char *range = nullptr;
    char *proxy_authenticate = nullptr;
    char *proxy_authorization = nullptr;
    char *host_header = nullptr;
    char *content_type_base = nullptr;  // Content-Type up to its first ';', trimmed
    char *cache_control = nullptr;
    char *expires = nullptr;
    char *if_modified_since = nullptr;
    char *last_modified = nullptr;
    char *warning = nullptr;   // set only for cached copies, never from received text
    char *age = nullptr;       // likewise
    char *x_cache = nullptr;
    char *x_forwarded_for = nullptr;
    char *via = nullptr;
    char *encapsulated = nullptr;
    std::list<HTTP_HEADER> headers;   // every accepted line, in order received
    std::list<HTTP_HEADER> filtered;  // built by header filtering
    uint32_t flags = 0;               // HeaderFlag
};

// An empty record: code and both keep-alive fields -1, no strings, empty
// lists, chunked and flags 0.  The creator sets type, version, port and,
// with HEADER_HAS_LENGTH, content_length.  Allocation failure is fatal.
HEADER *header_new();
// Frees every string, both lists and the record; null is ignored.
void http_header_free(HEADER *header);
// Appends a copy of line to lines.  Empties lines.  Together they let a
// thread's next header reuse the nodes and string room of its last one
// instead of allocating every line afresh.
void header_lines_push(std::list<HTTP_HEADER> &lines, const HTTP_HEADER &line);
void header_lines_clear(std::list<HTTP_HEADER> &lines);
// Deep copy: every string, both lists and every number.  Null gives null.
[[nodiscard]] HEADER *http_header_dup(const HEADER *header);
// Replaces a string field of a record with a copy of value (null clears it).
void header_set(char **field, const char *value);

// Length of the header block at the start of text, up to and including the
// line feed that ends its first empty line (only CRs between two LFs), at
// most max; 0 for max 0 or an empty text; the text's length (at most max)
// when it holds no empty line.
int header_length(const char *text, int max);
// HEADER_RESPONSE when text starts with "HTTP/" ignoring case (comparing
// only len characters when len is below 6), else HEADER_RELATIVE.
int header_type(const char *text, int len);

// header_get outcomes.
enum HeaderGetOutcome : int {
    HEADER_GET_NONE = 0,      // nothing arrived within the time-out (or a poll failed)
    HEADER_GET_OK = 1,        // a complete block, or what arrived before the end
    HEADER_GET_REFUSED = -1,  // a line or the block passed its limit; nothing is returned
    HEADER_GET_CLOSED = 2,    // the peer closed or reset before a byte of a header came
};
// Reads one header block from the client (from NET_CLIENT) or the server (from
// NET_SERVER) within timeout seconds, watching the other socket meanwhile: its
// input is buffered up to HEADER_MAX bytes and then only watched for hang-up.
// While reading the client, a server that hangs up is deleted and conn->server
// becomes null.  While reading the server, a client that ends its input (a
// half-close) is no longer watched and keepalive_client becomes 0: the answer
// is still read for it; a client whose connection fails ends the reading.
// Empty lines before the first line are skipped.  When the server sends a first
// line that is no status line (an HTTP/0.9 reply), that line alone is returned.
// Returns a malloc'd text and sets *outcome to HEADER_GET_OK, or returns null
// with HEADER_GET_NONE, HEADER_GET_CLOSED or HEADER_GET_REFUSED.  When the
// reading ends early the lines collected so far are returned.  Blocks up to
// timeout seconds; holds no lock.
[[nodiscard]] char *header_get(CONNECTION_T *conn, int from, int timeout, int *outcome);

// Whether a response of this status never has a body (1xx, 204, 304),
// whatever its framing lines say.
bool http_bodyless(int status);

// Length of the interim answer (a status line of 1xx other than 101, its
// lines and the empty line) that text of len bytes starts with; 0 when the
// text may still become one but is not complete; -1 when it starts with
// anything else.  Pure: safe on any bytes.
int64_t header_interim_length(const char *text, size_t len);

// The value of the first line named name (ignoring case) in the list that
// is sent (filtered when HEADER_FILTERED is set), or null.  The pointer is
// valid until the list changes.
const char *header_line_get(const HEADER *header, const char *name);
// Removes every line named name from both lists.
void header_line_remove(HEADER *header, const char *name);
// Sets the line name to value: replaces every line of that name in both
// lists by one at the end of each, written out as received.
void header_line_set(HEADER *header, const char *name, const char *value);

// The Content-Type values a filter judges one by one, each as if it were
// the whole Content-Type: the members (split at commas outside quoted
// strings) of every Content-Type line received, and of the field (the one
// line sent on) when it was set here since.  None when the field is unset;
// the field itself when it has no member (white space alone).
std::vector<std::string> header_content_types(const HEADER *header);
// The challenges of a WWW-Authenticate or Proxy-Authenticate list, each a
// scheme with its parameters ("Basic realm=\"x\", charset=\"UTF-8\"").
std::vector<std::string> header_challenges(const char *value);
// The header text as the cache keeps it: text without its hop-by-hop lines
// (Connection, Proxy-Connection, Keep-Alive, TE, Trailer, Upgrade) and the
// lines its Connection lines name; every other byte as it came.  A
// response whose Connection names a field the cache reads is not stored at
// all (HEADER_CONNECTION_CACHED).
std::string header_storable_text(const char *text);

// The members of a comma-separated field value (Cache-Control, Connection,
// Content-Encoding, Vary, Accept-Encoding, ...): split at commas outside
// quoted strings, the optional spaces and tabs around each member dropped,
// empty members left out.  Members are returned as written (case kept,
// quotes kept).  Null gives none.
std::vector<std::string> header_list_members(const char *value);
// Whether the comma list value holds the directive name, compared without
// regard to case; "name" and "name=argument" both count.  With argument
// non-null it receives the argument, a quoted one without its quotes and
// escapes ("" when there is none).  The first member of that name counts.
bool header_list_directive(const char *value, const char *name, std::string *argument = nullptr);
// Text without the spaces and tabs at its start and end.
std::string header_trim_ows(const std::string &text);

// Parses a request header text.  Returns a new record, or null when the
// text is malformed: a request line that is not exactly method, target and
// version, a method that is no HTTP token, a target with control bytes or
// over its limit, a bad port or credentials over their limit, or a header
// line that http_header_list_parse refuses.  Logs nothing.
[[nodiscard]] HEADER *http_header_parse_request(const char *text);
// Parses a response header text.  A first line that starts with "HTTP/" (in
// any case) must be a status line: "HTTP/" digit "." digit, blanks, exactly
// three digits of a status above 0, then a blank or the line end.  Another
// protocol's line (a name of up to 10 characters, "/", one character, ".",
// one character, white space, a number) gives its status; any other first
// line is an HTTP/0.9 reply (version 0, code 200, raw
// "HTTP/1.1 200 OK\r\n\r\n"; the text itself is body data).  Returns a new
// record, or null for a bad status line, a status of 0 or less, a first line
// without LF or over HEADER_STATUS_LINE_MAX, or lines that
// http_header_list_parse refuses.
[[nodiscard]] HEADER *http_header_parse_response(const char *text);
// Parses the lines after the first line of text into the recognised fields
// and `headers`, up to the first empty line.  Values are read without the
// spaces and tabs around them.  A field HTTP defines as a list takes every
// line joined with ", "; any other takes its last line; either way all the
// lines are kept and written out again while the field is unchanged.
// Requests (type other than HEADER_RESPONSE) are refused for a name that
// is no HTTP token, a folded line, control bytes in a value, a
// Transfer-Encoding other than exactly "chunked", or a Content-Length that
// is not digits, does not fit 64 bits or conflicts with another.  A
// response drops lines with a bad name or control bytes, and is refused
// for a folded line or a bad Content-Length; its transfer codings other
// than one final "chunked" ("identity" aside) set HEADER_CODING_REFUSED.
// With chunked (or, for a response, any other Transfer-Encoding) the
// Content-Length is ignored.  Hop-by-hop lines and the lines Connection
// names are kept with pass 0 and the fields it names are never written
// out.  A line over HEADER_LINE_MAX is refused, and so is a line of CRs
// alone with anything after it (header_length ends the block there, so raw
// and a stored copy would lack what follows); at the very end of the text
// it ends the lines.  Returns 1, or 0 when refused (the record is then half
// filled: free it).
[[nodiscard]] int http_header_list_parse(HEADER *header, const char *text);
// Sets url to "protocol://host:port/path".  Returns 1, or 0 (url unset)
// when host is unset or the URL would pass HEADER_URL_MAX.
[[nodiscard]] int header_complete(HEADER *header);
// 1 when host is a non-empty text of letters, digits, '-', '.' and '_'.
int header_host_check(const char *host);
// Takes one final dot off a host name: "a.test." names the host "a.test",
// and every filter, key and connection must see that one name.  Returns 0
// when the name is then empty or still ends in a dot (no host at all); the
// request parser refuses such a request.
int header_host_trim(std::string &host);

// header_send_filebuf and header_send kinds.
enum HeaderKind : int {
    HEADER_KIND_ORIGIN = 0,    // a request to an origin server
    HEADER_KIND_PARENT = 1,    // a request to a parent proxy
    HEADER_KIND_RESPONSE = 2,  // a response to the client
};

// Serialises header into buf as a HeaderKind: a request to an origin server, a
// request to a parent proxy, or a response to the client.  Cookie lines are
// judged by the cookie section (takes its read lock) and then dropped or
// written as received.  Lines or fields that hold control bytes are left out
// and logged.  Returns 1, or 0 when the first line cannot be written (missing
// or unsafe method, path or URL) and nothing was added.
int header_send_filebuf(Filebuf *buf, HEADER *header, CONNECTION_T *conn, int kind);
// Serialises as header_send_filebuf and writes the text to the client (to
// NET_CLIENT; nothing when CONN_NO_CLIENT is set) or the server (to
// NET_SERVER), then flushes
// that socket.  Returns 1 when written, 0 when nothing could be (no socket,
// no client, a write failure or a refused first line).  Blocks while the
// peer takes the bytes.
int header_send(HEADER *header, CONNECTION_T *conn, int to, int kind);
// As header_send to the client, but the text waits in the client socket's
// queue (Socket::Hold) and leaves with the first body bytes in one send.
// Only for a caller whose first body bytes are at hand and are written
// next, with nothing to wait for in between; a flush sends the header
// alone.  A write failure shows at that write.
int header_send_held(HEADER *header, CONNECTION_T *conn, int kind);

// Sets the template variable prefix + "[" + lower-case name + "]" to the
// value of each line, in order (a later line of a name overwrites).
void header_variables(CONNECTION_T *conn, const char *prefix,
                      const std::list<HTTP_HEADER> &lines);
// Adds this proxy ("local_ip:local_port (Velkaro release)") to the
// request's Via, at most HEADER_TRACE_MAX characters.
void via_header_update(CONNECTION_T *conn);
// xcache_header_update's miss argument.
enum HeaderXCache : int {
    HEADER_XCACHE_HIT = 0,
    HEADER_XCACHE_MISS = 1,
};
// Adds "HIT" (HEADER_XCACHE_HIT) or "MISS" (HEADER_XCACHE_MISS) of this
// proxy to the response's X-Cache, at most HEADER_TRACE_MAX characters.
void xcache_header_update(CONNECTION_T *conn, int miss);
// Puts the validators of the object's stored response on a request that
// revalidates it, in place of the client's: If-Modified-Since is the
// stored Last-Modified text as received (without one, the object's mtime
// as an HTTP date in GMT), and If-None-Match the stored ETag, or none.  A
// null object changes nothing.
void conditional_header(HEADER *request, const CACHEMAP *object);
