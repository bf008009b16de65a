/*
 * Enforces the per-user limit rules: one Limit is built from each item of the only subsection, and
 * update() rebuilds the whole list. check_and_block_at reads the rules under the read lock, sets
 * the request's allowances and the client's rate, and sends a block page only after that lock is
 * dropped. update_at and reset_at first look under the read lock and take the write lock only when
 * some rule must change. A shared-rate rule holds one LimitGroup reference; a copy adds one under
 * atomlock and the destructor releases it.
 */
#include "limits_section.h"

#include <cstdio>
#include <memory>

#include "atom.h"
#include "connection.h"
#include "lock.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"

// Null until the section is created; limits_reset does nothing while it is null.
LimitSection *limit_section = nullptr;

namespace {

// The current time, broken down into local time by localtime_cached into a zeroed struct.
struct tm local_now() {
    const time_t t = time(nullptr);
    struct tm local {};
    localtime_cached(t, &local);
    return local;
}

// Copies one range field into the matching parts of the window's start and end; an inactive field
// marks both parts unset with value 0.
void window_part(const Field &f, tm_part &low, tm_part &high) {
    low.set = high.set = f.active;
    low.value = f.active ? f.value : 0;
    high.value = f.active ? f.value2 : 0;
}

// What a window may still take: the quota less what was counted, never
// below zero.
uint32_t allowance(uint32_t quota, uint64_t counted) {
    // Compared in 64 bits before narrowing, so the result is always below the quota. Example:
    // quota 1000, counted 300 gives 700; counted 1200 gives 0.
    return counted >= quota ? 0 : (uint32_t)(quota - counted);
}

// What ended the walk over the rules, if anything.
enum Block { BLOCK_NONE, BLOCK_TIME, BLOCK_REQUESTS };

}  // namespace

// Fields are read by position; the section constructor requires each of them, so every index is
// present.
Limit::Limit(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[LIMIT_RULE_ENABLED].value;
    comment = f[LIMIT_RULE_COMMENT].text;
    profiles = f[LIMIT_RULE_PROFILES].strings;
    time_limit = f[LIMIT_RULE_TIME_LIMIT].value;
    template_name = f[LIMIT_RULE_TEMPLATE].text;
    window_part(f[LIMIT_RULE_MONTH], start.mon, end.mon);
    window_part(f[LIMIT_RULE_DAY], start.mday, end.mday);
    window_part(f[LIMIT_RULE_WEEKDAY], start.wday, end.wday);
    window_part(f[LIMIT_RULE_HOUR], start.hour, end.hour);
    window_part(f[LIMIT_RULE_MINUTE], start.min, end.min);
    max_download = f[LIMIT_RULE_MAX_DOWNLOAD].uvalue;
    max_upload = f[LIMIT_RULE_MAX_UPLOAD].uvalue;
    max_requests = f[LIMIT_RULE_MAX_REQUESTS].uvalue;
    rate = f[LIMIT_RULE_RATE].uvalue;
    time_mode = f[LIMIT_RULE_TIME_MODE].value;
    flags = f[LIMIT_RULE_FLAGS].value;
    // The rule keeps the group's single reference as a raw pointer; its rate is fixed when the
    // rule is built.
    if ((flags & LIMIT_FLAG_SHARED) != 0) group = std::make_unique<LimitGroup>(rate).release();
}

// Counters are copied too, so a copy goes on counting where the original stood.
Limit::Limit(const Limit &o)
    : enabled(o.enabled), comment(o.comment), profiles(o.profiles), time_limit(o.time_limit),
      template_name(o.template_name), start(o.start), end(o.end), max_download(o.max_download),
      max_upload(o.max_upload), max_requests(o.max_requests), rate(o.rate),
      time_mode(o.time_mode), flags(o.flags), downloaded(o.downloaded), uploaded(o.uploaded),
      requests(o.requests), group(o.group) {
    if (group != nullptr) {
        // LK_LEAF is the innermost level, so this may be taken while the section lock is held.
        MutexGuard g(atomlock, LK_LEAF);
        group->New();
    }
}

Limit::~Limit() { LimitGroup::Release(group); }

bool Limit::window_holds(const struct tm *now) const {
    return time_mode != 0 ? in_alltimerange(now, &start, &end)
                          : in_absolutetimerange(now, &start, &end);
}

// The profile condition is tested before the window, so the time check is skipped for connections
// the rule does not name.
bool Limit::applies(const StringList &held, const struct tm *now) const {
    return enabled != 0 && profile_find(held, profiles) != 0 && window_holds(now);
}

