#include "interface.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "blowfish.h"
#include "cache.h"
#include "clientpool.h"
#include "convert.h"
#include "hash.h"
#include "lock.h"
#include "regexp.h"
#include "serverpool.h"
#include "threads.h"
#include "urlbl.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "prefetch.h"
#include "proto_http.h"
#include "section.h"
#include "stats.h"
#include "sync.h"
#include "url.h"
#include "templates.h"
#include "transfer.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;

// Longest host and port of an origin the Referer check compares.
constexpr size_t kRefererFormMax = 127;
// The login token is made from at most this many bytes of "user:password".
constexpr size_t kCredentialsMax = 1023;
// Seconds a login cookie lives; every page that passes the check renews it.
constexpr time_t kLoginLifetime = 3600;

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// The proxy's own host name: the -H option, else the general section's.
std::string proxy_hostname() {
    if (proxyhost[0] != '\0') return proxyhost;
    return general_section != nullptr ? general_section->hostname_copy() : std::string();
}

// "Sun, 06 Nov 1994 08:49:37 GMT" of t, broken down in GMT or local time.
std::string http_date(time_t t, bool local) {
    struct tm tm;
    if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return std::string();
    char out[64];
    if (strftime(out, sizeof out, "%a, %d %b %Y %T GMT", &tm) == 0) return std::string();
    return out;
}

// The argument text as the debug line shows it: a password stays out of
// the log files.  The editor's fields (F and a number) may be any field,
// a password among them, so their values stay out too.
std::string loggable_arguments(const char *text) {
    std::string out;
    const std::string in = text;
    for (size_t at = 0; at <= in.size();) {
        size_t end = in.find('&', at);
        if (end == std::string::npos) end = in.size();
        const std::string piece = in.substr(at, end - at);
        const size_t eq = piece.find('=');
        const std::string name = piece.substr(0, eq);
        const bool field = name.size() > 1 && name[0] == 'F' &&
                           name.find_first_not_of("0123456789", 1) == std::string::npos;
        if (!out.empty() || at > 0) out += '&';
        out += eq != std::string::npos && (name == "password" || field) ? name + "=*" : piece;
        at = end + 1;
    }
    return out;
}

// The value after the reserved name in a path-prefix request.
const char *page_path_of(const HEADER *request) {
    const char *path = text_or_empty(request->path);
    if (request->type != HEADER_RELATIVE) return path;
    size_t skip = 1 + strlen(INTERFACE_HOST);
    return strlen(path) >= skip ? path + skip : "";
}

// An origin of the interface: host (lower case) and port.
struct Origin {
    std::string host;
    int port = 80;
};

// host[:port] (a bracketed IPv6 address too) into o; false when the text is
// no such thing.
bool authority_parse(const std::string &text, Origin &o) {
    if (text.empty() || text.size() > kRefererFormMax) return false;
    size_t host_end;
    if (text[0] == '[') {
        host_end = text.find(']');
        if (host_end == std::string::npos) return false;
        host_end++;
    } else {
        host_end = text.find(':');
        if (host_end == std::string::npos) host_end = text.size();
    }
    o.host = text.substr(0, host_end);
    if (o.host.empty() || o.host.find_first_of("@/?#\\ ") != std::string::npos) return false;
    for (char &c : o.host) c = (char)tolower((unsigned char)c);
    o.port = 80;
    if (host_end == text.size()) return true;
    if (text[host_end] != ':' || host_end + 1 == text.size()) return false;
    char *end = nullptr;
    long port = strtol(text.c_str() + host_end + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535 || !isdigit((unsigned char)text[host_end + 1])) return false;
    o.port = (int)port;
    return true;
}

// The origin under which the request reached the interface: a proxy
// request's host and port, else its Host header (the Host-header form
// names the reserved name, the path-prefix form the proxy itself).
bool request_origin(const HEADER *request, Origin &o) {
    if (request->type != HEADER_RELATIVE && request->host != nullptr) {
        o.host = request->host;
        for (char &c : o.host) c = (char)tolower((unsigned char)c);
        o.port = request->port > 0 ? request->port : 80;
        return true;
    }
    return request->host_header != nullptr && authority_parse(request->host_header, o);
}

// The origin a Referer names: "http://" and an authority, then a path.
bool referer_origin(const char *referer, Origin &o) {
    if (strncasecmp(referer, "http://", 7) != 0) return false;
    const char *start = referer + 7;
    const size_t n = strcspn(start, "/?#");
    // Nothing after the authority is no page of the interface.
    if (start[n] != '/') return false;
    return authority_parse(std::string(start, n), o);
}

// The login token of the credentials: "user:password" enciphered under
// itself and URL-encoded.  Nothing of it is kept.
std::string login_token(const CONNECTION_T *conn) {
    std::string credentials = (conn->login_user + ":" + conn->login_password).substr(0, kCredentialsMax);
    HeapText cipher(blowfish_encrypt(credentials.c_str(), credentials.c_str()));
    if (cipher == nullptr) VK_FATAL_ALLOC(credentials.size());
    HeapText token(url_encode(cipher.get(), strlen(cipher.get())));
    if (token == nullptr) VK_FATAL_ALLOC(strlen(cipher.get()));
    return token.get();
}

void set_cookie(HEADER *response, CookieHeader &cookie) {
    cookie.path = "/";
    time_t expiry = time(nullptr) + kLoginLifetime;
    gmtime_r(&expiry, &cookie.expiry);
    cookie.has_expiry = true;
    // Scripts never read the login, and no request that another site
    // starts carries it.
    cookie.flags.remove("HttpOnly");
    cookie.flags.remove("SameSite=Strict");
    cookie.flags.push_back("HttpOnly");
    cookie.flags.push_back("SameSite=Strict");
    response->headers.push_back(HTTP_HEADER{1, "Set-Cookie", cookie.Build()});
}

// Whether the request's first Cookie line holds, as its first "login" pair,
// the token of the connection's credentials; the cookie is then renewed
// into response (when given).
bool login_cookie(CONNECTION_T *conn, HEADER *response) {
    const std::string token = login_token(conn);
    for (const HTTP_HEADER &h : conn->request->headers) {
        if (h.name != "Cookie") continue;
        CookieHeader cookie(h.value);
        for (const auto &pair : cookie.pairs) {
            if (pair.first != "login") continue;
            if (pair.second != token) return false;
            if (response != nullptr) set_cookie(response, cookie);
            return true;
        }
        return false;
    }
    return false;
}

// The request's whole path as a form's action.  A path that begins with
// two slashes (a backslash counts as one in a browser's http URL) would be
// read as a reference to the host it names, and the form would go there:
// "/." in front keeps it a path on this host, the same one once the
// browser drops the dot segment.
std::string own_path_action(const char *path) {
    const bool names_host = path[0] == '/' && (path[1] == '/' || path[1] == '\\');
    return string_html(names_host ? std::string("/.") + path : std::string(path));
}

