/*
 * Keeps the proxy's statistics as registries (Stats) that hold groups (StatGroup) of named
 * counters (StatCounter), each found by exact name with a linear scan. Workers count through the
 * statincr_ helpers, which touch the global registry and, when present, the connection's user
 * registry. Counting takes a group's lock only for reading and changes values with atomics; adding
 * or pruning counters takes it for writing. Groups and fixed counters are set up before workers
 * start, while the host, type and address groups gain counters on first use through Count and lose
 * the oldest one when full. Display copies each group's rows out under the lock and renders HTML
 * after releasing it.
 */
#include "stats.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "connection.h"
#include "header.h"
#include "lock.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"

// Read by globalstats_init and userstats_init when they run, so a new value only reaches
// registries made afterwards; with 100, a limited group prunes once it holds 99 counters and so
// stays at 99.
int STAT_LIMIT = 100;

namespace {
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 512-byte stack buffer first; vsnprintf returns the full length wanted, so when
// that is 512 or more the text is formatted again into a heap buffer of exactly n + 1 bytes. A
// negative result, a format error, appends nothing.
void appendf(std::string &out, const char *format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n < sizeof small) {
        out.append(small, (size_t)n);
        return;
    }
    std::vector<char> big((size_t)n + 1);
    // The first pass consumed ap, so the argument list is started afresh for the second.
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    out.append(big.data(), (size_t)n);
}

// "%.1f %s" in steps of 1024: B, KB, MB, GB.
char *size_text(unsigned long long bytes) {
    char buf[64];
    // Each step divides by its unit's byte count, so 1536 gives "1.5 KB" and 1023 gives "1023.0
    // B"; anything from 1 GB up stays in GB, however large.
    if (bytes < 1024ULL)
        snprintf(buf, sizeof buf, "%.1f %s", (double)bytes, "B");
    else if (bytes < 1048576ULL)
        snprintf(buf, sizeof buf, "%.1f %s", (double)bytes / 1024.0, "KB");
    else if (bytes < 1073741824ULL)
        snprintf(buf, sizeof buf, "%.1f %s", (double)bytes / 1048576.0, "MB");
    else
        snprintf(buf, sizeof buf, "%.1f %s", (double)bytes / 1073741824.0, "GB");
    // The caller frees the copy; Display holds Get's result in a unique_ptr with XFree.
    return xstrdup(buf);
}

// Hours, minutes, seconds and hundredths of a duration.
char *duration_text(const struct timeval &tv) {
    char buf[64];
    long s = (long)tv.tv_sec;
    // Hours do not wrap at 24, and hundredths truncate the microseconds: 3725 s and 500000 µs give
    // "01:02:05.50".
    snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d.%.2d", (int)(s / 3600), (int)(s / 60 % 60),
             (int)(s % 60), (int)(tv.tv_usec / 10000));
    return xstrdup(buf);
}

bool older(const struct timeval &a, const struct timeval &b) {
    // True only when a is strictly earlier, comparing seconds first and microseconds on a tie;
    // equal times are not older.
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

char *rusage_time_text(bool user) {
    struct timeval tv {};
    // Without GLOBAL the zero duration "00:00:00.00" is shown.
    if (global != nullptr) {
        MutexGuard g(global->lock, LK_LEAF);
        tv = user ? global->rusage_totals.ru_utime : global->rusage_totals.ru_stime;
    }
    return duration_text(tv);
}

unsigned long rusage_faults(bool minor) {
    // The same summed rusage's page-fault counts; 0 while GLOBAL does not exist.
    if (global == nullptr) return 0;
    MutexGuard g(global->lock, LK_LEAF);
    return (unsigned long)(minor ? global->rusage_totals.ru_minflt
                                 : global->rusage_totals.ru_majflt);
}

// Acts on the global registry and, when asked and present, on the user's.
void count(CONNECTION_T *conn, const char *group, const char *counter, bool decrement) {
    // Increment and Decrement never create a counter, so a group or counter missing from either
    // registry is skipped without effect.
    if (global != nullptr) {
        if (decrement) global->stats.Decrement(group, counter);
        else global->stats.Increment(group, counter);
    }
    if (conn != nullptr && conn->userstats != nullptr) {
        if (decrement) conn->userstats->Decrement(group, counter);
        else conn->userstats->Increment(group, counter);
    }
}
}  // namespace

