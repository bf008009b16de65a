#pragma once
// The limits section "limits": per-user quotas and time restrictions.  Each
// rule applies during its time window to the connections whose profiles it
// names; it can block every request while the window holds, block once a
// number of requests was made in the window, give the request download and
// upload allowances from byte quotas counted over the window, and throttle
// the client connection to a rate.  The request road calls
// check_and_block once per request, the worker loop update(conn) after
// each request, and a timer limits_reset every second.  The allowances are
// enforced by the road (request bodies) and the HTTP handler (responses).
//
// (The header of limits.cpp is not called limits.h: a header of that name
// in the include path would shadow the system's <limits.h>.)
#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

class LimitGroup;
struct CONNECTION_T;

// Global field positions.
enum LimitGlobal {
    LIMIT_ENABLED = 0,  // 0: nothing is blocked, limited or counted
};

// Field positions of a rule (items of the only subsection).
enum LimitField {
    LIMIT_RULE_ENABLED = 0,
    LIMIT_RULE_COMMENT = 1,
    LIMIT_RULE_PROFILES = 2,
    LIMIT_RULE_TIME_LIMIT = 3,
    LIMIT_RULE_TEMPLATE = 4,
    LIMIT_RULE_MONTH = 5,
    LIMIT_RULE_DAY = 6,
    LIMIT_RULE_WEEKDAY = 7,
    LIMIT_RULE_HOUR = 8,
    LIMIT_RULE_MINUTE = 9,
    LIMIT_RULE_MAX_DOWNLOAD = 10,
    LIMIT_RULE_MAX_UPLOAD = 11,
    LIMIT_RULE_MAX_REQUESTS = 12,
    LIMIT_RULE_RATE = 13,
    LIMIT_RULE_TIME_MODE = 14,
    LIMIT_RULE_FLAGS = 15,
};

// Limit.flags bits.
enum LimitFlag : int {
    LIMIT_FLAG_CACHED = 1,    // cached responses count, and CONN_LIMIT_CACHED is set
    LIMIT_FLAG_NO_COUNT = 2,  // the rule's counters never grow
    LIMIT_FLAG_SHARED = 4,    // every connection it throttles shares one bandwidth group
};

// One rule, built from one item.  Counters are 64 bits wide so that a
// window's traffic never wraps round to a fresh quota.
struct Limit {
    int enabled = 0;
    std::string comment;
    StringList profiles;           // profile condition (profile_find)
    int time_limit = 0;            // 1: every request is blocked while the window holds
    std::string template_name;     // block page; empty: the built-in name of the block
    tm_partial start;              // the window: active month, day, weekday, hour and
    tm_partial end;                // minute ranges; none active: always
    uint32_t max_download = 0;     // bytes per window; 0: no quota
    uint32_t max_upload = 0;
    uint32_t max_requests = 0;
    uint32_t rate = 0;             // bytes per second to the client; 0: none
    int time_mode = 0;             // non-zero: recurring window; 0: one absolute span
    int flags = 0;                 // LimitFlag bits
    uint64_t downloaded = 0;       // counted in the current window
    uint64_t uploaded = 0;
    uint64_t requests = 0;
    LimitGroup *group = nullptr;   // with LIMIT_FLAG_SHARED: one reference, released
                                   // (under atomlock) by the destructor

    explicit Limit(const Item &item);
    // Copies values and counters and shares the group (one more reference).
    Limit(const Limit &other);
    Limit &operator=(const Limit &) = delete;
    ~Limit();

    // Whether the rule is enabled, its profile condition holds for
    // profiles and its window holds at now (local broken-down time).
    bool applies(const StringList &profiles, const struct tm *now) const;
    // Whether the window holds at now.
    bool window_holds(const struct tm *now) const;
};

class LimitSection : public Section {
public:
    std::list<Limit> rules;  // item order, disabled items included
    int *enabled = nullptr;  // value of global field 0, read under the lock

    // Builds "limits" (lock mode 0) from the section file with no rules.
    // Registers no filter callback.  Ends the start when the file lacks a
    // field this section reads.
    LimitSection();
    ~LimitSection() override;
    // Rebuilds every rule, so every counter starts from zero; write lock
    // held.
    void update() override;

    // Starts the request's allowances (download_bytes and upload_bytes 0,
    // both allowances CONN_NO_LIMIT, always), then walks the rules that
    // apply now: a time-limit rule or a spent request quota blocks (logged,
    // FILTER and LIMIT_TYPE set, its page sent with status 404, the
    // access-log record filled) and returns 1; otherwise each rule may
    // lower the allowances (setting DOWNLOADLIMIT and UPLOADLIMIT), set
    // CONN_LIMIT_CACHED, and throttle the client socket's writes at the
    // smallest rate of the walk.  Returns 0 when the request goes on.
    // Nothing but the reset happens under BYPASS_LIMITS or when disabled.
    // Takes the read lock; the page goes out without it, so it may block
    // while the client takes it.
    int check_and_block(CONNECTION_T *conn);
    // As check_and_block, at the given local time.
    int check_and_block_at(CONNECTION_T *conn, const struct tm *now);
    // Counts a finished request into every rule that applies and counts:
    // its response bytes (not for an existing cache object unless the rule
    // asks), its request body bytes, and one request, each where the rule
    // has that quota.  Takes the write lock for the counting alone; never
    // blocks otherwise.
    void update(CONNECTION_T *conn);
    void update_at(CONNECTION_T *conn, const struct tm *now);
    // Zeroes the counters of every enabled rule whose window does not hold
    // now.  Takes the write lock only when there is something to zero.
    void reset();
    void reset_at(const struct tm *now);
};

// Created by config at start-up.
extern LimitSection *limit_section;

// Timer callback (argument unused): limit_section->reset(), once a second.
void limits_reset(void *argument);