bool has_login(const CONNECTION_T *conn) {
    return conn != nullptr && !conn->login_user.empty() && !conn->login_password.empty();
}

// The interface's own answers: never drawn inside another site's frame,
// where a click the administrator meant for that site would act here, and
// never kept by a cache.  The policy names frames only: the pages rely on
// inline handlers.
void refuse_framing(HEADER *response) {
    header_set(&response->cache_control, "no-store");
    response->headers.push_back(HTTP_HEADER{1, "X-Frame-Options", "DENY"});
    response->headers.push_back(HTTP_HEADER{1, "Content-Security-Policy", "frame-ancestors 'none'"});
}

// The token as the hidden field of a form.
std::string token_input(const CONNECTION_T *conn) {
    return "<input type=\"hidden\" name=\"token\" value=\"" + interface_form_token(conn) + "\">";
}

// 32 random bytes drawn once per process: the key of the form token when
// no login is configured.
const std::string &process_secret() {
    static const std::string secret = [] {
        unsigned char bytes[32];
        // The generator was seeded at start-up; failing now is a broken
        // invariant, and a guessable key would open every form.
        VK_ASSERT(RAND_bytes(bytes, sizeof bytes) == 1);
        return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
    }();
    return secret;
}

// Arguments that change something; without the form's token, or outside
// a POST, they are taken out before any page sees them.
const char *const kChanging[] = {"action", "filename", "clear", "size", "queue", "delete"};

bool carries_change(const CGIMap &args) {
    for (const char *name : kChanging) {
        auto it = args.find(name);
        if (it != args.end() && !it->second.empty()) return true;
    }
    return false;
}

void drop_changes(CGIMap &args) {
    for (const char *name : kChanging) args.erase(name);
}

bool token_matches(const std::string &given, const std::string &expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The dialog that tells why an action was not carried out.
void refusal(Filebuf *page, const std::string &why) {
    filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                      "<tr><td align=\"center\"><table class=\"bigdialog notice\">\n"
                      "<tr class=\"dialoghead\"><td align=\"center\">Action refused</td></tr>\n"
                      "<tr><td align=\"center\">" + string_html(why) + "</td></tr>\n"
                      "</table></td></tr></table>\n");
}

// The answer of a finished action: the browser asks for the page that
// shows its result, so a reload shows it again instead of repeating it.
void send_redirect(CONNECTION_T *conn, HEADER *response, const std::string &location) {
    response->code = 303;
    header_set(&response->location, location.c_str());
    header_set(&response->content_type, nullptr);
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 0;
    header_send(response, conn, NET_CLIENT, HEADER_KIND_RESPONSE);
}

// Reads the request body that is still on the client, at most
// INTERFACE_POST_MAX bytes.  False when it cannot be had whole (too long,
// cut short): the connection then cannot serve another request.
bool read_client_body(CONNECTION_T *conn, std::string &body) {
    const HEADER *request = conn->request;
    std::unique_ptr<Filebuf> buffer;
    if (request->chunked != 0) {
        buffer = std::make_unique<Filebuf>();
        NET_CHUNKED chunked;
        if (net_chunked_read(&chunked, buffer.get(), conn, NET_CLIENT, INTERFACE_POST_MAX) ==
            NET_BODY_OVER) {
            putlog(LOG_SECURITY, "web interface request body too large (over %lld bytes)",
                   (long long)INTERFACE_POST_MAX);
            return false;
        }
    } else {
        if ((request->flags & HEADER_HAS_LENGTH) != 0 && request->content_length > INTERFACE_POST_MAX) {
            putlog(LOG_SECURITY, "web interface request body too large (%lld bytes)",
                   (long long)request->content_length);
            return false;
        }
        buffer.reset(http_transfer_filebuf(conn, NET_CLIENT));
    }
    if ((conn->flags & CONN_TRANSFER_FAILED) != 0) {
        putlog(LOG_REQUEST, "web interface request body cut short after %d bytes", buffer->size);
        return false;
    }
    if (buffer->size > 0) body.assign(buffer->data, (size_t)buffer->size);
    return true;
}

// The arguments of a POST: the body already buffered by the road, or the
// one still on the client.
void post_arguments(CONNECTION_T *conn, CGIMap &args) {
    std::string body;
    if ((conn->flags & CONN_DIRECT_POST) != 0) {
        if (!read_client_body(conn, body)) {
            connection_close_client(conn);
            return;
        }
        conn->flags &= ~(uint32_t)CONN_DIRECT_POST;
    } else if (conn->body != nullptr && conn->body->size > 0) {
        if (conn->body->size > INTERFACE_POST_MAX) {
            putlog(LOG_SECURITY, "web interface request body too large (%d bytes)", conn->body->size);
            return;
        }
        body.assign(conn->body->data, (size_t)conn->body->size);
    }
    args.parse(body.c_str());
}

void send_export(CONNECTION_T *conn) {
    std::string body;
    const time_t modified = config_xml_export(body);
    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->code = 200;
    header_set(&response->last_modified, http_date(modified, true).c_str());
    header_set(&response->content_type, "text/xml");
    refuse_framing(response.get());
    // The body has no length: its end is the end of the connection.
    connection_close_client(conn);
    if (header_send(response.get(), conn, NET_CLIENT, HEADER_KIND_RESPONSE) == 0) return;
    Filebuf page;
    if (body.size() > (size_t)INT_MAX) return;
    if (page.Add(body.data(), (int)body.size()) == 0) return;
    http_send_body(conn, &page);
}

void page_open(Filebuf *page, CONNECTION_T *conn) {
    filebuf_put(page, string_printf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                   "<html><head>"
                   "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
                   "<title>Velkaro web interface for %s</title></head>\n"
                   "<body onMouseMove=\"overhere(event)\"><div id=\"ToolTip\"></div>\n",
                   string_html(proxy_hostname().substr(0, 255)).c_str()));
    if (template_section != nullptr) {
        template_section->insert(conn, page, "tooltip");
        template_section->insert(conn, page, "interfacehead");
    }
    filebuf_put(page, "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n"
              "<tr><td align=\"center\">\n");
}

struct MenuEntry {
    const char *target;
    const char *label;
};

const MenuEntry kMenu[3][4] = {
    {{"connections", "Active connections"}, {"stats", "Statistics"}, {"dnscache", "DNS cache"},
     {"headers", "Show headers"}},
    {{"cache", "View cache entries"}, {"pool", "Connection pool"}, {"prefetch", "Prefetch queue"},
     {"urlbl", "URL blacklist"}},
    {{"config", "Config"}, {"log", "View log entries"}, {"save", "Save settings"},
     {"load", "Load settings"}},
};

