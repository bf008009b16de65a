#pragma once
// URL filtering: the section "url-filtering" refuses requests by their host,
// their path and the address their host resolves to, as a request check of
// stage 0, and shows which of its rules decides a request (the URL command
// "filter").  Also the skeleton every filter section shares: the allow/deny
// policy walk and the page that shows a deciding rule.
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "convert.h"
#include "misc.h"
#include "regexp.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum FilterGlobal {
    FILTER_ENABLED = 0,   // 0: every request passes
    FILTER_POLICY = 1,    // 0: allow unless denied; other: deny unless allowed
    FILTER_TEMPLATE = 2,  // block page of the section; empty: "blocked"
};

// Field positions of a rule (items of both subsections).
enum FilterField {
    FILTER_RULE_ENABLED = 0,
    FILTER_RULE_COMMENT = 1,
    FILTER_RULE_PROFILES = 2,
    FILTER_RULE_HOST = 3,
    FILTER_RULE_PATH = 4,
    FILTER_RULE_RANGES = 5,
    FILTER_RULE_TEMPLATE = 6,
};

// Subsection positions.
enum FilterList {
    FILTER_ALLOW = 0,
    FILTER_DENY = 1,
};

// One rule, built from one item.  The patterns are the texts compiled
// case-insensitive and unanchored; absent (no condition) when the text is
// empty or does not compile, which is logged once, when the rule is built.
struct Filter {
    const Item *item = nullptr;  // the item it was built from; valid until the
                                 // next update(); null for the default rule
    int enabled = 1;
    std::string comment;
    StringList profiles;         // profile condition (profile_find)
    std::string host;            // pattern on the request host
    std::string path;            // pattern on the request path
    IpRangeList ranges;          // the host's first address must lie inside;
                                 // empty: no look-up, no condition
    std::string template_name;   // block page of this rule; empty: the section's
    RegPattern host_re;
    RegPattern path_re;

    // The default rule: enabled, no item, no condition.
    Filter() = default;
    explicit Filter(const Item &item);
};

// What one check learnt of the request host's address.  The first rule
// that reaches its address condition asks for it; every later rule of both
// lists uses the same answer.
struct FilterLookup {
    enum State { UNKNOWN = 0, RESOLVED = 1, FAILED = 2 };
    int state = UNKNOWN;
    bool wanted = false;    // a walk stopped for want of the address
    char address[16] = {};  // dotted quad while RESOLVED
};

class FilterSection : public Section {
public:
    int *enabled = nullptr;              // global field values, read under the lock
    int *policy = nullptr;
    std::string *template_name = nullptr;
    std::list<Filter> allow;             // item order, disabled items included
    std::list<Filter> deny;
    Filter default_rule;                 // decides when the deny policy finds no allow rule

    // Builds "url-filtering" (lock mode 0) from the section file, ending the
    // start when the file lacks a field this section reads, and registers
    // filter_reqcheck at stage 0.
    FilterSection();
    ~FilterSection() override;
    // Rebuilds both lists from the items; write lock held.
    void update() override;
    // The patterns of a candidate entry that would not compile as its rule
    // compiles them (see Section).
    StringList item_pattern_errors(const Item &item) const override;

