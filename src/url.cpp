#include "url.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "mem.h"
#include "misc.h"

namespace {

constexpr size_t kCredentialMax = 128;

bool strip_byte(unsigned char c) { return c < '!' || c >= 128; }

// The characters RFC 3986 leaves unreserved: written plain or encoded they
// name the same resource.
bool unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_escape(std::string &out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

// Whether out ends in a '%' that starts no escape, alone or with one hex
// digit: a hex digit decoded after it would make an escape that was not
// there, and the next hop would read another path.
bool open_percent(const std::string &out) {
    size_t n = out.size();
    if (n >= 1 && out[n - 1] == '%') return true;
    return n >= 2 && out[n - 2] == '%' && hex_value(static_cast<unsigned char>(out[n - 1])) != -1;
}

}  // namespace

char *url_strip(char *text) {
    char *w = text;
    for (const char *r = text; *r != '\0'; r++)
        if (!strip_byte(static_cast<unsigned char>(*r))) *w++ = *r;
    *w = '\0';
    return text;
}

char *url_path_fix(const char *path) { return url_path_fix(path, strlen(path)); }

char *url_path_fix(const char *path, size_t length) {
    // The whole path is kept: cutting a long one would send the server, and
    // key the cache with, a different URL.  Blanks and control bytes go
    // first, so that no escape is read across one of them.
    std::string in;
    in.reserve(length);
    for (const char *p = path; p < path + length && *p != '\0' && *p != '#'; p++)
        if (static_cast<unsigned char>(*p) >= '!') in += *p;
    // One spelling per resource, so that filters, the cache key and the
    // server all read the same path: a byte of 128 and more is encoded
    // (dropped, it would name another resource), an encoded unreserved
    // character is written plain (encoded, it would pass a pattern written
    // for the plain one), and any other escape keeps its meaning in upper
    // case ("%2F" is no slash).
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 128) {
            put_escape(out, c);
            continue;
        }
        const int high =
            c == '%' && i + 2 < in.size() ? hex_value(static_cast<unsigned char>(in[i + 1])) : -1;
        const int low = high != -1 ? hex_value(static_cast<unsigned char>(in[i + 2])) : -1;
        if (low == -1) {
            out += static_cast<char>(c);
            continue;
        }
        const unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
        if (unreserved(decoded) && !(hex_value(decoded) != -1 && open_percent(out)))
            out += static_cast<char>(decoded);
        else
            put_escape(out, decoded);
        i += 2;
    }
    return string_to_heap(out);
}

URL *url_parse(const char *text) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return nullptr;
    if (colon[1] == '\0' || colon[2] == '\0') return nullptr;
    std::string scheme(text, colon - text);
    for (char &c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const char *rest = colon + 3;

    // Credentials live in the authority only: an '@' before the first '/'.
    const char *auth = rest;
    const char *first_slash = rest + strcspn(rest, "/");
    std::string user, password;
    bool credentials = false;
    const char *at = static_cast<const char *>(memchr(rest, '@', first_slash - rest));
    if (at != nullptr) {
        const char *sep = static_cast<const char *>(memchr(rest, ':', at - rest));
        if (sep == nullptr) return nullptr;
        size_t ulen = sep - rest;
        size_t plen = at - sep - 1;
        if (ulen < 1 || ulen > kCredentialMax || plen < 1) return nullptr;
        if (plen > kCredentialMax) plen = kCredentialMax;
        user.assign(rest, ulen);
        password.assign(sep + 1, plen);
        credentials = true;
        auth = at + 1;
    }

    // Host and port, both inside the authority.
    const char *auth_end = auth + strcspn(auth, "/");
    const char *pc = static_cast<const char *>(memchr(auth, ':', auth_end - auth));
    std::string host;
    int port = protocol_port(scheme.c_str());
    if (pc != nullptr) {
        host.assign(auth, pc - auth);
        const char *d = pc + 1;
        if (d != auth_end) {
            long v = 0;
            for (; d < auth_end && *d >= '0' && *d <= '9'; d++) {
                v = v * 10 + (*d - '0');
                if (v > 65535) return nullptr;
            }
            // 0 is no port to reach, but it is what a scheme without a
            // default has, and url_create writes it so: read back, that
            // text must name the same URL.
            if (d != auth_end || (v < 1 && !(v == 0 && port == 0))) return nullptr;
            port = static_cast<int>(v);
        }
    } else {
        host.assign(auth, auth_end - auth);
    }

    auto *url = static_cast<URL *>(xmalloc(sizeof(URL)));
    if (url == nullptr) VK_FATAL_ALLOC(sizeof(URL));
    if (credentials) {
        url->user = string_to_heap(user);
        url->password = string_to_heap(password);
    }
    url->protocol = string_to_heap(scheme);
    url->host = string_tolower(url_strip(string_to_heap(host)));
    url->path = *auth_end == '/' ? url_path_fix(auth_end) : xstrdup("/");
    url->port = port;
    return url;
}

char *url_create(const URL *url) {
    auto text = [](const char *s) { return s != nullptr ? s : ""; };
    std::string out = text(url->protocol);
    out += "://";
    out += text(url->host);
    out += ":" + std::to_string(url->port);
    out += text(url->path);
    return string_to_heap(out);
}

void url_free(URL *url) {
    if (url == nullptr) return;
    free(url->user);
    free(url->password);
    free(url->protocol);
    free(url->host);
    free(url->path);
    free(url);
}

bool urlcmp(const URL *a, const URL *b) {
    auto same_case = [](const char *x, const char *y) {
        return strcasecmp(x != nullptr ? x : "", y != nullptr ? y : "") == 0;
    };
    auto same = [](const char *x, const char *y) {
        return strcmp(x != nullptr ? x : "", y != nullptr ? y : "") == 0;
    };
    if (a->user != nullptr && b->user != nullptr && strcmp(a->user, b->user) != 0) return false;
    if (a->password != nullptr && b->password != nullptr && strcmp(a->password, b->password) != 0)
        return false;
    return a->port == b->port && same_case(a->protocol, b->protocol) &&
           same_case(a->host, b->host) && same(a->path, b->path);
}
