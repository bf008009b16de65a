/*
 * Takes labels of the form kPrefix, a name, optional bracketed options and a dot off the front of
 * a host, a Host value, a first path segment or a Referer, and returns them as malloc'd
 * null-terminated arrays of url_command_t; url_command_create turns such an array back into label
 * text. url_command_extract runs the whole pass for one request: it drops the commands of an
 * earlier pass, takes the request's own, checks what is left of the host, then strips commands out
 * of the Referer and either drops them, takes them over or sends them back in a 302.
 * url_command_add and bypass_check read conn->commands as extract left it.
 */
#include "urlcommand.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;

// Compared without regard to case when parsing, but written back exactly as spelt here.
constexpr char kPrefix[] = "xx--";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

// Every bit the "bypass" command can set.
constexpr uint32_t kBypassAll = BYPASS_URL_FILTER | BYPASS_HEADER_FILTER | BYPASS_MIME_FILTER |
                                BYPASS_REDIRECT | BYPASS_COOKIE_FILTER | BYPASS_EXTERNAL |
                                BYPASS_FORWARD | BYPASS_KEYWORD_FILTER | BYPASS_DNSBL |
                                BYPASS_LIMITS | BYPASS_ANTIVIRUS | BYPASS_URL_BLACKLIST;

// A letter that is not in the table is ignored; the limits and URL-blacklist bits are set only by
// a bypass command with no options.
struct BypassLetter {
    char letter;
    uint32_t bit;
};
const BypassLetter kBypassLetters[] = {
    {'f', BYPASS_URL_FILTER},     {'h', BYPASS_HEADER_FILTER}, {'m', BYPASS_MIME_FILTER},
    {'r', BYPASS_REDIRECT},       {'c', BYPASS_COOKIE_FILTER}, {'e', BYPASS_EXTERNAL},
    {'p', BYPASS_FORWARD},        {'k', BYPASS_KEYWORD_FILTER}, {'d', BYPASS_DNSBL},
    {'a', BYPASS_ANTIVIRUS},
};

// Entries are malloc blocks that callers may also zero-fill themselves.
static_assert(std::is_trivially_destructible<url_command_t>::value,
              "entries are freed with free()");

// Placement new on the malloc block applies the member initialisers, so options stays null when
// there are no brackets, while "[]" gives an empty options text: for "xx--a[]." open and close are
// next to each other and the length is 0.
url_command_t *command_new(const char *name, size_t name_len, const char *options,
                           size_t options_len) {
    void *block = xmalloc(sizeof(url_command_t));
    if (block == nullptr) VK_FATAL_ALLOC(sizeof(url_command_t));
    auto *c = new (block) url_command_t;
    c->name = xstrndup(name, name_len);
    if (options != nullptr) c->options = xstrndup(options, options_len);
    return c;
}

// No commands gives null rather than an empty array, because callers test the list against null.
url_command_t **list_from(const std::vector<url_command_t *> &commands) {
    if (commands.empty()) return nullptr;
    size_t bytes = (commands.size() + 1) * sizeof(url_command_t *);
    auto **list = static_cast<url_command_t **>(xmalloc(bytes));
    if (list == nullptr) VK_FATAL_ALLOC(bytes);
    for (size_t i = 0; i < commands.size(); i++) list[i] = commands[i];
    list[commands.size()] = nullptr;
    return list;
}

// A null text counts as free of control bytes, so a command without options passes.
bool has_ctl(const char *text) {
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Commands end up in log lines, template names and Location headers: a
// control byte in one would split them.
bool commands_clean(url_command_t **list) {
    for (url_command_t **c = list; c != nullptr && *c != nullptr; c++)
        if (has_ctl((*c)->name) || has_ctl((*c)->options)) return false;
    return true;
}

// Labels written in front of a host in a Location: a byte that ends or
// splits the authority ('/', '?', '#', '@', ':', '\\'), that is stripped
// from hosts (blanks, bytes of 128 and more) or that is decoded ('%') would
// send the client to another host, or back without these commands.
bool commands_fit_host(url_command_t **list) {
    // c <= ' ' catches blanks and control bytes, and c >= 0x7f catches DEL and every byte from 128
    // up.
    auto fits = [](const char *text) {
        for (const char *p = text; p != nullptr && *p != '\0'; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c <= ' ' || c >= 0x7f || strchr("/?#@:\\%", c) != nullptr) return false;
        }
        return true;
    };
    for (url_command_t **c = list; c != nullptr && *c != nullptr; c++)
        if (!fits((*c)->name) || !fits((*c)->options)) return false;
    return true;
}

// A Host value: a host name, optionally ":" and a port of 1 to 65535.
bool host_value_check(const char *value, std::string *host, int *port) {
    // The text is split at the first colon, so "h:1:2" fails the digit test. For "h:080" the port
    // is 80; "h:" and "h:123456" fail the length test, and "h:70000" fails the range test. Outputs
    // are written only on success, and without a colon *port is left alone.
    const char *colon = strchr(value, ':');
    std::string name(value, colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value));
    if (!header_host_check(name.c_str())) return false;
    if (colon != nullptr) {
        const char *digits = colon + 1;
        size_t n = strlen(digits);
        if (n == 0 || n > 5 || strspn(digits, "0123456789") != n) return false;
        int v = atoi(digits);
        if (v < 1 || v > 65535) return false;
        if (port != nullptr) *port = v;
    }
    if (host != nullptr) *host = name;
    return true;
}

