#include "interface.h"

#include <strings.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "blowfish.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "proto_http.h"
#include "section.h"
#include "stats.h"
#include "sync.h"
#include "templates.h"
#include "transfer.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;

// Longest text compared as "http://" and a host name in the Referer check.
constexpr size_t kRefererFormMax = 127;
// The login token is made from at most this many bytes of "user:password".
constexpr size_t kCredentialsMax = 1023;
// Seconds a login cookie lives; every page that passes the check renews it.
constexpr time_t kLoginLifetime = 3600;

std::string strf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize((size_t)n + 1);
        vsnprintf(&out[0], out.size(), format, again);
        out.resize((size_t)n);
    }
    va_end(again);
    return out;
}

void put(Filebuf *page, const std::string &text) {
    if (text.size() > (size_t)INT_MAX) return;
    (void)page->Add(text.data(), (int)text.size());
}

std::string html(const std::string &text) {
    HeapText out(string_to_html(text.c_str(), 0, 0));
    return out.get();
}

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
// the log files.
std::string loggable_arguments(const char *text) {
    std::string out = text;
    for (size_t at = 0; (at = out.find("password=", at)) != std::string::npos;) {
        if (at != 0 && out[at - 1] != '&') {
            at++;
            continue;
        }
        size_t from = at + 9;
        size_t to = out.find('&', from);
        out.replace(from, (to == std::string::npos ? out.size() : to) - from, "*");
        at = from;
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

bool referer_names(const char *referer, const std::string &host) {
    std::string form = ("http://" + host).substr(0, kRefererFormMax);
    size_t n = form.size();
    return strncasecmp(referer, form.c_str(), n) == 0 && (referer[n] == ':' || referer[n] == '/');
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
    response->headers.push_back(HTTP_HEADER{1, "Set-Cookie", cookie.Build()});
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
        if (net_chunked_read(&chunked, buffer.get(), conn, 0, INTERFACE_POST_MAX) == NET_BODY_OVER) {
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
        buffer.reset(http_transfer_filebuf(conn, 0));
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
            conn->keepalive_client = 0;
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
    header_set(&response->cache_control, "no-cache");
    // The body has no length: its end is the end of the connection.
    conn->keepalive_client = 0;
    if (header_send(response.get(), conn, 0, 2) == 0) return;
    Filebuf page;
    if (body.size() > (size_t)INT_MAX) return;
    if (page.Add(body.data(), (int)body.size()) == 0) return;
    http_send_body(conn, &page);
}

void page_open(Filebuf *page, CONNECTION_T *conn) {
    put(page, strf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                   "<html><head><title>Velkaro web interface for %s</title></head>\n"
                   "<body onMouseMove=\"overhere(event)\"><div id=\"ToolTip\"></div>\n",
                   html(proxy_hostname().substr(0, 255)).c_str()));
    if (template_section != nullptr) {
        template_section->insert(conn, page, "tooltip");
        template_section->insert(conn, page, "interfacehead");
    }
    put(page, "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n"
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
    put(page, "</td></tr>\n<tr><td><br></td></tr>\n"
              "<tr class=\"topmenu\"><td align=\"center\">Top Menu</td></tr>\n"
              "<tr><td align=\"center\"><table class=\"menu\">\n");
    for (const auto &row : kMenu) {
        put(page, "<tr align=\"center\">");
        for (const MenuEntry &e : row)
            put(page, strf("<td align=\"center\"><a href=\"%s\">%s</a></td>", e.target, e.label));
        put(page, "</tr>\n");
    }
    put(page, "</table></td></tr>\n<tr><td><br></td></tr>\n<tr><td align=\"center\">\n");
}

// A full-width table holding one dialog with a head row and lines.
void result_dialog(Filebuf *page, const char *head, const char *line) {
    put(page, strf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\"><table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td align=\"center\">%s</td></tr>\n"
                   "<tr><td align=\"center\">%s</td></tr>\n"
                   "</table></td></tr></table>\n",
                   head, line));
}

void submit_row(Filebuf *page) {
    put(page, "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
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
    const char *referer = conn->request != nullptr ? conn->request->referer : nullptr;
    if (referer == nullptr) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }
    if (referer_names(referer, INTERFACE_HOST)) return 1;
    // Without a host name the form would be "http://" alone, which any
    // address with an empty host would pass.
    std::string host = proxy_hostname();
    if (!host.empty() && referer_names(referer, host)) return 1;
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer);
    return 0;
}

bool interface_login(CONNECTION_T *conn, CGIMap &args, HEADER *response, Filebuf *page) {
    if (conn->login_user.empty() || conn->login_password.empty()) return true;
    const std::string token = login_token(conn);

    const HTTP_HEADER *line = nullptr;
    for (const HTTP_HEADER &h : conn->request->headers) {
        if (h.name == "Cookie") {
            line = &h;
            break;
        }
    }
    if (line != nullptr) {
        CookieHeader cookie(line->value);
        for (const auto &pair : cookie.pairs) {
            if (pair.first != "login") continue;
            if (pair.second == token) {
                set_cookie(response, cookie);
                return true;
            }
            break;
        }
    }

    auto user = args.find("username");
    auto password = args.find("password");
    if (user != args.end() && password != args.end() && user->second == conn->login_user &&
        password->second == conn->login_password) {
        CookieHeader cookie;
        cookie.pairs.emplace_back("login", token);
        set_cookie(response, cookie);
        return true;
    }

    put(page, strf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\">\n"
                   "<form action=\"%s\" method=\"POST\"><table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login</td></tr>\n"
                   "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
                   "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n",
                   html(text_or_empty(conn->request->path)).c_str()));
    submit_row(page);
    put(page, "</table></form></td></tr></table>\n");
    return false;
}

