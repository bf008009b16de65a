#pragma once
// Cookie filtering: the parsed form of one Cookie or Set-Cookie value with
// its parser and builder, and the section "cookies-filtering" whose allow
// and deny rules decide, line by line, whether cookies pass the proxy.  The
// header serialiser asks the section about every cookie line it writes; the
// administration interface builds its login cookie with CookieHeader; the
// "cookies" URL command shows what a request sent and its response set.
#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <utility>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// A value longer than this is not parsed: it has no pairs and no
// attributes (the header record's own line limit applies).  Header lines
// are far shorter.
constexpr size_t COOKIE_VALUE_MAX = 8192;
// The form expiry dates are written in, and the room they are written into.
constexpr const char *COOKIE_EXPIRY_FORMAT = "%a, %d-%b-%Y %H:%M:%S GMT";
constexpr size_t COOKIE_EXPIRY_MAX = 64;

// One Cookie or Set-Cookie value.  Local to its user; no lock.
class CookieHeader {
public:
    bool has_expiry = false;
    int version = 0;                                        // 0 when absent
    std::list<std::pair<std::string, std::string>> pairs;  // the cookies, in order
    std::string domain;                                     // empty when absent
    std::string path;                                       // empty when absent
    struct tm expiry {};                                    // valid with has_expiry
    // Attributes written without "=" (Secure, HttpOnly), in order.  They
    // are not cookies, but a rebuilt Set-Cookie line must keep them: a
    // cookie that loses HttpOnly becomes readable by every script of the
    // page, and one that loses Secure travels over plain connections.
    std::list<std::string> flags;

    // No pairs, empty domain and path, version 0, no expiry.
    CookieHeader() = default;
    // The same, then Parse(value).
    explicit CookieHeader(const std::string &value) { Parse(value); }

    // Fills the record from a header value; resets version and the expiry
    // flag first (pairs, flags, domain and path are added to or replaced).
    // Pieces are cut at ";"; leading blanks and "$" of each are skipped; a
    // piece with control bytes, without "=" or with nothing after it is no
    // pair (one without "=" is kept in flags).  Version, Domain, Path and
    // Expires (any case) are attributes; an Expires date in none of the
    // three known forms is logged at the warning mask and kept as a pair.
    // A value over COOKIE_VALUE_MAX is ignored.  Never fails.
    void Parse(const std::string &value);
    // The value rebuilt: the pairs "name=value" joined by "; ", then
    // domain, path, expires (COOKIE_EXPIRY_FORMAT) and a non-zero version,
    // lower-case, in that order, then the flags.  Empty when there are no
    // pairs.  For cookies this proxy makes itself: a line from a peer is
    // passed on as it came.
    std::string Build() const;
};

// Field positions of the section and its rules.
enum CookieGlobalField {
    COOKIE_GLOBAL_ENABLED = 0,  // non-zero: the section works
    COOKIE_GLOBAL_POLICY = 1,   // non-zero: a line needs an allow rule
};
enum CookieList {
    COOKIE_LIST_ALLOW = 0,  // first subsection
    COOKIE_LIST_DENY = 1,   // second subsection
};
enum CookieField {
    COOKIE_ENABLED = 0,
    COOKIE_COMMENT = 1,
    COOKIE_PROFILES = 2,
    COOKIE_YEAR = 3,
    COOKIE_MONTH = 4,
    COOKIE_DAY = 5,
    COOKIE_WEEKDAY = 6,
    COOKIE_HOUR = 7,
    COOKIE_MINUTE = 8,
    COOKIE_DOMAIN = 9,
    COOKIE_PATH = 10,
    COOKIE_DIRECTION = 11,
    COOKIE_TIME_MODE = 12,
};
// Directions of a line and of a rule.
enum CookieDirection {
    COOKIE_SET = 0,     // Set-Cookie of a response
    COOKIE_SENT = 1,    // Cookie of a request
    COOKIE_BOTH = 2,    // rules only
};

// One optional range of an expiry window, as configured.
struct CookieRange {
    int set = 0;
    int low = 0;
    int high = 0;
};

// One rule, built from one item.
struct Cookie {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    CookieRange year;     // years as written (2030)
    CookieRange month;    // 0-11
    CookieRange day;      // 1-31
    CookieRange weekday;  // 0-6 from Sunday
    CookieRange hour;
    CookieRange minute;
    std::string domain;
    std::string path;
    int direction = COOKIE_BOTH;  // CookieDirection
    int time_mode = 0;            // non-zero: recurring window; 0: one span
    tm_partial start;             // the active ranges' low ends (year minus 1900)
    tm_partial end;               // their high ends
    // The patterns compiled case-insensitive; absent when empty or unusable
    // (no condition then).
    RegPattern domain_re;
    RegPattern path_re;

    // A pattern that does not compile is logged once, here.
    explicit Cookie(const Item &item);

private:
    void build();
};

class CookieSection : public Section {
public:
    std::list<Cookie> allow;  // first subsection, item order, disabled items included
    std::list<Cookie> deny;   // second subsection

    // Builds "cookies-filtering" (lock mode 0) from the section file; ends
    // the start when the file lacks a field this section reads.  Registers
    // no filter callback: the header serialiser asks check itself.
    CookieSection();
    ~CookieSection() override;
    // Rebuilds both lists; write lock held.
    void update() override;
    // The patterns of a candidate entry that would not compile as its rule
    // compiles them (see Section).
    StringList item_pattern_errors(const Item &item) const override;

    // Whether the cookie line passes: 1 keep it, 0 remove it.  direction
    // is COOKIE_SET for a Set-Cookie line of a response, COOKIE_SENT for a
    // Cookie line of a request.  The decision covers the whole line.
    // Takes the read lock; caller holds no lock of this section.  Never
    // blocks on I/O.
    int check(int direction, CONNECTION_T *conn, CookieHeader &cookie);

private:
    const int *enabled_ = nullptr;  // values of the global fields, read under the lock
    const int *policy_ = nullptr;
};

// Created by config at start-up; never deleted.  Null before that (unit
// tests that build no section), when callers treat every line as kept.
extern CookieSection *cookie_section;

// Appends to page the "cookies" URL-command page of conn: every Cookie and
// Cookie2 line of its request and every Set-Cookie and Set-Cookie2 line of
// its response (when it has one), parsed, names and values HTML-escaped,
// with the interface style sheet.  Returns 1, or 0 when the page would not
// fit a Filebuf.  May block while the style sheet's template is read.
int cookie_page_build(CONNECTION_T *conn, Filebuf *page);
// The "cookies" URL command: sends that page to conn's client as the whole
// response in place of the server's, recorded in the access-log record.
// 1 when it was sent, 0 when the page could not be built (logged; the
// caller then serves the response as usual).  Blocks while the client takes
// the page; hold no section lock.
int interface_cookies_show(CONNECTION_T *conn);
