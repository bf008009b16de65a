#pragma once
// Keyword filtering: the section "keywords-filtering" scores a buffered
// response body by the patterns it contains and blocks the response once
// the score reaches the section's threshold.  Its stage-4 callback asks for
// the body to be buffered whole, its stage-2 callback scores and blocks,
// and its hook 1 answers the URL command "score" with the score instead of
// the response.  Bodies that are streamed are never scored.
#include <list>
#include <string>

#include "misc.h"
#include "regexp.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum KeywordGlobal {
    KEYWORD_ENABLED = 0,    // 0: nothing is buffered, scored or blocked
    KEYWORD_THRESHOLD = 1,  // a score at or above it blocks
    KEYWORD_TEMPLATE = 2,   // block page; empty: "blocked"
};

// Field positions of an entry (items of the only subsection).
enum KeywordField {
    KEYWORD_RULE_ENABLED = 0,
    KEYWORD_RULE_COMMENT = 1,
    KEYWORD_RULE_PROFILES = 2,
    KEYWORD_RULE_MIMETYPE = 3,
    KEYWORD_RULE_KEYWORD = 4,
    KEYWORD_RULE_SCORE = 5,
};

// One scored entry, built from one item.  The patterns are the texts
// compiled case-insensitive and unanchored; absent when the text is empty
// or does not compile (logged once, when the entry is built).
struct Keyword {
    int enabled = 0;
    std::string comment;
    StringList profiles;             // profile condition (profile_find)
    std::string mimetype;            // pattern on the response's Content-Type
    std::string keyword;             // pattern searched in the body
    int score = 0;                   // added when the entry counts; may be negative
    RegPattern mimetype_re;          // absent: every type
    RegPattern keyword_re;           // absent: counts without a look

    explicit Keyword(const Item &item);
};

class KeywordSection : public Section {
public:
    int *enabled = nullptr;               // global field values, read under the lock
    std::list<Keyword> rules;             // item order, disabled items included
    int *threshold = nullptr;
    std::string *template_name = nullptr;

    // Builds "keywords-filtering" (lock mode 0) from the section file with
    // an empty list, and registers keyword_respcheck at stage 2,
    // keyword_buffcheck at stage 4 and keyword_prerespmod as hook 1.  Ends
    // the start when the file lacks a field this section reads.
    KeywordSection();
    ~KeywordSection() override;
    // Rebuilds the list from the items; write lock held.
    void update() override;
    StringList item_pattern_errors(const Item &item) const override;

    // Whether conn's response body must be buffered to be scored: the
    // section is enabled, the request does not bypass keyword filtering,
    // and an applicable entry has a keyword pattern.  The response header
    // must be there (its Content-Type decides applicability).  Takes the
    // read lock; never blocks.
    bool check_match(CONNECTION_T *conn);
    // The score of body (null: no body, every applicable entry counts)
    // for conn's response: the sum of the scores of the applicable entries
    // whose pattern is found, each counted once.  0 when disabled or
    // bypassed.  The whole body is searched by its length, NUL bytes
    // included, in place and unchanged.
    // Takes the read lock; never blocks.
    int check(CONNECTION_T *conn, Filebuf *body);
    // Scores body; a score of 0 goes on at once.  Otherwise sets SCORE and
    // THRESHOLD, and when the score reaches the threshold logs, sets FILTER
    // and REASON, sends the block page with status 200, fills the
    // access-log record (filter "keyword-filter", reason the score) and
    // returns 1, even when no page could be sent.  Else 0.  The page goes
    // out without the section lock; blocks while the client takes it.
    int check_and_block(CONNECTION_T *conn, Filebuf *body);
};

// Stage 4 (buffer unused): 1 when the body must be buffered (check_match).
int keyword_buffcheck(CONNECTION_T *conn, Filebuf *buffer);
// Stage 2 on the buffered body: check_and_block.
int keyword_respcheck(CONNECTION_T *conn, Filebuf *body);
// Hook 1 (a CONNECTION_T* and the buffered body's Filebuf*): when the
// request carries the URL command "score", sends the page with the body's
// score in place of the response and returns 1; else 0 (also when the
// page could not be sent).  Blocks while the client takes the page.
int keyword_prerespmod(void *conn, void *body);

// Created by config at start-up.
extern KeywordSection *keyword_section;
