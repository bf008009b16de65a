#pragma once
// The URL blacklist section "urlblacklist": requests whose host, or host
// and path, a categorised blacklist directory lists are refused with a
// block page, for the categories and profiles the administrator's allow
// and deny rules name.  The directory is read once, at start-up, by
// URLBLSection::load; the check runs as the stage-0 callback
// urlbl_reqcheck, after the URL filter and the DNS blacklist.
//
// The directory holds one sub-directory per category; in each, a file
// "domains" lists domains blocked whole (one a line) and a file "urls"
// lists "host/path-prefix" lines (a line without "/" blocks the whole
// host).  Lines are taken as they stand: nothing is trimmed, so a carriage
// return stays part of its entry.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// Global field positions.
enum URLBLGlobal {
    URLBL_SECTION_ENABLED = 0,    // 0: every request passes
    URLBL_SECTION_ORDER = 1,      // non-zero: refused unless allowed
    URLBL_SECTION_DIRECTORY = 2,  // the blacklist directory
    URLBL_SECTION_TEMPLATE = 3,   // block template; empty: "blacklisted"
};

// Field positions of a rule (items of both subsections).
enum URLBLField {
    URLBL_ENABLED = 0,
    URLBL_COMMENT = 1,
    URLBL_PROFILES = 2,
    URLBL_CATEGORIES = 3,
    URLBL_TEMPLATE = 4,
};

// Subsection positions.
enum URLBLList {
    URLBL_ALLOW = 0,
    URLBL_DENY = 1,
};

// Longest line taken from a blacklist file (the newline not counted); a
// longer one is skipped whole with a warning, never cut into pieces that
// would list names nobody wrote.
constexpr size_t URLBL_LINE_MAX = 1023;
// Longest host of a "urls" line; a line with a longer one is skipped.
constexpr size_t URLBL_HOST_MAX = 511;
// Skipped lines reported one by one per file; the rest are counted.
constexpr int URLBL_REPORT_MAX = 10;

// One category of the blacklist: domain to path prefixes.  An empty prefix
// list means the domain is listed whole; an empty prefix matches every
// path.  Hashed: a look-up costs the same however long the list.
struct URLBLCategory {
    std::unordered_map<std::string, std::vector<std::string>> domains;

    // The domains in byte order, for pages that list them; the pointers
    // live as long as the category.  Caller holds the section's lock.
    std::vector<const std::string *> sorted_domains() const;
};

// One rule, built from one item.
struct URLBL {
    int enabled = 1;           // 0: skipped
    std::string comment;
    StringList profiles;       // profile condition (profile_find)
    StringList categories;     // category names, compared exactly
    std::string template_name; // block template of the rule; empty: the section's
    // categories sorted and without repeats: the order in which they are
    // tried is the category map's.
    std::vector<std::string> ordered;

    // The default rule: enabled, every text and list empty.
    URLBL() = default;
    explicit URLBL(const Item &item);
};

class URLBLSection : public Section {
public:
    std::list<URLBL> allow;    // subsection 1, item order, disabled items included
    std::list<URLBL> deny;     // subsection 2
    URLBL default_rule;        // returned when the order refuses with no deciding rule
    int *enabled = nullptr;    // value of global field 0
    int *order = nullptr;      // value of global field 1
    std::string *directory = nullptr;       // text of global field 2
    std::string *template_name = nullptr;   // text of global field 3
    // Category name to its domains, filled by load() and never changed
    // afterwards; read under the section's lock.
    std::map<std::string, URLBLCategory> category_map;

    // Builds "urlblacklist" (lock mode 0) from the section file with empty
    // lists and map, and registers urlbl_reqcheck at stage 0.  Ends the
    // start when the section file lacks a field this section reads.
    URLBLSection();
    ~URLBLSection() override;
    // Rebuilds both rule lists from the items; write lock held.  The
    // category map is left alone.
    void update() override;
    // The configuration load of every section stays reachable beside the
    // blacklist load below.
    using Section::load;

    // Reads the blacklist directory into category_map, replacing it whole.
    // The files are read with no lock held and the result swapped in under
    // the write lock, so checks wait only for the swap.  A directory that
    // cannot be opened is logged and leaves the map as it was; a file that
    // cannot be opened is skipped; a line that is too long, holds a NUL
    // byte or names too long a host is skipped with a warning.  Called
    // once by start-up; blocks on the disk.  Hold no lock of this section.
    void load();

    // The rule that refuses the request on conn, &default_rule when the
    // order refuses with no deciding rule, or null when it may pass.  A
    // matching rule of either list sets the variables CATEGORY and FILTER,
    // logs the category and names "urlbl" and the category in the
    // access-log record, even when the request then passes.  Caller holds
    // the read lock; the rule lives until the next update().
    const URLBL *check(CONNECTION_T *conn) const;
    // Refuses the request when check says so: sends the rule's template,
    // else the section's, else "blacklisted", with status 200 (404 for a
    // CONNECT request).  1 when refused (even when no page could be sent),
    // else 0.  Takes the read lock for the decision only: the page is sent
    // with no lock held.  Blocks while the client takes the page.
    int check_and_block(CONNECTION_T *conn);

private:
    // The first rule of list that matches conn, whose host gives the
    // candidates and whose path is path (see check); null for none.
    const URLBL *walk(const std::list<URLBL> &list, CONNECTION_T *conn,
                      const std::vector<std::string> &candidates, const char *path) const;
    // The first category of rule (in name order) that lists one of the
    // candidates for path; null for none.
    const std::string *category_match(const URLBL &rule, const std::vector<std::string> &candidates,
                                      const char *path) const;
};

// The stage-0 callback: check_and_block of urlbl_section.
int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *buffer);

// The suffixes of host made of whole labels, shortest first ("x.y.z":
// "z", "y.z", "x.y.z"); runs of dots count as one.  Null gives none.
std::vector<std::string> urlbl_candidates(const char *host);

// Created by config at start-up, after every other built-in section.
extern URLBLSection *urlbl_section;