char *StatCounter::Get() const {
    // The source bit is masked off so the rest names the display kind; 2|8, for example, leaves
    // STAT_BYTES with the value taken from the callback.
    int kind = flags & ~STAT_CALLBACK;
    bool from_callback = (flags & STAT_CALLBACK) != 0;
    if (kind == STAT_NUMBER || kind == STAT_BYTES) {
        unsigned long long v = value;
        if (from_callback) {
            // Add() gives STAT_CALLBACK only together with a callback.
            VK_ASSERT(number_callback != nullptr);
            // The callback's result replaces the stored value, which callback counters never
            // change.
            v = number_callback();
        }
        if (kind == STAT_BYTES) return size_text(v);
        char buf[32];
        snprintf(buf, sizeof buf, "%llu", v);
        return xstrdup(buf);
    }
    // Text has no stored form, so it needs STAT_CALLBACK and a callback; a null string from the
    // callback becomes an empty copy so the caller can always free the result.
    if (kind == STAT_TEXT && from_callback && text_callback != nullptr) {
        char *text = text_callback();
        return text != nullptr ? text : xstrdup("");
    }
    VK_FATAL();
}

StatGroup::StatGroup(std::string group, int group_type) : type(group_type), name(std::move(group)) {}

StatGroup::~StatGroup() = default;

// The caller must hold lock in either mode; the pointer stays usable only while it does, since
// pruning under the write lock can erase the counter.
StatCounter *StatGroup::find_locked(const std::string &counter) {
    for (StatCounter &c : counters)
        if (c.name == counter) return &c;
    return nullptr;
}

void StatGroup::prune_locked() {
    // Prunes once the group holds limit - 1 or more counters, so the counter about to be added
    // keeps the total at limit - 1: with limit 100 and 99 counters, one goes and the new one makes
    // 99 again. One call removes at most one counter.
    if (limit == 0 || counters.empty() || counters.size() < (size_t)(limit - 1)) return;
    // Ties keep the earlier counter in creation order; a counter never counted keeps a zero time
    // and so counts as oldest.
    auto victim = counters.begin();
    for (auto it = counters.begin(); it != counters.end(); ++it) {
        if (prune == STAT_PRUNE_SMALLEST) {
            if (it->value < victim->value) victim = it;
        } else if (older(it->updated, victim->updated)) {
            victim = it;
        }
    }
    counters.erase(victim);
}

bool StatGroup::add_locked(const std::string &counter, int flags, stat_number_fn nfn,
                           stat_text_fn tfn) {
    // Checked again under the write lock, since another thread may add the name between a caller's
    // read-locked lookup and this point.
    if (find_locked(counter) != nullptr) return false;
    // Room is made before the push, so a full group never holds more than limit - 1 counters even
    // for a moment.
    prune_locked();
    StatCounter c;
    c.flags = flags;
    c.name = counter;
    c.number_callback = nfn;
    c.text_callback = tfn;
    counters.push_back(std::move(c));
    return true;
}

bool StatGroup::Add(const std::string &counter, int flags) {
    {
        // Named counters are added before every count of a host or type:
        // the common case, a counter that exists, shares the lock.
        SharedReadGuard g(lock, LK_INTERNAL);
        if (find_locked(counter) != nullptr) return false;
    }
    // Between the read lock's release and this write lock another thread may add the same name;
    // add_locked then returns false.
    SharedWriteGuard g(lock, LK_INTERNAL);
    return add_locked(counter, flags, nullptr, nullptr);
}

