#pragma once
// The statistics registry: named counters in named groups, one global
// registry in GLOBAL and one per access entry shared by reference count,
// shown by the interface as HTML tables.
#include <cstdint>
#include <list>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/time.h>

#include "atom.h"
#include "lock.h"

struct CONNECTION_T;
struct statm_t;

// StatCounter.flags: how the value is shown, and where it comes from.
enum StatCounterFlag {
    STAT_NUMBER = 1,    // unsigned number
    STAT_BYTES = 2,     // byte size text ("1.5 KB")
    STAT_TEXT = 4,      // text from the callback
    STAT_CALLBACK = 8,  // the value comes from the callback
};

// StatGroup.type.
enum StatGroupType {
    STAT_GROUP_VALUES = 0,  // counters shown as formatted values
    STAT_GROUP_SHARES = 1,  // counters shown as a share of the group total
};

// StatGroup.prune: which counter makes room for a new one.
enum StatPruneMode {
    STAT_PRUNE_OLDEST = 0,    // the least recently updated (any value but 1)
    STAT_PRUNE_SMALLEST = 1,  // the smallest value
};

// Limit of the per-host, per-type, per-user and per-address groups: each
// keeps at most STAT_LIMIT - 1 counters.
extern int STAT_LIMIT;

typedef unsigned long (*stat_number_fn)();
typedef char *(*stat_text_fn)();  // returns a heap string, freed by the caller

struct StatCounter {
    int flags = 0;
    std::string name;
    // What every request writes starts a cache line of its own, so the
    // names a lookup compares stay in every processor's cache.
    alignas(64) struct timeval updated {};  // 0 until the first change
    stat_number_fn number_callback = nullptr;  // with STAT_CALLBACK and 1 or 2
    stat_text_fn text_callback = nullptr;      // with STAT_CALLBACK and 4
    uint32_t value = 0;

    // The shown text as a new heap string (free()).  A flag combination
    // other than 1, 2, 1|8, 2|8 or 4|8 is a broken invariant (fatal).
    char *Get() const;
};

class StatGroup {
public:
    StatGroup(std::string name, int type);
    ~StatGroup();
    StatGroup(const StatGroup &) = delete;
    StatGroup &operator=(const StatGroup &) = delete;

    // What every count writes (total, updated, the lock) and what lookups
    // read (name, limit, prune, counters) are on cache lines apart.
    int type;
    alignas(64) uint32_t total = 0;  // all increments minus decrements
    alignas(64) std::string name;
    int limit = 0;       // 0: no limit; else at most limit - 1 counters
    int prune = STAT_PRUNE_OLDEST;
    // Stored only when its second changes: every count reading it costs
    // nothing, every count writing it would pull the line from other cores.
    alignas(64) struct timeval updated {};
    alignas(64) std::list<StatCounter> counters;  // creation order; guarded by lock
    // Adding, pruning and limiting hold it for writing; counting and
    // drawing only for reading, so workers counting the same group never
    // wait for each other: values, totals and times change by atomic
    // operations under the read lock, which itself writes no line shared
    // between cores.
    SharedLock lock;

    // Each call below takes lock (a unit-internal level); Display draws the
    // rows after releasing it, so the "system" callbacks, which read files
    // and take GLOBAL.lock, never run under it.
    // A counter of value 0 unless one of that name exists; makes room first
    // in a limited group.  True when it was added.
    bool Add(const std::string &counter, int flags);
    // Callback counter: only when flags has 1 or 2; it gets STAT_CALLBACK.
    bool Add(const std::string &counter, stat_number_fn fn, int flags);
    // Callback counter: only when flags has 4; it gets STAT_CALLBACK.
    bool Add(const std::string &counter, stat_text_fn fn, int flags);
    // Adds n to the first counter of that exact name; the new value, or 0
    // when there is none.
    unsigned Increment(const std::string &counter, unsigned n = 1);
    // Add(counter, flags) then Increment(counter), with one lookup while
    // the counter exists.
    unsigned Count(const std::string &counter, int flags);
    // Subtracts n, never below 0 (nor the total); the new value, 0 when
    // there is no such counter.
    unsigned Decrement(const std::string &counter, unsigned n = 1);
    void Limit(int new_limit, int new_prune);
    // Removes one counter when the group is at its limit.
    void Prune();
    // Appends this group's table to out.
    void Display(std::string &out);

private:
    bool add_locked(const std::string &counter, int flags, stat_number_fn nfn, stat_text_fn tfn);
    StatCounter *find_locked(const std::string &counter);
    unsigned count_locked(StatCounter *c, unsigned n, const struct timeval &now);
    void prune_locked();
};