LimitSection::LimitSection() : Section("limits", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    const std::initializer_list<int> size = {FIELD_UINT, FIELD_FILE_SIZE};
    const std::initializer_list<int> range = {FIELD_INT_RANGE};
    // Each requirement lists the field kinds accepted at that position; a flag may be an int or a
    // bool, a size a uint or a file size.
    require_global(LIMIT_ENABLED, flag);
    require_item(0, LIMIT_RULE_ENABLED, flag);
    require_item(0, LIMIT_RULE_COMMENT, text);
    require_item(0, LIMIT_RULE_PROFILES, {FIELD_STRING_LIST});
    require_item(0, LIMIT_RULE_TIME_LIMIT, flag);
    require_item(0, LIMIT_RULE_TEMPLATE, text);
    for (int p : {LIMIT_RULE_MONTH, LIMIT_RULE_DAY, LIMIT_RULE_WEEKDAY, LIMIT_RULE_HOUR,
                  LIMIT_RULE_MINUTE})
        require_item(0, p, range);
    for (int p : {LIMIT_RULE_MAX_DOWNLOAD, LIMIT_RULE_MAX_UPLOAD, LIMIT_RULE_MAX_REQUESTS,
                  LIMIT_RULE_RATE})
        require_item(0, p, size);
    require_item(0, LIMIT_RULE_TIME_MODE, flag);
    require_item(0, LIMIT_RULE_FLAGS, {FIELD_INT});
    // Points into the globals, so each read under the lock sees the value of the latest load.
    enabled = &globals[LIMIT_ENABLED].value;
}

LimitSection::~LimitSection() { rules.clear(); }

