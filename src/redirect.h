#pragma once
// The redirect section "redirect": rules that match a regular expression on
// a request's URL or on a server's Location and build a new URL from a
// replacement with $n references and @NAME@ template variables.  The new
// URL replaces the request's target in place (the client never knows),
// answers the client with a 302, or becomes the server's new Location.
// The request road and the HTTP handler call redirect_do; there is no
// filter callback.
#include <list>
#include <string>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;

// The text a rule is matched on keeps at most this many characters, and so
// does the Location of a 302 this section sends.
constexpr int REDIRECT_URL_MAX = 1023;

enum RedirectGlobalField {
    REDIRECT_GLOBAL_ENABLED = 0,  // non-zero: the section works
};
enum RedirectField {
    REDIRECT_ENABLED = 0,
    REDIRECT_COMMENT = 1,
    REDIRECT_PROFILES = 2,
    REDIRECT_PATTERN = 3,
    REDIRECT_REPLACEMENT = 4,
    REDIRECT_PORT = 5,
    REDIRECT_302 = 6,
    REDIRECT_FLAGS = 7,
    REDIRECT_APPLIES_TO = 8,
};
// Redirect.flags
enum RedirectFlag {
    REDIRECT_ENCODE_PATH = 1,    // URL-encode the path of the new URL
    REDIRECT_MATCH_DECODED = 2,  // match on the URL-decoded source
    REDIRECT_DECODE_PATH = 4,    // URL-decode the path of the new URL (encoding wins)
};
// Redirect.applies_to; any other value never applies.
enum RedirectAppliesTo {
    REDIRECT_TO_LOCATION = 0,
    REDIRECT_TO_REQUEST = 1,
    REDIRECT_TO_BOTH = 2,
};
// redirect_do modes.
enum RedirectMode {
    REDIRECT_MODE_REQUEST = 0,
    REDIRECT_MODE_LOCATION = 1,
};
// Redirect.port that keeps the request's port.
constexpr int REDIRECT_KEEP_PORT = -1;
// PCRE options of every pattern: caseless, multiline, dot-all, extended.
constexpr int REDIRECT_PATTERN_OPTIONS = 15;

// One rule, built from one item.
struct Redirect {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    std::string pattern;
    std::string replacement;
    int port = REDIRECT_KEEP_PORT;
    int redirect_302 = 0;  // 1: a matching request is answered with a 302
    int flags = 0;         // RedirectFlag
    int applies_to = REDIRECT_TO_REQUEST;
    // pattern compiled for substitution with REDIRECT_PATTERN_OPTIONS;
    // absent when empty or unusable (logged once, when the rule is built),
    // and the rule is then never tried.
    RegPattern pattern_re;

    explicit Redirect(const Item &item);
};

class RedirectSection : public Section {
public:
    std::list<Redirect> rules;  // item order, disabled items included

    // Builds "redirect" (lock mode 0) from the section file; ends the start
    // when the file lacks a field this section reads.
    RedirectSection();
    ~RedirectSection() override;
    // Rebuilds the rules from the only subsection; write lock held.
    void update() override;
    // The patterns of a candidate entry that would not compile as its rule
    // compiles them (see Section).
    StringList item_pattern_errors(const Item &item) const override;

    // Applies the first enabled rule whose profiles hold and whose pattern
    // matches.  REDIRECT_MODE_REQUEST works on conn->request: its URL
    // ("scheme://host/path", or the path of a request without a host) is
    // rewritten in place, or the client is answered with a 302.
    // REDIRECT_MODE_LOCATION works on conn->response's Location, which is
    // replaced.  A new URL that is empty, holds control bytes, is longer
    // than HEADER_URL_MAX, or (in place) names a bad host or a path with
    // blanks changes nothing and is logged.  Returns 1 when a 302 was sent
    // (the request ends there), else 0 (nothing matched, or the request or
    // Location was rewritten).  Takes the read lock, and releases it before
    // the 302 is written; blocks while the client takes it.
    int redirect_do(CONNECTION_T *conn, int mode);

private:
    const int *enabled_ = nullptr;  // value of global field 0, read under the lock
};

// Created by config at start-up; never deleted.
extern RedirectSection *redirect_section;