// Closes the first cell, draws the menu and opens the cell of the pages.
void menu(Filebuf *page) {
    filebuf_put(page, "</td></tr>\n<tr><td><br></td></tr>\n"
              "<tr class=\"topmenu\"><td align=\"center\">Top Menu</td></tr>\n"
              "<tr><td align=\"center\"><table class=\"menu\">\n");
    for (const auto &row : kMenu) {
        filebuf_put(page, "<tr align=\"center\">");
        for (const MenuEntry &e : row)
            filebuf_put(page, string_printf("<td align=\"center\"><a href=\"%s\">%s</a></td>", e.target, e.label));
        filebuf_put(page, "</tr>\n");
    }
    filebuf_put(page, "</table></td></tr>\n<tr><td><br></td></tr>\n<tr><td align=\"center\">\n");
}

// A full-width table holding one dialog with a head row and lines.
void result_dialog(Filebuf *page, const char *head, const char *line) {
    filebuf_put(page, string_printf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\"><table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td align=\"center\">%s</td></tr>\n"
                   "<tr><td align=\"center\">%s</td></tr>\n"
                   "</table></td></tr></table>\n",
                   head, line));
}

// The entries of the running configuration whose patterns do not
// compile, every section's; nothing when there are none.
void broken_patterns(Filebuf *page) {
    StringList lines;
    for (const auto &entry : Section::map) {
        const StringList broken = entry.second->broken_patterns();
        lines.insert(lines.end(), broken.begin(), broken.end());
    }
    if (lines.empty()) return;
    filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                      "<tr><td align=\"center\">");
    section_broken_notice(page, lines);
    filebuf_put(page, "</td></tr></table>\n");
}

void submit_row(Filebuf *page) {
    filebuf_put(page, "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
              "<input type=\"submit\" value=\"Submit\"></td></tr>\n");
}

Section *section_find(const std::string &name) {
    auto it = Section::map.find(name);
    return it != Section::map.end() ? it->second : nullptr;
}

}  // namespace

// ---- arguments ----

CGIMap::CGIMap(const char *text) { parse(text); }

void CGIMap::parse(const char *text) {
    if (text == nullptr) return;
    LOG_DEBUGF("cgi arguments: %s", loggable_arguments(text).c_str());
    const char *piece = text;
    const char *equals = nullptr;
    size_t dropped = 0;
    for (const char *p = text;; p++) {
        if (*p == '=') {
            equals = p;
            continue;
        }
        if (*p != '&' && *p != '\0') continue;
        if (equals != nullptr) {
            HeapText name(url_decode(piece, (size_t)(equals - piece)));
            HeapText value(url_decode(equals + 1, (size_t)(p - equals - 1)));
            if (name == nullptr || value == nullptr) VK_FATAL_ALLOC((size_t)(p - piece));
            auto it = find(name.get());
            if (it != end()) it->second = value.get();
            else if (size() < INTERFACE_ARGS_MAX) emplace(name.get(), value.get());
            else dropped++;
            piece = p + 1;
            equals = nullptr;
        }
        if (*p == '\0') break;
    }
    if (dropped > 0)
        putlog(LOG_SECURITY, "web interface request: %zu arguments beyond %zu dropped", dropped,
               INTERFACE_ARGS_MAX);
}

std::string interface_form_token(const CONNECTION_T *conn) {
    static const char kPurpose[] = "velkaro interface form";
    // With a login the token follows from it (any process with the same
    // credentials accepts it, and changing them voids it); without one it
    // lives as long as the process.
    const std::string key = has_login(conn) ? login_token(conn) : process_secret();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    VK_ASSERT(HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(kPurpose),
                   sizeof kPurpose - 1, mac, &n) != nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

int xatoi(const std::string &s) { return s.empty() ? -1 : atoi(s.c_str()); }

// ---- dispatch ----

bool interface_request(CONNECTION_T *conn) {
    HEADER *request = conn->request;
    if (request == nullptr) return false;
    const size_t n = strlen(INTERFACE_HOST);
    if (request->type == HEADER_RELATIVE) {
        const char *path = text_or_empty(request->path);
        if (path[0] != '\0' && strncasecmp(path + 1, INTERFACE_HOST, n) == 0) return true;
        if (request->host_header != nullptr && strcasecmp(request->host_header, INTERFACE_HOST) == 0) {
            request->type = HEADER_REQUEST;
            return true;
        }
        return false;
    }
    return request->host != nullptr && strcasecmp(request->host, INTERFACE_HOST) == 0;
}

int interface_check_referer(CONNECTION_T *conn) {
    const HEADER *request = conn->request;
    const char *referer = request != nullptr ? request->referer : nullptr;
    if (referer == nullptr) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }
    // Scheme, host and port of the page that sent the request must be
    // those of this request: any other page, another port of the same host
    // included, belongs to someone else.
    Origin own, from;
    if (request_origin(request, own) && referer_origin(referer, from) && own.host == from.host &&
        own.port == from.port)
        return 1;
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer);
    return 0;
}

bool interface_login(CONNECTION_T *conn, CGIMap &args, HEADER *response, Filebuf *page) {
    if (!has_login(conn)) return true;
    if (login_cookie(conn, response)) return true;

    auto user = args.find("username");
    auto password = args.find("password");
    if (user != args.end() && password != args.end() && user->second == conn->login_user &&
        password->second == conn->login_password) {
        CookieHeader cookie;
        cookie.pairs.emplace_back("login", login_token(conn));
        set_cookie(response, cookie);
        return true;
    }

    const bool tried = user != args.end() || password != args.end();
    filebuf_put(page, string_printf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\">\n"
                   "<form action=\"%s\" method=\"POST\"><table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login</td></tr>\n"
                   "%s"
                   "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
                   "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n",
                   own_path_action(text_or_empty(conn->request->path)).c_str(),
                   tried ? "<tr class=\"notice\"><td colspan=\"2\" align=\"center\">"
                           "Wrong user name or password</td></tr>\n"
                         : ""));
    submit_row(page);
    filebuf_put(page, "</table></form></td></tr></table>\n");
    return false;
}