void interface_send_response(CONNECTION_T *conn, Filebuf *page) {
    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->code = 200;
    header_set(&response->content_type, "text/html");
    header_set(&response->cache_control, "no-cache");
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page->size;
    if (header_send(response.get(), conn, 0, 2) != 0) http_send_body(conn, page);
    conn->log.status = 200;
    conn->log.size = page->size;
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
            conn->keepalive_client = 0;
        return;
    }
    const bool userstats = strcasecmp(whole_path, "/userstats") == 0;
    if (!userstats && (conn->rights & RIGHT_INTERFACE) == 0) {
        if (template_section == nullptr || template_section->send("noaccess", conn, 403) == 0)
            conn->keepalive_client = 0;
        return;
    }

    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->code = 200;

    if (request->type == HEADER_RELATIVE && page_path[0] != '/') {
        response->code = 302;
        response->flags |= HEADER_HAS_LENGTH;
        response->content_length = 0;
        header_set(&response->location, (std::string(INTERFACE_HOST) + "/").c_str());
        header_send(response.get(), conn, 0, 2);
        return;
    }
    if (strcasecmp(page_path.c_str(), "/xml") == 0) {
        send_export(conn);
        return;
    }

    response->headers.push_back(HTTP_HEADER{1, "Date", http_date(time(nullptr), false)});
    header_set(&response->content_type, "text/html");

    CGIMap args;
    size_t query = std::string::npos;
    if (interface_check_referer(conn) == 1) {
        if (strcasecmp(text_or_empty(request->method), "POST") != 0) {
            query = page_path.find('?');
            if (query != std::string::npos) args.parse(page_path.c_str() + query + 1);
        } else {
            post_arguments(conn, args);
        }
    } else if ((conn->flags & CONN_DIRECT_POST) != 0) {
        // The unread body would be taken for the next request.
        conn->keepalive_client = 0;
    }

    Filebuf page;
    page_open(&page, conn);
    if (userstats) {
        if (conn->userstats != nullptr) {
            std::string out;
            conn->userstats->Display(out);
            put(&page, out);
        }
    } else if (interface_login(conn, args, response.get(), &page)) {
        menu(&page);
        for (const interface_page_t *row = pages; row->path != nullptr; row++) {
            bool match = query != std::string::npos
                             ? strncasecmp(page_path.c_str(), row->path, query) == 0
                             : strcasecmp(page_path.c_str(), row->path) == 0;
            if (match) row->handler(&page, args, conn);
        }
    }
    put(&page, "</td></tr></table></body></html>\n");

    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page.size;
    if (header_send(response.get(), conn, 0, 2) != 0) http_send_body(conn, &page);
}

// ---- the configuration pages ----

