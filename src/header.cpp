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
#include <string_view>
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

// Every name of every line is judged byte by byte: one table look-up a
// byte rather than a search of the punctuation list.
struct TcharTable {
    bool on[256];
    constexpr TcharTable() : on() {
        for (int c = '0'; c <= '9'; c++) on[c] = true;
        for (int c = 'a'; c <= 'z'; c++) on[c] = on[c - 'a' + 'A'] = true;
        for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++) on[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr TcharTable kTchar;

bool is_tchar(unsigned char c) { return kTchar.on[c]; }

bool is_token(const char *text, size_t len) {
    if (len == 0) return false;
    for (size_t i = 0; i < len; i++)
        if (!is_tchar(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

bool is_token(std::string_view text) { return is_token(text.data(), text.size()); }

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

bool has_ctl(std::string_view text, bool tab_allowed) {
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

// Digits only, into 64 bits.
bool parse_length(std::string_view text, int64_t *out) {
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
bool parse_port(std::string_view text, int *out) {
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

char *heap_copy(std::string_view text) { return xstrndup(text.data(), text.size()); }

// A printf-style text onto the end of out.  Most texts fit the stack
// buffer: one formatting pass, not two.
void append_vformat(std::string &out, const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// A printf-style text onto the end of out.
void append_format(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    append_vformat(out, fmt, ap);
    va_end(ap);
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// A number as printf's %d writes it, onto the end of out.
template <typename T>
void append_number(std::string &out, T n) {
    const DecimalText digits(n);
    out.append(digits.c_str(), digits.size());
}

// Text built into a fixed buffer and cut at its room, byte for byte as
// snprintf cuts it.
template <size_t Max>
struct CutText {
    char text[Max + 1];
    size_t length = 0;
    void add(const char *more, size_t n) {
        if (n > Max - length) n = Max - length;
        memcpy(text + length, more, n);
        length += n;
    }
    void add(const char *more) { add(more, strlen(more)); }
    template <typename T>
    void add_number(T n) {
        const DecimalText digits(n);
        add(digits.c_str(), digits.size());
    }
    const char *c_str() {
        text[length] = '\0';
        return text;
    }
};

std::string_view trim_ows(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) begin++;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
    return text.substr(begin, end - begin);
}

// The members of a comma list as pieces of the value itself (a quoted
// string with its quotes and escapes is one piece with the rest of its
// member), trimmed, empty ones left out: the lines read at every request
// are split without a string per member.
template <typename Take>
void each_list_member(std::string_view value, Take take) {
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size()) i++;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == ',') {
            std::string_view member = trim_ows(value.substr(start, i - start));
            if (!member.empty()) take(member);
            start = i + 1;
        } else if (c == '"') {
            quoted = true;
        }
    }
    std::string_view member = trim_ows(value.substr(start));
    if (!member.empty()) take(member);
}

// The first bytes in either case before the library's comparison: most
// names of the same length already differ there.  (A byte and its 0x20
// bit set agree for every pair that strncasecmp takes as equal.)
bool same_bytes_any_case(const char *a, const char *b, size_t n) {
    return n == 0 || ((a[0] | 0x20) == (b[0] | 0x20) && strncasecmp(a, b, n) == 0);
}

bool same_name(std::string_view a, const char *b, size_t b_length) {
    return a.size() == b_length && same_bytes_any_case(a.data(), b, b_length);
}

// Recognised header names and the string field each one fills.  A field
// HTTP defines as a comma list takes every line, joined with ", " in the
// order received; any other field takes its last line (the one the next
// hop reads).
struct FieldName {
    const char *name;
    size_t length;
    char *HEADER::*field;
    bool list;
};
#define FIELD(text, member, list) {text, sizeof text - 1, &HEADER::member, list}
const FieldName kFields[] = {
    FIELD("content-encoding", content_encoding, true),
    FIELD("accept-encoding", accept_encoding, true),
    FIELD("location", location, false),
    FIELD("www-authenticate", www_authenticate, true),
    FIELD("authorization", authorization, false),
    FIELD("proxy-authenticate", proxy_authenticate, true),
    FIELD("proxy-authorization", proxy_authorization, false),
    FIELD("referer", referer, false),
    FIELD("user-agent", user_agent, false),
    FIELD("cache-control", cache_control, true),
    FIELD("expires", expires, false),
    FIELD("if-modified-since", if_modified_since, false),
    FIELD("last-modified", last_modified, false),
    FIELD("range", range, false),
    FIELD("via", via, true),
    FIELD("encapsulated", encapsulated, true),
    FIELD("x-forwarded-for", x_forwarded_for, true),
};
#undef FIELD

// Hop-by-hop lines: read here, never passed on nor stored.  "trailers" is
// no field, but was always dropped.
// Names hold no NUL (they are tokens, or cut from C strings), so a length
// check first answers for most names without a case-blind comparison.
struct KnownName {
    const char *name;
    size_t length;
};
#define KNOWN(text) {text, sizeof text - 1}
const KnownName kHopByHop[] = {KNOWN("connection"), KNOWN("proxy-connection"), KNOWN("keep-alive"),
                               KNOWN("te"), KNOWN("trailer"), KNOWN("upgrade"), KNOWN("trailers")};
#undef KNOWN

bool is_hop_by_hop(std::string_view name) {
    for (const KnownName &h : kHopByHop)
        if (same_name(name, h.name, h.length)) return true;
    return false;
}

// Fields the cache reads to decide what it stores and how long it serves
// it: named in Connection, the next hop would see another response than
// the one stored.
bool is_cache_read(const std::string &name) {
    static const char *const kRead[] = {"cache-control", "expires", "date", "age", "vary",
                                        "set-cookie", "etag", "last-modified"};
    if (strncasecmp(name.c_str(), "content-", 8) == 0) return true;
    for (const char *r : kRead)
        if (strcasecmp(name.c_str(), r) == 0) return true;
    return false;
}

// Fields that frame or route the message itself: this proxy writes its own
// and never passes them on as received, so Connection cannot take them
// away.
bool is_own_framing(const std::string &name) {
    return strcasecmp(name.c_str(), "content-length") == 0 ||
           strcasecmp(name.c_str(), "transfer-encoding") == 0 ||
           strcasecmp(name.c_str(), "host") == 0;
}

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

// Connection options, taken one at a time: "close" anywhere in the list
// (all lines of it) wins over "keep-alive"; an option naming neither
// leaves the value as it was.
int keep_alive_value(std::string_view option, int current) {
    if (current == 0 || same_name(option, "close", 5)) return 0;
    return same_name(option, "keep-alive", 10) ? 1 : current;
}

bool is_keep_alive_word(std::string_view option) {
    return same_name(option, "close", 5) || same_name(option, "keep-alive", 10);
}

// A "%00" would end the decoded text early and hide what follows it.
bool has_encoded_nul(std::string_view text) {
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

// A field this proxy fills itself.
void put_own_field(std::string &out, const char *name, const char *value) {
    if (value != nullptr) put_line(out, name, value);
}

// Framing is always this proxy's own: a received or added line of these
// names must never travel beside the rebuilt ones.
bool is_framing(const std::string &name) {
    return same_name(name, "content-length", 14) || same_name(name, "transfer-encoding", 17);
}

// Whether name starts with prefix (lower case, length n), any case: a name
// shorter than the prefix never does.
bool starts_named(const std::string &name, const char *prefix, size_t n) {
    return name.size() >= n && same_bytes_any_case(name.data(), prefix, n);
}

bool first_line(std::string &out, const HEADER *h, int kind) {
    if (h->type == HEADER_RESPONSE) {
        out += "HTTP/1.1 ";
        append_number(out, h->code);
        out += ' ';
        out += code_to_error(h->code);
        out += "\r\n";
        return true;
    }
    if (!is_word(h->method) || !is_token(h->method, strlen(h->method))) return false;
    if (kind == HEADER_KIND_ORIGIN) {
        if (!is_word(h->path)) return false;
        out += h->method;
        out += ' ';
        out += h->path;
        out += " HTTP/1.1\r\n";
        return true;
    }
    if (h->type == HEADER_CONNECT) {
        if (!is_word(h->host)) return false;
        out += "CONNECT ";
        out += h->host;
        out += ':';
        append_number(out, h->port);
        out += " HTTP/1.1\r\n";
        return true;
    }
    if (h->user != nullptr && h->password != nullptr) {
        if (!is_word(h->protocol) || !is_word(h->host) || !is_word(h->path)) return false;
        HeapText user(url_encode(h->user, strlen(h->user)));
        HeapText password(url_encode(h->password, strlen(h->password)));
        append_format(out, "%s %s://%s:%s@%s:%d%s HTTP/1.1\r\n", h->method, h->protocol,
                      user.get(), password.get(), h->host, h->port, h->path);
        return true;
    }
    const char *target = h->url != nullptr ? h->url : h->path;
    if (!is_word(target)) return false;
    out += h->method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A first line "HTTP/" d "." d, blanks, exactly three digits of a status
// from 100 (a leading 0 would be written on as a shorter status), then a
// blank or the line end (a reason is optional).
bool http_status_line(std::string_view line, int *version, int *code) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 12 || !is_digit(line[5]) || line[6] != '.' || !is_digit(line[7])) return false;
    size_t i = 8;
    if (line[i] != ' ' && line[i] != '\t') return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i + 3 > line.size() || !is_digit(line[i]) || !is_digit(line[i + 1]) || !is_digit(line[i + 2]))
        return false;
    if (i + 3 < line.size() && line[i + 3] != ' ' && line[i + 3] != '\t') return false;
    *code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
    *version = line[5] == '1' && line[7] == '1' ? 2 : 1;
    return *code >= 100;
}

// Any other protocol's status line: a name of 1 to 10 characters other than
// '/', a slash, one character, a dot, one character, white space and a
// number.
bool generic_status_line(const std::string &first, long *code) {
    size_t n = first.size();
    size_t i = 0;
    while (i < n && i < 10 && first[i] != '/') i++;
    if (!(i > 0 && i < n && first[i] == '/' && i + 3 < n && first[i + 2] == '.')) return false;
    const char *num = first.c_str() + i + 4;
    while (*num == ' ' || *num == '\t' || *num == '\r' || *num == '\n' || *num == '\v' || *num == '\f')
        num++;
    char *stop = nullptr;
    errno = 0;
    *code = strtol(num, &stop, 10);
    return stop != num && errno == 0 && *code <= INT32_MAX && *code >= INT32_MIN;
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

namespace {

// Lines given back on this thread, for the next header's lines.  Bounded in
// count and in the string room each keeps, so that a thread holds a few KiB
// whatever the headers it read.
constexpr size_t kSpareLines = 32;
constexpr size_t kSpareLineRoom = 256;
thread_local std::list<HTTP_HEADER> spare_lines;

size_t line_room(const HTTP_HEADER &h) {
    return h.name.capacity() + h.value.capacity() + h.space_before.capacity() +
           h.space_after.capacity();
}

// A node at the end of lines, taken from the spare ones when there is one;
// its members are the caller's to set, every one of them.
HTTP_HEADER &line_node(std::list<HTTP_HEADER> &lines) {
    if (spare_lines.empty()) return lines.emplace_back();
    lines.splice(lines.end(), spare_lines, spare_lines.begin());
    return lines.back();
}

}  // namespace

void header_lines_push(std::list<HTTP_HEADER> &lines, const HTTP_HEADER &line) {
    line_node(lines) = line;
}

void header_lines_clear(std::list<HTTP_HEADER> &lines) {
    while (!lines.empty() && spare_lines.size() < kSpareLines) {
        auto first = lines.begin();
        if (line_room(*first) <= kSpareLineRoom) spare_lines.splice(spare_lines.end(), lines, first);
        else lines.erase(first);
    }
    lines.clear();
}

void http_header_free(HEADER *header) {
    if (header == nullptr) return;
    for (char *HEADER::*f : kAllStrings) {
        free(header->*f);
        header->*f = nullptr;
    }
    header_lines_clear(header->headers);
    header_lines_clear(header->filtered);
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
    // From line end to line end rather than byte by byte: the block ends at
    // the first line that holds nothing but CRs.
    const size_t limit = strnlen(text, static_cast<size_t>(max));
    const char *end = text + limit;
    const char *line = nullptr;  // just past the last LF
    for (const char *p = text;;) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) return static_cast<int>(limit);
        if (line != nullptr) {
            const char *c = line;
            while (c < lf && *c == '\r') c++;
            if (c == lf) return static_cast<int>(lf - text) + 1;
        }
        line = p = lf + 1;
    }
}

int header_type(const char *text, int len) {
    if (text == nullptr) return HEADER_RELATIVE;
    size_t n = len < 6 ? static_cast<size_t>(len < 0 ? 0 : len) : 5;
    return strncasecmp(text, "HTTP/", n) == 0 ? HEADER_RESPONSE : HEADER_RELATIVE;
}

namespace {

// What the header lines said of the framing and the host so far.
struct LineTally {
    bool request = false;
    bool have_length = false;
    int64_t length = 0;
    int te_lines = 0;
    int host_lines = 0;
    bool te_chunked = false;
    bool x_cache_seen = false;
    std::vector<std::string> codings;   // a response's transfer codings, in order
    std::vector<std::string> options;   // the members of every Connection line
    uint32_t fields_seen = 0;           // bit i: kFields[i] had a line
    bool content_type_seen = false;
};

// The pieces of one line, pointing into its text.
struct LineParts {
    std::string_view name, space_before, value, space_after;
};

// Splits one line into name and value (without the white space around it,
// which goes to space_before and space_after).  1 when it holds a line to
// keep, 0 when it is passed over, -1 when the header is refused: a
// continuation line would be read one way here and another way by the next
// hop, and a request's names and values must be clean.
int split_line(std::string_view line, bool request, LineParts *parts) {
    if (line.size() > static_cast<size_t>(HEADER_LINE_MAX)) return -1;
    if (line[0] == ' ' || line[0] == '\t') return -1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return request ? -1 : 0;
    if (colon + 1 == line.size()) return 0;
    if (has_ctl(line.data() + colon + 1, line.size() - colon - 1, true)) return request ? -1 : 0;
    size_t begin = line.find_first_not_of(" \t", colon + 1);
    if (begin == std::string_view::npos) begin = line.size();
    size_t end = line.find_last_not_of(" \t");
    if (end == std::string_view::npos || end < begin) end = begin;
    else end++;
    parts->name = name;
    parts->space_before = line.substr(colon + 1, begin - colon - 1);
    parts->value = line.substr(begin, end - begin);
    parts->space_after = line.substr(end);
    return 1;
}

// Case-blind equality of a line's name and a known name; the lengths first,
// since most names differ in them.
bool named(std::string_view name, const char *known, size_t length) {
    return same_name(name, known, length);
}
template <size_t N>
bool named(std::string_view name, const char (&known)[N]) {
    return named(name, known, N - 1);
}

// The field of a list takes one more line.
void join_field(char **field, const std::string &value) {
    if (*field == nullptr || **field == '\0') {
        header_set(field, value.c_str());
    } else if (!value.empty()) {
        header_set(field, (std::string(*field) + ", " + value).c_str());
    }
}

// Takes one line into its field.  Returns the line's pass value (1 written
// out as received, 0 rebuilt from its field or dropped), or -1 when the
// header is refused for its framing.
int take_field(HEADER *header, LineTally &t, const std::string &name, const std::string &value) {
    if (named(name, "content-length")) {
        int64_t v = 0;
        if (!parse_length(value, &v)) return -1;
        if (t.have_length && v != t.length) return -1;
        t.have_length = true;
        t.length = v;
    } else if (named(name, "transfer-encoding")) {
        t.te_lines++;
        if (t.request) {
            if (strcasecmp(value.c_str(), "chunked") != 0 || t.te_lines > 1) return -1;
            t.te_chunked = true;
        } else {
            each_list_member(value, [&t](std::string_view member) {
                std::string coding(member);
                string_tolower(&coding[0]);
                t.codings.push_back(std::move(coding));
            });
        }
    } else if (named(name, "host")) {
        // Two Host lines would let each hop pick another host.
        t.host_lines++;
        header_set(&header->host_header, value.c_str());
    } else if (named(name, "content-type")) {
        // Not a list: the last line is the one sent on; the filters judge
        // every line (header_content_types).
        if (t.content_type_seen) header->flags |= HEADER_FIELD_REPEATED;
        t.content_type_seen = true;
        header_set(&header->content_type, value.c_str());
        std::string_view base = trim_ows(std::string_view(value).substr(0, value.find(';')));
        free(header->content_type_base);
        header->content_type_base = heap_copy(base);
    } else if (named(name, "x-cache")) {
        // Repeated lines are one list: kept apart, the next hop would read
        // them back in another order.  A trace that would no longer fit one
        // line loses its later entries.
        if (!t.x_cache_seen || header->x_cache[0] == '\0') {
            t.x_cache_seen = true;
            header_set(&header->x_cache, value.c_str());
        } else if (!value.empty() && strlen(header->x_cache) + 2 + value.size() + sizeof "X-Cache: " <=
                                         static_cast<size_t>(HEADER_LINE_MAX)) {
            header_set(&header->x_cache, (std::string(header->x_cache) + ", " + value).c_str());
        }
    } else if (named(name, "connection")) {
        each_list_member(value, [header, &t](std::string_view option) {
            header->keep_alive = keep_alive_value(option, header->keep_alive);
            // The keep-alive words name no field: settle_connection passes
            // them over, so they need not be kept.
            if (!is_keep_alive_word(option)) t.options.emplace_back(option);
        });
    } else if (named(name, "proxy-connection")) {
        each_list_member(value, [header](std::string_view option) {
            header->proxy_keep_alive = keep_alive_value(option, header->proxy_keep_alive);
        });
    } else {
        for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; i++) {
            const FieldName &f = kFields[i];
            if (!named(name, f.name, f.length)) continue;
            if (t.fields_seen & (1u << i)) header->flags |= HEADER_FIELD_REPEATED;
            t.fields_seen |= 1u << i;
            if (f.list) join_field(&(header->*f.field), value);
            else header_set(&(header->*f.field), value.c_str());
            return 0;
        }
        return is_hop_by_hop(name) ? 0 : 1;
    }
    return 0;
}

// Fields named in Connection are for this proxy alone: their lines are
// never written out, the trace fields this proxy extends drop what came,
// and the rest are left out when the record is written (FieldOut).
void settle_connection(HEADER *header, const LineTally &t) {
    bool named_fields = false;
    for (const std::string &option : t.options) {
        if (strcasecmp(option.c_str(), "close") == 0 || strcasecmp(option.c_str(), "keep-alive") == 0 ||
            is_own_framing(option))
            continue;
        if (is_cache_read(option)) header->flags |= HEADER_CONNECTION_CACHED;
        if (is_hop_by_hop(option)) continue;
        named_fields = true;
        for (HTTP_HEADER &line : header->headers)
            if (strcasecmp(line.name.c_str(), option.c_str()) == 0) line.pass = 0;
        if (named(option, "via")) header_set(&header->via, nullptr);
        if (named(option, "x-forwarded-for")) header_set(&header->x_forwarded_for, nullptr);
        if (named(option, "x-cache")) header_set(&header->x_cache, nullptr);
    }
    if (named_fields) header->flags |= HEADER_CONNECTION_FIELDS;
}

// The framing the lines gave, once all are read.
void settle_framing(HEADER *header, const LineTally &t) {
    if (t.have_length) {
        header->content_length = t.length;
        header->flags |= HEADER_HAS_LENGTH;
    }
    if (t.te_lines > 0) {
        // Chunked framing wins over any length; any other coding leaves
        // only the close of the connection to end the body.  A response
        // coded with anything else than one final chunking cannot be read
        // ("identity" is no coding).
        if (!t.request) {
            std::vector<std::string> codings;
            for (const std::string &c : t.codings)
                if (c != "identity") codings.push_back(c);
            if (codings.size() == 1 && codings[0] == "chunked") header->chunked = 1;
            else if (!codings.empty()) header->flags |= HEADER_CODING_REFUSED;
        } else if (t.te_chunked) {
            header->chunked = 1;
        }
        if (!header->chunked) header->flags |= HEADER_UNTIL_CLOSE;
        // An HTTP/1.0 sender knows no transfer coding and may have framed
        // the message otherwise: its connection ends after it too.
        if (header->chunked && (t.have_length || header->version < 2))
            header->flags |= HEADER_LENGTH_AND_CHUNKED;
        header->flags &= ~HEADER_HAS_LENGTH;
        header->content_length = 0;
    }
    if (t.request && t.host_lines > 1) header->flags |= HEADER_HOST_REPEATED;
}

}  // namespace

int http_header_list_parse(HEADER *header, const char *text) {
    const char *p = text != nullptr ? strchr(text, '\n') : nullptr;
    if (p == nullptr) return 1;
    p++;
    LineTally tally;
    tally.request = header->type != HEADER_RESPONSE;
    while (*p != '\0') {
        const char *end = strchr(p, '\n');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        std::string_view line(p, n);
        p = end != nullptr ? end + 1 : p + n;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        // A line of CRs alone is where header_length ends the block, and
        // with it raw and the cache's reading of a stored copy: lines after
        // it would count here and nowhere else (a Vary left out of the
        // stored copy).  At the very end of the text it ends the lines;
        // anywhere else the header is refused.
        if (line.find_first_not_of('\r') == std::string_view::npos) {
            if (*p == '\0') break;
            return 0;
        }
        LineParts parts;
        int kept = split_line(line, tally.request, &parts);
        if (kept == -1) return 0;
        if (kept == 0) continue;
        // The strings are written once, into the list's own node.
        HTTP_HEADER &h = line_node(header->headers);
        h.name.assign(parts.name.data(), parts.name.size());
        h.value.assign(parts.value.data(), parts.value.size());
        h.space_before.assign(parts.space_before.data(), parts.space_before.size());
        h.space_after.assign(parts.space_after.data(), parts.space_after.size());
        h.pass = take_field(header, tally, h.name, h.value);
        if (h.pass == -1) {
            header->headers.pop_back();
            return 0;
        }
    }
    settle_framing(header, tally);
    settle_connection(header, tally);
    return 1;
}

int header_complete(HEADER *header) {
    if (header->host == nullptr || header->protocol == nullptr || header->path == nullptr)
        return 0;
    const DecimalText port(header->port);
    const size_t protocol_length = strlen(header->protocol);
    const size_t host_length = strlen(header->host);
    const size_t path_length = strlen(header->path);
    const size_t n = protocol_length + 3 + host_length + 1 + port.size() + path_length;
    if (n > static_cast<size_t>(HEADER_URL_MAX)) return 0;
    char *url = static_cast<char *>(xmalloc(n + 1));
    char *at = url;
    auto put = [&at](const char *text, size_t length) {
        memcpy(at, text, length);
        at += length;
    };
    put(header->protocol, protocol_length);
    put("://", 3);
    put(header->host, host_length);
    put(":", 1);
    put(port.c_str(), port.size());
    put(header->path, path_length);
    *at = '\0';
    free(header->url);
    header->url = url;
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

namespace {

// The length of host without its one final dot; false when what is left is
// empty or still ends in a dot.
bool host_trimmed_length(std::string_view host, size_t *length) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    *length = host.size();
    return !host.empty() && host.back() != '.';
}

}  // namespace

int header_host_trim(std::string &host) {
    size_t length;
    bool usable = host_trimmed_length(host, &length);
    host.resize(length);
    return usable ? 1 : 0;
}

namespace {

// The request line cut at its blanks: exactly method, target and version
// within their limits, else false (anything else leaves the target or the
// version in doubt).
bool request_line(const char *text, size_t total, std::string_view (&pieces)[3]) {
    const char *eol = strchr(text, '\n');
    std::string_view line(text, eol != nullptr ? static_cast<size_t>(eol - text) : total);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > static_cast<size_t>(HEADER_LINE_MAX)) return false;
    if (has_ctl(line, true)) return false;
    size_t count = 0;
    for (size_t i = 0; i < line.size();) {
        size_t b = line.find_first_not_of(" \t", i);
        if (b == std::string_view::npos) break;
        size_t e = line.find_first_of(" \t", b);
        if (e == std::string_view::npos) e = line.size();
        if (count == 3) return false;
        pieces[count++] = line.substr(b, e - b);
        i = e;
    }
    if (count != 3) return false;
    return pieces[0].size() <= static_cast<size_t>(HEADER_METHOD_MAX) && is_token(pieces[0]) &&
           pieces[1].size() <= static_cast<size_t>(HEADER_TARGET_MAX) &&
           pieces[2].size() <= static_cast<size_t>(HEADER_VERSION_MAX);
}

// "user:password" of a target, decoded; false when they are too long or
// would carry a line end into the FTP commands and parent requests they go
// into.  Either part empty leaves both unset.
bool take_credentials(HEADER *h, std::string_view credentials) {
    size_t sep = credentials.find(':');
    if (sep == std::string_view::npos) return true;
    std::string_view user = credentials.substr(0, sep);
    std::string_view password = credentials.substr(sep + 1);
    if (user.empty() || password.empty()) return true;
    if (has_encoded_nul(user) || has_encoded_nul(password)) return false;
    h->user = url_decode(user.data(), user.size());
    h->password = url_decode(password.data(), password.size());
    // The limit holds for the values, not for how they were written: a
    // parent gets them encoded afresh.
    if (strlen(h->user) > static_cast<size_t>(HEADER_CREDENTIAL_MAX) ||
        strlen(h->password) > static_cast<size_t>(HEADER_CREDENTIAL_MAX))
        return false;
    return !has_ctl(h->user, false) && !has_ctl(h->password, false);
}

// Path, credentials, host and port of a target after its scheme (or of a
// CONNECT target), and the URL they make.  false when any is unusable.
bool take_authority(HEADER *h, std::string_view rest, bool is_connect) {
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    h->path = slash != std::string_view::npos ? url_path_fix(rest.data() + slash, rest.size() - slash)
                                              : xstrdup("/");
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (!take_credentials(h, authority.substr(0, at))) return false;
        authority = authority.substr(at + 1);
    }
    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    std::string_view port = colon != std::string_view::npos ? authority.substr(colon + 1) : "";
    if (port.empty()) {
        h->flags |= HEADER_DEFAULT_PORT;
        h->port = is_connect ? 443 : protocol_port(h->protocol);
    } else if (!parse_port(port, &h->port)) {
        // A scheme without a default port is written with ":0" when none
        // was given (the URL names it so): that reads back as the same
        // target.
        if (port != "0" || is_connect || protocol_port(h->protocol) != 0) return false;
        h->flags |= HEADER_DEFAULT_PORT;
        h->port = 0;
    }
    if (has_encoded_nul(host)) return false;
    HeapText decoded(url_decode(host.data(), host.size()));
    // One final dot goes, as header_host_trim takes it; the decoded text
    // becomes the host in place.
    char *name = decoded.get();
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '.') {
        if (!host_trimmed_length(std::string_view(name, length), &length)) return false;
        name[length] = '\0';
    }
    h->host = string_tolower(decoded.release());
    return header_complete(h) != 0;
}

// The form of the target: CONNECT host:port, a path, or an absolute URL
// (scheme, then the authority).  false when it is none of them.
bool take_target(HEADER *h, std::string_view method, std::string_view target) {
    bool is_connect = same_name(method, "CONNECT", 7);
    if (is_connect) {
        h->type = HEADER_CONNECT;
        header_set(&h->protocol, "connect");
        return take_authority(h, target, true);
    }
    if (target[0] == '/') {
        h->type = HEADER_RELATIVE;
        header_set(&h->protocol, "http");
        h->port = 80;
        h->path = url_path_fix(target.data(), target.size());
        return true;
    }
    h->type = HEADER_REQUEST;
    size_t colon = target.find(':');
    if (colon == std::string_view::npos || target.size() < colon + 3) return false;
    h->protocol = heap_copy(target.substr(0, colon));
    string_tolower(h->protocol);
    return take_authority(h, target.substr(colon + 3), false);
}

// A path-only request names its host in the Host line, which loses one
// final dot as a host of the target does.
bool trim_host_line(HEADER *h) {
    if (h->type != HEADER_RELATIVE || h->host_header == nullptr) return true;
    std::string_view value = h->host_header;
    size_t colon = value.find(':');
    std::string_view host = value.substr(0, colon);
    if (host.empty() || host.back() != '.') return true;
    std::string name(host);
    if (!header_host_trim(name)) return false;
    if (colon != std::string_view::npos) name += value.substr(colon);
    header_set(&h->host_header, name.c_str());
    return true;
}

}  // namespace

