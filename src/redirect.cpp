/*
 * Matches configured rules against a request's URL or a server's Location, then rewrites the
 * request target in place, replaces the Location, or answers the client with a 302. redirect_do
 * takes the section's read lock and builds the matched text with source_of. It tries the rules in
 * item order and stops at the first match, then expands the replacement with reg_sub_parse. The
 * result is checked (path coding, control bytes, length) before anything changes. rewrite splits
 * the new URL into protocol, host, port and path and validates all of them before writing any
 * request field. update swaps in a rebuilt rule list, and the 302 itself is written only after the
 * lock scope ends.
 */
#include "redirect.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "urlcommand.h"

RedirectSection *redirect_section = nullptr;

namespace {

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Keeps at most REDIRECT_URL_MAX (1023) characters, so a 1500-character Location is matched on its
// first 1023.
std::string cut(std::string text) {
    if (text.size() > static_cast<size_t>(REDIRECT_URL_MAX)) text.resize(REDIRECT_URL_MAX);
    return text;
}

// Where "://" ends a scheme (letters, then letters, digits, "+", "-", "."),
// or npos.  A "://" inside a query ("/go?to=http://x") is no scheme.
size_t scheme_end(const std::string &url) {
    size_t at = url.find("://");
    if (at == std::string::npos || at == 0 || !isalpha(static_cast<unsigned char>(url[0])))
        return std::string::npos;
    for (size_t i = 1; i < at; i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return std::string::npos;
    }
    return at;
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether URL-decoding text would give a control byte (NUL included, which
// would also cut the text short).
bool decodes_to_control(const std::string &text) {
    // The bound needs two characters after '%', so a trailing "%4" is not looked at; "%0a" gives
    // 10 and "%7F" gives 127, and both count as control bytes.
    for (size_t i = 0; i + 2 < text.size(); i++) {
        if (text[i] != '%' || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) continue;
        unsigned v = static_cast<unsigned>(strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
        if (v < 0x20 || v == 0x7f) return true;
    }
    return false;
}

bool has_control(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Unlike has_control this also refuses a space (0x20), which is used for paths placed into a
// request line.
bool has_blank_or_control(const std::string &text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// The path part of url (after the first "/" behind the scheme) encoded or
// decoded as the flags ask.  False when decoding would make control bytes.
bool code_path(std::string &url, int flags) {
    if ((flags & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH)) == 0) return true;
    const size_t scheme = scheme_end(url);
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return true;
    const std::string tail = url.substr(slash + 1);
    std::unique_ptr<char, XFree> coded;
    // When both flags are set, encoding is done and decoding is skipped.
    if (flags & REDIRECT_ENCODE_PATH) {
        coded.reset(url_encode(tail.c_str(), tail.size()));
    } else {
        // Checked before decoding, because a decoded NUL would cut the text short and hide what
        // follows.
        if (decodes_to_control(tail)) return false;
        coded.reset(url_decode(tail.c_str(), tail.size()));
    }
    url.resize(slash + 1);
    url += coded.get();
    return true;
}

bool applies(const Redirect &r, int mode) {
    // An applies_to outside 0 to 2 fails both comparisons, so such a rule is never tried.
    if (r.applies_to == REDIRECT_TO_BOTH) return true;
    return mode == REDIRECT_MODE_REQUEST ? r.applies_to == REDIRECT_TO_REQUEST
                                         : r.applies_to == REDIRECT_TO_LOCATION;
}

// The text rules are matched on; false when there is none.
bool source_of(const CONNECTION_T *conn, int mode, std::string &source) {
    if (mode == REDIRECT_MODE_LOCATION) {
        if (conn->response == nullptr || conn->response->location == nullptr) return false;
        source = cut(conn->response->location);
        return true;
    }
    const HEADER *request = conn->request;
    if (request->host != nullptr)
        source = std::string(text_or_empty(request->protocol)) + "://" + request->host +
                 text_or_empty(request->path);
    else
        source = text_or_empty(request->path);
    source = cut(source);
    return true;
}

// The Location of a 302: the connection's URL commands go in front of the
// host so that they stay in force on the new URL.
std::string location_with_commands(const CONNECTION_T *conn, const std::string &url) {
    // A relative "/..." target gets no commands; url is never empty here because redirect_do
    // refuses an empty result first.
    if (url[0] == '/' || conn->commands == nullptr || conn->commands[0] == nullptr) return cut(url);
    std::unique_ptr<char, XFree> labels(url_command_create(conn->commands));
    const size_t scheme = scheme_end(url);
    if (scheme == std::string::npos) return cut(labels.get() + url);
    return cut(url.substr(0, scheme + 3) + labels.get() + url.substr(scheme + 3));
}

// Rewrites the request in place to url.  False, with the request
// unchanged, when url names no usable target.
bool rewrite(CONNECTION_T *conn, const std::string &source, const std::string &url, int rule_port) {
    HEADER *request = conn->request;
    std::string protocol = text_or_empty(request->protocol);
    std::string rest = url;
    const size_t scheme = scheme_end(url);
    if (scheme != std::string::npos) {
        protocol = url.substr(0, scheme);
        for (char &c : protocol) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        rest = url.substr(scheme + 3);
    }
    const size_t slash = rest.find('/');
    // A URL starting with '/' keeps the request's host, since scheme_end is npos and slash is 0;
    // any other URL names a host, and "example.com" with no slash gets path "/".
    const bool new_host = slash == std::string::npos || url[0] != '/';
    std::string host = text_or_empty(request->host);
    int port = request->port;
    bool port_given = false;
    if (new_host) {
        host = rest.substr(0, slash);
        for (char &c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // A replacement may name its port the usual way: "host:8080" is
        // host and port, not a host name that no resolver knows.
        const size_t colon = host.rfind(':');
        // "Host:8080" gives port 8080 and host "host"; the five-digit limit keeps atoi in range,
        // and "h:99999" passes it but is out of range, so the host is cleared and must then pass
        // header_host_check as empty.
        if (colon != std::string::npos && colon + 1 < host.size() &&
            host.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
            host.size() - colon - 1 <= 5) {
            port = atoi(host.c_str() + colon + 1);
            port_given = true;
            host.resize(colon);
            if (port < 1 || port > 65535) host.clear();
        }
        if (!header_host_check(host.c_str())) {
            putlog(LOG_WARNING, "redirect: request for %s not rewritten, bad host in %s",
                   source.c_str(), url.c_str());
            return false;
        }
    }
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (has_blank_or_control(path)) {
        putlog(LOG_WARNING, "redirect: request for %s not rewritten, bad path in %s",
               source.c_str(), url.c_str());
        return false;
    }
    // A rule port overrides even a port named in the URL.
    if (rule_port != REDIRECT_KEEP_PORT) {
        port = rule_port;
        port_given = true;
    }
    // The full URL this proxy keys and forwards the request by must fit.
    const size_t full = protocol.size() + 3 + host.size() + 1 + std::to_string(port).size() +
                        path.size();
    if (!host.empty() && full > static_cast<size_t>(HEADER_URL_MAX)) {
        putlog(LOG_WARNING, "redirect: request for %s not rewritten, %s too long",
               source.c_str(), url.c_str());
        return false;
    }

    // Every check is above this line, so a refusal leaves the request as it was.
    header_set(&request->protocol, protocol.c_str());
    if (new_host) header_set(&request->host, host.c_str());
    header_set(&request->path, path.c_str());
    request->port = port;
    // The flag is cleared only when the URL or the rule named a port; a rewrite that just changes
    // the host keeps it.
    if (port_given) request->flags &= ~static_cast<uint32_t>(HEADER_DEFAULT_PORT);
    // A request left without a host keeps its type and is not completed.
    if (request->host != nullptr && request->host[0] != '\0') {
        request->type = HEADER_REQUEST;
        // The URL is what the request is fetched, cached and forwarded to a
        // parent by: it must name the new target, not the old one.
        if (!header_complete(request)) VK_FATAL();  // its length was checked above
        putlog(LOG_REDIRECT, "request for %s to %s://%s%s", source.c_str(), request->protocol,
               request->host, request->path);
    } else {
        putlog(LOG_REDIRECT, "request for %s to %s", source.c_str(), request->path);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

Redirect::Redirect(const Item &item) {
    // The fields are read by RedirectField index, and the pattern is compiled here once, so copies
    // of the rule share it.
    const FieldVector &f = item.fields;
    enabled = f[REDIRECT_ENABLED].value;
    comment = f[REDIRECT_COMMENT].text;
    profiles = f[REDIRECT_PROFILES].strings;
    pattern = f[REDIRECT_PATTERN].text;
    replacement = f[REDIRECT_REPLACEMENT].text;
    port = f[REDIRECT_PORT].value;
    redirect_302 = f[REDIRECT_302].value;
    flags = f[REDIRECT_FLAGS].value;
    applies_to = f[REDIRECT_APPLIES_TO].value;
    pattern_re = RegPattern::substitution(pattern, REDIRECT_PATTERN_OPTIONS);
}

// ---------------------------------------------------------------------------
// Section

RedirectSection::RedirectSection() : Section("redirect", 0) {
    // Flag fields accept either an int or a bool entry.
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(REDIRECT_GLOBAL_ENABLED, flag);
    require_item(0, REDIRECT_ENABLED, flag);
    require_item(0, REDIRECT_COMMENT, text);
    require_item(0, REDIRECT_PROFILES, {FIELD_STRING_LIST});
    require_item(0, REDIRECT_PATTERN, text);
    require_item(0, REDIRECT_REPLACEMENT, text);
    require_item(0, REDIRECT_PORT, {FIELD_INT});
    require_item(0, REDIRECT_302, flag);
    require_item(0, REDIRECT_FLAGS, {FIELD_INT});
    require_item(0, REDIRECT_APPLIES_TO, {FIELD_INT});
    // Points into globals, so a reload that changes the value is seen on the next read under the
    // lock.
    enabled_ = &globals[REDIRECT_GLOBAL_ENABLED].value;
}

RedirectSection::~RedirectSection() { rules.clear(); }

StringList RedirectSection::item_pattern_errors(const Item &item) const {
    const Redirect rule(item);
    StringList out;
    // Built exactly as update builds the rule, so the errors are those the live rule would hit.
    pattern_message(out, item.fields, REDIRECT_PATTERN, rule.pattern_re.present(), REDIRECT_PATTERN_OPTIONS);
    return out;
}

void RedirectSection::update() {
    std::list<Redirect> fresh;
    // Every item becomes a rule, disabled ones included; the old list ends up in fresh and is
    // destroyed when update returns.
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

int RedirectSection::redirect_do(CONNECTION_T *conn, int mode) {
    // Both callers serve a parsed request.
    VK_ASSERT(conn != nullptr && conn->request != nullptr);
    std::string location;  // of the 302, decided under the lock and sent after it
    {
        SectionReadGuard g(*this);
        // A bypassed connection or a disabled section returns 0 before any rule is looked at.
        if ((conn->bypass & BYPASS_REDIRECT) != 0 || *enabled_ == 0) return 0;
        std::string source;
        if (!source_of(conn, mode, source)) return 0;

        const Redirect *rule = nullptr;
        RegMatch match;
        for (const Redirect &r : rules) {
            if (r.enabled == 0 || !profile_find(conn->profiles, r.profiles) ||
                !r.pattern_re.present() || !applies(r, mode))
                continue;
            if (r.flags & REDIRECT_MATCH_DECODED) {
                // Only the match runs on the decoded copy. The captured strings are PCRE's own
                // copies, so decoded may be freed when this block ends while match is still used.
                std::unique_ptr<char, XFree> decoded(url_decode(source.c_str(), source.size()));
                match = r.pattern_re.exec(decoded.get());
            } else {
                match = r.pattern_re.exec(source.c_str());
            }
            if (match != nullptr) {
                rule = &r;
                break;
            }
        }
        if (rule == nullptr) return 0;

        std::unique_ptr<char, XFree> expanded(
            reg_sub_parse(match.get(), rule->replacement.c_str(), conn->variables));
        std::string url = expanded.get();
        // Values from requests and servers, decoded or captured, must never
        // put a line break into a request line or a Location.
        if (url.empty() || !code_path(url, rule->flags) || has_control(url)) {
            putlog(LOG_WARNING, "redirect: rule result for %s is empty or holds control characters",
                   source.c_str());
            return 0;
        }
        if (url.size() > static_cast<size_t>(HEADER_URL_MAX)) {
            putlog(LOG_WARNING, "redirect: rule result for %s too long", source.c_str());
            return 0;
        }

        // In Location mode the rule's 302 and port settings do not matter: the Location is
        // replaced and 0 returned.
        if (mode == REDIRECT_MODE_LOCATION) {
            putlog(LOG_REDIRECT, "302 redirect for %s to %s", conn->response->location, url.c_str());
            header_set(&conn->response->location, url.c_str());
            return 0;
        }
        // Only the value 1 means a 302; any other value rewrites in place.
        if (rule->redirect_302 != 1) {
            // A refused rewrite logs its reason inside rewrite, and 0 is returned either way.
            rewrite(conn, source, url, rule->port);
            return 0;
        }
        putlog(LOG_REDIRECT, "sent 302 redirect for request for %s to %s", source.c_str(),
               url.c_str());
        // Built under the lock, but sent after it, so that a slow client does not hold the
        // section.
        location = location_with_commands(conn, url);
    }

    HEADER *answer = header_new();
    answer->type = HEADER_RESPONSE;
    answer->version = 2;
    answer->code = 302;
    // An empty body with an explicit zero length.
    answer->flags |= HEADER_HAS_LENGTH;
    answer->content_length = 0;
    header_set(&answer->location, location.c_str());
    header_send(answer, conn, NET_CLIENT, HEADER_KIND_RESPONSE);
    http_header_free(answer);
    return 1;
}