bool StatGroup::Add(const std::string &counter, stat_number_fn fn, int flags) {
    // Refused before locking, so every callback counter Get meets has a kind it can show and a
    // callback to call.
    if ((flags & (STAT_NUMBER | STAT_BYTES)) == 0 || fn == nullptr) return false;
    SharedWriteGuard g(lock, LK_INTERNAL);
    return add_locked(counter, flags | STAT_CALLBACK, fn, nullptr);
}

bool StatGroup::Add(const std::string &counter, stat_text_fn fn, int flags) {
    if ((flags & STAT_TEXT) == 0 || fn == nullptr) return false;
    SharedWriteGuard g(lock, LK_INTERNAL);
    return add_locked(counter, flags | STAT_CALLBACK, nullptr, fn);
}

namespace {
// Times change under the read lock by many counters at once; each part is
// stored whole, and pruning, which compares them, holds the write lock.
void stamp(struct timeval &at, const struct timeval &now) {
    __atomic_store_n(&at.tv_sec, now.tv_sec, __ATOMIC_RELAXED);
    __atomic_store_n(&at.tv_usec, now.tv_usec, __ATOMIC_RELAXED);
}

// The group's time is read by no comparison, so a store within the same
// second buys nothing but a cache line taken from every other core; reading
// first leaves the line shared.
void stamp_second(struct timeval &at, const struct timeval &now) {
    if (__atomic_load_n(&at.tv_sec, __ATOMIC_RELAXED) != now.tv_sec) stamp(at, now);
}
}  // namespace

unsigned StatGroup::count_locked(StatCounter *c, unsigned n, const struct timeval &now) {
    // Relaxed atomics keep each addition whole under the shared lock without ordering it against
    // other memory; the return is the counter's value right after this addition.
    uint32_t value = __atomic_add_fetch(&c->value, n, __ATOMIC_RELAXED);
    __atomic_add_fetch(&total, n, __ATOMIC_RELAXED);
    // The counter's line is written for its value anyway, and pruning
    // compares these times to the microsecond.
    stamp(c->updated, now);
    stamp_second(updated, now);
    return value;
}

unsigned StatGroup::Increment(const std::string &counter, unsigned n) {
    struct timeval now;
    // The time is read before the lock is taken, so the system call does not lengthen the locked
    // section.
    gettimeofday(&now, nullptr);
    SharedReadGuard g(lock, LK_INTERNAL);
    StatCounter *c = find_locked(counter);
    // An unknown counter is not created here; the result is then 0.
    return c != nullptr ? count_locked(c, n, now) : 0;
}

unsigned StatGroup::Count(const std::string &counter, int flags) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    {
        SharedReadGuard g(lock, LK_INTERNAL);
        StatCounter *c = find_locked(counter);
        // The common path: an existing counter is counted under the shared lock.
        if (c != nullptr) return count_locked(c, 1, now);
    }
    SharedWriteGuard g(lock, LK_INTERNAL);
    // Its result is ignored: false only means another thread added the name first, and the lookup
    // below finds the counter whichever thread added it.
    add_locked(counter, flags, nullptr, nullptr);
    StatCounter *c = find_locked(counter);
    // The atomics behave the same under the write lock, so counting here needs no other path.
    return c != nullptr ? count_locked(c, 1, now) : 0;
}