HEADER *http_header_parse_request(const char *text) {
    if (text == nullptr) return nullptr;
    size_t total = strlen(text);
    if (total > static_cast<size_t>(HEADER_MAX)) return nullptr;
    std::string_view pieces[3];
    if (!request_line(text, total, pieces)) return nullptr;
    const std::string_view method = pieces[0], target = pieces[1], version = pieces[2];
    std::unique_ptr<HEADER, void (*)(HEADER *)> h(header_new(), http_header_free);
    if (!take_target(h.get(), method, target)) return nullptr;
    h->version = same_name(version, "HTTP/1.1", 8) ? 2 : 1;
    h->method = heap_copy(method);
    if (!http_header_list_parse(h.get(), text) || !trim_host_line(h.get())) return nullptr;
    h->raw = xstrndup(text, static_cast<size_t>(header_length(text, static_cast<int>(total))));
    return h.release();
}

HEADER *http_header_parse_response(const char *text) {
    if (text == nullptr) return nullptr;
    const char *eol = strchr(text, '\n');
    if (eol == nullptr) return nullptr;
    size_t n = static_cast<size_t>(eol - text) + 1;
    if (n > static_cast<size_t>(HEADER_STATUS_LINE_MAX)) return nullptr;

    std::unique_ptr<HEADER, void (*)(HEADER *)> h(header_new(), http_header_free);
    h->type = HEADER_RESPONSE;

    int version = 1;
    long code = 0;
    // The first line ends in its LF, which matches no byte of "HTTP/": read
    // in the whole text, the comparison ends where it would in the line.
    const bool http = strncasecmp(text, "HTTP/", 5) == 0;
    std::string first;
    if (!http) first.assign(text, n);
    if (http) {
        // What starts like a status line must be one: read any other way it
        // would be body bytes that the next hop takes for a header.
        int status = 0;
        if (!http_status_line(std::string_view(text, n), &version, &status)) return nullptr;
        code = status;
    } else if (!generic_status_line(first, &code)) {
        h->version = 0;
        h->code = 200;
        LOG_DEBUGF("HTTP/0.9 header");
        h->raw = xstrdup("HTTP/1.1 200 OK\r\n\r\n");
        return h.release();
    } else {
        // Written on as an HTTP/1.1 status line, the status must be one.
        if (code < 100 || code > 999) return nullptr;
        size_t word = first.find_first_of(" \t\r\n");
        version = strcasecmp(first.substr(0, word).c_str(), "HTTP/1.1") == 0 ? 2 : 1;
    }
    h->version = version;
    h->code = static_cast<int>(code);
    if (!http_header_list_parse(h.get(), text)) return nullptr;
    int raw_len = header_length(text, static_cast<int>(strlen(text)));
    h->raw = xstrndup(text, static_cast<size_t>(raw_len));
    return h.release();
}