void interface_send_response(CONNECTION_T *conn, Filebuf *page) {
    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->code = 200;
    header_set(&response->content_type, "text/html; charset=UTF-8");
    refuse_framing(response.get());
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page->size;
    if (header_send(response.get(), conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 0)
        http_send_body(conn, page);
    conn->log.status = 200;
    conn->log.size = (conn->flags & CONN_HEAD) ? 0 : page->size;  // the body the client gets
    conn->log.mime = "text/html";
}

int interface_stylesheet(CONNECTION_T *conn, Filebuf *page) {
    return template_section != nullptr ? template_section->insert(conn, page, "interface.css") : 0;
}

void interface_handle_request(CONNECTION_T *conn) {
    HEADER *request = conn->request;
    if (request == nullptr) return;
    const std::string page_path = page_path_of(request);
    const char *whole_path = text_or_empty(request->path);

    // A page that does not exist sends nothing: closing tells the client
    // at once instead of leaving it waiting for an answer.
    if (strncasecmp(page_path.c_str(), "/template/", 10) == 0) {
        if (template_section == nullptr || template_section->send(page_path.substr(10), conn, 200) == 0)
            connection_close_client(conn);
        return;
    }
    const bool userstats = strcasecmp(whole_path, "/userstats") == 0;
    if (!userstats && (conn->rights & RIGHT_INTERFACE) == 0) {
        if (template_section == nullptr || template_section->send("noaccess", conn, 403) == 0)
            connection_close_client(conn);
        return;
    }

    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->code = 200;
    refuse_framing(response.get());

    if (request->type == HEADER_RELATIVE && page_path[0] != '/') {
        response->code = 302;
        response->flags |= HEADER_HAS_LENGTH;
        response->content_length = 0;
        header_set(&response->location, (std::string(INTERFACE_HOST) + "/").c_str());
        header_send(response.get(), conn, NET_CLIENT, HEADER_KIND_RESPONSE);
        return;
    }
    if (strcasecmp(page_path.c_str(), "/xml") == 0) {
        // The export holds every password: behind the same login as every
        // page.  A refusal is a plain 403, which a slave reports, never a
        // login page it would take for a configuration.
        if (has_login(conn) && !login_cookie(conn, nullptr)) {
            putlog(LOG_SECURITY, "web interface export refused: no login");
            static const char kRefused[] = "Login required\n";
            Filebuf body;
            VK_ASSERT(body.Add(kRefused, (int)sizeof kRefused - 1) == 1);
            response->code = 403;
            header_set(&response->content_type, "text/plain");
            response->flags |= HEADER_HAS_LENGTH;
            response->content_length = body.size;
            if (header_send(response.get(), conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 0)
                http_send_body(conn, &body);
            return;
        }
        send_export(conn);
        return;
    }

    response->headers.push_back(HTTP_HEADER{1, "Date", http_date(time(nullptr), false)});
    header_set(&response->content_type, "text/html; charset=UTF-8");

    // What the request carries, and what the pages may act on.
    const bool post = strcasecmp(text_or_empty(request->method), "POST") == 0;
    CGIMap args;
    size_t query = std::string::npos;
    std::string refused;  // why an action the request asks for is not carried out
    if (!post) {
        // A GET changes nothing (its changing arguments are taken out
        // below), so its arguments count whatever page it came from: a
        // filter view's link, shown under another site, opens the page
        // that asks before an entry action.
        (void)interface_check_referer(conn);
        query = page_path.find('?');
        if (query != std::string::npos) args.parse(page_path.c_str() + query + 1);
    } else if (interface_check_referer(conn) == 1) {
        post_arguments(conn, args);
    } else {
        // Not read: the unread body would be taken for the next request.
        if ((conn->flags & CONN_DIRECT_POST) != 0) connection_close_client(conn);
        refused = request->referer == nullptr
                      ? "The form was sent without a Referer, so it cannot be told from one another site sent."
                      : "The form was sent from another site.";
    }
    if (carries_change(args)) {
        if (!post) {
            refused = "Changes are made only through the forms of the interface's own pages.";
        } else if (!token_matches(args["token"], interface_form_token(conn))) {
            putlog(LOG_SECURITY, "web interface request with a missing or wrong form token");
            refused = "The form's token is missing or out of date: reload the page and send the form again.";
        }
        if (!refused.empty()) drop_changes(args);
    }

    Filebuf page;
    page_open(&page, conn);
    if (userstats) {
        if (conn->userstats != nullptr) {
            std::string out;
            conn->userstats->Display(out);
            filebuf_put(&page, out);
        }
    } else {
        if (!refused.empty()) refusal(&page, refused);
        if (interface_login(conn, args, response.get(), &page)) {
            menu(&page);
            for (const interface_page_t *row = pages; row->path != nullptr; row++) {
                bool match = query != std::string::npos
                                 ? strncasecmp(page_path.c_str(), row->path, query) == 0
                                 : strcasecmp(page_path.c_str(), row->path) == 0;
                if (match) row->handler(&page, args, conn);
            }
        }
    }
    filebuf_put(&page, "</td></tr></table></body></html>\n");

    if (!args.redirect.empty()) {
        send_redirect(conn, response.get(), args.redirect);
        return;
    }
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page.size;
    if (header_send(response.get(), conn, NET_CLIENT, HEADER_KIND_RESPONSE) != 0)
        http_send_body(conn, &page);
}

// ---- the configuration pages ----

void interface_page_config(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string section = args["section"];
    const std::string subsection = args["subsection"];
    const std::string action = args["action"];
    const std::string dialog = args["dialog"];
    const std::string confirm = args["confirm"];
    const std::string matchname = args["matchname"];
    const std::string matchvalue = args["matchvalue"];
    const std::string token = token_input(conn);

    filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr>\n"
              "<td align=\"center\" valign=\"top\"><form action=\"config\" method=\"POST\">" + token +
              "<table class=\"dialog\">\n"
              "<tr class=\"dialoghead\"><td align=\"center\">Select a Section to Configure</td></tr>\n"
              "<tr><td align=\"center\"><select name=\"section\">\n"
              "<option value=\"\">Select a section\n");
    for (const auto &entry : Section::map) {
        std::string name = entry.second->name_get();
        filebuf_put(page, string_printf("<option value=\"%s\" %s>%s\n", string_html(name).c_str(),
                       name == section ? "selected" : "", string_html(entry.second->comment_get()).c_str()));
    }
    filebuf_put(page, "</select></td></tr>\n"
              "<tr class=\"dialogfoot\"><td align=\"center\"><input type=\"submit\" value=\"Submit\">"
              "</td></tr>\n</table></form></td>\n");
    filebuf_put(page, string_printf("<td align=\"center\" valign=\"top\"><form action=\"config\" method=\"POST\">%s"
                   "<input type=\"hidden\" name=\"section\" value=\"%s\"><table class=\"dialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Search entries</td></tr>\n"
                   "<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" size=\"20\" "
                   "value=\"%s\"></td></tr>\n"
                   "<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" "
                   "value=\"%s\"></td></tr>\n",
                   token.c_str(), string_html(section).c_str(), string_html(matchname).c_str(), string_html(matchvalue).c_str()));
    submit_row(page);
    filebuf_put(page, "</table></form></td></tr>\n<tr><td colspan=\"2\" align=\"center\">\n");

    StringList errors;
    Section *chosen = section.empty() ? nullptr : section_find(section);
    // The dialog's rows stand in a table of their own.
    auto draw_dialog = [&](const StringList &messages) {
        filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
        chosen->interface_dialog(page, args, conn, messages);
        filebuf_put(page, "</table>\n");
    };
    if (!dialog.empty()) {
        if (chosen != nullptr) draw_dialog(errors);
    } else if (!confirm.empty() && chosen != nullptr) {
        chosen->interface_confirm(page, args, conn);
    } else if (!section.empty()) {
        if (chosen != nullptr) {
            if (!action.empty()) errors = chosen->interface_action(page, args, conn);
            if (!action.empty() && errors.empty()) {
                // Done: the section page shows the result, and reloading it
                // repeats nothing.
                HeapText name(url_encode(section.c_str(), section.size()));
                if (name == nullptr) VK_FATAL_ALLOC(section.size() + 1);
                args.redirect = std::string("config?section=") + name.get();
            } else if (!errors.empty() && !subsection.empty() && (action == "add" || action == "edit") &&
                       !(errors.size() == 1 && errors.front() == "Entry ID doesn't exist")) {
                draw_dialog(errors);
            } else if (!errors.empty() && action != "global") {
                // An entry action that found no entry: said above the page.
                filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                                  "<tr><td align=\"center\"><table class=\"bigdialog notice\">\n");
                for (const std::string &e : errors)
                    filebuf_put(page, "<tr><td align=\"center\">" + string_html(e) + "</td></tr>\n");
                filebuf_put(page, "</table></td></tr></table>\n");
                chosen->interface(page, args, conn, StringList());
            } else {
                chosen->interface(page, args, conn, errors);
            }
        }
    } else if (!matchname.empty() || !matchvalue.empty()) {
        for (const auto &entry : Section::map) entry.second->interface(page, args, conn, errors);
    }
    filebuf_put(page, "</td></tr></table>\n");
}