unsigned StatGroup::Decrement(const std::string &counter, unsigned n) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    SharedReadGuard g(lock, LK_INTERNAL);
    StatCounter *c = find_locked(counter);
    if (c == nullptr) return 0;
    // A count below zero would wrap to four thousand million and wreck the
    // shares of the whole group.
    uint32_t value = __atomic_load_n(&c->value, __ATOMIC_RELAXED);
    uint32_t d;
    do {
        // Each attempt subtracts at most the value it saw, so taking 5 from 3 takes 3 and leaves
        // 0; a failed exchange reloads value and recomputes d.
        d = n < value ? n : value;
    } while (!__atomic_compare_exchange_n(&c->value, &value, value - d, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    uint32_t sum = __atomic_load_n(&total, __ATOMIC_RELAXED);
    uint32_t cut;
    do {
        // The total drops by what the counter actually lost, d, not by n, and is clamped at 0 the
        // same way.
        cut = d < sum ? d : sum;
    } while (!__atomic_compare_exchange_n(&total, &sum, sum - cut, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    stamp(c->updated, now);
    stamp_second(updated, now);
    // value holds what the successful exchange replaced, so this is the counter's new value.
    return value - d;
}

void StatGroup::Limit(int new_limit, int new_prune) {
    // Under the write lock so a prune never sees a limit and a mode from two different calls;
    // nothing is removed until the next addition or Prune.
    SharedWriteGuard g(lock, LK_INTERNAL);
    limit = new_limit;
    prune = new_prune;
}

void StatGroup::Prune() {
    SharedWriteGuard g(lock, LK_INTERNAL);
    prune_locked();
}

void StatGroup::Display(std::string &out) {
    // Copied out under the lock and drawn after it: the callbacks read
    // files and take GLOBAL.lock, and counting must not wait for that.
    std::vector<StatCounter> rows;
    uint32_t sum;
    {
        SharedReadGuard g(lock, LK_INTERNAL);
        rows.reserve(counters.size());
        for (const StatCounter &c : counters) {
            // Only what drawing needs is copied: the row's time stays zero, and Get reads the
            // copied value or callbacks.
            StatCounter row;
            row.flags = c.flags;
            row.name = c.name;
            row.number_callback = c.number_callback;
            row.text_callback = c.text_callback;
            // Read atomically because counting goes on under the same shared lock.
            row.value = __atomic_load_n(&c.value, __ATOMIC_RELAXED);
            rows.push_back(std::move(row));
        }
        sum = __atomic_load_n(&total, __ATOMIC_RELAXED);
    }
    out += "<tr><td align=\"center\"><table class=\"smalldialog\">\n";
    appendf(out, "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>\n",
            name.c_str());
    bool even = true;
    for (const StatCounter &c : rows) {
        // Rows alternate between the two classes, starting with listeven.
        const char *row = even ? "listeven" : "listodd";
        even = !even;
        // Counter names come from requests (hosts, content types, users).
        std::string label = string_html(c.name, STRING_HTML_NEWLINES);
        if (type == STAT_GROUP_SHARES) {
            // Share groups are made with plain number counters only.
            if (c.flags != STAT_NUMBER) VK_FATAL();
            // Each share row shows its value and its percentage of the total read with the rows.
            int share = (int)percent_of(c.value, sum);
            appendf(out, "<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%u (%d%%)</td></tr>\n",
                    row, label.c_str(), (unsigned)c.value, share);
        } else {
            // Get returns a heap string; the XFree deleter releases it once the row is appended.
            std::unique_ptr<char, XFree> text(c.Get());
            appendf(out, "<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%s</td></tr>\n", row,
                    label.c_str(), text.get());
        }
    }
    out += "</table></td></tr> <tr><td><br></td></tr>\n";
}

StatGroup *Stats::find(const std::string &group) {
    // Scans the index, not the groups, comparing whole names.
    for (const auto &[name, g] : index_)
        if (name == group) return g;
    return nullptr;
}

void Stats::AddGroup(const std::string &group, int type) {
    if (find(group) != nullptr) return;
    // groups is a std::list, so the address stored in the index stays valid as later groups are
    // appended.
    groups.emplace_back(group, type);
    index_.emplace_back(group, &groups.back());
}

void Stats::Limit(const std::string &group, int limit, int prune) {
    StatGroup *g = find(group);
    if (g != nullptr) g->Limit(limit, prune);
}

int Stats::AddCounter(const std::string &group, const std::string &counter, int flags) {
    StatGroup *g = find(group);
    // A missing group, an existing counter name or a refused callback all give 0.
    return g != nullptr && g->Add(counter, flags) ? 1 : 0;
}

int Stats::AddCounter(const std::string &group, const std::string &counter, stat_number_fn fn,
                      int flags) {
    StatGroup *g = find(group);
    return g != nullptr && g->Add(counter, fn, flags) ? 1 : 0;
}

int Stats::AddCounter(const std::string &group, const std::string &counter, stat_text_fn fn,
                      int flags) {
    StatGroup *g = find(group);
    return g != nullptr && g->Add(counter, fn, flags) ? 1 : 0;
}

unsigned Stats::Increment(const std::string &group, const std::string &counter, unsigned n) {
    StatGroup *g = find(group);
    return g != nullptr ? g->Increment(counter, n) : 0;
}

unsigned Stats::Count(const std::string &group, const std::string &counter, int flags) {
    StatGroup *g = find(group);
    return g != nullptr ? g->Count(counter, flags) : 0;
}

unsigned Stats::Decrement(const std::string &group, const std::string &counter, unsigned n) {
    StatGroup *g = find(group);
    return g != nullptr ? g->Decrement(counter, n) : 0;
}

void Stats::Display(std::string &out) {
    // Groups are drawn in the order AddGroup created them.
    for (StatGroup &g : groups) g.Display(out);
}

void globalstats_init() {
    VK_ASSERT(global != nullptr);  // config() builds GLOBAL first
    Stats &s = global->stats;
    // The "system" counters are all callbacks, read only when the page is drawn; request and
    // network counters start at 0 and are counted by name.
    s.AddGroup("system", STAT_GROUP_VALUES);
    s.AddCounter("system", "user time", stat_usertime, STAT_TEXT);
    s.AddCounter("system", "system time", stat_systime, STAT_TEXT);
    s.AddCounter("system", "memory resident", stat_resident, STAT_BYTES);
    s.AddCounter("system", "memory size", stat_size, STAT_BYTES);
    s.AddCounter("system", "memory shared", stat_share, STAT_BYTES);
    s.AddCounter("system", "minor pagefaults", stat_minflt, STAT_NUMBER);
    s.AddCounter("system", "major pagefaults", stat_majflt, STAT_NUMBER);

    s.AddGroup("requests", STAT_GROUP_VALUES);
    for (const char *c : {"HTTP requests", "FTP requests", "CONNECT requests"})
        s.AddCounter("requests", c, STAT_NUMBER);

    s.AddGroup("network", STAT_GROUP_VALUES);
    for (const char *c : {"successful connections", "failed connections", "DNS failures"})
        s.AddCounter("network", c, STAT_NUMBER);
    s.AddCounter("network", "bytes in", STAT_BYTES);
    s.AddCounter("network", "bytes out", STAT_BYTES);

    // Each of these groups shows hit and miss as shares of their sum.
    for (const char *g : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        s.AddGroup(g, STAT_GROUP_SHARES);
        s.AddCounter(g, "hit", STAT_NUMBER);
        s.AddCounter(g, "miss", STAT_NUMBER);
    }
    // These groups start empty: Count adds each host, type or address on first sight, and the
    // limit with oldest-first pruning bounds how many are kept.
    for (const char *g : {"hosts", "mimes", "users", "ip addresses"}) {
        s.AddGroup(g, STAT_GROUP_SHARES);
        s.Limit(g, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
}

Stats *userstats_init() {
    // The unique_ptr only guards construction; release hands the raw pointer to the caller's
    // reference, and userstats_release deletes it.
    Stats *s = std::make_unique<Stats>().release();  // owned through its Atom count
    // A user registry has the request, cache, cache refresh, hosts and mimes groups only.
    s->AddGroup("requests", STAT_GROUP_VALUES);
    for (const char *c : {"HTTP requests", "FTP requests", "CONNECT requests"})
        s->AddCounter("requests", c, STAT_NUMBER);
    for (const char *g : {"cache", "cache refresh"}) {
        s->AddGroup(g, STAT_GROUP_SHARES);
        s->AddCounter(g, "hit", STAT_NUMBER);
        s->AddCounter(g, "miss", STAT_NUMBER);
    }
    for (const char *g : {"hosts", "mimes"}) {
        s->AddGroup(g, STAT_GROUP_SHARES);
        s->Limit(g, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
    return s;
}

void userstats_release(Stats *stats) {
    if (stats == nullptr) return;
    bool last;
    {
        MutexGuard g(atomlock, LK_LEAF);
        // Delete runs under atomlock, and its result says whether this reference was the last.
        last = stats->Delete();
    }
    if (!last) return;
    // Nobody else holds a reference, so the groups die outside atomlock.
    std::unique_ptr<Stats> gone(stats);
}

void statincr_httprequests(CONNECTION_T *conn) { count(conn, "requests", "HTTP requests", false); }
void statincr_ftprequests(CONNECTION_T *conn) { count(conn, "requests", "FTP requests", false); }
void statincr_connectrequests(CONNECTION_T *conn) {
    count(conn, "requests", "CONNECT requests", false);
}
void statincr_cachehit(CONNECTION_T *conn) { count(conn, "cache", "hit", false); }
void statincr_cachemiss(CONNECTION_T *conn) { count(conn, "cache", "miss", false); }
// Takes back a hit counted earlier; Decrement clamps it at 0.
void statdecr_cachehit(CONNECTION_T *conn) { count(conn, "cache", "hit", true); }
void statincr_cacherefreshhit(CONNECTION_T *conn) { count(conn, "cache refresh", "hit", false); }
void statincr_cacherefreshmiss(CONNECTION_T *conn) {
    count(conn, "cache refresh", "miss", false);
}

void statincr_ipaddresses(CONNECTION_T *conn) {
    // Addresses are counted only globally; each new address becomes a counter through Count.
    if (global == nullptr || conn == nullptr || conn->client_ip == nullptr) return;
    global->stats.Count("ip addresses", conn->client_ip, STAT_NUMBER);
}

void statincr_hosts(CONNECTION_T *conn) {
    if (conn == nullptr || conn->request == nullptr || conn->request->host == nullptr) return;
    const char *host = conn->request->host;
    // The list holds the global registry or null and the user registry or null; null entries are
    // skipped.
    for (Stats *s : {global != nullptr ? &global->stats : nullptr, conn->userstats}) {
        if (s == nullptr) continue;
        s->Count("hosts", host, STAT_NUMBER);
    }
}

void statincr_mimes(CONNECTION_T *conn) {
    if (conn == nullptr || conn->response == nullptr) return;
    const char *mime = conn->response->content_type_base;
    // An empty type counts nothing, so no counter with an empty name appears.
    if (mime == nullptr || mime[0] == '\0') return;
    for (Stats *s : {global != nullptr ? &global->stats : nullptr, conn->userstats}) {
        if (s == nullptr) continue;
        s->Count("mimes", mime, STAT_NUMBER);
    }
}

bool statm_load(statm_t *out) {
    // The page size lets the reader give bytes instead of pages; only a return of 1 counts as
    // success.
    return performance_statm_read("/proc/self/statm", out, (unsigned long)pagesize) == 1;
}

// 0 is shown when the file cannot be read.
unsigned long stat_size() {
    statm_t m;
    return statm_load(&m) ? m.size : 0;
}

unsigned long stat_resident() {
    statm_t m;
    return statm_load(&m) ? m.resident : 0;
}

unsigned long stat_share() {
    statm_t m;
    return statm_load(&m) ? m.shared : 0;
}

unsigned long stat_minflt() { return rusage_faults(true); }
unsigned long stat_majflt() { return rusage_faults(false); }
char *stat_usertime() { return rusage_time_text(true); }
char *stat_systime() { return rusage_time_text(false); }