    // The rule that refuses conn's request, or null when it may pass.  A
    // rule whose address condition needs the host's address while lookup
    // holds none stops the walk: the result is then null with
    // lookup.wanted set, and the caller resolves the host without the lock
    // (filter_lookup) and asks again.  With CONN_OFFLINE no address is ever
    // wanted and every address condition holds; so it does for a host that
    // did not resolve.  Caller holds the read lock; never blocks.
    const Filter *check(CONNECTION_T *conn, FilterLookup &lookup) const;
    // Refuses conn's request when a rule says so: logs "blocked: host path",
    // sets FILTER, sends the block page (200, or 404 for CONNECT) and fills
    // the access-log record's filter ("url-filter") and reason ("-").
    // 1 when refused (also when no page could be sent), 0 when the request
    // may pass.  Takes the read lock; resolves the host and sends the page
    // without it, so it may block on both.
    int check_and_block(CONNECTION_T *conn);
    // The "filter" page: which rule decides conn's request, as a new page;
    // never null.  Takes the read lock; may resolve the host without it.
    [[nodiscard]] std::unique_ptr<Filebuf> check_page(CONNECTION_T *conn);
    // Sends check_page as the complete response; 1 (the page took the
    // response's place).  Blocks while it is written; no lock held.
    int check_show(CONNECTION_T *conn);

private:
    // Runs check() under the read lock and hands its result to use while
    // the lock is still held: use copies out what it needs, since the rule
    // dies at the next update().  The host is resolved, once, between two
    // walks and without the lock.  May block on the resolver.
    void decide(CONNECTION_T *conn, const std::function<void(const Filter *)> &use);
};

// Resolves conn's request host into lookup (RESOLVED or FAILED), through
// the DNS cache.  Takes no section lock; may block.
void filter_lookup(CONNECTION_T *conn, FilterLookup &lookup);

// The stage-0 callback: filter_section->check_and_block(conn); the buffer
// is not used.  0 while there is no section.
int filter_reqcheck(CONNECTION_T *conn, Filebuf *buffer);

// Created by config at start-up.
extern FilterSection *filter_section;

// The allow/deny switch of every filter section.  A non-zero policy refuses
// unless an allow rule matches and no deny rule does; 0 admits unless a
// deny rule matches and no allow rule does.  allow() and deny() tell
// whether their list has a matching rule; each is asked at most once, and
// only while its answer can still change the outcome, so a walk that costs
// (a look-up) runs no further than the decision needs.  True: admitted.
template <class Allow, class Deny>
bool filter_policy_admits(int policy, Allow allow, Deny deny) {
    if (policy != 0) return allow() && !deny();
    return !deny() || allow();
}

// The same walk for sections that name the rule that refuses: first(list)
// gives the first matching rule of a list, or null.  Returns the deny rule
// that refuses, by_policy when the deny-unless-allowed policy finds no
// allow rule, or null when admitted.  The caller holds the lock that
// guards the lists.
template <class Rule, class First>
const Rule *filter_policy_refuser(int policy, const Rule *by_policy, const std::list<Rule> &allow,
                                  const std::list<Rule> &deny, First first) {
    const Rule *denied = nullptr;
    const bool admitted = filter_policy_admits(
        policy, [&] { return first(allow) != nullptr; },
        [&] {
            denied = first(deny);
            return denied != nullptr;
        });
    if (admitted) return nullptr;
    return denied != nullptr ? denied : by_policy;
}

// The page of the URL commands "filter" and "mime": which rule of a filter
// section decides conn's request (its request header must be there).  what
// names the section in the title ("URL", "MIME"), closing is the page's
// last line.  rows(page, linelength) writes the deciding rule with
// filter_match_rows under the section's read lock; the line length is read
// before, so no second section lock is taken under it.  Returns a new
// page, never null; may block as rows does.
[[nodiscard]] std::unique_ptr<Filebuf> filter_match_page(
    CONNECTION_T *conn, const char *what, const char *closing,
    const std::function<void(Filebuf *page, int linelength)> &rows);
// The rows of the deciding rule: its item's fields with their links, "None"
// when nothing refuses, or the policy named when the deny-unless-allowed
// policy refuses with no rule of its own (refused, item null).  The caller
// holds the lock that keeps item alive.
void filter_match_rows(Filebuf *page, int linelength, bool refused, const Item *item);
template <class Rule>
void filter_match_rows(Filebuf *page, int linelength, const Rule *rule) {
    filter_match_rows(page, linelength, rule != nullptr, rule != nullptr ? rule->item : nullptr);
}
