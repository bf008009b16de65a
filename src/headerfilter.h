#pragma once
// Header filtering: the section "header-filtering" removes lines from the
// request headers that clients send and from the response headers that
// servers return, and adds configured lines to them.  It builds the
// header's filtered line list, which the serialiser then sends in place of
// the lines as received; the received lines themselves stay untouched.
#include <list>
#include <string>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;

// Global field positions.
enum HeaderGlobal {
    HEADER_FILTER_ENABLED = 0,  // 0: no header is filtered
    HEADER_FILTER_POLICY = 1,   // 0: a line stays unless denied; other: removed unless allowed
};

// Field positions of a rule (items of every subsection).
enum HeaderField {
    HEADER_RULE_ENABLED = 0,
    HEADER_RULE_COMMENT = 1,
    HEADER_RULE_PROFILES = 2,
    HEADER_RULE_NAME = 3,
    HEADER_RULE_VALUE = 4,
    HEADER_RULE_DIRECTION = 5,
};

// Subsection positions.
enum HeaderList {
    HEADER_ALLOW = 0,
    HEADER_DENY = 1,
    HEADER_ADD = 2,
};

// Header.direction bits, and the direction argument of filter().
enum HeaderDirection {
    HEADER_DIRECTION_REQUEST = 1,
    HEADER_DIRECTION_RESPONSE = 2,
};

// One rule of any of the three lists, built from one item.  Allow and deny
// rules match name and value as patterns (case-insensitive, unanchored; an
// absent pattern, from an empty text or one that does not compile, matches
// every line); add rules use both texts literally.
struct Header {
    int enabled = 0;
    std::string comment;
    StringList profiles;         // profile condition (profile_find)
    std::string name;
    std::string value;
    int direction = 0;           // HeaderDirection bits
    RegPattern name_re;
    RegPattern value_re;

    explicit Header(const Item &item);
};

class HeaderSection : public Section {
public:
    std::list<Header> allow;   // item order, disabled items included
    std::list<Header> deny;
    std::list<Header> add;
    int *enabled = nullptr;    // global field values, read under the lock
    int *policy = nullptr;

    // Builds "header-filtering" (lock mode 0) from the section file; ends
    // the start when the file lacks a field this section reads.  Registers
    // no callback: the road and the HTTP handler call filter().
    HeaderSection();
    ~HeaderSection() override;
    // Rebuilds the three lists from the items; write lock held.
    void update() override;
    // The patterns of a candidate entry that would not compile as its rule
    // compiles them (see Section).
    StringList item_pattern_errors(const Item &item) const override;

    // Filters conn's request header (direction 1) or response header (any
    // other value; callers pass 2): unless the request bypasses the header
    // filter or the section is disabled, sets HEADER_FILTERED and rebuilds
    // the header's filtered list from its lines, kept or removed by the
    // policy, then the lines of the add rules.  Each removed and added line
    // is logged.  A missing header is left alone.  Takes the read lock;
    // never blocks.
    void filter(CONNECTION_T *conn, int direction);
};

// Created by config at start-up.
extern HeaderSection *header_section;