namespace {

// The form of the save and load pages.
void file_form(Filebuf *page, const CONNECTION_T *conn, const char *action, const char *head,
               const char *extra_row) {
    filebuf_put(page, string_printf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\"><form action=\"%s\" method=\"POST\">%s"
                   "<table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">%s</td></tr>\n"
                   "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" "
                   "value=\"%s\"></td></tr>\n%s",
                   action, token_input(conn).c_str(), head, string_html(configfile).c_str(), extra_row));
    submit_row(page);
    filebuf_put(page, "</table></form></td></tr></table>\n");
}

}  // namespace

namespace {

// Why a load failed, as the result page's argument names it and as the page
// says it.  The page shows only these texts, never one from the request.
struct LoadReason {
    ConfigRefusal refusal;
    const char *code;
    const char *text;
};

const LoadReason kLoadReasons[] = {
    {CONFIG_UNREADABLE, "unreadable", "The file cannot be read."},
    {CONFIG_NOT_REGULAR, "notregular", "The name is not a regular file."},
    {CONFIG_TOO_LARGE, "toolarge", "The configuration is larger than 16 MiB."},
    {CONFIG_NOT_XML, "notxml", "The configuration is not a well-formed XML document."},
    {CONFIG_NO_ROOT, "noroot", "The configuration has no root element velkaro."},
    {CONFIG_UNFIT, "unfit", "A value does not fit its field; the log names it."},
    {CONFIG_NO_ANSWER, "noanswer", "No whole answer came from the server."},
    {CONFIG_NOT_OK, "status", "The server did not answer with the configuration (status 200)."},
};

}  // namespace

void interface_page_load(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string filename = args["filename"];
    if (!filename.empty()) {
        int mode = args["overwrite"] == "yes" ? 1 : 0;
        ConfigRefusal why = CONFIG_TAKEN;
        if (config_load(mode, filename.c_str(), &why) == 1) {
            args.redirect = "load?result=loaded";
            return;
        }
        args.redirect = "load?result=failed";
        for (const LoadReason &r : kLoadReasons)
            if (r.refusal == why) args.redirect += std::string("&reason=") + r.code;
        return;
    }
    const std::string result = args["result"];
    if (result == "loaded" || result == "failed") {
        std::string said = result == "loaded" ? "File loaded" : "Load failed";
        for (const LoadReason &r : kLoadReasons)
            if (result == "failed" && args["reason"] == r.code) said += std::string("<br>") + r.text;
        result_dialog(page, "Load settings", said.c_str());
        broken_patterns(page);
        return;
    }
    file_form(page, conn, "load", "Load settings",
              "<tr><td>Overwrite</td><td>Yes: <input type=\"radio\" name=\"overwrite\" "
              "value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" value=\"no\">"
              "</td></tr>\n");
}

void interface_page_save(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string filename = args["filename"];
    if (!filename.empty()) {
        args.redirect = config_save(filename.c_str()) ? "save?result=saved" : "save?result=failed";
        return;
    }
    const std::string result = args["result"];
    if (result == "saved" || result == "failed") {
        result_dialog(page, "Save settings", result == "saved" ? "File saved" : "Saved failed");
        return;
    }
    file_form(page, conn, "save", "Save settings", "");
}

void interface_page_stats(Filebuf *page, CGIMap &, CONNECTION_T *) {
    if (global == nullptr) return;
    std::string out;
    global->stats.Display(out);
    filebuf_put(page, out);
}

// ---- the status and search pages ----

namespace {

// Escaped with line breaks at the general section's line length.
std::string html_lines(const std::string &text) {
    return string_html(text, STRING_HTML_NEWLINES, general_linelength_get());
}

// Rows of a list alternate from "listeven" on.
class ListRows {
public:
    const char *next() {
        even_ = !even_;
        return even_ ? "listodd" : "listeven";
    }

private:
    bool even_ = true;
};

void list_open(Filebuf *page, const std::vector<const char *> &columns, const char *title = nullptr) {
    filebuf_put(page, "<table class=\"list\">\n");
    if (title != nullptr)
        filebuf_put(page, string_printf("<tr class=\"listhead\"><td colspan=\"%zu\" align=\"center\"><b>%s</b></td></tr>\n",
                       columns.size(), title));
    filebuf_put(page, "<tr class=\"listhead\">");
    for (const char *c : columns) filebuf_put(page, string_printf("<td>%s</td>", c));
    filebuf_put(page, "</tr>\n");
}

void list_row(Filebuf *page, ListRows &rows, const std::vector<std::string> &cells) {
    filebuf_put(page, string_printf("<tr class=\"%s\">", rows.next()));
    for (const std::string &c : cells) filebuf_put(page, "<td>" + c + "</td>");
    filebuf_put(page, "</tr>\n");
}

// A compiled search pattern; an empty or unusable text is no condition.
class Pattern {
public:
    explicit Pattern(const std::string &text)
        : re_(text.empty() ? nullptr : reg_compile(text.c_str(), 1)) {}
    ~Pattern() {
        if (re_ != nullptr) reg_free(re_);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    bool matches(const char *text) const { return re_ == nullptr || reg_exec(re_, text) == 0; }
    bool active() const { return re_ != nullptr; }

private:
    regex_t *re_;
};

// The centred full-width table around a dialog, and the dialog's form.
void dialog_open(Filebuf *page, const CONNECTION_T *conn, const char *action, const char *head, int columns) {
    filebuf_put(page, string_printf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\"><form action=\"%s\" method=\"POST\">%s"
                   "<table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"%d\" align=\"center\">%s</td></tr>\n",
                   action, token_input(conn).c_str(), columns, head));
}

void dialog_close(Filebuf *page) { filebuf_put(page, "</table></form></td></tr></table>\n"); }

}  // namespace