void interface_page_config(Filebuf *page, CGIMap &args, CONNECTION_T *conn) {
    const std::string section = args["section"];
    const std::string subsection = args["subsection"];
    const std::string action = args["action"];
    const std::string dialog = args["dialog"];
    const std::string matchname = args["matchname"];
    const std::string matchvalue = args["matchvalue"];

    put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr>\n"
              "<td align=\"center\" valign=\"top\"><form action=\"config\" method=\"POST\">"
              "<table class=\"dialog\">\n"
              "<tr class=\"dialoghead\"><td align=\"center\">Select a Section to Configure</td></tr>\n"
              "<tr><td align=\"center\"><select name=\"section\">\n"
              "<option value=\"\">Select a section\n");
    for (const auto &entry : Section::map) {
        std::string name = entry.second->name_get();
        put(page, strf("<option value=\"%s\" %s>%s\n", html(name).c_str(),
                       name == section ? "selected" : "", html(entry.second->comment_get()).c_str()));
    }
    put(page, "</select></td></tr>\n"
              "<tr class=\"dialogfoot\"><td align=\"center\"><input type=\"submit\" value=\"Submit\">"
              "</td></tr>\n</table></form></td>\n");
    put(page, strf("<td align=\"center\" valign=\"top\"><form action=\"config\" method=\"POST\">"
                   "<input type=\"hidden\" name=\"section\" value=\"%s\"><table class=\"dialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Search entries</td></tr>\n"
                   "<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" size=\"20\" "
                   "value=\"%s\"></td></tr>\n"
                   "<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" "
                   "value=\"%s\"></td></tr>\n",
                   html(section).c_str(), html(matchname).c_str(), html(matchvalue).c_str()));
    submit_row(page);
    put(page, "</table></form></td></tr>\n<tr><td colspan=\"2\" align=\"center\">\n");

    StringList errors;
    Section *chosen = section.empty() ? nullptr : section_find(section);
    // The dialog's rows stand in a table of their own.
    auto draw_dialog = [&](const StringList &messages) {
        put(page, "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
        chosen->interface_dialog(page, args, conn, messages);
        put(page, "</table>\n");
    };
    if (!dialog.empty()) {
        if (chosen != nullptr) draw_dialog(errors);
    } else if (!section.empty()) {
        if (chosen != nullptr) {
            if (!action.empty()) errors = chosen->interface_action(page, args, conn);
            if (!errors.empty() && !subsection.empty()) draw_dialog(errors);
            else chosen->interface(page, args, conn, errors);
        }
    } else if (!matchname.empty() || !matchvalue.empty()) {
        for (const auto &entry : Section::map) entry.second->interface(page, args, conn, errors);
    }
    put(page, "</td></tr></table>\n");
}

void interface_page_load(Filebuf *page, CGIMap &args, CONNECTION_T *) {
    const std::string filename = args["filename"];
    if (!filename.empty()) {
        int mode = args["overwrite"] == "yes" ? 1 : 0;
        result_dialog(page, "Load settings",
                      config_load(mode, filename.c_str()) == 1 ? "File loaded" : "Load failed");
        return;
    }
    put(page, strf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\"><form action=\"load\" method=\"POST\">"
                   "<table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Load settings</td></tr>\n"
                   "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" "
                   "value=\"%s\"></td></tr>\n"
                   "<tr><td>Overwrite</td><td>Yes: <input type=\"radio\" name=\"overwrite\" "
                   "value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" value=\"no\">"
                   "</td></tr>\n",
                   html(configfile).c_str()));
    submit_row(page);
    put(page, "</table></form></td></tr></table>\n");
}

void interface_page_save(Filebuf *page, CGIMap &args, CONNECTION_T *) {
    const std::string filename = args["filename"];
    if (!filename.empty()) {
        result_dialog(page, "Save settings",
                      config_save(filename.c_str()) ? "File saved" : "Saved failed");
        return;
    }
    put(page, strf("<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
                   "<tr><td align=\"center\"><form action=\"save\" method=\"POST\">"
                   "<table class=\"bigdialog\">\n"
                   "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Save settings</td></tr>\n"
                   "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" "
                   "value=\"%s\"></td></tr>\n",
                   html(configfile).c_str()));
    submit_row(page);
    put(page, "</table></form></td></tr></table>\n");
}

void interface_page_stats(Filebuf *page, CGIMap &, CONNECTION_T *) {
    if (global == nullptr) return;
    std::string out;
    global->stats.Display(out);
    put(page, out);
}

// ---- stand-ins for the status and search pages ----

void interface_page_connections(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_dnscache(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_headers(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_log(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_cache(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_pool(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_prefetch(Filebuf *, CGIMap &, CONNECTION_T *) {}
void interface_page_urlbl(Filebuf *, CGIMap &, CONNECTION_T *) {}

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
