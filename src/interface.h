#pragma once
// The web administration interface, reached through the reserved host name
// INTERFACE_HOST (main.h): the public template path, the configuration
// export, the right to use the interface, the Referer check that guards
// form arguments, the login cookie, the frame and top menu of every page
// and the page table.  Also the form-argument map and the two helpers
// every generated page of the proxy uses.
//
// Everything runs on the worker thread serving the connection; several
// interface requests may run at once.  Nothing here is kept between
// requests: the login lives in the browser's cookie.
//
// "/prefetch": queues the URL of the argument "queue" when it parses (no
// size limit, depth 1) and answers with a redirect to "prefetch?queued="
// (or "unqueued=" when it does not parse) and the URL; otherwise draws
// what such an argument says, the add dialog and the queued URLs, copied
// under the prefetch section's lock and drawn after it.
//
// Every page that changes something answers with a redirect (303) to the
// page that shows the result, which the Location carries in arguments that
// change nothing; a reload of it repeats nothing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// A request carries at most this many distinct arguments; the rest are
// dropped (logged).  The editor's largest forms hold one per field and
// check box.
constexpr size_t INTERFACE_ARGS_MAX = 4096;
// A request body longer than this gives no arguments (logged).
constexpr int64_t INTERFACE_POST_MAX = 4 * 1024 * 1024;

// The arguments of an interface request, name to value.  Looking up an
// absent name (operator[]) gives the empty text.
class CGIMap : public std::map<std::string, std::string> {
public:
    CGIMap() = default;
    // An empty map, then parse(text).
    explicit CGIMap(const char *text);
    // Not an argument: set by a page whose action is done, to answer with
    // a redirect (303) to this address relative to the page instead of
    // the page itself, so that a reload does not repeat the action.
    std::string redirect;
    // Adds the name=value pairs of text ("&" between pairs, the last "="
    // of a pair splits it, both sides URL-decoded, later values replace
    // earlier ones).  A piece without "=" joins the next piece's name;
    // text without "=" after the last pair is dropped.  Null or empty text
    // adds nothing.  Names beyond INTERFACE_ARGS_MAX are dropped and
    // logged.
    void parse(const char *text);
};

// A page of the table: appends its HTML to page.  Arguments are filled
// only for requests that passed the Referer check, and those that change
// something ("action", "filename", "clear", "size", "queue", "delete") only
// for a POST that carries the form token (interface_form_token) of the
// connection: pages never see them otherwise.  Every form a page draws
// carries the token as the argument "token".
typedef void (*page_handler_t)(Filebuf *page, CGIMap &args, CONNECTION_T *conn);

struct interface_page_t {
    const char *path;          // begins with "/", matched ignoring case; null ends the table
    page_handler_t handler;
};

// The page table in drawing order, ended by a row whose path is null.
extern const interface_page_t pages[];

// True when the request is addressed to the interface: a URL on the
// reserved name, a path-only request whose path begins with "/" and the
// name (path-prefix form), or a path-only request whose Host header is the
// name (its type then becomes HEADER_REQUEST).  Worker thread.
bool interface_request(CONNECTION_T *conn);

// Answers an interface request completely (header and body to the
// client); every answer but a template carries the lines that
// interface_send_response adds against frames and caches: public templates, the right check ("noaccess" 403), the
// path-prefix redirect, the configuration export (which ends the
// connection; with interface credentials it needs the login cookie, else a
// plain 403), or a UTF-8 HTML page with the login or the menu and every
// matching page of the table, or the redirect a page asked for.  An action
// the request asks for but may not have (see page_handler_t) is refused
// with a line on the page.  Reads a request body that is still on the
// client (CONN_DIRECT_POST) up to INTERFACE_POST_MAX.  Blocks while the
// client takes the response; takes no lock across it.
void interface_handle_request(CONNECTION_T *conn);

// 1 when the request's Referer names the origin under which the request
// reached the interface: "http://", the same host (ignoring case) and port
// (80 when none is written), then a path.  The origin is a proxy request's
// host and port, else its Host header (the reserved name, or the proxy in
// the path-prefix form).  Else 0 after a line at the security mask.
int interface_check_referer(CONNECTION_T *conn);

// True when the client may see the pages: no interface credentials are
// configured for it, its first "login" cookie holds the token of the
// credentials (the cookie is renewed into response), or the arguments
// "username" and "password" equal them (a new cookie goes into response).
// The cookie is HttpOnly and SameSite=Strict.  Otherwise appends the login
// form, which posts to the request's whole path on this same host (saying
// so when credentials came and did not fit), and returns false.
bool interface_login(CONNECTION_T *conn, CGIMap &args, HEADER *response, Filebuf *page);

// Sends page as the complete response (200, text/html, its length, and
// the lines that keep it out of other sites' frames and out of caches:
// "X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors
// 'none'", "Cache-Control: no-store") and records status, size and type in the access-log record.
// Blocks while the client takes it; hold no lock.
void interface_send_response(CONNECTION_T *conn, Filebuf *page);

// Appends the template "interface.css"; 1 when it was inserted, else 0.
int interface_stylesheet(CONNECTION_T *conn, Filebuf *page);

// The secret every form of the interface carries for conn: a MAC made from
// the login token of conn's interface credentials, or, when it has none (or
// conn is null), from a random secret of this process.  Hexadecimal.
std::string interface_form_token(const CONNECTION_T *conn);

// -1 for an empty text, else atoi of it.
int xatoi(const std::string &s);

// Pages of the table.  The configuration pages: the section editor, and
// loading and saving configuration files.  A failed load leads to
// "load?result=failed&reason=CODE", whose page says why in a fixed text;
// the result page of a load lists the entries whose patterns do not
// compile (Section::broken_patterns), as the section page does.
void interface_page_config(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
void interface_page_load(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
void interface_page_save(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The global statistics.
void interface_page_stats(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The status and search pages.  Every text that comes from a client, a
// server or a file is HTML-escaped.  Each takes only its own lock, for the
// moment of copying or drawing; none is held while anything is logged.
//
// Busy and prefetching threads of the thread table (copied under
// threadlistlock, drawn after), then the client pool's idle connections.
void interface_page_connections(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The DNS cache entries, bucket by bucket: name, address, age in seconds.
// Takes GLOBAL.dnscache_lock.
void interface_page_dnscache(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The request's own header lines as received ("Unfiltered") and as header
// filtering left them ("Filtered").  No lock.
void interface_page_headers(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// Arguments "clear" ("on": logbuffer_clear), "size" (logbuffer_resize of
// its atoi, when that differs from the present size) and "pattern".  A
// change answers with a redirect to "log?cleared=1&resized=N&pattern=..."
// (the parts that apply), whose page says what was done above the search
// form; otherwise the recent log lines newest first, those the pattern
// matches.  Copies the ring under its read lock.
void interface_page_log(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The cache figures, the search form and, with "show" "yes", the objects
// nobody holds that match the pattern, the four time windows and the size
// range; with "delete" "on" those are invalidated instead of listed, and
// the answer is a redirect to "cache?deleted=N&pattern=...", whose page
// says how many went.  A size that is not one runs no search.  Holds the
// cache mutex while it draws and deletes.
void interface_page_cache(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The server pool, oldest first (ServerPool::show_pool).
void interface_page_pool(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The prefetch page (see above).
void interface_page_prefetch(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
// The category checklist and search form; with "show" "true", the domains
// and path prefixes of the checked categories that the "domain" and
// "file" patterns match.  Takes the URL blacklist section's read lock.
void interface_page_urlbl(Filebuf *page, CGIMap &args, CONNECTION_T *conn);