void interface_page_connections(Filebuf *page, CGIMap &, CONNECTION_T *) {
    struct Row {
        unsigned id;
        std::string ip, method, url;
        int requests;
    };
    std::vector<Row> rows;
    {
        // Copied out: nothing that may log or block runs under the table's lock.
        MutexGuard g(threadlistlock);
        const int n = MAXTHREADS < THREAD_TABLE_SIZE ? MAXTHREADS : THREAD_TABLE_SIZE;
        for (int i = 0; i < n; i++) {
            const THREAD_T &t = threads[i];
            if (t.state != THREAD_BUSY && t.state != THREAD_PREFETCH) continue;
            rows.push_back({__atomic_load_n(&t.clientid, __ATOMIC_RELAXED), text_or_empty(t.ip),
                            t.method != nullptr ? t.method : "NONE", t.url != nullptr ? t.url : "NONE",
                            t.requests});
        }
    }
    filebuf_put(page, "<table><tr><td align=\"center\">\n");
    list_open(page, {"Client ID", "IP", "Requests", "Method", "URL"}, "Transferring");
    ListRows classes;
    for (const Row &r : rows)
        list_row(page, classes,
                 {std::to_string(r.id), string_html(r.ip), std::to_string(r.requests),
                  string_html(r.method), html_lines(r.url)});
    filebuf_put(page, "</table>\n</td></tr><tr><td align=\"center\">\n");
    if (global != nullptr && global->clientpool != nullptr) global->clientpool->show_connections(page);
    filebuf_put(page, "</td></tr></table>\n");
}

void interface_page_dnscache(Filebuf *page, CGIMap &, CONNECTION_T *) {
    struct Row {
        std::string host, address;
        time_t added;
    };
    std::vector<Row> rows;
    if (global != nullptr && global->dnscache != nullptr) {
        MutexGuard g(global->dnscache_lock);
        const HASH_TABLE *table = global->dnscache;
        for (int b = 0; b < table->size; b++)
            for (const HASH_NODE *n = table->buckets[b]; n != nullptr; n = n->next)
                rows.push_back({n->key, static_cast<const char *>(n->data), n->time});
    }
    const time_t now = time(nullptr);
    list_open(page, {"Hostname", "IP address", "Age"});
    ListRows classes;
    for (const Row &r : rows)
        list_row(page, classes, {string_html(r.host), string_html(r.address), std::to_string((long long)(now - r.added))});
    filebuf_put(page, "</table>\n");
}

void interface_page_headers(Filebuf *page, CGIMap &, CONNECTION_T *conn) {
    if (conn == nullptr || conn->request == nullptr) return;
    ListRows classes;  // the rows keep alternating from one list into the next
    const std::pair<const char *, const std::list<HTTP_HEADER> *> lists[] = {
        {"Unfiltered", &conn->request->headers}, {"Filtered", &conn->request->filtered}};
    for (const auto &l : lists) {
        list_open(page, {"Type", "Value"}, l.first);
        // Header lines come from the client: escaped, so they cannot put
        // markup or script into the administrator's page.
        for (const HTTP_HEADER &h : *l.second) list_row(page, classes, {string_html(h.name), string_html(h.value)});
        filebuf_put(page, "</table>\n");
    }
}

void interface_page_pool(Filebuf *page, CGIMap &, CONNECTION_T *) {
    if (global != nullptr && global->serverpool != nullptr) global->serverpool->show_pool(page);
}

void interface_page_log(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string pattern = args["pattern"];
    LOGBUFFER *ring = global != nullptr ? global->logbuffer : nullptr;
    if (ring == nullptr) return;
    // Copied out: a line logged while the ring's lock is held (by the
    // pattern compiler, say) must not find it taken for long.
    int capacity;
    std::vector<std::string> lines = logbuffer_lines(ring, &capacity);

    // The form always sends the size it showed: only another size, or the
    // box, changes anything, and then the answer leads on to the result,
    // so that a reload clears nothing again.
    const bool clear = args["clear"] == "on";
    const std::string size = args["size"];
    const bool resize = !size.empty() && atoi(size.c_str()) != capacity;
    if (clear || resize) {
        if (clear) logbuffer_clear(ring);
        if (resize) logbuffer_resize(ring, atoi(size.c_str()));
        (void)logbuffer_lines(ring, &capacity);
        args.redirect = std::string("log?") + (clear ? "cleared=1&" : "") +
                        (resize ? "resized=" + std::to_string(capacity) + "&" : "") + "pattern=" +
                        percent_encode(pattern);
        return;
    }
    if (args["cleared"] == "1") result_dialog(page, "Log entries", "The log was cleared.");
    if (!args["resized"].empty())
        result_dialog(page, "Log entries",
                      string_printf("The log holds at most %d lines.", capacity).c_str());
    dialog_open(page, conn, "log", "Regular expression match", 2);
    filebuf_put(page, string_printf("<tr><td>Pattern:</td><td><input type=\"text\" name=\"pattern\" size=\"80\" "
                   "value=\"%s\"></td></tr>\n"
                   "<tr><td>Log buffer size:</td><td><input type=\"text\" name=\"size\" size=\"10\" "
                   "value=\"%d\"></td></tr>\n"
                   "<tr><td>Clear:</td><td><input type=\"checkbox\" name=\"clear\"></td></tr>\n",
                   string_html(pattern).c_str(), capacity));
    submit_row(page);
    dialog_close(page);

    Pattern re(pattern);
    list_open(page, {"Log entries"});
    ListRows classes;
    for (const std::string &line : lines)
        if (re.matches(line.c_str())) list_row(page, classes, {html_lines(line)});
    filebuf_put(page, "</table>\n");
}