namespace {

// Removes every line called name (any case) that is written as received,
// from the lines and from the filtered ones, and with a value adds one.
void generic_line_replace(HEADER *header, const char *name, const char *value) {
    for (std::list<HTTP_HEADER> *lines : {&header->headers, &header->filtered}) {
        lines->remove_if([name](const HTTP_HEADER &l) { return strcasecmp(l.name.c_str(), name) == 0; });
        if (value == nullptr) continue;
        if (lines == &header->filtered && !(header->flags & HEADER_FILTERED)) continue;
        HTTP_HEADER line;
        line.name = name;
        line.value = value;
        lines->push_back(std::move(line));
    }
}

}  // namespace

namespace {

// A line written out as received, with the white space it came with.
void put_received(std::string &out, const HTTP_HEADER &line) {
    if (has_ctl(line.value, true) || has_ctl(line.space_before, true) ||
        has_ctl(line.space_after, true) || !is_token(line.name)) {
        putlog(LOG_WARNING, "header: left out line %s with control characters", line.name.c_str());
        return;
    }
    out += line.name;
    out += ':';
    out += line.space_before;
    out += line.value;
    out += line.space_after;
    out += "\r\n";
}

// How the recognised fields of a record go out: the lines of the list
// sent, and the fields its Connection lines name (left out).
struct FieldOut {
    explicit FieldOut(const HEADER *h)
        : header(h), lines((h->flags & HEADER_FILTERED) ? h->filtered : h->headers) {
        if (!(h->flags & HEADER_CONNECTION_FIELDS)) return;
        for (const HTTP_HEADER &line : h->headers) {
            if (!named(line.name, "connection")) continue;
            for (std::string &option : header_list_members(line.value.c_str()))
                if (!is_own_framing(option) && !named(option, "via") &&
                    !named(option, "x-forwarded-for") && !named(option, "x-cache"))
                    left_out.push_back(std::move(option));
        }
    }
    bool leaves_out(const char *name) const {
        for (const std::string &n : left_out)
            if (strcasecmp(n.c_str(), name) == 0) return true;
        return false;
    }
    const HEADER *header;
    const std::list<HTTP_HEADER> &lines;
    std::vector<std::string> left_out;
};

// A recognised field.  One that came on several lines and is still what
// they said goes out as those lines, one value a line (a client reads each
// challenge of WWW-Authenticate from its own line); one changed here goes
// out as one line.
void put_field(std::string &out, const FieldOut &f, const char *name, const char *value) {
    if (value == nullptr || f.leaves_out(name)) return;
    const FieldName *known = nullptr;
    if (f.header->flags & HEADER_FIELD_REPEATED)
        for (const FieldName &k : kFields)
            if (strcasecmp(k.name, name) == 0) known = &k;
    if (known != nullptr) {
        const bool list = known->list;
        std::vector<const HTTP_HEADER *> received;
        for (const HTTP_HEADER &line : f.lines)
            if (line.pass == 0 && strcasecmp(line.name.c_str(), name) == 0) received.push_back(&line);
        bool same = false;
        if (received.size() > 1 && list) {
            std::string joined;
            for (const HTTP_HEADER *line : received) {
                if (line->value.empty()) continue;
                if (!joined.empty()) joined += ", ";
                joined += line->value;
            }
            same = joined == value;
        } else if (received.size() > 1) {
            same = received.back()->value == value;
        }
        if (same) {
            for (const HTTP_HEADER *line : received) put_line(out, name, line->value.c_str());
            return;
        }
    }
    put_line(out, name, value);
}

// The lines written as received.  Cookie lines are judged by the cookie
// section and then dropped or written as they came; framing lines are
// always this proxy's own.
void put_received_lines(std::string &out, const HEADER *header, CONNECTION_T *conn) {
    const int direction = header->type == HEADER_RESPONSE ? COOKIE_SET : COOKIE_SENT;
    const std::list<HTTP_HEADER> &lines =
        (header->flags & HEADER_FILTERED) ? header->filtered : header->headers;
    for (const HTTP_HEADER &line : lines) {
        if (starts_named(line.name, "set-cookie", 10) || starts_named(line.name, "cookie", 6)) {
            CookieHeader cookie(line.value);
            if (cookie_section != nullptr && cookie_section->check(direction, conn, cookie) == 0) {
                if (direction == COOKIE_SET)
                    putlog(LOG_COOKIE, "blocked: incoming from %s", text_or_empty(header->host));
                else
                    putlog(LOG_COOKIE, "blocked: outgoing to %s", text_or_empty(header->host));
                continue;
            }
            // The rules keep or drop the whole line; a kept one goes on as it
            // came, since no rebuilt form says exactly what the peer meant.
            if (line.pass == 1) put_received(out, line);
            continue;
        }
        if (line.pass == 1 && !is_framing(line.name)) put_received(out, line);
    }
}

// The fields of a request going upstream; a parent gets its own lines and
// credentials.
void put_request_fields(std::string &out, const FieldOut &f, const CONNECTION_T *conn, int kind) {
    const HEADER *header = f.header;
    if (kind == HEADER_KIND_PARENT) {
        out += "Proxy-Connection: keep-alive\r\n";
        // A password this proxy verified is the client's secret with us,
        // not something to hand to a parent; nor is one the client's
        // Connection line keeps to this hop.
        const char *own = (conn->flags & CONN_CREDENTIALS_CHECKED) ||
                                  f.leaves_out("Proxy-Authorization")
                              ? nullptr
                              : header->proxy_authorization;
        put_own_field(out, "Proxy-Authorization",
                      conn->proxy_authorization != nullptr ? conn->proxy_authorization : own);
        put_field(out, f, "Cache-Control", header->cache_control);
    }
    put_field(out, f, "Authorization", header->authorization);
    put_field(out, f, "If-Modified-Since", header->if_modified_since);
    put_field(out, f, "Referer", header->referer);
    put_field(out, f, "User-Agent", header->user_agent);
    put_field(out, f, "Range", header->range);
    put_field(out, f, "Accept-Encoding", header->accept_encoding);
    if (header->host != nullptr) {
        if (header->type != HEADER_CONNECT && header->port == protocol_port(header->protocol)) {
            put_line(out, "Host", header->host);
        } else {
            std::string host(header->host);
            host += ':';
            append_number(host, header->port);
            put_line(out, "Host", host.c_str());
        }
    }
    out += "Connection: keep-alive\r\n";
    put_field(out, f, "X-Forwarded-For", header->x_forwarded_for);
    put_field(out, f, "Via", header->via);
    put_field(out, f, "Encapsulated", header->encapsulated);
}

// The fields of a response going to the client, with the keep-alive answer.
void put_response_fields(std::string &out, const FieldOut &f, const CONNECTION_T *conn) {
    const HEADER *header = f.header;
    put_field(out, f, "Cache-Control", header->cache_control);
    put_field(out, f, "Expires", header->expires);
    put_field(out, f, "Last-Modified", header->last_modified);
    put_field(out, f, "Location", header->location);
    put_field(out, f, "WWW-Authenticate", header->www_authenticate);
    put_field(out, f, "Proxy-Authenticate", header->proxy_authenticate);
    put_field(out, f, "Content-Encoding", header->content_encoding);
    const char *keep = conn->keepalive_client == 1 ? "keep-alive" : "close";
    out += "Connection: ";
    out += keep;
    out += "\r\nProxy-Connection: ";
    out += keep;
    out += "\r\n";
    put_field(out, f, "X-Cache", header->x_cache);
    put_own_field(out, "Age", header->age);
    put_own_field(out, "Warning", header->warning);
}

}  // namespace

