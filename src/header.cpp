#include "header.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
#include <strings.h>
#include <vector>

#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "socket.h"
#include "url.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(const char *text, size_t len) {
    if (len == 0) return false;
    for (size_t i = 0; i < len; i++)
        if (!is_tchar(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

bool is_token(const std::string &text) { return is_token(text.data(), text.size()); }

// Control bytes split lines on the wire; a horizontal tab is the one that a
// header value may hold.
bool is_ctl(unsigned char c, bool tab_allowed) {
    if (c == '\t') return !tab_allowed;
    return c < 0x20 || c == 0x7f;
}

bool has_ctl(const char *text, size_t len, bool tab_allowed) {
    for (size_t i = 0; i < len; i++)
        if (is_ctl(static_cast<unsigned char>(text[i]), tab_allowed)) return true;
    return false;
}

bool has_ctl(const char *text, bool tab_allowed) {
    return has_ctl(text, strlen(text), tab_allowed);
}

bool has_ctl(const std::string &text, bool tab_allowed) {
    return has_ctl(text.data(), text.size(), tab_allowed);
}

// A piece of a request line: no blank, no control byte.
bool is_word(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string trim_blanks(const std::string &text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// Digits only, into 64 bits.
bool parse_length(const std::string &text, int64_t *out) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        int d = ch - '0';
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// A port as written in a target: 1 to 65535, digits only.
bool parse_port(const std::string &text, int *out) {
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > 65535) return false;
    *out = v;
    return true;
}

char *heap_copy(const std::string &text) { return xstrndup(text.data(), text.size()); }

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Recognised header names and the string field each one fills.
struct FieldName {
    const char *name;
    char *HEADER::*field;
};
const FieldName kFields[] = {
    {"content-encoding", &HEADER::content_encoding},
    {"accept-encoding", &HEADER::accept_encoding},
    {"location", &HEADER::location},
    {"host", &HEADER::host_header},
    {"www-authenticate", &HEADER::www_authenticate},
    {"authorization", &HEADER::authorization},
    {"proxy-authenticate", &HEADER::proxy_authenticate},
    {"proxy-authorization", &HEADER::proxy_authorization},
    {"referer", &HEADER::referer},
    {"user-agent", &HEADER::user_agent},
    {"cache-control", &HEADER::cache_control},
    {"expires", &HEADER::expires},
    {"if-modified-since", &HEADER::if_modified_since},
    {"last-modified", &HEADER::last_modified},
    {"range", &HEADER::range},
    {"via", &HEADER::via},
    {"encapsulated", &HEADER::encapsulated},
    {"x-forwarded-for", &HEADER::x_forwarded_for},
};

// Hop-by-hop lines that are dropped and never rebuilt.
const char *const kDropped[] = {"te", "trailers", "upgrade", "keep-alive"};

// Every string field, for freeing and copying.
char *HEADER::*const kAllStrings[] = {
    &HEADER::raw, &HEADER::url, &HEADER::user, &HEADER::password, &HEADER::method,
    &HEADER::protocol, &HEADER::host, &HEADER::path, &HEADER::referer, &HEADER::user_agent,
    &HEADER::location, &HEADER::content_type, &HEADER::content_encoding,
    &HEADER::accept_encoding, &HEADER::www_authenticate, &HEADER::authorization,
    &HEADER::range, &HEADER::proxy_authenticate, &HEADER::proxy_authorization,
    &HEADER::host_header, &HEADER::content_type_base, &HEADER::cache_control,
    &HEADER::expires, &HEADER::if_modified_since, &HEADER::last_modified, &HEADER::warning,
    &HEADER::age, &HEADER::x_cache, &HEADER::x_forwarded_for, &HEADER::via,
    &HEADER::encapsulated,
};

int keep_alive_value(const std::string &value, int current) {
    if (strncasecmp(value.c_str(), "keep-alive", 10) == 0) return 1;
    if (strncasecmp(value.c_str(), "close", 5) == 0) return 0;
    return current;
}

// A "%00" would end the decoded text early and hide what follows it.
bool has_encoded_nul(const std::string &text) {
    for (size_t i = 0; i + 2 < text.size(); i++)
        if (text[i] == '%' && text[i + 1] == '0' && text[i + 2] == '0') return true;
    return false;
}

// Serialising: a line goes out only when it cannot end or split the header.
void put_line(std::string &out, const char *name, const char *value) {
    if (has_ctl(value, true) || !is_token(name, strlen(name))) {
        putlog(LOG_WARNING, "header: left out line %s with control characters", name);
        return;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

void put_field(std::string &out, const char *name, const char *value) {
    if (value != nullptr) put_line(out, name, value);
}

// Framing is always this proxy's own: a received or added line of these
// names must never travel beside the rebuilt ones.
bool is_framing(const std::string &name) {
    return strcasecmp(name.c_str(), "content-length") == 0 ||
           strcasecmp(name.c_str(), "transfer-encoding") == 0;
}

bool first_line(std::string &out, const HEADER *h, int kind) {
    if (h->type == HEADER_RESPONSE) {
        out = format("HTTP/1.1 %d %s\r\n", h->code, code_to_error(h->code));
        return true;
    }
    if (!is_word(h->method) || !is_token(h->method, strlen(h->method))) return false;
    if (kind == 0) {
        if (!is_word(h->path)) return false;
        out = format("%s %s HTTP/1.1\r\n", h->method, h->path);
        return true;
    }
    if (h->type == HEADER_CONNECT) {
        if (!is_word(h->host)) return false;
        out = format("CONNECT %s:%d HTTP/1.1\r\n", h->host, h->port);
        return true;
    }
    if (h->user != nullptr && h->password != nullptr) {
        if (!is_word(h->protocol) || !is_word(h->host) || !is_word(h->path)) return false;
        HeapText user(url_encode(h->user, strlen(h->user)));
        HeapText password(url_encode(h->password, strlen(h->password)));
        out = format("%s %s://%s:%s@%s:%d%s HTTP/1.1\r\n", h->method, h->protocol, user.get(),
                     password.get(), h->host, h->port, h->path);
        return true;
    }
    const char *target = h->url != nullptr ? h->url : h->path;
    if (!is_word(target)) return false;
    out = format("%s %s HTTP/1.1\r\n", h->method, target);
    return true;
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Room for the longest line that is accepted, its CR LF and the
// terminator: a line that fills the whole buffer was longer.
constexpr int kLineBuffer = HEADER_LINE_MAX + 3;
// Rounds of the reading loop; each one consumes input, reads the other
// socket or waits out the remaining time, so this is never reached in
// practice.
constexpr int kMaxRounds = 1 << 20;

}  // namespace

HEADER *header_new() { return std::make_unique<HEADER>().release(); }

void http_header_free(HEADER *header) {
    if (header == nullptr) return;
    for (char *HEADER::*f : kAllStrings) {
        free(header->*f);
        header->*f = nullptr;
    }
    std::unique_ptr<HEADER> owned(header);
}

HEADER *http_header_dup(const HEADER *header) {
    if (header == nullptr) return nullptr;
    auto copy = std::make_unique<HEADER>(*header);
    for (char *HEADER::*f : kAllStrings) copy.get()->*f = xstrdup(header->*f);
    return copy.release();
}

void header_set(char **field, const char *value) {
    char *old = *field;
    *field = xstrdup(value);
    free(old);
}

int header_length(const char *text, int max) {
    if (text == nullptr || max <= 0) return 0;
    int i = 0;
    bool after_lf = false;
    for (; i < max && text[i] != '\0'; i++) {
        char c = text[i];
        if (c == '\n') {
            if (after_lf) return i + 1;
            after_lf = true;
        } else if (c != '\r') {
            after_lf = false;
        }
    }
    return i;
}

int header_type(const char *text, int len) {
    if (text == nullptr) return HEADER_RELATIVE;
    size_t n = len < 6 ? static_cast<size_t>(len < 0 ? 0 : len) : 5;
    return strncasecmp(text, "HTTP/", n) == 0 ? HEADER_RESPONSE : HEADER_RELATIVE;
}

int http_header_list_parse(HEADER *header, const char *text) {
    const char *p = text != nullptr ? strchr(text, '\n') : nullptr;
    if (p == nullptr) return 1;
    p++;
    const bool request = header->type != HEADER_RESPONSE;
    bool have_length = false;
    int64_t length = 0;
    int te_lines = 0;
    bool te_chunked = false;
    bool x_cache_seen = false;

    while (*p != '\0') {
        const char *end = strchr(p, '\n');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        std::string line(p, n);
        p = end != nullptr ? end + 1 : p + n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.size() > static_cast<size_t>(HEADER_LINE_MAX)) return 0;
        // A continuation line would be read one way here and another way by
        // the next hop.
        if (line[0] == ' ' || line[0] == '\t') return 0;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        if (!is_token(name)) {
            if (request) return 0;
            continue;
        }
        if (colon + 1 == line.size()) continue;
        size_t vstart = colon + 1;
        if (line[vstart] == ' ' || line[vstart] == '\t') vstart++;
        std::string value = line.substr(vstart);
        if (has_ctl(value, true)) {
            if (request) return 0;
            continue;
        }

        int pass = 0;
        const char *lname = name.c_str();
        if (strcasecmp(lname, "content-length") == 0) {
            int64_t v = 0;
            if (!parse_length(trim_blanks(value), &v)) return 0;
            if (have_length && v != length) return 0;
            have_length = true;
            length = v;
        } else if (strcasecmp(lname, "transfer-encoding") == 0) {
            te_lines++;
            if (strcasecmp(trim_blanks(value).c_str(), "chunked") == 0) te_chunked = true;
            else if (request) return 0;
            if (request && te_lines > 1) return 0;
        } else if (strcasecmp(lname, "content-type") == 0) {
            header_set(&header->content_type, value.c_str());
            std::string base = value.substr(0, value.find(';'));
            header_set(&header->content_type_base, base.c_str());
        } else if (strcasecmp(lname, "x-cache") == 0) {
            if (x_cache_seen) {
                pass = 1;
            } else {
                x_cache_seen = true;
                header_set(&header->x_cache, value.c_str());
            }
        } else if (strcasecmp(lname, "connection") == 0) {
            header->keep_alive = keep_alive_value(value, header->keep_alive);
        } else if (strcasecmp(lname, "proxy-connection") == 0) {
            header->proxy_keep_alive = keep_alive_value(value, header->proxy_keep_alive);
        } else {
            pass = 1;
            for (const FieldName &f : kFields) {
                if (strcasecmp(lname, f.name) == 0) {
                    header_set(&(header->*f.field), value.c_str());
                    pass = 0;
                    break;
                }
            }
            for (const char *d : kDropped)
                if (strcasecmp(lname, d) == 0) pass = 0;
        }
        HTTP_HEADER h;
        h.pass = pass;
        h.name = std::move(name);
        h.value = std::move(value);
        header->headers.push_back(std::move(h));
    }

    if (have_length) {
        header->content_length = length;
        header->flags |= HEADER_HAS_LENGTH;
    }
    if (te_lines > 0) {
        // Chunked framing wins over any length; any other coding leaves
        // only the close of the connection to end the body.
        if (te_lines == 1 && te_chunked) header->chunked = 1;
        else header->flags |= HEADER_UNTIL_CLOSE;
        header->flags &= ~HEADER_HAS_LENGTH;
        header->content_length = 0;
    }
    return 1;
}

int header_complete(HEADER *header) {
    if (header->host == nullptr || header->protocol == nullptr || header->path == nullptr)
        return 0;
    std::string url = format("%s://%s:%d%s", header->protocol, header->host, header->port,
                             header->path);
    if (url.size() > static_cast<size_t>(HEADER_URL_MAX)) return 0;
    header_set(&header->url, url.c_str());
    return 1;
}

int header_host_check(const char *host) {
    if (host == nullptr || *host == '\0') return 0;
    for (const char *p = host; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return 0;
    }
    return 1;
}

HEADER *http_header_parse_request(const char *text) {
    if (text == nullptr) return nullptr;
    size_t total = strlen(text);
    if (total > static_cast<size_t>(HEADER_MAX)) return nullptr;
    const char *eol = strchr(text, '\n');
    std::string line(text, eol != nullptr ? static_cast<size_t>(eol - text) : total);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > static_cast<size_t>(HEADER_LINE_MAX)) return nullptr;
    if (has_ctl(line, true)) return nullptr;

    std::vector<std::string> pieces;
    for (size_t i = 0; i < line.size();) {
        size_t b = line.find_first_not_of(" \t", i);
        if (b == std::string::npos) break;
        size_t e = line.find_first_of(" \t", b);
        if (e == std::string::npos) e = line.size();
        pieces.push_back(line.substr(b, e - b));
        i = e;
    }
    // Exactly three pieces: anything else leaves the target or version in
    // doubt.
    if (pieces.size() != 3) return nullptr;
    const std::string &method = pieces[0], &target = pieces[1], &version = pieces[2];
    if (method.size() > static_cast<size_t>(HEADER_METHOD_MAX) || !is_token(method))
        return nullptr;
    if (target.size() > static_cast<size_t>(HEADER_TARGET_MAX)) return nullptr;
    if (version.size() > static_cast<size_t>(HEADER_VERSION_MAX)) return nullptr;

    std::unique_ptr<HEADER, void (*)(HEADER *)> h(header_new(), http_header_free);
    std::string rest;
    bool is_connect = strcasecmp(method.c_str(), "CONNECT") == 0;
    if (is_connect) {
        h->type = HEADER_CONNECT;
        header_set(&h->protocol, "connect");
        rest = target;
    } else if (target[0] == '/') {
        h->type = HEADER_RELATIVE;
        header_set(&h->protocol, "http");
        h->port = 80;
        h->path = url_path_fix(target.c_str());
    } else {
        h->type = HEADER_REQUEST;
        size_t colon = target.find(':');
        if (colon == std::string::npos || target.size() < colon + 3) return nullptr;
        std::string scheme = target.substr(0, colon);
        h->protocol = heap_copy(scheme);
        string_tolower(h->protocol);
        rest = target.substr(colon + 3);
    }

    if (h->type != HEADER_RELATIVE) {
        size_t slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        h->path = slash != std::string::npos ? url_path_fix(rest.c_str() + slash) : xstrdup("/");
        size_t at = authority.find('@');
        if (at != std::string::npos) {
            std::string credentials = authority.substr(0, at);
            size_t sep = credentials.find(':');
            if (sep != std::string::npos) {
                std::string user = credentials.substr(0, sep);
                std::string password = credentials.substr(sep + 1);
                if (user.size() > static_cast<size_t>(HEADER_CREDENTIAL_MAX) ||
                    password.size() > static_cast<size_t>(HEADER_CREDENTIAL_MAX))
                    return nullptr;
                if (!user.empty() && !password.empty()) {
                    // Decoded credentials go into FTP commands and parent
                    // requests: an encoded line end must not come alive there.
                    if (has_encoded_nul(user) || has_encoded_nul(password)) return nullptr;
                    h->user = url_decode(user.c_str(), user.size());
                    h->password = url_decode(password.c_str(), password.size());
                    if (has_ctl(h->user, false) || has_ctl(h->password, false)) return nullptr;
                }
            }
            authority = authority.substr(at + 1);
        }
        size_t colon = authority.find(':');
        std::string host = authority.substr(0, colon);
        std::string port = colon != std::string::npos ? authority.substr(colon + 1) : "";
        if (port.empty()) {
            h->flags |= HEADER_DEFAULT_PORT;
            h->port = is_connect ? 443 : protocol_port(h->protocol);
        } else if (!parse_port(port, &h->port)) {
            return nullptr;
        }
        if (has_encoded_nul(host)) return nullptr;
        h->host = url_decode(host.c_str(), host.size());
        string_tolower(h->host);
        if (!header_complete(h.get())) return nullptr;
    }

    h->version = strcasecmp(version.c_str(), "HTTP/1.1") == 0 ? 2 : 1;
    h->method = heap_copy(method);
    if (!http_header_list_parse(h.get(), text)) return nullptr;
    h->raw = xstrndup(text, static_cast<size_t>(header_length(text, static_cast<int>(total))));
    return h.release();
}

HEADER *http_header_parse_response(const char *text) {
    if (text == nullptr) return nullptr;
    const char *eol = strchr(text, '\n');
    if (eol == nullptr) return nullptr;
    size_t n = static_cast<size_t>(eol - text) + 1;
    if (n > static_cast<size_t>(HEADER_STATUS_LINE_MAX)) return nullptr;
    std::string first(text, n);

    std::unique_ptr<HEADER, void (*)(HEADER *)> h(header_new(), http_header_free);
    h->type = HEADER_RESPONSE;

    // A status line: a name of 1 to 10 characters other than '/', a slash,
    // one character, a dot, one character, white space and a number.
    bool status_line = false;
    long code = 0;
    size_t i = 0;
    while (i < n && i < 10 && first[i] != '/') i++;
    if (i > 0 && i < n && first[i] == '/' && i + 3 < n && first[i + 2] == '.') {
        const char *num = first.c_str() + i + 4;
        while (*num == ' ' || *num == '\t' || *num == '\r' || *num == '\n' || *num == '\v' ||
               *num == '\f')
            num++;
        char *stop = nullptr;
        errno = 0;
        code = strtol(num, &stop, 10);
        status_line = stop != num && errno == 0 && code <= INT32_MAX && code >= INT32_MIN;
    }

    if (!status_line) {
        h->version = 0;
        h->code = 200;
        LOG_DEBUGF("HTTP/0.9 header");
        h->raw = xstrdup("HTTP/1.1 200 OK\r\n\r\n");
        return h.release();
    }
    if (code <= 0) return nullptr;
    size_t word = first.find_first_of(" \t\r\n");
    std::string version = first.substr(0, word);
    h->version = strcasecmp(version.c_str(), "HTTP/1.1") == 0 ? 2 : 1;
    h->code = static_cast<int>(code);
    if (!http_header_list_parse(h.get(), text)) return nullptr;
    int raw_len = header_length(text, static_cast<int>(strlen(text)));
    h->raw = xstrndup(text, static_cast<size_t>(raw_len));
    return h.release();
}

int header_send_filebuf(Filebuf *buf, HEADER *header, CONNECTION_T *conn, int kind) {
    // Every caller serves a connection: the keep-alive answer, the parent
    // credentials and the cookie rules all come from it.
    VK_ASSERT(conn != nullptr && header != nullptr && buf != nullptr);
    std::string out;
    if (!first_line(out, header, kind)) {
        putlog(LOG_WARNING, "header: request line with control characters not sent");
        return 0;
    }

    const int direction = header->type == HEADER_RESPONSE ? 0 : 1;
    const std::list<HTTP_HEADER> &lines =
        (header->flags & HEADER_FILTERED) ? header->filtered : header->headers;
    for (const HTTP_HEADER &line : lines) {
        if (strncasecmp(line.name.c_str(), "Set-Cookie", 10) == 0 ||
            strncasecmp(line.name.c_str(), "Cookie", 6) == 0) {
            CookieHeader cookie(line.value);
            if (cookie_section != nullptr && cookie_section->check(direction, conn, cookie) == 0) {
                if (direction == 0)
                    putlog(LOG_COOKIE, "blocked: incoming from %s", text_or_empty(header->host));
                else
                    putlog(LOG_COOKIE, "blocked: outgoing to %s", text_or_empty(header->host));
                continue;
            }
            if (cookie.pairs.empty()) {
                if (line.pass == 1) put_line(out, line.name.c_str(), line.value.c_str());
            } else {
                put_line(out, line.name.c_str(), cookie.Build().c_str());
            }
            continue;
        }
        if (line.pass == 1 && !is_framing(line.name))
            put_line(out, line.name.c_str(), line.value.c_str());
    }

    if (header->content_type != nullptr && header->content_type[0] != '\0')
        put_line(out, "Content-Type", header->content_type);
    if (header->chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (header->flags & HEADER_HAS_LENGTH) {
        out += format("Content-Length: %" PRId64 "\r\n", header->content_length);
    }

    if (kind == 1) {
        out += "Proxy-Connection: keep-alive\r\n";
        // A password this proxy verified is the client's secret with us,
        // not something to hand to a parent.
        const char *own = (conn->flags & CONN_CREDENTIALS_CHECKED) ? nullptr
                                                                   : header->proxy_authorization;
        put_field(out, "Proxy-Authorization",
                  conn->proxy_authorization != nullptr ? conn->proxy_authorization : own);
        put_field(out, "Cache-Control", header->cache_control);
    }
    if (kind == 0 || kind == 1) {
        put_field(out, "Authorization", header->authorization);
        put_field(out, "If-Modified-Since", header->if_modified_since);
        put_field(out, "Referer", header->referer);
        put_field(out, "User-Agent", header->user_agent);
        put_field(out, "Range", header->range);
        put_field(out, "Accept-Encoding", header->accept_encoding);
        if (header->host != nullptr) {
            if (header->type != HEADER_CONNECT && header->port == protocol_port(header->protocol))
                put_line(out, "Host", header->host);
            else
                put_line(out, "Host", format("%s:%d", header->host, header->port).c_str());
        }
        out += "Connection: keep-alive\r\n";
        put_field(out, "X-Forwarded-For", header->x_forwarded_for);
        put_field(out, "Via", header->via);
        put_field(out, "Encapsulated", header->encapsulated);
    } else if (kind == 2) {
        put_field(out, "Cache-Control", header->cache_control);
        put_field(out, "Expires", header->expires);
        put_field(out, "Last-Modified", header->last_modified);
        put_field(out, "Location", header->location);
        put_field(out, "WWW-Authenticate", header->www_authenticate);
        put_field(out, "Proxy-Authenticate", header->proxy_authenticate);
        put_field(out, "Content-Encoding", header->content_encoding);
        const char *keep = conn->keepalive_client == 1 ? "keep-alive" : "close";
        out += format("Connection: %s\r\nProxy-Connection: %s\r\n", keep, keep);
        put_field(out, "X-Cache", header->x_cache);
        put_field(out, "Age", header->age);
        put_field(out, "Warning", header->warning);
    }
    out += "\r\n";
    if (out.size() > static_cast<size_t>(INT32_MAX)) return 0;
    return buf->Add(out.data(), static_cast<int>(out.size()));
}

int header_send(HEADER *header, CONNECTION_T *conn, int to, int kind) {
    Socket *sock = to == 1 ? conn->server : conn->client;
    if (to != 1 && (conn->flags & CONN_NO_CLIENT)) return 1;
    if (sock == nullptr) return 0;
    Filebuf buf;
    if (!header_send_filebuf(&buf, header, conn, kind)) return 0;
    if (sock->Write(buf.data, buf.size) == -1) return 0;
    return sock->Flush() == -1 ? 0 : 1;
}

void header_variables(CONNECTION_T *conn, const char *prefix,
                      const std::list<HTTP_HEADER> &lines) {
    for (const HTTP_HEADER &line : lines) {
        std::string name = line.name.substr(0, 1023);
        for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        conn->variables[std::string(prefix) + "[" + name + "]"] = line.value;
    }
}

void via_header_update(CONNECTION_T *conn) {
    HEADER *request = conn->request;
    if (request == nullptr) return;
    std::string via =
        request->via != nullptr
            ? format("%s, %s:%d (Velkaro %s)", request->via, text_or_empty(conn->local_ip),
                     conn->local_port, RELEASE_TEXT)
            : format("%s:%d (Velkaro %s)", text_or_empty(conn->local_ip), conn->local_port,
                     RELEASE_TEXT);
    header_set(&request->via, via.substr(0, HEADER_TRACE_MAX).c_str());
}

void xcache_header_update(CONNECTION_T *conn, int miss) {
    HEADER *response = conn->response;
    if (response == nullptr) return;
    const char *what = miss == 1 ? "MISS" : "HIT";
    std::string value =
        response->x_cache != nullptr
            ? format("%s, %s from Velkaro %s", response->x_cache, what, RELEASE_TEXT)
            : format("%s from Velkaro %s", what, RELEASE_TEXT);
    header_set(&response->x_cache, value.substr(0, HEADER_TRACE_MAX).c_str());
}

void conditional_header(HEADER *request, const CACHEMAP *object) {
    if (request == nullptr || object == nullptr) return;
    // Stored times run on the utc_time clock; take the offset back out so
    // the date names the real moment in GMT.
    time_t t = object->mtime - gmtoffset;
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return;
    char date[64];
    if (strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm) == 0) return;
    header_set(&request->if_modified_since, date);
}

char *header_get(CONNECTION_T *conn, int from, int timeout, int *outcome) {
    int dummy = 0;
    if (outcome == nullptr) outcome = &dummy;
    *outcome = HEADER_GET_NONE;
    Socket *sock = from == 1 ? conn->server : conn->client;
    if (sock == nullptr) return nullptr;

    std::string text;
    size_t skipped = 0;   // empty lines before the first line count against the limit
    bool watch_other = true;
    bool ended = false;   // our socket reached its end: what came is all there is
    // Per thread: a fresh block of this size for every header would make
    // the allocator consolidate its free lists each time.
    thread_local std::vector<char> line(kLineBuffer);
    const int64_t deadline = now_ms() + static_cast<int64_t>(timeout < 0 ? 0 : timeout) * 1000;

    for (int round = 0; round < kMaxRounds; round++) {
        int64_t left = deadline - now_ms();
        if (left < 0) break;
        Socket *other = watch_other ? (from == 1 ? conn->client : conn->server) : nullptr;
        if (other != nullptr && other->fd == -1) other = nullptr;

        struct pollfd fds[2];
        nfds_t count = 1;
        fds[0].fd = sock->fd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        if (other != nullptr) {
            // Past the limit the other side is no longer read, only watched
            // for hang-up: it cannot make this worker hold more.
            fds[1].fd = other->fd;
            fds[1].events = other->in_len < static_cast<uint32_t>(HEADER_MAX)
                                ? static_cast<short>(POLLIN | POLLRDHUP)
                                : static_cast<short>(POLLRDHUP);
            fds[1].revents = 0;
            count = 2;
        }
        // A client's request is nearly always there when its reading starts
        // (the client pool hands over readable connections), so a plain
        // socket is read first and polled only when that finds nothing.
        if (round == 0 && from == 0 && !sock->ssl_on && sock->Buffered() == 0)
            sock->Read(nullptr, -1, 0);
        bool buffered = sock->Buffered() > 0;
        int wait = buffered ? 0 : static_cast<int>(left > INT32_MAX ? INT32_MAX : left);
        // Buffered input is read without asking the kernel: the other
        // socket is watched at every wait, not before every buffered line.
        int r = buffered ? 0 : p_poll(fds, count, wait);
        if (r == -1) {
            if (errno == EINTR) continue;
            LOG_SYSCALL("poll", "poll failed, socket unavailable");
            break;
        }

        if (buffered || (fds[0].revents & POLLIN)) {
            int seconds = static_cast<int>((left + 999) / 1000);
            int n = sock->GetLine(line.data(), kLineBuffer, seconds < 1 ? 1 : seconds);
            if (n <= 0) {
                if (sock->in_len > static_cast<uint32_t>(HEADER_LINE_MAX + 2)) {
                    *outcome = HEADER_GET_REFUSED;
                    return nullptr;
                }
                ended = n == 0;
                break;
            }
            size_t len = static_cast<size_t>(n);
            size_t content = len;
            if (content > 0 && line[content - 1] == '\n') content--;
            if (content > 0 && line[content - 1] == '\r') content--;
            if (n >= kLineBuffer || content > static_cast<size_t>(HEADER_LINE_MAX) ||
                memchr(line.data(), '\0', len) != nullptr) {
                *outcome = HEADER_GET_REFUSED;
                return nullptr;
            }
            if (content == 0) {
                if (!text.empty()) {
                    text += "\r\n";
                    *outcome = HEADER_GET_OK;
                    return heap_copy(text);
                }
                skipped += len;
                if (skipped > static_cast<size_t>(HEADER_MAX)) {
                    *outcome = HEADER_GET_REFUSED;
                    return nullptr;
                }
                continue;
            }
            if (skipped + text.size() + len + 2 > static_cast<size_t>(HEADER_MAX)) {
                *outcome = HEADER_GET_REFUSED;
                return nullptr;
            }
            bool first = text.empty();
            text.append(line.data(), len);
            // A server's first line that is no status line begins an
            // HTTP/0.9 reply: everything is body, so stop at once.
            if (first && from == 1 &&
                header_type(text.c_str(), static_cast<int>(len)) != HEADER_RESPONSE) {
                *outcome = HEADER_GET_OK;
                return heap_copy(text);
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ended = (fds[0].revents & POLLHUP) != 0;
            break;
        }

        if (count == 2 && fds[1].revents != 0) {
            bool gone = false;
            if ((fds[1].revents & POLLIN) && other->in_len < static_cast<uint32_t>(HEADER_MAX))
                gone = other->Read(nullptr, -1, -1) <= 0;
            else if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
                gone = true;
            if (gone) {
                if (from == 1) break;
                delete conn->server;
                conn->server = nullptr;
                watch_other = false;
            }
        }
    }

    // Only a peer that has closed leaves nothing more to come; a header cut
    // short by the clock would have its rest read later as something else.
    if (ended && !text.empty()) {
        *outcome = HEADER_GET_OK;
        return heap_copy(text);
    }
    return nullptr;
}
