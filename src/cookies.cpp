/*
 * Cookie header values are parsed into CookieHeader records and rebuilt from them, cookie lines
 * are judged against the allow and deny rules of the "cookies-filtering" section, and the
 * "cookies" page is rendered. update turns each configured item into a Cookie, compiling its
 * patterns and expiry window once. check then takes the read lock and runs those lists through
 * rule_matches for each line. The page code parses every cookie line of the request and response
 * again with CookieHeader and writes its rows through a chain of Filebuf appends. The first append
 * that fails ends the page with 0.
 */
#include "cookies.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "urlfilter.h"

CookieSection *cookie_section = nullptr;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Control bytes never reach a header line; a tab is a blank.
bool has_control(const std::string &text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

// Decimal as atoi reads it, clamped to int instead of overflowing.
int read_decimal(const std::string &text) {
    long v = strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The three forms servers write dates in.  A four-digit year field also
// takes two digits ("34" as the year 34), so a %Y result before 1900 means
// the text holds a two-digit year and the next form is tried.
bool parse_expiry(const std::string &text, struct tm *out) {
    static const struct {
        const char *format;
        bool four_digit_year;
    } kForms[] = {
        {"%a, %d-%b-%Y %H:%M:%S GMT", true},
        {"%a, %d-%b-%y %H:%M:%S GMT", false},
        {"%a, %d %b %Y %T GMT", true},
    };
    // Forms are tried in order and the first that parses wins. "Thu, 01-Jan-34 00:00:00 GMT" gives
    // tm_year -1866 under the first form, so the second form reads it with %y as 2034.
    for (const auto &form : kForms) {
        // Each attempt starts from a zeroed tm, so fields left by a failed form never leak into
        // the next one.
        struct tm tm {};
        if (strptime(text.c_str(), form.format, &tm) == nullptr) continue;
        if (form.four_digit_year && tm.tm_year < 0) continue;
        *out = tm;
        return true;
    }
    return false;
}

// Field's active flag becomes the range's set flag; value and value2 are its inclusive low and
// high ends.
CookieRange range_of(const Field &f) {
    CookieRange r;
    r.set = f.active ? 1 : 0;
    r.low = f.value;
    r.high = f.value2;
    return r;
}

// An unset range gives start and end parts that are both unset with value 0. The year offset turns
// a written year into tm's count: 2030..2035 becomes 130..135.
void range_part(const CookieRange &r, int offset, tm_part &start, tm_part &end) {
    start.set = end.set = r.set != 0;
    start.value = r.set != 0 ? r.low - offset : 0;
    end.value = r.set != 0 ? r.high - offset : 0;
}

bool any_range(const Cookie &c) {
    return c.year.set || c.month.set || c.day.set || c.weekday.set || c.hour.set || c.minute.set;
}

// A rule with a window judges only cookies that say when they expire; a
// session cookie has no date to place in it.
bool window_holds(const Cookie &c, const CookieHeader &cookie) {
    // A rule with no window matches every cookie, including session cookies.
    if (!any_range(c)) return true;
    if (!cookie.has_expiry) return false;
    // time_mode picks a recurring window, tested field by field, over one absolute span.
    return c.time_mode != 0 ? in_alltimerange(&cookie.expiry, &c.start, &c.end)
                            : in_absolutetimerange(&cookie.expiry, &c.start, &c.end);
}

bool rule_matches(const Cookie &c, int direction, const CONNECTION_T *conn,
                  const CookieHeader &cookie) {
    // Disabled items stay in the lists, so they are skipped here rather than at load time.
    if (c.enabled == 0) return false;
    if (c.direction != COOKIE_BOTH && c.direction != direction) return false;
    if (!profile_find(conn->profiles, c.profiles)) return false;
    // Only Set-Cookie lines are tested against the window, domain and path. A request's Cookie
    // line is judged only by enablement, direction and profiles.
    if (direction != COOKIE_SET) return true;
    return window_holds(c, cookie) && c.domain_re.holds(cookie.domain.c_str()) &&
           c.path_re.holds(cookie.path.c_str());
}

bool any_matches(const std::list<Cookie> &rules, int direction, const CONNECTION_T *conn,
                 const CookieHeader &cookie) {
    for (const Cookie &c : rules)
        if (rule_matches(c, direction, conn, cookie)) return true;
    return false;
}

// Appends text HTML-escaped; false when the page is full.
bool add_escaped(Filebuf *page, const char *text, int flags, int linelength) {
    // The escaped copy is heap memory released through XFree when html goes out of scope. Add
    // reports success as 1.
    std::unique_ptr<char, XFree> html(string_to_html(text, flags, linelength));
    return page->Add(html.get(), static_cast<int>(strlen(html.get()))) == 1;
}

bool add_text(Filebuf *page, const char *text) {
    return page->Add(text, static_cast<int>(strlen(text))) == 1;
}

bool add_row(Filebuf *page, const char *name, const char *value, int linelength) {
    // The && chain stops at the first failed append, leaving a partial row that the caller
    // discards along with the rest of the page.
    return add_text(page, "<tr><td>") && add_escaped(page, name, 1, linelength) &&
           add_text(page, "</td><td>") && add_escaped(page, value, 1, linelength) &&
           add_text(page, "</td></tr>\n");
}

bool add_cookie(Filebuf *page, const CookieHeader &cookie, bool received, int linelength) {
    if (!add_text(page, "<tr><td align=\"center\"><table class=\"dialog\">\n")) return false;
    if (!add_text(page, received ? "<tr><td colspan=\"2\" class=\"dialoghead\" "
                                   "align=\"center\">Received cookie</td></tr>\n"
                                 : "<tr><td colspan=\"2\" class=\"dialoghead\" "
                                   "align=\"center\">Sent cookie</td></tr>\n"))
        return false;
    // Expiry, domain and path rows are shown only for received Set-Cookie lines; a sent line shows
    // only its pairs.
    if (received) {
        if (cookie.has_expiry) {
            char when[COOKIE_EXPIRY_MAX];
            // strftime returns 0 when the text does not fit, and the buffer's contents are
            // unspecified then, so an empty text is shown instead.
            if (strftime(when, sizeof when, COOKIE_EXPIRY_FORMAT, &cookie.expiry) == 0)
                when[0] = '\0';
            if (!add_row(page, "Expires", when, linelength)) return false;
        }
        if (!cookie.domain.empty() && !add_row(page, "Domain", cookie.domain.c_str(), linelength))
            return false;
        if (!cookie.path.empty() && !add_row(page, "Path", cookie.path.c_str(), linelength))
            return false;
    }
    for (const auto &pair : cookie.pairs)
        if (!add_row(page, pair.first.c_str(), pair.second.c_str(), linelength)) return false;
    return add_text(page, "</table></td></tr> <tr><td><br></td></tr>\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// CookieHeader

void CookieHeader::Parse(const std::string &value) {
    // Only version and the expiry flag are reset. Calling Parse twice on one record appends more
    // pairs and flags.
    version = 0;
    has_expiry = false;
    // An oversized value leaves the record as reset, with no pairs, so Build yields an empty
    // string for it.
    if (value.size() > COOKIE_VALUE_MAX) return;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t semi = value.find(';', pos);
        if (semi == std::string::npos) semi = value.size();
        size_t begin = pos;
        // semi + 1 may pass the end of the text when the last piece has no ";", which ends the
        // loop.
        pos = semi + 1;
        while (begin < semi && (is_blank(value[begin]) || value[begin] == '$')) begin++;
        // A piece that is only blanks or "$" is skipped. For "a=1; $Path=/; Secure", the "$" is
        // dropped, so the pieces give pair a=1, path "/" and flag "Secure".
        if (begin == semi) continue;
        std::string piece = value.substr(begin, semi - begin);
        if (has_control(piece)) continue;
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            while (!piece.empty() && is_blank(piece.back())) piece.pop_back();
            flags.push_back(piece);
            continue;
        }
        // "name=" with nothing after it is dropped, neither pair nor flag.
        if (eq + 1 == piece.size()) continue;
        std::string name = piece.substr(0, eq);
        std::string text = piece.substr(eq + 1);
        // Attribute names are compared without case; a name carrying trailing blanks, as in "path
        // =x", does not match and becomes a pair.
        if (strcasecmp(name.c_str(), "version") == 0) {
            version = read_decimal(text);
        } else if (strcasecmp(name.c_str(), "domain") == 0) {
            domain = text;
        } else if (strcasecmp(name.c_str(), "path") == 0) {
            path = text;
        } else if (strcasecmp(name.c_str(), "expires") == 0) {
            if (parse_expiry(text, &expiry)) {
                has_expiry = true;
            } else {
                putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", text.c_str());
                // A date that cannot be read is kept as an ordinary pair, so it is not lost from
                // the record.
                pairs.emplace_back(name, text);
            }
        } else {
            pairs.emplace_back(name, text);
        }
    }
}

std::string CookieHeader::Build() const {
    // With no pairs there is no cookie, so domain, path, expiry and flags are not written either.
    if (pairs.empty()) return std::string();
    std::string out;
    for (const auto &pair : pairs) {
        if (!out.empty()) out += "; ";
        out += pair.first;
        out += '=';
        out += pair.second;
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (has_expiry) {
        char when[COOKIE_EXPIRY_MAX];
        // When the date does not fit the buffer, the expires attribute is left out rather than
        // written as empty text.
        if (strftime(when, sizeof when, COOKIE_EXPIRY_FORMAT, &expiry) != 0) {
            out += "; expires=";
            out += when;
        }
    }
    if (version != 0) out += "; version=" + std::to_string(version);
    for (const std::string &flag : flags) out += "; " + flag;
    return out;
}

// ---------------------------------------------------------------------------
// Rules

Cookie::Cookie(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[COOKIE_ENABLED].value;
    comment = f[COOKIE_COMMENT].text;
    profiles = f[COOKIE_PROFILES].strings;
    year = range_of(f[COOKIE_YEAR]);
    month = range_of(f[COOKIE_MONTH]);
    day = range_of(f[COOKIE_DAY]);
    weekday = range_of(f[COOKIE_WEEKDAY]);
    hour = range_of(f[COOKIE_HOUR]);
    minute = range_of(f[COOKIE_MINUTE]);
    domain = f[COOKIE_DOMAIN].text;
    path = f[COOKIE_PATH].text;
    direction = f[COOKIE_DIRECTION].value;
    time_mode = f[COOKIE_TIME_MODE].value;
    // The derived window and compiled patterns must be rebuilt whenever the configured fields
    // change.
    build();
}

void Cookie::build() {
    // Both windows are cleared first, so every part not set by range_part below stays unset.
    start = tm_partial{};
    end = tm_partial{};
    range_part(year, 1900, start.year, end.year);
    range_part(month, 0, start.mon, end.mon);
    range_part(day, 0, start.mday, end.mday);
    range_part(weekday, 0, start.wday, end.wday);
    range_part(hour, 0, start.hour, end.hour);
    range_part(minute, 0, start.min, end.min);
    domain_re = RegPattern(domain);
    path_re = RegPattern(path);
}

// ---------------------------------------------------------------------------
// Section

CookieSection::CookieSection() : Section("cookies-filtering", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(COOKIE_GLOBAL_ENABLED, flag);
    require_global(COOKIE_GLOBAL_POLICY, flag);
    for (size_t list : {COOKIE_LIST_ALLOW, COOKIE_LIST_DENY}) {
        require_item(list, COOKIE_ENABLED, flag);
        require_item(list, COOKIE_COMMENT, text);
        require_item(list, COOKIE_PROFILES, {FIELD_STRING_LIST});
        for (int p : {COOKIE_YEAR, COOKIE_MONTH, COOKIE_DAY, COOKIE_WEEKDAY, COOKIE_HOUR,
                      COOKIE_MINUTE})
            require_item(list, p, {FIELD_INT_RANGE});
        require_item(list, COOKIE_DOMAIN, text);
        require_item(list, COOKIE_PATH, text);
        require_item(list, COOKIE_DIRECTION, {FIELD_INT});
        require_item(list, COOKIE_TIME_MODE, flag);
    }
    // These point into the section's own globals; check reads through them under the read lock, so
    // they always show the current configuration.
    enabled_ = &globals[COOKIE_GLOBAL_ENABLED].value;
    policy_ = &globals[COOKIE_GLOBAL_POLICY].value;
}

CookieSection::~CookieSection() {
    // Clearing here drops the rules and their compiled patterns before the Section base is
    // destroyed.
    allow.clear();
    deny.clear();
}

StringList CookieSection::item_pattern_errors(const Item &item) const {
    // A throwaway rule compiles the patterns exactly as a live rule would, so the messages match
    // what update would build.
    const Cookie rule(item);
    StringList out;
    pattern_message(out, item.fields, COOKIE_DOMAIN, rule.domain_re.present(), PATTERN_MATCH_OPTIONS);
    pattern_message(out, item.fields, COOKIE_PATH, rule.path_re.present(), PATTERN_MATCH_OPTIONS);
    return out;
}

void CookieSection::update() {
    std::list<Cookie> fresh_allow;
    std::list<Cookie> fresh_deny;
    // The new lists are built apart and swapped in, so allow and deny change only after every item
    // has been converted. The old rules are freed when fresh_allow and fresh_deny go out of scope.
    for (const Item &item : subsections[COOKIE_LIST_ALLOW].items) fresh_allow.emplace_back(item);
    for (const Item &item : subsections[COOKIE_LIST_DENY].items) fresh_deny.emplace_back(item);
    allow.swap(fresh_allow);
    deny.swap(fresh_deny);
}

int CookieSection::check(int direction, CONNECTION_T *conn, CookieHeader &cookie) {
    // Every line judged belongs to a request being served.
    VK_ASSERT(conn != nullptr);
    SectionReadGuard g(*this);
    // A bypass flag on the connection or a disabled section keeps every line without consulting
    // the rules.
    if ((conn->bypass & BYPASS_COOKIE_FILTER) != 0 || *enabled_ == 0) return 1;
    // The allow and deny scans are handed over as lambdas. Both capture conn and cookie by
    // reference and run while the read guard is held.
    return filter_policy_admits(
               *policy_, [&] { return any_matches(allow, direction, conn, cookie); },
               [&] { return any_matches(deny, direction, conn, cookie); })
               ? 1
               : 0;
}

// ---------------------------------------------------------------------------
// The "cookies" page

int cookie_page_build(CONNECTION_T *conn, Filebuf *page) {
    // The command only exists on a request being served.
    VK_ASSERT(conn != nullptr && conn->request != nullptr && page != nullptr);
    const HEADER *request = conn->request;
    const int linelength = general_linelength_get();
    // Host and path are the client's own text, shown under the server's
    // name: escaped like every other value of the page.
    std::unique_ptr<char, XFree> host(
        string_to_html(request->host != nullptr ? request->host : "", 0, 0));
    std::unique_ptr<char, XFree> path(
        string_to_html(request->path != nullptr ? request->path : "", 0, 0));

    if (!add_text(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n") ||
        !add_text(page, "<html><head><title>Cookies for ") || !add_text(page, host.get()) ||
        !add_text(page, path.get()) || !add_text(page, "</title></head>") ||
        !add_text(page, "<body>\n"))
        return 0;
    interface_stylesheet(conn, page);
    if (!add_text(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"))
        return 0;
    // Header names are compared with exact case here, so a line named "cookie" is not shown.
    for (const HTTP_HEADER &line : request->headers) {
        if (line.name != "Cookie" && line.name != "Cookie2") continue;
        if (!add_cookie(page, CookieHeader(line.value), false, linelength)) return 0;
    }
    // A request can reach this command before any response exists, in which case only the sent
    // cookies are listed.
    if (conn->response != nullptr) {
        for (const HTTP_HEADER &line : conn->response->headers) {
            if (line.name != "Set-Cookie" && line.name != "Set-Cookie2") continue;
            if (!add_cookie(page, CookieHeader(line.value), true, linelength)) return 0;
        }
    }
    return add_text(page, "</table></body></html>\n") ? 1 : 0;
}

int interface_cookies_show(CONNECTION_T *conn) {
    // The page is local; when building fails it is discarded and nothing is sent.
    Filebuf page;
    if (cookie_page_build(conn, &page) == 0) {
        putlog(LOG_WARNING, "cookies: page for %s too large", conn->request->host != nullptr
                                                                  ? conn->request->host : "");
        return 0;
    }
    interface_send_response(conn, &page);
    return 1;
}