void interface_page_prefetch(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string wanted = args["queue"];
    if (!wanted.empty()) {
        // queue_add takes the URL over, or drops it under its own rules
        // (and logs why).
        URL *url = prefetch_section != nullptr ? url_parse(wanted.c_str()) : nullptr;
        if (url != nullptr) prefetch_section->queue_add(url, nullptr, 4294967295u, 1);
        args.redirect = std::string("prefetch?") + (url != nullptr ? "queued=" : "unqueued=") + percent_encode(wanted);
        return;
    }
    if (!args["queued"].empty())
        result_dialog(page, "Prefetch queue",
                      ("Handed to the prefetch queue: " + string_html(args["queued"])).c_str());
    if (!args["unqueued"].empty())
        result_dialog(page, "Prefetch queue", ("Not queued: " + string_html(args["unqueued"])).c_str());
    filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                      "<tr><td align=\"center\"><form action=\"prefetch\" method=\"POST\">" +
                      token_input(conn) +
                      "<table class=\"bigdialog\">\n"
                      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">"
                      "Add URL to prefetch queue</td></tr>\n"
                      "<tr><td>URL</td><td><input type=\"text\" name=\"queue\" size=\"80\">"
                      "</td></tr>\n");
    submit_row(page);
    filebuf_put(page, "</table></form></td></tr></table>\n");
    // The queued URLs are copied under the section's lock and drawn after.
    std::vector<std::string> queued;
    if (prefetch_section != nullptr) {
        SectionMutexGuard g(*prefetch_section);
        for (const PREFETCH_QUEUE *e = prefetch_section->queue; e != nullptr; e = e->next) {
            HeapText text(url_create(e->url));
            queued.push_back(text.get() != nullptr ? text.get() : "");
        }
    }
    filebuf_put(page, "<table class=\"list\"><tr class=\"listhead\"><td>Queued URL</td></tr>\n");
    bool odd = false;
    for (const std::string &u : queued) {
        filebuf_put(page, string_printf("<tr class=\"%s\"><td>%s</td></tr>\n",
                                        odd ? "listodd" : "listeven", string_html(u).c_str()));
        odd = !odd;
    }
    filebuf_put(page, "</table>\n");
}

namespace {

constexpr int kCategoriesPerRow = 8;

}  // namespace

void interface_page_urlbl(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string domain = args["domain"];
    const std::string file = args["file"];
    const bool submitted = args["show"] == "true";
    if (urlbl_section == nullptr) return;
    // Compiled before the section's lock: a pattern that does not compile
    // is logged.
    Pattern domain_re(submitted ? domain : std::string());
    Pattern file_re(submitted ? file : std::string());

    dialog_open(page, conn, "urlbl", "Search URL blacklist", 2);
    SectionReadGuard g(*urlbl_section);
    const auto &categories = urlbl_section->category_map;
    filebuf_put(page, "<tr><td colspan=\"2\" align=\"center\"><table class=\"checklist\">\n");
    int column = 0;
    for (const auto &c : categories) {
        if (column == 0) filebuf_put(page, "<tr>");
        const bool checked = !submitted || !args[c.first].empty();
        filebuf_put(page, string_printf("<td><input type=\"checkbox\" name=\"%s\"%s> %s</td>", string_html(c.first).c_str(),
                       checked ? " checked" : "", string_html(c.first).c_str()));
        if (++column == kCategoriesPerRow) {
            filebuf_put(page, "</tr>\n");
            column = 0;
        }
    }
    if (column != 0) filebuf_put(page, "</tr>\n");
    filebuf_put(page, string_printf("</table></td></tr>\n"
                   "<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" size=\"80\" "
                   "value=\"%s\"></td></tr>\n"
                   "<tr><td>File</td><td><input type=\"text\" name=\"file\" size=\"80\" "
                   "value=\"%s\"><input type=\"hidden\" name=\"show\" value=\"true\"></td></tr>\n",
                   string_html(domain).c_str(), string_html(file).c_str()));
    submit_row(page);
    dialog_close(page);
    if (!submitted) return;

    list_open(page, {"Category", "Domain", "Path"});
    ListRows classes;
    for (const auto &c : categories) {
        auto wanted = args.find(c.first);
        if (wanted == args.end() || wanted->second.empty()) continue;
        for (const std::string *d : c.second.sorted_domains()) {
            if (!domain_re.matches(d->c_str())) continue;
            auto listed = c.second.domains.find(*d);
            if (listed == c.second.domains.end()) continue;
            const std::vector<std::string> &prefixes = listed->second;
            if (prefixes.empty()) {
                if (file_re.matches("/")) list_row(page, classes, {string_html(c.first), string_html(*d), "/"});
                continue;
            }
            for (const std::string &p : prefixes)
                if (file_re.matches(p.c_str())) list_row(page, classes, {string_html(c.first), string_html(*d), string_html(p)});
        }
    }
    filebuf_put(page, "</table>\n");
}

namespace {

struct MonthRow {
    const char *name;    // null ends the table
    const char *option;  // option of a month menu; "%s" takes "selected"
};

const MonthRow calendar_months[] = {
    {"January", "<option value=\"January\" %s>January"},
    {"February", "<option value=\"February\" %s>February"},
    {"March", "<option value=\"March\" %s>March"},
    {"April", "<option value=\"April\" %s>April"},
    {"May", "<option value=\"May\" %s>May"},
    {"June", "<option value=\"June\" %s>June"},
    {"July", "<option value=\"July\" %s>July"},
    {"August", "<option value=\"August\" %s>August"},
    {"September", "<option value=\"September\" %s>September"},
    {"October", "<option value=\"October\" %s>October"},
    {"November", "<option value=\"November\" %s>November"},
    {"December", "<option value=\"December\" %s>December"},
    {nullptr, nullptr},
};

// The row of a month name (ignoring case); 12 for a name not in the table.
int month_index(const std::string &name) {
    int i = 0;
    for (; calendar_months[i].name != nullptr; i++)
        if (strcasecmp(calendar_months[i].name, name.c_str()) == 0) break;
    return i;
}

// One time window of the cache search.
struct Window {
    const char *prefix;    // "ma", "mb", "aa", "ab"
    const char *checkbox;  // "maepoch", ...
    const char *label;     // "Modified after", ...
    const char *box_label; // " Epoch time:" or " Current time:"
    bool after;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    bool box = false;
    time_t when = 0;       // on the clock of the objects' times
};

void window_read(Window &w, CGIMap &args, const struct tm &now) {
    const std::string p = w.prefix;
    w.box = args[w.checkbox] == "on";
    const int d_month = w.after ? 0 : now.tm_mon, d_day = w.after ? 1 : now.tm_mday,
              d_year = w.after ? 1970 : now.tm_year + 1900, d_hour = w.after ? 0 : now.tm_hour,
              d_minute = w.after ? 0 : now.tm_min;
    const std::string month = args[p + "month"];
    w.month = w.box || month.empty() ? d_month : month_index(month);
    const int fields[4] = {xatoi(args[p + "day"]), xatoi(args[p + "year"]), xatoi(args[p + "hour"]),
                           xatoi(args[p + "minute"])};
    w.day = w.box || fields[0] == -1 ? d_day : fields[0];
    w.year = w.box || fields[1] == -1 ? d_year : fields[1];
    w.hour = w.box || fields[2] == -1 ? d_hour : fields[2];
    w.minute = w.box || fields[3] == -1 ? d_minute : fields[3];
    struct tm tm {};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_isdst = -1;
    // Objects keep their times on utc_time()'s clock; the window is put on
    // the same clock so the search means the same in every time zone.
    w.when = mktime(&tm) + gmtoffset;
}

void window_row(Filebuf *page, const Window &w) {
    filebuf_put(page, string_printf("<tr><td>%s</td><td>Date: <select name=\"%smonth\">", w.label, w.prefix));
    for (int i = 0; calendar_months[i].name != nullptr; i++) {
        filebuf_put(page, string_printf(calendar_months[i].option, i == w.month ? "selected" : ""));
        filebuf_put(page, "</option>");
    }
    filebuf_put(page, string_printf("</select> <select name=\"%sday\">", w.prefix));
    for (int d = 1; d <= 31; d++)
        filebuf_put(page, string_printf("<option value=\"%d\" %s>%d</option>", d, d == w.day ? "selected" : "", d));
    filebuf_put(page, string_printf("</select> <input type=\"text\" name=\"%syear\" size=\"4\" value=\"%d\"> "
                   "Time: <input type=\"text\" name=\"%shour\" size=\"2\" value=\"%02d\">:"
                   "<input type=\"text\" name=\"%sminute\" size=\"2\" value=\"%02d\">%s"
                   "<input type=\"checkbox\" name=\"%s\"%s></td></tr>\n",
                   w.prefix, w.year, w.prefix, w.hour, w.prefix, w.minute, w.box_label, w.checkbox,
                   w.box ? " checked" : ""));
}

// The cache view link of key: "scheme://xx--cache.rest"; false for a key
// without "://" after a scheme of at most 15 characters.
bool cache_link(const char *key, std::string &out) {
    const char *sep = strstr(key, "://");
    if (sep == nullptr || sep - key > 15) return false;
    out = std::string(key, (size_t)(sep - key)) + "://xx--cache." + (sep + 3);
    return true;
}

}  // namespace