int header_send_filebuf(Filebuf *buf, HEADER *header, CONNECTION_T *conn, int kind) {
    // Every caller serves a connection: the keep-alive answer, the parent
    // credentials and the cookie rules all come from it.
    VK_ASSERT(conn != nullptr && header != nullptr && buf != nullptr);
    std::string out;
    // What goes out is about what came in: room for it at once rather than
    // growing line by line.
    out.reserve((header->raw != nullptr ? strlen(header->raw) : 0) + 512);
    if (!first_line(out, header, kind)) {
        putlog(LOG_WARNING, "header: request line with control characters not sent");
        return 0;
    }
    put_received_lines(out, header, conn);
    const FieldOut fields(header);
    // One Content-Type line however many came: the one the filters judged last.
    if (header->content_type != nullptr && header->content_type[0] != '\0' &&
        !fields.leaves_out("Content-Type"))
        put_line(out, "Content-Type", header->content_type);
    // An answer that never has a body has no framing: a client would wait
    // for the chunks or bytes those lines announce.
    bool framed = !(kind == HEADER_KIND_RESPONSE && header->type == HEADER_RESPONSE &&
                    http_bodyless(header->code));
    if (framed && header->chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (framed && (header->flags & HEADER_HAS_LENGTH)) {
        out += "Content-Length: ";
        append_number(out, header->content_length);
        out += "\r\n";
    }
    if (kind == HEADER_KIND_ORIGIN || kind == HEADER_KIND_PARENT)
        put_request_fields(out, fields, conn, kind);
    else if (kind == HEADER_KIND_RESPONSE)
        put_response_fields(out, fields, conn);
    out += "\r\n";
    if (out.size() > static_cast<size_t>(INT32_MAX)) return 0;
    return buf->Add(out.data(), static_cast<int>(out.size()));
}

int header_send(HEADER *header, CONNECTION_T *conn, int to, int kind) {
    Socket *sock = to == NET_SERVER ? conn->server : conn->client;
    if (to != NET_SERVER && (conn->flags & CONN_NO_CLIENT)) return 1;
    if (sock == nullptr) return 0;
    Filebuf buf;
    if (!header_send_filebuf(&buf, header, conn, kind)) return 0;
    if (sock->Write(buf.data, buf.size) == -1) return 0;
    return sock->Flush() == -1 ? 0 : 1;
}

int header_send_held(HEADER *header, CONNECTION_T *conn, int kind) {
    if (conn->flags & CONN_NO_CLIENT) return 1;
    Socket *sock = conn->client;
    if (sock == nullptr) return 0;
    Filebuf buf;
    if (!header_send_filebuf(&buf, header, conn, kind)) return 0;
    return sock->Hold(buf.data, buf.size) == -1 ? 0 : 1;
}

void header_variables(CONNECTION_T *conn, const char *prefix,
                      const std::list<HTTP_HEADER> &lines) {
    // The key is written in place: "PREFIX[name]" with the name lowered and
    // cut at 1023 bytes.
    std::string key(prefix);
    const size_t at = key.size() + 1;
    key += '[';
    for (const HTTP_HEADER &line : lines) {
        const size_t n = line.name.size() < 1023 ? line.name.size() : 1023;
        key.resize(at + n + 1);
        char *out = &key[at];
        for (size_t i = 0; i < n; i++) out[i] = ascii_lower(line.name[i]);
        out[n] = ']';
        connection_variable_set(conn, key, line.value);
    }
}

void via_header_update(CONNECTION_T *conn) {
    HEADER *request = conn->request;
    if (request == nullptr) return;
    // Cut to the limit as it is written.
    CutText<HEADER_TRACE_MAX> via;
    if (request->via != nullptr) {
        via.add(request->via);
        via.add(", ", 2);
    }
    via.add(text_or_empty(conn->local_ip));
    via.add(":", 1);
    via.add_number(conn->local_port);
    via.add(" (Velkaro ");
    via.add(RELEASE_TEXT);
    via.add(")", 1);
    header_set(&request->via, via.c_str());
}

void xcache_header_update(CONNECTION_T *conn, int miss) {
    HEADER *response = conn->response;
    if (response == nullptr) return;
    const char *what = miss == HEADER_XCACHE_MISS ? "MISS" : "HIT";
    // Cut to the limit as it is written.
    CutText<HEADER_TRACE_MAX> value;
    if (response->x_cache != nullptr) {
        value.add(response->x_cache);
        value.add(", ", 2);
    }
    value.add(what);
    value.add(" from Velkaro ");
    value.add(RELEASE_TEXT);
    header_set(&response->x_cache, value.c_str());
}

void conditional_header(HEADER *request, const CACHEMAP *object) {
    if (request == nullptr || object == nullptr) return;
    // The stored response's validators replace the client's own, which
    // belong to the client's copy: a 304 meant for that copy must never
    // validate this one.
    const HEADER *stored = object->header;
    const char *etag = nullptr;
    if (stored != nullptr)
        for (const HTTP_HEADER &line : stored->headers)
            if (strcasecmp(line.name.c_str(), "ETag") == 0) etag = line.value.c_str();
    generic_line_replace(request, "If-None-Match", etag);
    // The server's own date text, byte for byte: servers compare it
    // exactly, and a date made again from the stored time shifts with the
    // time zone.
    if (stored != nullptr && stored->last_modified != nullptr && stored->last_modified[0] != '\0') {
        header_set(&request->if_modified_since, stored->last_modified);
        return;
    }
    // Stored times run on the utc_time clock; take the offset back out so
    // the date names the real moment in GMT.
    time_t t = object->mtime - gmtoffset;
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return;
    char date[64];
    if (strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm) == 0) return;
    header_set(&request->if_modified_since, date);
}