// A registry.  Its group list is complete before any thread counts, so
// finding a group takes no lock; every operation finds the group by exact
// name and does nothing (result 0) without one.  Shared registries are
// counted through Atom under atomlock.
class Stats : public Atom {
public:
    std::list<StatGroup> groups;  // creation and display order

    // Appends an empty group unless one of that name exists.  Only while the
    // registry is being made (no thread counts yet).
    void AddGroup(const std::string &group, int type);
    void Limit(const std::string &group, int limit, int prune);
    // 1 when a counter was added, else 0.
    int AddCounter(const std::string &group, const std::string &counter, int flags);
    int AddCounter(const std::string &group, const std::string &counter, stat_number_fn fn,
                   int flags);
    int AddCounter(const std::string &group, const std::string &counter, stat_text_fn fn,
                   int flags);
    // The counter's new value; 0 when group or counter does not exist
    // (nothing is created).
    unsigned Increment(const std::string &group, const std::string &counter, unsigned n = 1);
    unsigned Decrement(const std::string &group, const std::string &counter, unsigned n = 1);
    // AddCounter(group, counter, flags) then Increment(group, counter).
    unsigned Count(const std::string &group, const std::string &counter, int flags);
    // Appends the tables of every group, in order, to out; the caller
    // supplies the surrounding table of the page.
    void Display(std::string &out);
    // The group of that exact name, or null.
    StatGroup *find(const std::string &group);

private:
    // The groups by name, apart from the groups themselves, whose counts
    // change all the time: finding one reads nothing another thread writes.
    std::vector<std::pair<std::string, StatGroup *>> index_;
};

// Fills GLOBAL.stats with its groups and counters; called once by config()
// after the sections and plug-ins, before any worker runs.
void globalstats_init();
// A new per-user registry (reference count 1) for an access entry.
[[nodiscard]] Stats *userstats_init();
// Drops one reference under atomlock and deletes the registry with its
// groups when that was the last; null is ignored.  Must not be called with
// atomlock or any leaf lock held.
void userstats_release(Stats *stats);

// Counting for one request: the global registry and, when the connection
// has one, its user registry.  Any worker thread; no lock held.
void statincr_httprequests(CONNECTION_T *conn);
void statincr_ftprequests(CONNECTION_T *conn);
void statincr_connectrequests(CONNECTION_T *conn);
void statincr_cachehit(CONNECTION_T *conn);
void statincr_cachemiss(CONNECTION_T *conn);
void statdecr_cachehit(CONNECTION_T *conn);
void statincr_cacherefreshhit(CONNECTION_T *conn);
void statincr_cacherefreshmiss(CONNECTION_T *conn);
// The request's host in "hosts" (added when new); nothing without a host.
void statincr_hosts(CONNECTION_T *conn);
// The response's content type without parameters in "mimes" (added when
// new); nothing when the response has none.
void statincr_mimes(CONNECTION_T *conn);
// The client address in "ip addresses" (added when new); global only.
void statincr_ipaddresses(CONNECTION_T *conn);

// Process figures for the "system" group.  statm_load fills out in bytes
// from /proc/self/statm; false when it cannot be read (out unchanged).
bool statm_load(statm_t *out);
unsigned long stat_size();
unsigned long stat_resident();
unsigned long stat_share();
unsigned long stat_minflt();
unsigned long stat_majflt();
// "hh:mm:ss.hh" of the summed user / system CPU time (heap strings).
char *stat_usertime();
char *stat_systime();