void LimitSection::update() {
    std::list<Limit> fresh;
    // Building a fresh list and swapping it in restarts every counter; the old rules are destroyed
    // with fresh, releasing their group references.
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

int LimitSection::check_and_block(CONNECTION_T *conn) {
    const struct tm now = local_now();
    return check_and_block_at(conn, &now);
}

int LimitSection::check_and_block_at(CONNECTION_T *conn, const struct tm *now) {
    // Reset before the bypass and enabled checks, so every request starts with no allowance limit.
    conn->download_bytes = 0;
    conn->upload_bytes = 0;
    conn->download_limit = CONN_NO_LIMIT;
    conn->upload_limit = CONN_NO_LIMIT;

    Block block = BLOCK_NONE;
    std::string page;
    bool applied = false;
    uint32_t chosen_rate = 0;
    {
        SectionReadGuard g(*this);
        if ((conn->bypass & BYPASS_LIMITS) != 0 || *enabled == 0) return 0;
        const Limit *chosen = nullptr;
        // Rules are walked in item order; a time limit or a spent request quota ends the walk at
        // once.
        for (const Limit &rule : rules) {
            if (!rule.applies(conn->profiles, now)) continue;
            applied = true;
            if (rule.time_limit == 1) {
                block = BLOCK_TIME;
                page = rule.template_name.empty() ? "blocked" : rule.template_name;
                break;
            }
            // Example: max_requests 100 and 100 requests counted in the window blocks this
            // request.
            if (rule.max_requests != 0 && rule.requests >= rule.max_requests) {
                block = BLOCK_REQUESTS;
                page = rule.template_name.empty() ? "maxrequests" : rule.template_name;
                break;
            }
            if (rule.max_download != 0) {
                const uint32_t left = allowance(rule.max_download, rule.downloaded);
                // The smallest allowance wins. Example: rule A, quota 1000 with 400 counted, gives
                // 600; rule B, quota 5000 with nothing counted, is not smaller, so 600 and A's
                // DOWNLOADLIMIT of 1000 stay.
                if (left < conn->download_limit) {
                    conn->variables["DOWNLOADLIMIT"] = DecimalText(rule.max_download).c_str();
                    conn->download_limit = left;
                }
            }
            if (rule.max_upload != 0) {
                const uint32_t left = allowance(rule.max_upload, rule.uploaded);
                if (left < conn->upload_limit) {
                    conn->variables["UPLOADLIMIT"] = DecimalText(rule.max_upload).c_str();
                    conn->upload_limit = left;
                }
            }
            if ((rule.flags & LIMIT_FLAG_CACHED) != 0) conn->flags |= CONN_LIMIT_CACHED;
            // The smallest rate wins; the first rule among equals.
            if (rule.rate != 0 && (chosen == nullptr || rule.rate < chosen_rate)) {
                chosen = &rule;
                chosen_rate = rule.rate;
            }
        }
        // Rates of the rules walked before a block stay, as the allowances do.
        if (chosen != nullptr && conn->client != nullptr) {
            if ((chosen->flags & LIMIT_FLAG_SHARED) != 0) {
                // Rules with the flag make their group when they are built.
                VK_ASSERT(chosen->group != nullptr);
                conn->client->SetRate(nullptr, chosen->group);
            } else {
                LimitGroup *own = std::make_unique<LimitGroup>(chosen_rate).release();
                conn->client->SetRate(nullptr, own);
                // The socket holds its own reference: the group is its alone.
                LimitGroup::Release(own);
            }
        }
    }

    if (block == BLOCK_NONE) {
        // Nothing is logged when no rule applied.
        if (applied) {
            putlog(LOG_LIMITS, "transfer download limit: %u", conn->download_limit);
            putlog(LOG_LIMITS, "transfer upload limit: %u", conn->upload_limit);
            if (chosen_rate != 0) putlog(LOG_LIMITS, "transfer download rate: %u", chosen_rate);
        }
        return 0;
    }

    const char *reason;
    conn->variables["FILTER"] = "User Limits";
    if (block == BLOCK_TIME) {
        putlog(LOG_LIMITS, "blocked: time limit restrictions");
        conn->variables["LIMIT_TYPE"] = "Time Limits";
        reason = "time limit restrictions";
    } else {
        conn->variables["LIMIT_TYPE"] = "Max Requests";
        reason = "max-requests restrictions";
    }
    // The page goes out without the section lock: the client may be slow.
    if (template_section != nullptr) template_section->send(page, conn, 404);
    // The record is filled and 1 returned even when no template section exists and no page was
    // sent.
    conn->log.filter = "limit-section";
    conn->log.reason = reason;
    return 1;
}

void LimitSection::update(CONNECTION_T *conn) {
    const struct tm now = local_now();
    update_at(conn, &now);
}

void LimitSection::update_at(CONNECTION_T *conn, const struct tm *now) {
    // Bypassed requests are never counted; this check needs no lock.
    if ((conn->bypass & BYPASS_LIMITS) != 0) return;
    // An existing cache object that this request did not fill was served
    // from the cache.
    const bool from_cache = conn->cachemap != nullptr && (conn->flags & CONN_CACHING) == 0;
    // Negative byte counts are counted as zero.
    const uint64_t down = conn->download_bytes > 0 ? (uint64_t)conn->download_bytes : 0;
    const uint64_t up = conn->upload_bytes > 0 ? (uint64_t)conn->upload_bytes : 0;
    // The same applicability test as the check, less the rules that never count.
    auto counts = [conn, now](const Limit &rule) {
        return (rule.flags & LIMIT_FLAG_NO_COUNT) == 0 && rule.applies(conn->profiles, now);
    };
    // Every request ends here; one that no rule counts need not stop the
    // other workers for the write lock.
    {
        SectionReadGuard g(*this);
        if (*enabled == 0) return;
        bool any = false;
        for (const Limit &rule : rules) any = any || counts(rule);
        if (!any) return;
    }
    SectionWriteGuard g(*this);
    // Checked again because the section may have been disabled or reloaded between dropping the
    // read lock and taking the write lock.
    if (*enabled == 0) return;
    for (Limit &rule : rules) {
        if (!counts(rule)) continue;
        // Bytes of a response served from the cache count only for rules with LIMIT_FLAG_CACHED.
        if (rule.max_download != 0 && (!from_cache || (rule.flags & LIMIT_FLAG_CACHED) != 0))
            rule.downloaded += down;
        if (rule.max_upload != 0) rule.uploaded += up;
        if (rule.max_requests != 0) rule.requests++;
    }
}

void LimitSection::reset() {
    const struct tm now = local_now();
    reset_at(&now);
}

void LimitSection::reset_at(const struct tm *now) {
    // A rule is stale when it is enabled, has counted something, and its window no longer holds;
    // counters inside their window are kept.
    auto stale = [now](const Limit &rule) {
        return rule.enabled != 0 && (rule.downloaded != 0 || rule.uploaded != 0 || rule.requests != 0) &&
               !rule.window_holds(now);
    };
    // Most ticks find nothing to zero; they need not stop every worker.
    {
        SectionReadGuard g(*this);
        if (*enabled == 0) return;
        bool any = false;
        for (const Limit &rule : rules) any = any || stale(rule);
        if (!any) return;
    }
    SectionWriteGuard g(*this);
    // Checked again for the same reason as in update_at: a reload may have come between the two
    // locks.
    if (*enabled == 0) return;
    for (Limit &rule : rules) {
        if (!stale(rule)) continue;
        rule.downloaded = 0;
        rule.uploaded = 0;
        rule.requests = 0;
    }
}

// Runs from the timer, so a tick before the section exists is skipped.
void limits_reset(void *) {
    if (limit_section != nullptr) limit_section->reset();
}