namespace {

// Where the reading of one header block stands.
struct BlockRead {
    BlockRead(CONNECTION_T *c, int side, Socket *s, int timeout)
        : conn(c), from(side), sock(s),
          deadline(now_ms() + static_cast<int64_t>(timeout < 0 ? 0 : timeout) * 1000) {
        text.clear();
        // Most blocks fit: one allocation per thread, not one per doubling.
        text.reserve(1024);
    }
    ~BlockRead() {
        settle();
        // A block near the limit is not held for the thread's life.
        if (text.capacity() > kKeptText) {
            text.clear();
            text.shrink_to_fit();
        }
    }
    BlockRead(const BlockRead &) = delete;
    BlockRead &operator=(const BlockRead &) = delete;
    // Drops the lines judged in place from the socket's input, in one move
    // for all of them: moving the rest after every line cost a copy of the
    // whole input per line (some 70 KiB for a header read with 8 KiB).
    void settle() {
        if (consumed == 0) return;
        sock->InputConsume(static_cast<uint32_t>(consumed));
        consumed = 0;
    }
    // Input not yet judged, the layer's decoded bytes included.
    bool buffered() const { return sock->Buffered() > consumed; }
    static constexpr size_t kKeptText = 8192;
    CONNECTION_T *conn;
    int from;
    Socket *sock;          // the socket the block comes from
    // Per thread, as the line below: the text is copied out whole when the
    // block ends, and a fresh string of 1 KiB or more per block would make
    // the allocator consolidate its free lists each time.
    static thread_local std::string text;
    size_t skipped = 0;    // empty lines before the first line count against the limit
    bool watch_other = true;
    bool ended = false;    // our socket reached its end: what came is all there is
    bool lost = false;     // our socket closed or failed before a byte came
    size_t consumed = 0;   // bytes at the start of the input already judged
    // Per thread: a fresh block of this size for every header would make
    // the allocator consolidate its free lists each time.
    static thread_local std::vector<char> line;
    int64_t deadline;
};
thread_local std::vector<char> BlockRead::line(kLineBuffer);
thread_local std::string BlockRead::text;

// What one line did to the block.
enum LineStep {
    LINE_ON,        // taken: go on, the other socket too
    LINE_SKIPPED,   // an empty line before the first: read on at once
    LINE_COMPLETE,  // the block is whole (or an HTTP/0.9 reply began)
    LINE_STOP,      // nothing more came: the reading ends with what it has
    LINE_REFUSED,   // a line or the block passed its limit
};

LineStep judge_line(BlockRead &b, const char *text, size_t len);

// Reads and judges one line of the block, waiting at most left ms.
LineStep take_line(BlockRead &b, int64_t left) {
    // A whole line already buffered is judged where it lies.
    const size_t held = b.sock->in_len - b.consumed;
    const char *start = b.sock->in_buf + b.consumed;
    const char *nl = held > 0 ? static_cast<const char *>(memchr(start, '\n', held)) : nullptr;
    if (nl != nullptr) {
        const size_t len = static_cast<size_t>(nl - start) + 1;
        b.consumed += len;
        // As long as the line buffer below would hold: a longer line is
        // refused there too.
        if (len >= static_cast<size_t>(kLineBuffer)) return LINE_REFUSED;
        return judge_line(b, start, len);
    }
    b.settle();
    int seconds = static_cast<int>((left + 999) / 1000);
    int n = b.sock->GetLine(b.line.data(), kLineBuffer, seconds < 1 ? 1 : seconds);
    if (n <= 0) {
        if (b.sock->in_len > static_cast<uint32_t>(HEADER_LINE_MAX + 2)) return LINE_REFUSED;
        b.ended = n == 0;
        // A read that fails at once (a reset) is a close too; one that ran
        // out of time is not.
        b.lost = n == 0 || now_ms() < b.deadline;
        return LINE_STOP;
    }
    if (n >= kLineBuffer) return LINE_REFUSED;
    return judge_line(b, b.line.data(), static_cast<size_t>(n));
}

// Judges one line of len bytes (its line feed included when it has one).
LineStep judge_line(BlockRead &b, const char *text, size_t len) {
    size_t content = len;
    if (content > 0 && text[content - 1] == '\n') content--;
    if (content > 0 && text[content - 1] == '\r') content--;
    if (content > static_cast<size_t>(HEADER_LINE_MAX) || memchr(text, '\0', len) != nullptr)
        return LINE_REFUSED;
    if (content == 0) {
        if (!b.text.empty()) {
            b.text += "\r\n";
            return LINE_COMPLETE;
        }
        b.skipped += len;
        return b.skipped > static_cast<size_t>(HEADER_MAX) ? LINE_REFUSED : LINE_SKIPPED;
    }
    if (b.skipped + b.text.size() + len + 2 > static_cast<size_t>(HEADER_MAX)) return LINE_REFUSED;
    bool first = b.text.empty();
    b.text.append(text, len);
    // A server's first line that is no status line begins an HTTP/0.9
    // reply: everything is body, so stop at once.
    if (first && b.from == NET_SERVER &&
        header_type(b.text.c_str(), static_cast<int>(len)) != HEADER_RESPONSE)
        return LINE_COMPLETE;
    return LINE_ON;
}

// Takes what the other socket sent or says while the block is read; false
// ends the reading (the client reading the answer is gone).
bool watch_other(BlockRead &b, Socket *other, short revents) {
    int got = 1;
    if ((revents & POLLIN) && other->in_len < static_cast<uint32_t>(HEADER_MAX))
        got = other->Read(nullptr, -1, -1);
    else if (revents & POLLRDHUP)
        got = 0;
    // Hung up both ways, or failed: nothing can reach it any more.
    if (got <= 0 && (revents & (POLLHUP | POLLERR | POLLNVAL))) got = -1;
    if (got > 0) return true;
    b.watch_other = false;
    if (b.from == NET_SERVER) {
        // A client that only ended its input still waits for the answer;
        // one whose connection failed is gone.
        if (got == -1) return false;
        connection_close_client(b.conn);
        return true;
    }
    delete b.conn->server;
    b.conn->server = nullptr;
    return true;
}

// What the reading returns once it stopped without a whole block.
char *block_cut(const BlockRead &b, int *outcome) {
    // Only a peer that has closed leaves nothing more to come; a header cut
    // short by the clock would have its rest read later as something else.
    if (b.ended && !b.text.empty()) {
        *outcome = HEADER_GET_OK;
        return heap_copy(b.text);
    }
    if (b.lost && b.text.empty() && b.sock->in_len == 0) *outcome = HEADER_GET_CLOSED;
    return nullptr;
}

}  // namespace

