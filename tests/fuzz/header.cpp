// Request and response headers: parsed, written out as the proxy writes
// them (to an origin, to a parent, to the client), and parsed again.
//
// Properties:
//  - a parsed record holds only what may go on a line: tokens for names,
//    no control bytes in values, a path that begins with '/';
//  - what the proxy writes is a well-formed header block: CR LF line ends
//    only, one empty line at the end, "name:" value lines (a line passed on
//    keeps the white space it came with);
//  - it parses again, to the same record: the same request line or status,
//    the same framing, the same fields, and written out again the same
//    bytes;
//  - no line is written that the record did not hold: each name appears at
//    most as often as the record had it, plus the one line the proxy builds
//    itself for its own fields;
//  - a field that the record's Connection lines name is never written;
//  - a first line that begins with "HTTP/" is a status line of three digits,
//    or the response is refused.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "fuzz_support.h"
#include "header.h"
#include "misc.h"
#include "request.h"

namespace {

using HeaderPtr = std::unique_ptr<HEADER, void (*)(HEADER *)>;
HeaderPtr own(HEADER *h) { return HeaderPtr(h, http_header_free); }

// Lines the serialiser builds from the record's fields, one each.
const char kOwnLines[] =
    "|content-type|transfer-encoding|content-length|proxy-connection|"
    "proxy-authorization|cache-control|authorization|if-modified-since|referer|"
    "user-agent|range|accept-encoding|host|connection|x-forwarded-for|via|"
    "encapsulated|expires|last-modified|location|www-authenticate|proxy-authenticate|"
    "content-encoding|x-cache|age|warning|";

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool own_line(const std::string &lname) {
    return lname.find('|') == std::string::npos &&
           strstr(kOwnLines, ("|" + lname + "|").c_str()) != nullptr;
}

bool is_tchar(unsigned char c) {
    return isalnum(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

bool has_ctl(const char *s, bool tab_allowed) {
    for (const char *p = s; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\t' && tab_allowed) continue;
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

// An empty Content-Type says nothing, and the proxy leaves it out.
const char *type_of(const HEADER *h) {
    return h->content_type != nullptr && h->content_type[0] != '\0' ? h->content_type : nullptr;
}

void check_record(const HEADER *h, const std::string &in) {
    for (const HTTP_HEADER &line : h->headers) {
        FUZZ_CHECK(is_token(line.name), "a line with the name " + fuzz_show(line.name) +
                                            " was kept from " + fuzz_show(in));
        FUZZ_CHECK(!has_ctl(line.value.c_str(), true) && line.value.find('\0') == std::string::npos,
                   "a value with control bytes was kept: " + fuzz_show(line.value));
        FUZZ_CHECK(line.name.size() + line.value.size() <= static_cast<size_t>(HEADER_LINE_MAX),
                   "a line over the line limit was kept");
    }
    if (h->type == HEADER_RESPONSE) return;
    FUZZ_CHECK(h->method != nullptr && is_token(h->method), "request without a token method");
    FUZZ_CHECK(h->path != nullptr && h->path[0] == '/', "request path " + str(h->path));
    for (const char *p = h->path; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        FUZZ_CHECK(c >= '!' && c < 128 && c != '#', "request path " + fuzz_show(h->path));
    }
    FUZZ_CHECK(!has_ctl(h->user, false) && !has_ctl(h->password, false),
               "credentials with control bytes");
    if (h->type != HEADER_RELATIVE) {
        FUZZ_CHECK(h->host != nullptr && h->url != nullptr, "absolute request without host or URL");
        FUZZ_CHECK(h->port >= 0 && h->port <= 65535, "port " + std::to_string(h->port));
    }
}

// The block is "first line CRLF (name: value CRLF)* CRLF" and nothing else.
// Returns the lines after the first one, lower-cased names with values.
std::multimap<std::string, std::string> check_block(const std::string &out, const std::string &in) {
    std::multimap<std::string, std::string> lines;
    FUZZ_CHECK(out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0,
               "the block does not end in an empty line: " + fuzz_show(out));
    size_t pos = 0;
    bool first = true;
    for (int guard = 0; guard < 100000; guard++) {
        size_t end = out.find("\r\n", pos);
        FUZZ_CHECK(end != std::string::npos, "a line without CR LF in " + fuzz_show(out));
        std::string line = out.substr(pos, end - pos);
        pos = end + 2;
        FUZZ_CHECK(
            line.find_first_of("\r\n") == std::string::npos && line.find('\0') == std::string::npos,
            "a bare CR, LF or NUL in the written line " + fuzz_show(line) + " from " +
                fuzz_show(in));
        if (line.empty()) {
            FUZZ_CHECK(pos == out.size(), "an empty line inside the block: " + fuzz_show(out));
            break;
        }
        if (first) {
            first = false;
            continue;
        }
        size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string::npos && colon + 1 < line.size(),
                   "a written line that is no \"name: value\": " + fuzz_show(line));
        std::string name = line.substr(0, colon);
        std::string value = header_trim_ows(line.substr(colon + 1));
        FUZZ_CHECK(is_token(name), "a written line named " + fuzz_show(name));
        FUZZ_CHECK(!has_ctl(value.c_str(), true), "a written value with control bytes");
        lines.emplace(lower(name), value);
    }
    return lines;
}

// No line appears that the record did not hold.
void check_no_injection(const HEADER *h, const std::multimap<std::string, std::string> &written,
                        const std::string &out) {
    // A recognised field that came on several lines goes out as those lines.
    std::map<std::string, size_t> held;
    for (const HTTP_HEADER &line : h->headers) held[lower(line.name)]++;
    for (auto it = written.begin(); it != written.end(); it = written.upper_bound(it->first)) {
        size_t n = written.count(it->first);
        size_t allowed = held[it->first] + (own_line(it->first) ? 1 : 0);
        FUZZ_CHECK(n <= allowed, "the block has " + std::to_string(n) + " lines named " +
                                     it->first + " where the record allows " +
                                     std::to_string(allowed) + ": " + fuzz_show(out));
    }
}

std::string serialise(HEADER *h, CONNECTION_T *conn, int kind, int *ok) {
    Filebuf buf;
    *ok = header_send_filebuf(&buf, h, conn, kind);
    return buf.size > 0 ? std::string(buf.data, buf.size) : std::string();
}

// Whether the record's Connection lines name the field what.
bool named_in_connection(const HEADER *h, const char *what) {
    for (const HTTP_HEADER &line : h->headers) {
        if (strcasecmp(line.name.c_str(), "connection") != 0) continue;
        for (const std::string &option : header_list_members(line.value.c_str()))
            if (strcasecmp(option.c_str(), what) == 0) return true;
    }
    return false;
}

// A field of a (first parsed) and b (parsed from what a was written as):
// the same, or gone from b when a's Connection lines name it.
void same_field(const HEADER *a_header, const char *a, const char *b, const char *what,
                const std::string &out) {
    if (named_in_connection(a_header, what)) {
        FUZZ_CHECK(b == nullptr || *b == '\0', std::string(what) + " named in Connection went on: " +
                                                    fuzz_show(out));
        return;
    }
    FUZZ_CHECK(str(a) == str(b), std::string(what) + " was " + fuzz_show(str(a)) +
                                     " and reads back as " + fuzz_show(str(b)) + " from " +
                                     fuzz_show(out));
}

void same_field(const char *a, const char *b, const char *what, const std::string &out) {
    FUZZ_CHECK(str(a) == str(b), std::string(what) + " was " + fuzz_show(str(a)) +
                                     " and reads back as " + fuzz_show(str(b)) + " from " +
                                     fuzz_show(out));
}

void same_framing(const HEADER *a, const HEADER *b, const std::string &out) {
    // A response that has no body goes to the client without framing lines.
    if (a->type == HEADER_RESPONSE && http_bodyless(a->code)) {
        FUZZ_CHECK(!b->chunked && !(b->flags & HEADER_HAS_LENGTH),
                   "a bodiless response carries framing: " + fuzz_show(out));
        return;
    }
    FUZZ_CHECK(a->chunked == b->chunked, "chunked framing changed: " + fuzz_show(out));
    FUZZ_CHECK((a->flags & HEADER_HAS_LENGTH) == (b->flags & HEADER_HAS_LENGTH) &&
                   a->content_length == b->content_length,
               "the length changed: " + fuzz_show(out));
}

void request_round_trip(HEADER *h1, CONNECTION_T *conn, int kind, const std::string &in) {
    int ok = 0;
    const std::string out = serialise(h1, conn, kind, &ok);
    if (!ok) return;
    check_no_injection(h1, check_block(out, in), out);
    HeaderPtr h2 = own(http_header_parse_request(out.c_str()));
    FUZZ_CHECK(h2 != nullptr, "the proxy's own request does not parse: " + fuzz_show(out) +
                                  " from " + fuzz_show(in));
    check_record(h2.get(), out);
    // CONNECT is known in any case, and written as the word itself.
    if (h1->type == HEADER_CONNECT)
        FUZZ_CHECK(strcasecmp(h1->method, h2->method) == 0, "the tunnel's method changed");
    else
        same_field(h1->method, h2->method, "the method", out);
    if (kind == 0) {
        same_field(h1->path, h2->path, "the path", out);
    } else if (h1->type == HEADER_CONNECT) {
        FUZZ_CHECK(h2->type == HEADER_CONNECT && h1->port == h2->port, "CONNECT target changed");
        same_field(h1->host, h2->host, "the CONNECT host", out);
    } else {
        same_field(h1->url, h2->url, "the URL", out);
        same_field(h1->user, h2->user, "the user", out);
        same_field(h1->password, h2->password, "the password", out);
    }
    same_framing(h1, h2.get(), out);
    same_field(h1, h1->user_agent, h2->user_agent, "User-Agent", out);
    same_field(h1, h1->referer, h2->referer, "Referer", out);
    same_field(h1, h1->authorization, h2->authorization, "Authorization", out);
    same_field(h1, h1->range, h2->range, "Range", out);
    same_field(h1, h1->if_modified_since, h2->if_modified_since, "If-Modified-Since", out);
    same_field(h1, h1->accept_encoding, h2->accept_encoding, "Accept-Encoding", out);
    same_field(h1, h1->x_forwarded_for, h2->x_forwarded_for, "X-Forwarded-For", out);
    same_field(h1, h1->via, h2->via, "Via", out);
    same_field(h1, type_of(h1), type_of(h2.get()), "Content-Type", out);
    // The host a path-only request names is the one the road gives it.
    if (h2->host == nullptr) {
        header_set(&h2->host, h1->host);
        header_set(&h2->protocol, h1->protocol);
        h2->port = h1->port;
    }
    int ok2 = 0;
    const std::string again = serialise(h2.get(), conn, kind, &ok2);
    FUZZ_CHECK(ok2 && again == out, "written again the request differs: " + fuzz_show(out) +
                                        " then " + fuzz_show(again));
}

void check_request(const std::string &in, CONNECTION_T *conn) {
    HeaderPtr h1 = own(http_header_parse_request(in.c_str()));
    if (h1 == nullptr) return;
    check_record(h1.get(), in);
    // Only a request whose host passed the road's checks is ever written.
    if (h1->type == HEADER_RELATIVE) {
        std::string host;
        int port = h1->port;
        if (!request_host_split(h1->host_header, host, &port)) return;
        header_set(&h1->host, host.c_str());
        h1->port = port;
        if (!header_complete(h1.get())) return;
        h1->type = HEADER_REQUEST;
    } else if (!header_host_check(h1->host)) {
        return;
    }
    // A tunnel is only ever asked of a parent.
    for (int kind = h1->type == HEADER_CONNECT ? 1 : 0; kind < 2; kind++)
        request_round_trip(h1.get(), conn, kind, in);
}

// "HTTP/d.d", blanks, three digits, then a blank or the line end.
bool status_line(const std::string &in, int *code) {
    size_t eol = in.find('\n');
    if (eol == std::string::npos) return false;
    std::string line = in.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 8 || strncasecmp(line.c_str(), "HTTP/", 5) != 0 ||
        !isdigit((unsigned char)line[5]) || line[6] != '.' || !isdigit((unsigned char)line[7]))
        return false;
    size_t i = 8;
    size_t blanks = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++, blanks++;
    if (blanks == 0 || i + 3 > line.size()) return false;
    for (size_t k = i; k < i + 3; k++)
        if (!isdigit((unsigned char)line[k])) return false;
    if (i + 3 < line.size() && line[i + 3] != ' ' && line[i + 3] != '\t') return false;
    *code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
    return true;
}

void check_response(const std::string &in, CONNECTION_T *conn) {
    HeaderPtr h1 = own(http_header_parse_response(in.c_str()));
    if (strncasecmp(in.c_str(), "HTTP/", 5) == 0) {
        int code = 0;
        if (!status_line(in, &code)) {
            FUZZ_CHECK(h1 == nullptr,
                       "a first line that begins with HTTP/ but is no status line "
                       "is taken as a response: " +
                           fuzz_show(in));
        } else if (h1 != nullptr) {
            FUZZ_CHECK(h1->version != 0 && h1->code == code,
                       "the status " + std::to_string(code) + " reads as " +
                           std::to_string(h1->code) + " from " + fuzz_show(in));
        }
    }
    if (h1 == nullptr || h1->version == 0) return;
    check_record(h1.get(), in);
    conn->keepalive_client = static_cast<int>(in.size() & 1);
    int ok = 0;
    const std::string out = serialise(h1.get(), conn, 2, &ok);
    FUZZ_CHECK(ok, "a response could not be written");
    check_no_injection(h1.get(), check_block(out, in), out);
    HeaderPtr h2 = own(http_header_parse_response(out.c_str()));
    FUZZ_CHECK(h2 != nullptr && h2->version == 2, "the proxy's own response does not parse: " +
                                                      fuzz_show(out) + " from " + fuzz_show(in));
    check_record(h2.get(), out);
    FUZZ_CHECK(h1->code == h2->code, "the status changed: " + fuzz_show(out));
    same_framing(h1.get(), h2.get(), out);
    same_field(h1.get(), type_of(h1.get()), type_of(h2.get()), "Content-Type", out);
    same_field(h1.get(), h1->cache_control, h2->cache_control, "Cache-Control", out);
    same_field(h1.get(), h1->expires, h2->expires, "Expires", out);
    same_field(h1.get(), h1->last_modified, h2->last_modified, "Last-Modified", out);
    same_field(h1.get(), h1->location, h2->location, "Location", out);
    same_field(h1.get(), h1->www_authenticate, h2->www_authenticate, "WWW-Authenticate", out);
    same_field(h1.get(), h1->proxy_authenticate, h2->proxy_authenticate, "Proxy-Authenticate", out);
    same_field(h1.get(), h1->content_encoding, h2->content_encoding, "Content-Encoding", out);
    same_field(h1.get(), h1->x_cache, h2->x_cache, "X-Cache", out);
    FUZZ_CHECK(h2->keep_alive == conn->keepalive_client, "the Connection line is not the proxy's");
    int ok2 = 0;
    const std::string again = serialise(h2.get(), conn, 2, &ok2);
    FUZZ_CHECK(ok2 && again == out, "written again the response differs: " + fuzz_show(out) +
                                        " then " + fuzz_show(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    // The parsers read text: what the reader hands them ends at a NUL.
    std::string in(reinterpret_cast<const char *>(data), size);
    in.resize(strnlen(in.c_str(), in.size()));
    FUZZ_CHECK(
        header_length(in.c_str(), static_cast<int>(in.size())) <= static_cast<int>(in.size()),
        "header_length past the text");
    static CONNECTION_T *conn = connection_new();
    conn->flags = 0;
    check_request(in, conn);
    check_response(in, conn);
    return 0;
}