void interface_page_cache(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    if (cache_section == nullptr) return;
    const std::string pattern = args["pattern"];
    const bool show = args["show"] == "yes";
    const bool remove = args["delete"] == "on";
    const bool allsizes = args["allsizes"] == "on";
    const std::string min_text = args["minsize"], max_text = args["maxsize"];
    uint64_t minsize = 0, maxsize = 4294967295u;
    bool sizes_ok = true;
    try {
        if (!min_text.empty()) minsize = string_to_filesize(min_text, false);
        if (!max_text.empty()) maxsize = string_to_filesize(max_text, false);
    } catch (const ConfigError &) {
        sizes_ok = false;
    }

    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    Window windows[4] = {{"ma", "maepoch", "Modified after", " Epoch time:", true},
                         {"mb", "mbcurtime", "Modified before", " Current time:", false},
                         {"aa", "aaepoch", "Accessed after", " Epoch time:", true},
                         {"ab", "abcurtime", "Accessed before", " Current time:", false}};
    for (Window &w : windows) window_read(w, args, local);
    // Compiled before the mutex: a pattern that does not compile is logged.
    Pattern re(show ? pattern : std::string());

    // Read before the mutex: atomic_read takes it itself.
    const uint64_t memory_size = cache_section->atomic_read(cache_section->memory_cache_size);
    SectionReadGuard g(*cache_section);
    filebuf_put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
              "<tr><td align=\"center\"><table class=\"bigdialog\">\n"
              "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Cache information</td></tr>\n");
    filebuf_put(page, string_printf("<tr><td>Memory cache</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n",
                   cache_section->memory_objects, (unsigned long long)cache_section->memory_bytes,
                   percent_of(cache_section->memory_bytes, memory_size)));
    for (const Store &s : cache_section->stores) {
        if (s.directory.empty()) continue;
        filebuf_put(page, string_printf("<tr><td>Disk cache %s</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n",
                       string_html(s.directory).c_str(), s.entries, (unsigned long long)s.used,
                       percent_of(s.used, s.size)));
    }
    filebuf_put(page, "</table></td></tr></table>\n");

    dialog_open(page, conn, "cache", "Regular expression match", 2);
    filebuf_put(page, string_printf("<tr><td>Pattern:</td><td><input type=\"hidden\" name=\"show\" value=\"yes\">"
                   "<input type=\"text\" name=\"pattern\" size=\"80\" value=\"%s\"></td></tr>\n",
                   string_html(pattern).c_str()));
    for (const Window &w : windows) window_row(page, w);
    filebuf_put(page, string_printf("<tr><td>File size</td><td>All sizes:<input type=\"checkbox\" name=\"allsizes\"%s> "
                   "<input type=\"text\" name=\"minsize\" size=\"10\" value=\"%llu\"> - "
                   "<input type=\"text\" name=\"maxsize\" size=\"10\" value=\"%llu\"> bytes</td></tr>\n"
                   "<tr><td>Delete matches:</td><td><input type=\"checkbox\" name=\"delete\"%s></td></tr>\n",
                   allsizes ? " checked" : "", (unsigned long long)minsize, (unsigned long long)maxsize,
                   remove ? " checked" : ""));
    submit_row(page);
    dialog_close(page);
    if (!remove && !args["deleted"].empty())
        result_dialog(page, "Regular expression match",
                      string_printf("%d cached objects deleted.", atoi(args["deleted"].c_str())).c_str());
    if (!show) return;
    if (!sizes_ok && !allsizes) {
        // A size that cannot be read would search with a bound nobody chose.
        result_dialog(page, "Regular expression match", "Invalid file size: no search was run.");
        return;
    }

    int deleted = 0;
    list_open(page, {"URL", "Size", "Mem", "Disk"});
    ListRows classes;
    for (std::list<CACHEMAP *> &chain : cache_section->cachemaplist) {
        for (auto it = chain.begin(); it != chain.end();) {
            CACHEMAP *o = *it++;  // the next one is kept before this one may go
            if (o->refcount != 0) continue;
            if (o->mtime < windows[0].when || o->mtime > windows[1].when) continue;
            if (o->atime < windows[2].when || o->atime > windows[3].when) continue;
            if (!allsizes && (o->size < minsize || o->size > maxsize)) continue;
            if (o->key == nullptr || !re.matches(o->key)) continue;
            if (remove) {
                o->refcount++;
                cache_section->invalidate_locked(o);
                deleted++;
                continue;
            }
            std::string link;
            if (!cache_link(o->key, link)) continue;
            list_row(page, classes,
                     {"<a href=\"" + string_html(link) + "\">" + string_html(o->key) + "</a>",
                      std::to_string((unsigned long long)o->size), (o->flags & CACHE_MEM) ? "yes" : "no",
                      (o->flags & CACHE_DISK) ? "yes" : "no"});
        }
    }
    filebuf_put(page, "</table>\n");
    // Done: the page that says so, which a reload only shows again.
    if (remove) args.redirect = "cache?deleted=" + std::to_string(deleted) + "&pattern=" + percent_encode(pattern);
}

const interface_page_t pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},
    {nullptr, nullptr},
};