char *header_get(CONNECTION_T *conn, int from, int timeout, int *outcome) {
    int dummy = 0;
    if (outcome == nullptr) outcome = &dummy;
    *outcome = HEADER_GET_NONE;
    Socket *sock = from == NET_SERVER ? conn->server : conn->client;
    if (sock == nullptr) return nullptr;
    BlockRead b(conn, from, sock, timeout);
    for (int round = 0; round < kMaxRounds; round++) {
        int64_t left = b.deadline - now_ms();
        if (left < 0) break;
        Socket *other = b.watch_other ? (from == NET_SERVER ? conn->client : conn->server) : nullptr;
        if (other != nullptr && other->fd == -1) other = nullptr;
        struct pollfd fds[2] = {{sock->fd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (other != nullptr) {
            // Past the limit the other side is no longer read, only watched
            // for hang-up: it cannot make this worker hold more.
            short events = other->in_len < static_cast<uint32_t>(HEADER_MAX)
                               ? static_cast<short>(POLLIN | POLLRDHUP)
                               : static_cast<short>(POLLRDHUP);
            fds[1] = {other->fd, events, 0};
            count = 2;
        }
        // A client's request is nearly always there when its reading starts
        // (the client pool hands over readable connections), so a plain
        // socket is read first and polled only when that finds nothing.
        if (round == 0 && from == NET_CLIENT && !sock->ssl_on && sock->Buffered() == 0)
            sock->Read(nullptr, -1, 0);
        bool buffered = b.buffered();
        if (!buffered) b.settle();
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
            LineStep step = take_line(b, left);
            if (step == LINE_REFUSED) {
                *outcome = HEADER_GET_REFUSED;
                return nullptr;
            }
            if (step == LINE_COMPLETE) {
                *outcome = HEADER_GET_OK;
                return heap_copy(b.text);
            }
            if (step == LINE_STOP) break;
            if (step == LINE_SKIPPED) continue;
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            b.ended = (fds[0].revents & POLLHUP) != 0;
            b.lost = true;
            break;
        }
        if (count == 2 && fds[1].revents != 0 && !watch_other(b, other, fds[1].revents)) break;
    }
    b.settle();
    return block_cut(b, outcome);
}

bool http_bodyless(int status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

int64_t header_interim_length(const char *text, size_t len) {
    if (text == nullptr) return -1;
    if (strncasecmp(text, "HTTP/", len < 5 ? len : 5) != 0) return -1;
    const char *lf = static_cast<const char *>(memchr(text, '\n', len));
    if (lf == nullptr) return len >= static_cast<size_t>(HEADER_STATUS_LINE_MAX) ? -1 : 0;
    size_t first = static_cast<size_t>(lf - text) + 1;
    if (first > static_cast<size_t>(HEADER_STATUS_LINE_MAX)) return -1;
    int version = 0, code = 0;
    if (!http_status_line(std::string_view(text, first), &version, &code) || code < 100 || code > 199 ||
        code == 101)
        return -1;
    // The block ends with the first line that is empty but for a CR.
    for (size_t at = first; at < len;) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
        if (nl == nullptr) break;
        size_t line = static_cast<size_t>(nl - (text + at));
        if (line == 0 || (line == 1 && text[at] == '\r')) return static_cast<int64_t>(at + line + 1);
        at += line + 1;
    }
    return len >= static_cast<size_t>(HEADER_MAX) ? -1 : 0;
}

const char *header_line_get(const HEADER *header, const char *name) {
    const std::list<HTTP_HEADER> &lines =
        (header->flags & HEADER_FILTERED) ? header->filtered : header->headers;
    const size_t length = strlen(name);
    for (const HTTP_HEADER &line : lines)
        if (same_name(line.name, name, length)) return line.value.c_str();
    return nullptr;
}

void header_line_remove(HEADER *header, const char *name) {
    const size_t length = strlen(name);
    auto named = [name, length](const HTTP_HEADER &line) { return same_name(line.name, name, length); };
    header->headers.remove_if(named);
    header->filtered.remove_if(named);
}

void header_line_set(HEADER *header, const char *name, const char *value) {
    header_line_remove(header, name);
    HTTP_HEADER line;
    line.pass = 1;
    line.name = name;
    line.value = value;
    header->headers.push_back(line);
    if (header->flags & HEADER_FILTERED) header->filtered.push_back(line);
}

std::vector<std::string> header_content_types(const HEADER *header) {
    std::vector<std::string> types;
    if (header == nullptr || header->content_type == nullptr) return types;
    const HTTP_HEADER *last = nullptr;
    for (const HTTP_HEADER &line : header->headers) {
        if (line.pass != 0 || !named(line.name, "content-type")) continue;
        last = &line;
        for (std::string &member : header_list_members(line.value.c_str()))
            types.push_back(std::move(member));
    }
    // A type set here after the lines were read is judged too.
    if (last == nullptr || last->value != header->content_type)
        for (std::string &member : header_list_members(header->content_type))
            types.push_back(std::move(member));
    // A value of white space alone is still a Content-Type.
    if (types.empty()) types.emplace_back(header->content_type);
    return types;
}

std::vector<std::string> header_challenges(const char *value) {
    std::vector<std::string> challenges;
    for (std::string &member : header_list_members(value)) {
        // "name=value" continues the challenge before it; a scheme, alone
        // or with a blank after it, starts one.
        size_t stop = member.find_first_of(" \t=");
        bool param = stop != std::string::npos && member[stop] == '=';
        if (param && !challenges.empty()) challenges.back() += ", " + member;
        else challenges.push_back(std::move(member));
    }
    return challenges;
}

std::string header_storable_text(const char *text) {
    std::string kept;
    if (text == nullptr) return kept;
    const size_t total = strlen(text);
    // The lines of the block with their line ends, the first one apart.
    std::vector<std::pair<size_t, size_t>> lines;
    for (size_t at = 0; at < total;) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', total - at));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - text) + 1 : total;
        lines.emplace_back(at, end - at);
        at = end;
    }
    auto name_of = [text](const std::pair<size_t, size_t> &l) {
        const char *colon = static_cast<const char *>(memchr(text + l.first, ':', l.second));
        return colon != nullptr ? std::string(text + l.first, static_cast<size_t>(colon - text) - l.first)
                                : std::string();
    };
    std::vector<std::string> options;
    for (size_t i = 1; i < lines.size(); i++) {
        if (!named(name_of(lines[i]), "connection")) continue;
        std::string line(text + lines[i].first, lines[i].second);
        for (std::string &o : header_list_members(line.c_str() + line.find(':') + 1)) {
            while (!o.empty() && (o.back() == '\r' || o.back() == '\n')) o.pop_back();
            options.push_back(std::move(o));
        }
    }
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0) {
            const std::string name = name_of(lines[i]);
            bool dropped = !name.empty() && is_hop_by_hop(name);
            for (const std::string &o : options)
                if (!name.empty() && !is_own_framing(o) && strcasecmp(o.c_str(), name.c_str()) == 0)
                    dropped = true;
            if (dropped) continue;
        }
        kept.append(text + lines[i].first, lines[i].second);
    }
    return kept;
}

std::string header_trim_ows(const std::string &text) { return std::string(trim_ows(text)); }

std::vector<std::string> header_list_members(const char *value) {
    std::vector<std::string> members;
    if (value == nullptr) return members;
    each_list_member(value, [&members](std::string_view member) { members.emplace_back(member); });
    return members;
}

bool header_list_directive(const char *value, const char *name, std::string *argument) {
    size_t name_len = strlen(name);
    for (const std::string &member : header_list_members(value)) {
        size_t eq = member.find('=');
        std::string key = header_trim_ows(member.substr(0, eq));
        if (key.size() != name_len || strncasecmp(key.c_str(), name, name_len) != 0) continue;
        if (argument != nullptr) {
            argument->clear();
            if (eq != std::string::npos) {
                std::string arg = header_trim_ows(member.substr(eq + 1));
                if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') {
                    for (size_t i = 1; i + 1 < arg.size(); i++) {
                        if (arg[i] == '\\' && i + 2 < arg.size()) i++;
                        *argument += arg[i];
                    }
                } else {
                    *argument = arg;
                }
            }
        }
        return true;
    }
    return false;
}