// An absolute link begins with a scheme and "://"; "://" further on (in a
// query, say) does not make one.
const char *after_scheme(const char *link) {
    const char *p = link;
    if (!((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z')) return nullptr;
    while (*p != '\0' && (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' ||
                          *p == '.'))
        p++;
    return strncmp(p, "://", 3) == 0 ? p + 3 : nullptr;
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

// Worked case: "xx--bypass[fh].host.test" gives command "bypass" with options "fh" and leaves
// "host.test" in text. The ']' is searched for only before the dot, so for "xx--a[b.c" the name is
// "a" and there are no options. memmove also moves the terminator.
url_command_t **url_command_parse(char *text) {
    if (text == nullptr) return nullptr;
    std::vector<url_command_t *> commands;
    // Each round takes one label out of text, so the text's length bounds it.
    while (strncasecmp(text, kPrefix, kPrefixLen) == 0) {
        char *dot = strchr(text, '.');
        if (dot == nullptr) break;
        const char *label = text + kPrefixLen;
        const char *open = static_cast<const char *>(memchr(label, '[', dot - label));
        const char *name_end = open != nullptr ? open : dot;
        const char *close =
            open != nullptr ? static_cast<const char *>(memchr(open + 1, ']', dot - open - 1))
                            : nullptr;
        const char *options = close != nullptr ? open + 1 : nullptr;
        commands.push_back(command_new(label, name_end - label, options,
                                       close != nullptr ? close - open - 1 : 0));
        memmove(text, dot + 1, strlen(dot + 1) + 1);
    }
    return list_from(commands);
}

url_command_t *url_command_find(url_command_t **list, const char *name) {
    for (url_command_t **c = list; c != nullptr && *c != nullptr; c++)
        if (strcasecmp((*c)->name, name) == 0) return *c;
    return nullptr;
}

// Each label keeps its trailing dot, so a host can be appended directly; a null list gives a new
// empty text.
char *url_command_create(url_command_t **list) {
    std::string out;
    for (url_command_t **c = list; c != nullptr && *c != nullptr; c++) {
        out += kPrefix;
        out += (*c)->name;
        if ((*c)->options != nullptr) {
            out += "[";
            out += (*c)->options;
            out += "]";
        }
        out += ".";
    }
    return xstrndup(out.data(), out.size());
}

void url_command_log(url_command_t **list) {
    for (url_command_t **c = list; c != nullptr && *c != nullptr; c++) {
        if ((*c)->options != nullptr)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", (*c)->name, (*c)->options);
        else
            putlog(LOG_URLCOMMAND, "command: %s", (*c)->name);
    }
}

// free is used directly on the entries; the static_assert above makes sure they need no
// destructor.
void url_command_free(url_command_t **list) {
    if (list == nullptr) return;
    for (url_command_t **c = list; *c != nullptr; c++) {
        free((*c)->name);
        free((*c)->options);
        free(*c);
    }
    free(list);
}

int url_command_extract(CONNECTION_T *conn) {
    // Freeing first keeps a second pass on the same connection from leaking, or from keeping the
    // commands of the earlier request.
    url_command_free(conn->commands);
    conn->commands = nullptr;
    HEADER *req = conn->request;
    if (req == nullptr) return URL_COMMAND_GO_ON;

    if (req->type == HEADER_RELATIVE) {
        if (req->host_header != nullptr) {
            // url_command_parse edits the Host value in place, so the check that follows sees the
            // host without its labels.
            conn->commands = url_command_parse(req->host_header);
            if (!host_value_check(req->host_header, nullptr, nullptr)) return URL_COMMAND_REFUSED;
        } else if (req->path != nullptr && req->path[0] == '/') {
            const char *slash = strchr(req->path + 1, '/');
            if (slash != nullptr) {
                HeapText segment(url_decode(req->path + 1, slash - req->path - 1));
                url_command_t **found = url_command_parse(segment.get());
                if (found != nullptr) {
                    conn->commands = found;
                    header_set(&req->path, slash);
                }
            }
        }
    } else {
        // For any other request the labels are cut out of req->host in place, and header_complete
        // runs only when labels were actually removed.
        conn->commands = url_command_parse(req->host);
        if (!header_host_check(req->host)) return URL_COMMAND_REFUSED;
        if (conn->commands != nullptr && !header_complete(req)) return URL_COMMAND_REFUSED;
    }
    if (!commands_clean(conn->commands)) return URL_COMMAND_REFUSED;

    if (req->referer == nullptr) return URL_COMMAND_GO_ON;
    // Everything up to the first "://" is skipped, and the rest is decoded so that escaped labels
    // are found as well.
    const char *scheme_end = strstr(req->referer, "://");
    const char *rest = scheme_end != nullptr ? scheme_end + 3 : req->referer;
    HeapText decoded(url_decode(rest, strlen(rest)));
    url_command_t **carried = url_command_parse(decoded.get());
    if (carried == nullptr) return URL_COMMAND_GO_ON;
    if (!commands_clean(carried)) {
        url_command_free(carried);
        return URL_COMMAND_REFUSED;
    }
    // The Referer is rebuilt from the decoded text with its labels removed, re-encoded, and put
    // behind the request's scheme rather than its own.
    HeapText encoded(url_encode(decoded.get(), strlen(decoded.get())));
    std::string referer = std::string(text_or_empty(req->protocol)) + "://" + encoded.get();
    header_set(&req->referer, referer.c_str());

    // When the request has commands of its own, those win and the Referer's are dropped.
    if (conn->commands != nullptr) {
        url_command_free(carried);
        return URL_COMMAND_GO_ON;
    }
    // No redirect is built here: the carried commands apply to this request directly.
    if (req->method == nullptr || strcasecmp(req->method, "GET") != 0 ||
        (req->host == nullptr && req->host_header == nullptr)) {
        conn->commands = carried;
        return URL_COMMAND_GO_ON;
    }

    // Commands that cannot stand in a host are dropped, and the request goes on without any
    // commands.
    if (!commands_fit_host(carried)) {
        url_command_free(carried);
        return URL_COMMAND_GO_ON;
    }
    std::string host;
    // The port is req->port, replaced by the Host value's port only when that value has one.
    int port = req->port;
    if (req->host != nullptr) host = req->host;
    else host_value_check(req->host_header, &host, &port);  // checked above
    HeapText labels(url_command_create(carried));
    url_command_free(carried);
    std::string location = std::string(text_or_empty(req->protocol)) + "://" + labels.get() +
                           host + ":" + std::to_string(port) + text_or_empty(req->path);

    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->code = 302;
    response->flags |= HEADER_HAS_LENGTH;
    // A zero length tells the client that the redirect has no body to wait for.
    response->content_length = 0;
    header_set(&response->location, location.c_str());
    // The request's own body is never read on this road: left in the
    // socket it would be taken for the next request.
    if ((req->flags & HEADER_HAS_LENGTH && req->content_length > 0) || req->chunked)
        connection_close_client(conn);
    header_send(response.get(), conn, NET_CLIENT, 2);
    return URL_COMMAND_ANSWERED;
}

char *url_command_add(CONNECTION_T *conn, const char *link) {
    HEADER *req = conn->request;
    if (req == nullptr || link == nullptr) return xstrdup(link);
    HeapText labels(url_command_create(conn->commands));
    const std::string scheme = text_or_empty(req->protocol);
    const std::string at_host = std::string(labels.get()) + text_or_empty(req->host) + ":" +
                                std::to_string(req->port);
    std::string out;
    if (const char *rest = after_scheme(link)) {
        // For an absolute link, the request's scheme takes the place of the link's own, and the
        // labels go in front of the link's host.
        out = scheme + "://" + labels.get() + rest;
    } else if (strncmp(link, "//", 2) == 0) {
        // A network-path link names its own host: the labels go in front
        // of that one.
        out = scheme + "://" + labels.get() + (link + 2);
    } else if (link[0] == '/') {
        out = scheme + "://" + at_host + link;
    } else {
        std::string path = text_or_empty(req->path);
        size_t last = path.rfind('/');
        // The directory of the request path, up to its last '/', is kept; a path with no '/' falls
        // back to the root.
        path = last != std::string::npos ? path.substr(0, last + 1) : "/";
        out = scheme + "://" + at_host + path + link;
    }
    // A cut link would send the client somewhere else; without the labels
    // it still goes where the server meant.
    if (out.size() > static_cast<size_t>(URL_COMMAND_LINK_MAX)) return xstrdup(link);
    return xstrndup(out.data(), out.size());
}

// Bits are only ORed in or cleared, never reset first, so bits set by earlier code stay. Empty
// options, as in "xx--bypass[].", go through no letters and set nothing, unlike the no-options
// case.
void bypass_check(CONNECTION_T *conn) {
    if (!(conn->rights & RIGHT_BYPASS)) return;
    url_command_t *bypass = url_command_find(conn->commands, "bypass");
    if (bypass == nullptr) return;
    if (bypass->options == nullptr) {
        conn->bypass |= kBypassAll;
        return;
    }
    bool set = true;
    // Worked case: "fh-f" sets f and h, then '-' switches to clearing, so only h remains set.
    for (const char *p = bypass->options; *p != '\0'; p++) {
        if (*p == '+') {
            set = true;
        } else if (*p == '-') {
            set = false;
        } else {
            for (const BypassLetter &b : kBypassLetters) {
                if (b.letter != *p) continue;
                if (set) conn->bypass |= b.bit;
                else conn->bypass &= ~b.bit;
            }
        }
    }
}
