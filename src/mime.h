#pragma once
// Content-type filtering: the section "mime-filtering" refuses responses by
// the request's host and path and the response's Content-Type, replacing a
// refused response by a block page, and shows which of its rules decides a
// response (the URL command "mime").
#include <list>
#include <memory>
#include <string>

#include "misc.h"
#include "regexp.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum MimeGlobal {
    MIME_ENABLED = 0,   // 0: every response passes
    MIME_POLICY = 1,    // 0: pass unless denied; other: refuse unless allowed
    MIME_TEMPLATE = 2,  // block page of the section; empty: "blocked"
};

// Field positions of a rule (items of both subsections).
enum MimeField {
    MIME_RULE_ENABLED = 0,
    MIME_RULE_COMMENT = 1,
    MIME_RULE_PROFILES = 2,
    MIME_RULE_HOST = 3,
    MIME_RULE_PATH = 4,
    MIME_RULE_MIMETYPE = 5,
    MIME_RULE_TEMPLATE = 6,
};

// Subsection positions.
enum MimeList {
    MIME_ALLOW = 0,
    MIME_DENY = 1,
};

// One rule, built from one item.  The patterns are the texts compiled
// case-insensitive and unanchored; absent (no condition) when the text is
// empty or does not compile, which is logged once, when the rule is built.
// A rule with a content-type pattern never matches a response without
// Content-Type.
struct Mime {
    const Item *item = nullptr;      // the item it was built from; valid until the
                                     // next update(); null for the default rule
    int enabled = 1;
    std::string comment;
    StringList profiles;             // profile condition (profile_find)
    std::string host;                // pattern on the request host
    std::string path;                // pattern on the request path
    std::string mimetype;            // pattern on the whole Content-Type value
    std::string template_name;       // block page of this rule; empty: the section's
    RegPattern mimetype_re;
    RegPattern host_re;
    RegPattern path_re;

    // The default rule: enabled, no item, no condition.
    Mime() = default;
    explicit Mime(const Item &item);
};

class MimeSection : public Section {
public:
    int *enabled = nullptr;               // global field values, read under the lock
    int *policy = nullptr;
    std::string *template_name = nullptr;
    std::list<Mime> allow;                // item order, disabled items included
    std::list<Mime> deny;
    Mime default_rule;                    // decides when the deny policy finds no allow rule

    // Builds "mime-filtering" (lock mode 0) from the section file; ends the
    // start when the file lacks a field this section reads.  Registers no
    // callback: the HTTP handler calls check_and_block on each response.
    MimeSection();
    ~MimeSection() override;
    // Rebuilds both lists from the items; write lock held.
    void update() override;
    StringList item_pattern_errors(const Item &item) const override;

    // The rule that refuses conn's response (its request and response
    // headers must be there), default_rule when the deny policy finds no
    // allow rule, or null when the response may pass.  Caller holds the
    // read lock; never blocks.
    const Mime *check(CONNECTION_T *conn) const;
    // 1 when the response may go on; 0 when it was refused: logged, FILTER
    // and MIME set, the block page sent with status 200 (also 0 when no
    // page could be sent) and the access-log record's filter
    // ("mime-filter") and reason (the Content-Type) filled.  The caller
    // then sends nothing of the server's body.  Takes the read lock; sends
    // without it, so it may block while the client takes the page.
    int check_and_block(CONNECTION_T *conn);
    // The "mime" page: which rule decides conn's response, as a new page;
    // never null.  Takes the read lock.
    [[nodiscard]] std::unique_ptr<Filebuf> check_page(CONNECTION_T *conn);
    // Sends check_page as the complete response in place of the server's;
    // 1 (the page took the response's place).  Blocks while it is written;
    // no lock held.
    int check_show(CONNECTION_T *conn);
};

// Created by config at start-up.
extern MimeSection *mime_section;
