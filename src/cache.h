#pragma once
// The object cache: the section "cache", its table of cached responses
// (CACHEMAP, keyed by request URL), each mapped into memory from a file in a
// disk store or held in anonymous memory; the disk stores with their object
// files and journals; freshness and cacheability; eviction and the thread
// that deletes object files.
//
// Locks, outermost first:
// - the cache mutex (the section mutex, LK_SECTION) guards the table, every
//   object's refcount, flags (changed under it; read anywhere), times and
//   store, the memory and store counters and the cleaning state.  It is held
//   for table work only: no disk I/O, mapping or digest runs under it
//   (update() excepted, which loads and rewrites journals under the
//   framework's lock).  Disk work an operation queues meanwhile (journal
//   lines, file times, unmapping) is done once it is let go.
// - an object's own lock (CACHEMAP.lock, LK_OBJECT) guards size, len, addr
//   and fd while the object is written, and is the mutex of its cond.  It
//   is held for a few instructions at a time: the writer grows the file and
//   copies the bytes without it, and takes it to move the mapping and to
//   publish the new size.  A complete object's bytes do not change while
//   anybody holds the object.
// - a store journal's writer (LK_OBJECT), taken alone or under the cache
//   mutex; then the queue of its lines, the deletion queue and next_cache's
//   lock (LK_INTERNAL).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "misc.h"
#include "section.h"

struct HEADER;
struct CONNECTION_T;
class Filebuf;
struct Store;
struct CacheJournal;
struct CacheDeferred;

// Object flags (CACHEMAP.flags), changed through the section's operations
// only.
enum CacheFlag : unsigned {
    CACHE_WRITING = 0x1,      // being written; as a cache_open argument: create
    CACHE_INVALID = 0x2,      // no longer found; freed when its last holder lets go
    CACHE_EXPIRED = 0x4,      // stale by its stored header and Refresh values
    CACHE_VALIDATE = 0x8,     // must be revalidated with the server before it is served
    CACHE_PREFETCHED = 0x10,  // stored by the prefetcher, or continued without its client
    CACHE_VIOLATION = 0x20,   // the stored response said no-cache or no-store
    CACHE_OFFLINE = 0x40,     // cache_open argument only: violations may be returned
    CACHE_DISK = 0x80,        // has a file in its store
    CACHE_MEM = 0x100,        // mapped in memory
    cond_ready = 0x200,       // cond is initialised (no name is printed for it)
    CACHE_CLEAN = 0x400,      // the body passed the response checks
    CACHE_BUFFERWAIT = 0x800, // the client got the progress page; the download goes on
    CACHE_DISCARD = 0x1000,   // temporary object holding a body buffered for processing
    CACHE_FORCE = 0x2000,     // kept whatever its size and the Refresh rule's cacheable flag
};

// One cached object.  Times run on the utc_time() clock.  Sizes and offsets
// are 64-bit: bodies may pass 4 GiB.
struct CACHEMAP {
    pthread_cond_t cond;            // initialised only with cond_ready (CLOCK_MONOTONIC);
                                    // waited on with lock
    int fd = -1;                    // the object's file while it is written (lock)
    char *key = nullptr;            // owned (free()): the request URL; fixed once in the table
    char *addr = nullptr;           // mapping: stored header text, then the body (lock)
    int refcount = 0;               // holders; 0 = the object may be evicted
    uint64_t size = 0;              // bytes stored, header text included (lock)
    uint64_t len = 0;               // length of the mapping (at least size) (lock)
    unsigned start = 0;             // offset of the body = length of the header text
    std::atomic<unsigned> flags{0}; // CacheFlag bits: changed under the cache mutex,
                                    // read anywhere
    HEADER *header = nullptr;       // owned (http_header_free): the stored response
                                    // header, parsed; null while not mapped
    Store *store = nullptr;         // the store of the object's file; null = memory only
    char md5[33] = "0";             // digest of the stored bytes, or "0"
    time_t atime = 0;               // last access
    time_t mtime = 0;               // when stored or last validated
    time_t expires = 0;             // explicit expiry, 0 = none
    time_t lm_expiry = 0;           // heuristic expiry, 0 = none
    time_t last_modified = 0;       // Last-Modified of the stored response, 0 = none
    unsigned min_lm_age = 0;        // copied from the Refresh rule
    unsigned max_age = 0;
    unsigned max_age_without_expiry = 0;
    unsigned lm_factor = 0;

    // ---- the cache unit's own bookkeeping ----
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // the object's lock (LK_OBJECT)
    bool whole = true;              // the body is the whole response: false from the
                                    // create until the writer finishes it (lock)
    bool busy = false;              // a lookup is mapping the file, or the creator is
                                    // storing the header: lookups wait (cache mutex)
    time_t file_atime = 0;          // the times last given to the file (cache mutex)
    time_t file_mtime = 0;
    // What the object's last journal line said (cache mutex): a line that
    // would say the same again is not written.
    struct JournalMark {
        const Store *store = nullptr;  // null: no line yet
        unsigned flags = 0;
        uint64_t size = 0;
        time_t mtime = 0, atime = 0;
        unsigned min_lm_age = 0, max_age = 0, max_age_without_expiry = 0, lm_factor = 0;
        char md5[33] = "";
        bool operator==(const JournalMark &o) const;
    } journaled;
    std::string path;               // the file's path once known; fixed while written
    // Whether the stored header may be kept under today's rules, judged
    // once per header (ruled: the header it was judged on).
    const HEADER *ruled = nullptr;
    bool rules_hold = true;
    bool listed = true;             // in the table; false once a replacement took its place
    bool replacing = false;         // a replacement is being written (cache mutex)
    // The stored header's freshness inputs, read once per header: the
    // header they were read from (null: none yet), its dates and the
    // findings of its Cache-Control.
    const HEADER *dated = nullptr;
    time_t date_expires = 0;        // 0: no Expires
    time_t date_last_modified = 0;  // 0: no Last-Modified
    bool has_max_age = false;       // a max-age directive: expires = mtime + max_age_value
    long max_age_value = 0;
    unsigned cc_flags = 0;          // CACHE_EXPIRED / CACHE_VIOLATION from Cache-Control
    bool expires_bad = false;       // Expires unreadable or given twice: already expired
    bool has_date = false;          // a readable Date: date_date
    time_t date_date = 0;
    int64_t age_received = 0;       // the Age it arrived with (0: none or unreadable)
    bool has_s_maxage = false;      // s-maxage: s_maxage_value replaces max-age and Expires
    long s_maxage_value = 0;
    bool no_stale = false;          // must-revalidate, proxy-revalidate or s-maxage
    // Its Vary joined into one list ("" when it names nothing) and its
    // variant line's digest, trimmed (has_variant: the line is there):
    // every hit of a varying resource compares them.
    std::string vary;
    bool has_variant = false;
    std::string variant;
    // How old the response was when stored (from Date, Age and the
    // response delay), set by check_header: its current age is this plus
    // the time since mtime.
    int64_t initial_age = 0;
    // Seconds between sending the request and the response that created
    // the object; kept in memory only, so 0 after a restart.
    int64_t response_delay = 0;
};

// A new zero-filled record with fd -1 and md5 "0"; for writing also an
// initialised cond and cond_ready.  Allocation failure is fatal.  Owned by
// the cache section once it is in the table; freed by CacheSection::cache_free.
[[nodiscard]] CACHEMAP *cachemap_new(bool for_writing);

// Global field positions of the section.
enum CacheField {
    CACHE_FIELD_ENABLED = 0,
    CACHE_FIELD_SERVE_VIOLATIONS = 1,
    CACHE_FIELD_MEMORY_CACHE_SIZE = 2,
    CACHE_FIELD_MEMORY_FREE_EXTRA = 3,
    CACHE_FIELD_MINSIZE = 4,
    CACHE_FIELD_MAXSIZE = 5,
    CACHE_FIELD_PREFETCH_WINDOW = 6,
    CACHE_FIELD_ICPPORT = 7,
    CACHE_FIELD_ICPTIMEOUT = 8,
    CACHE_FIELD_STORE_POLICY = 9,
    CACHE_FIELD_JOURNAL_LINES = 10,
    CACHE_FIELD_CLEAN_INTERVAL = 11,
};

// Field positions of a store (items of the first subsection).
enum StoreField {
    STORE_ENABLED = 0,
    STORE_COMMENT = 1,
    STORE_PROFILES = 2,
    STORE_DIRECTORY = 3,
    STORE_SIZE = 4,
    STORE_FREE_EXTRA = 5,
    STORE_VERIFY_MD5 = 6,
};

// Field positions of a freshness rule (items of the second subsection).
enum RefreshField {
    REFRESH_ENABLED = 0,
    REFRESH_COMMENT = 1,
    REFRESH_PROFILES = 2,
    REFRESH_CACHEABLE = 3,
    REFRESH_MIN_LM_AGE = 4,
    REFRESH_MAX_AGE = 5,
    REFRESH_MAX_AGE_WITHOUT_EXPIRY = 6,
    REFRESH_LM_FACTOR = 7,
};

// Defaults of the fields that take a value only from the configuration.
constexpr unsigned CACHE_JOURNAL_LINES_DEFAULT = 128000;
constexpr unsigned CACHE_CLEAN_INTERVAL_DEFAULT = 30;
// Chains of the object table.
constexpr int CACHE_CHAINS = 104729;
// The longest a new file waits for the removal of an old file of its path.
constexpr int CACHE_UNLINK_WAIT_MS = 2000;

// One disk store: its configured values (copied from its item) and its
// run-time state, guarded by the cache mutex.
struct Store {
    int enabled = 0;              // new objects may be placed here
    std::string comment;
    StringList profiles;          // condition for new objects
    std::string directory;        // empty: the store is not used at all
    uint64_t size = 0;            // capacity in bytes; 0 = no new objects
    unsigned free_extra = 0;      // what a clean frees from a full store
    int verify_md5 = 0;           // 1 = object files are checked against their digest

    unsigned lines = 0;           // journal lines since it was opened or rewritten
    int entries = 0;              // objects with a file here
    uint64_t used = 0;            // bytes of those files
    bool diskfull = false;
    time_t last_rewrite = 0;      // 0 = none yet
    int64_t target = 0;           // what a clean reduces used to
    // The journal file with its descriptor and the lines waiting for it;
    // shared with the writers that flush it after the cache mutex is let go.
    std::shared_ptr<CacheJournal> journal;

    explicit Store(const Item &item);
    // Whether used passes size.
    bool over() const { return used > size; }
};

// One freshness rule, copied from its item.
struct Refresh {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    int cacheable = 0;                    // 0 = objects it selects are not kept
    unsigned min_lm_age = 0;              // seconds
    unsigned max_age = 0;                 // seconds
    unsigned max_age_without_expiry = 0;  // seconds
    unsigned lm_factor = 0;               // percent

    explicit Refresh(const Item &item);
};

// The section "cache" (lock mode 1).  Created once by config(), never
// deleted.  Operations without _locked (or a note) take the cache mutex
// themselves, and do the disk work they queued after letting it go; the
// _locked ones and the helpers marked "mutex held" expect the caller to
// hold it, and leave their disk work to the next operation that lets the
// mutex go (or to the deletion thread, within a second).
class CacheSection : public Section {
public:
    // Field values, by position (valid for the life of the section).
    int *enabled = nullptr;
    int *serve_violations = nullptr;
    unsigned *memory_cache_size = nullptr;
    unsigned *memory_free_extra = nullptr;
    unsigned *minsize = nullptr;
    unsigned *maxsize = nullptr;
    int *prefetch_window = nullptr;
    int *icpport = nullptr;
    int *icptimeout = nullptr;
    int *store_policy = nullptr;
    unsigned *journal_lines = nullptr;
    unsigned *clean_interval = nullptr;

    // Whether the cache is switched on, read without the cache mutex: a
    // lookup or a new object with the cache off then costs neither the
    // mutex every worker shares nor a stored header built for nothing.
    // The answer under the mutex is the one that counts.
    bool enabled_now() const {
        return enabled != nullptr && __atomic_load_n(enabled, __ATOMIC_RELAXED) != 0;
    }

    // The object table: CACHE_CHAINS chains, an object in chain
    // hash_key(CACHE_CHAINS, key); new objects go to the end of a chain.
    // The table owns the objects.  Read it under the mutex.
    std::vector<std::list<CACHEMAP *>> cachemaplist;
    uint64_t memory_bytes = 0;    // size of the mapped objects
    int memory_objects = 0;       // their number
    time_t last_clean = 0;
    int clean_state = 0;          // 0 normal, 1 refused, 2 over budget, 3 deferred
    bool cleaning = false;
    std::list<Store> stores;      // configuration order
    std::list<Refresh> refreshes; // configuration order

    // The file deletion queue: its own mutex, taken under the section mutex
    // (never the other way round) and alone by the deletion thread.
    pthread_mutex_t unlink_lock;
    pthread_cond_t unlink_cond;   // CLOCK_MONOTONIC; signalled on every addition
    std::list<std::string> unlink_queue;  // oldest first
    int unlink_count = 0;
    // The path the deletion thread is removing right now (empty: none).  A
    // new file of that path waits until the removal has ended, so the
    // removal can never take the new file.
    std::string unlink_current;
    pthread_cond_t unlink_done;   // CLOCK_MONOTONIC; broadcast when a removal ends

    // Builds "cache" from the section file (ends the start when a field this
    // section reads is missing); fields 2, 10 and 11 start at 0.
    CacheSection();
    ~CacheSection() override;
    // Closes the current journals, rebuilds stores and refreshes from the
    // two subsections and re-attaches the objects (stores_update).  Mutex
    // held (the framework's write lock).  Reads and rewrites journals: the
    // one place where the disk is used under the mutex.
    void update() override;

    // ---- objects ----

    // Looks key up (flags without CACHE_WRITING; CACHE_OFFLINE lets
    // violations through) or creates its object (flags with CACHE_WRITING;
    // CACHE_PREFETCHED, CACHE_DISCARD and CACHE_FORCE are kept on it), with
    // header_text the response header as received.  A create needs conn.
    // Returns the object holding one reference for the caller (release it
    // with cache_close or invalidate), or null.  May map an object file,
    // check its digest, create its file (without the mutex) and clean.
    [[nodiscard]] CACHEMAP *cache_open(CONNECTION_T *conn, const char *key, const char *header_text,
                                       int flags);
    // Appends len downloaded bytes to an object the caller writes (one
    // writer per object).  Returns len, or -1 when the object was dropped
    // (too large, disk full) or was already invalid: nothing more is stored
    // for it.  Wakes readers; may clean.  Grows the file and copies without
    // the mutex.
    int add(CACHEMAP *object, const void *data, unsigned len);
    // The writer's own: grows the mapping (and file) for n more bytes and
    // counts them in size, or with n 0 trims the mapping to size.  Returns
    // the new size, or -1 when the store cannot hold the bytes (disk full;
    // nothing changed).  Without the mutex; takes the object's lock to
    // publish.
    int64_t resize(CACHEMAP *object, unsigned n);
    // Releases one reference; a writer (writer true) finishes the object:
    // it becomes complete and findable, or is freed when it is invalid, its
    // body is shorter or longer than its Content-Length said, or the whole
    // object is under minsize.  A writer's close trims, syncs and closes the
    // file and records the digest without the mutex.
    void cache_close(CACHEMAP *object, bool writer);
    // A reader's close with the mutex held.
    void close_locked(CACHEMAP *object);
    // Marks the object invalid (no longer found) and releases the caller's
    // reference; the last holder's release frees it.  Also for objects that
    // nobody holds (then freed at once).  invalidate takes the mutex.
    void invalidate(CACHEMAP *object);
    void invalidate_locked(CACHEMAP *object);
    // Invalidates the object of key; 1 when there was one.  Takes the mutex.
    int invalidate_key(const char *key);
    // Whether the object is stale and its response said must-revalidate,
    // proxy-revalidate or s-maxage: it is never served without the
    // origin's word (only the offline command still gets it).  Takes the
    // mutex.
    bool stale_forbidden(CACHEMAP *object);
    // The object's current age in seconds: how old it was when stored
    // plus the time since.  Takes the mutex.
    int64_t current_age(CACHEMAP *object);
    // Records how long the response that created the object took to come
    // (kept in memory only).  Takes the mutex.
    void response_delay_set(CACHEMAP *object, int64_t seconds);
    // Unmaps and forgets every object that nobody holds; files and journal
    // lines stay, so they return at the next journal load.  Takes the mutex.
    void force_clean();
    // The object's holders; exactly 1 (the caller alone) also marks it
    // invalid, so a download whose client went away is not kept.  Takes the
    // mutex.
    int refcount(CACHEMAP *object);
    // Flag access; get reads without a lock, set and unset take the mutex
    // and return the new flags.
    unsigned flag_get(CACHEMAP *object);
    unsigned flag_set(CACHEMAP *object, unsigned bits);
    unsigned flag_unset(CACHEMAP *object, unsigned bits);
    // Names of the set flags joined by ", " (empty without any); a new heap
    // string (free()).
    [[nodiscard]] char *flag_string(const CACHEMAP *object) const;
    // 1 when the table holds key in any state.  Takes the mutex.
    int exists(const char *key);
    // Table access; mutex held.  hash_find returns the object or null.
    CACHEMAP *hash_find(const char *key) const;
    void hash_add(CACHEMAP *object);
    void hash_remove(CACHEMAP *object);

    // Writes the body to the server socket (which 1) or the client socket
    // (other values) of conn.  The caller holds the object.  An object being
    // written is followed until its writer finishes; one that is dropped
    // meanwhile sets CONN_TRANSFER_FAILED on conn (the client got a part).
    // Returns the body bytes handed to the socket, or -1 when a write
    // failed.  Blocks on the socket with no lock held.
    int64_t send(CACHEMAP *object, CONNECTION_T *conn, int which);
    // send to the client in chunked coding written here, one chunk per
    // piece, for a reader whose response header said chunked.  The last
    // chunk goes out only when the whole body did: a body whose download
    // failed (CONN_TRANSFER_FAILED set) ends without it.
    int64_t send_chunked(CACHEMAP *object, CONNECTION_T *conn);
    // A copy of the stored response header text: a new heap string (free()),
    // or null when the object holds none.  The caller holds the object; a
    // writer may go on meanwhile.
    [[nodiscard]] char *header_text(CACHEMAP *object);
    // A copy of the stored response header as parsed (http_header_free),
    // which is what parsing header_text would give: for a complete object
    // whose header has no variant line.  Null otherwise.  The caller holds
    // the object.
    [[nodiscard]] HEADER *header_copy(CACHEMAP *object);
    // A copy of the body once the writer has finished (waits for it).  New
    // buffer owned by the caller; null when the body is too large for a
    // Filebuf.  The caller holds the object.  Blocks without a lock held
    // while copying.
    [[nodiscard]] Filebuf *read_filebuf(CACHEMAP *object);
    // Sends the progress page "downloading" (status 200) with TRANSFERRED,
    // MTIME and SIZE set from the object.  The caller holds the object.
    // Blocks on the client with no lock held.
    void send_status(CONNECTION_T *conn, CACHEMAP *object);
    // Access time (and with also_mtime 1 the modification time) = now, the
    // file's times (set after the mutex is let go, and only when they
    // change), a journal line.  touch takes the mutex.
    void touch(CACHEMAP *object, int also_mtime);
    void touch_locked(CACHEMAP *object, int also_mtime);
    // A revalidated object counts as stored now: CACHE_VALIDATE cleared,
    // touched with the modification time.  Takes the mutex.
    void validated(CACHEMAP *object);
    // A revalidated object whose stored header changes: a new object of the
    // same key with header_text and the held object's body takes its place
    // (a new file, written without the mutex; its size, the store's usage
    // and the digest set again; one journal line), counting as stored now.
    // The old one leaves the table and its file at once; readers holding it
    // finish on its own bytes.  Returns the new object holding the caller's
    // reference (the old one's is released), or null with nothing changed
    // (the object is not complete and current, or temporary, another
    // replacement is under way, or the new file could not be written).
    // Takes the mutex.
    [[nodiscard]] CACHEMAP *replace_header(CACHEMAP *object, const char *header_text);
    // Marks a held object invalid (no longer found, a journal line) while
    // the caller goes on reading it; the caller's close frees it.  Takes
    // the mutex.
    void retire(CACHEMAP *object);
    // Fields 7 and 8 (ICP port, 0 = none; reply wait in milliseconds).
    int icpport_get() const;
    int icptimeout_get() const;

    // ---- freshness ----

    // Request-driven validation: sets CACHE_VALIDATE on the request URL's
    // object when the object is expired or the request's Cache-Control asks
    // for it (a prefetched object is left alone).  Takes the mutex.
    void check(HEADER *request);
    // The same judgement of the object the request already holds (its own
    // lookup's result), in one hold of the mutex and without a lookup,
    // reference or journal line of its own.
    void check_object(HEADER *request, CACHEMAP *object);
    // A lookup of the request's URL (as cache_open with flags) that also
    // judges the object found as check_object would, in the same hold of
    // the mutex, wherever that judgement cannot differ from one made after
    // the lookup (*judged true): the object is found complete or followed
    // as written, has no Vary (another user's variant is never judged),
    // the lookup is not offline, the request has no Cache-Control and
    // debug logging is off (either would log the judgement's own lines,
    // which come after the hit's).  Otherwise *judged is false and the
    // caller judges with check_object.
    [[nodiscard]] CACHEMAP *open_judged(const HEADER *request, int flags, bool *judged);
    // Fills the object's Refresh values from the first applicable rule
    // (with conn: whose profiles match; without: the first without
    // profiles); a rule that does not cache marks the object invalid unless
    // it has CACHE_FORCE.  Mutex held.
    void select_refresh(CONNECTION_T *conn, CACHEMAP *object);
    // Recomputes expires, lm_expiry, last_modified, CACHE_EXPIRED and
    // CACHE_VIOLATION from the stored header (its dates are read once per
    // header).  Mutex held.
    void check_header(CACHEMAP *object);

    // ---- stores, files and journals (mutex held) ----

    // Chooses the store of a new object (or none: memory only).  conn must
    // not be null.
    void select_store(CONNECTION_T *conn, CACHEMAP *object);
    // Writes the object's file path "dir/xx/md5-of-key" into buf (size
    // bytes); returns the subdirectory number.
    int filename(const CACHEMAP *object, char *buf, int size) const;
    // Whether a lookup of the object checks its digest (its store verifies).
    bool md5_wanted(const CACHEMAP *object) const;
    // Judges the digest got of the object's bytes (computed without the
    // mutex): 1 when it passes, recording it where no digest is, 0 on a
    // mismatch (logged).  An object without a verifying store passes and
    // keeps "0".
    int md5_check(CACHEMAP *object, const char *got);
    // Queues the object's line for its store's journal (may queue a
    // rewrite); the line is written once the mutex is let go.  1; memory-only
    // objects: 1, nothing queued.
    int journal_add(CACHEMAP *object);
    // Rewrites a store's journal from the table (at most every 30 s) at
    // once, with the lines queued before.  A journal that cannot be written
    // whole leaves the old one in place.  Uses the disk under the mutex: for
    // update() and checks.
    void journal_write(Store *store);
    // Loads a store's objects from its journal.
    void journal_read(Store *store);
    // Re-attaches the objects to rebuilt stores: loads and rewrites every
    // store's journal.
    void stores_update();
    // Drops an unmapped object's file: queued for deletion, counters
    // adjusted, CACHE_DISK cleared.
    void disk_delete(CACHEMAP *object);
    // Writes every journal line queued so far.  Without the mutex.
    void journal_flush();

    // ---- objects in memory (mutex held) ----

    // Unmaps a mapped object, keeping its record (the pages are given back
    // once the mutex is let go).
    void mem_delete(CACHEMAP *object);
    // Frees a record: its descriptor, header, key.  It must be out of the
    // table already.
    void cache_free(CACHEMAP *object);

    // ---- eviction and deletion ----

    // One clean (eviction): mutex held.
    void clean();
    // Queues a copy of path for deletion.  Takes unlink_lock: callable with
    // or without the section mutex.
    void unlink_list_add(const char *path);
    // Cancels every queued deletion of path before a new file of that path
    // is made, and waits (at most CACHE_UNLINK_WAIT_MS) while the deletion
    // thread is removing that very path.  true when the path is free for a
    // new file; false when its removal is still under way (the new object
    // then keeps no file).  Takes unlink_lock; called by the writer without
    // the cache mutex.
    bool unlink_list_zap(const char *path);
    // Deletes the oldest queued file, waiting up to wait_ms (-1: until one
    // comes) for one, then pauses 10 ms so deletions stay at 100 per second.
    // The path is marked as being removed (unlink_current) from the moment
    // it leaves the queue until the removal has ended.  Returns 1 when an
    // entry was taken, 0 when none came.  Takes unlink_lock alone; removes
    // and logs without it.
    int unlink_next(int wait_ms);
    // The deletion loop of the service thread; never returns.  Also does
    // the disk work that callers holding the mutex by hand left behind.
    [[noreturn]] void unlink_thread();

private:
    class Region;
    struct LookupPlan;
    struct CreatePlan;

    // Disk work queued under the mutex (cache mutex).
    std::unique_ptr<CacheDeferred> deferred_;
    // Set while deferred_ holds work that no operation took with it.
    std::atomic<bool> deferred_waiting_{false};
    // Lookups wait on it (with the cache mutex) while an object is busy.
    pthread_cond_t busy_cond;

    time_t interval() const;
    uint32_t memory_target() const;
    bool memory_over() const;
    void set_flags_locked(CACHEMAP *object, unsigned set, unsigned clear);
    void clean_test_locked(const CACHEMAP *object);
    void refuse_pause_locked(time_t now);
    void log_memory_line_locked();
    void log_memory_line();
    void release_locked(CACHEMAP *object);
    void free_locked(CACHEMAP *object);
    void remove_unheld_locked(CACHEMAP *object, bool queue_file);
    const std::string &path_of_locked(CACHEMAP *object);
    void times_queue_locked(CACHEMAP *object);
    void journal_note_locked(Store *store);
    void judge_locked(CACHEMAP *object, const HEADER *request, time_t now);
    std::string journal_snapshot_locked(const Store *store) const;
    void journal_rewrite_locked(Store *store);
    void journal_close_locked(Store *store);
    void journals_locked(std::vector<std::shared_ptr<CacheJournal>> *out);
    int64_t reserve(CACHEMAP *object, uint64_t n);
    int64_t send_body(CACHEMAP *object, CONNECTION_T *conn, int which, bool chunked);

    // cache_open's lookup; returns with the mutex held in *held, so that a
    // caller may go on with the object found in the same hold.
    CACHEMAP *open_read(const char *key, int flags, std::optional<Region> *held);
    // The steps of a lookup.
    CACHEMAP *lookup_find_locked(const char *key, time_t now, LookupPlan *plan);
    void lookup_prepare(CACHEMAP *object, LookupPlan *plan);
    CACHEMAP *lookup_settle_locked(CACHEMAP *object, LookupPlan *plan, time_t now);
    CACHEMAP *lookup_check_locked(CACHEMAP *object, int flags, time_t now);
    // The steps of a create.
    bool create_displace_locked(CACHEMAP *old, time_t now);
    CACHEMAP *create_insert_locked(CONNECTION_T *conn, const char *key, int flags, time_t now);
    bool create_admit_locked(CACHEMAP *object, CONNECTION_T *conn, CreatePlan *plan, time_t now);
    // Both end so.
    CACHEMAP *refuse_locked(CACHEMAP *object, time_t now);
    void tail_locked(CACHEMAP *result, time_t now);
    // The steps of a clean.
    void clean_refuse_locked(time_t now);
    bool clean_survey_locked(time_t *oldest, time_t *newest) const;
    void clean_targets_locked();
    void clean_passes_locked(time_t oldest, time_t newest, time_t now);
    void clean_object_locked(CACHEMAP *object, time_t threshold, time_t now);
    void clean_report_locked(time_t now);
    // The steps of a writer's close.
    void writer_finish(CACHEMAP *object, bool want_digest, char digest[33]);
    void writer_close_locked(CACHEMAP *object, bool finished, const char *digest);
};

// The reserved line of a stored header whose response had Vary: the MD5
// (32 hex digits) of the request fields the Vary names, as the request went
// upstream.  The values themselves are never kept (cookies are secrets).
// The line is never sent on, and is removed from every response received.
constexpr char CACHE_VARIANT_FIELD[] = "X-Velkaro-Variant";

// Whether a cache that users share may keep the response to request (null:
// judge the response alone): neither says no-store, the response is not
// private, sets no cookie and does not vary on "*".  Judged on the fields
// as received, before the header filter and the cookie rules.
bool cache_storable(const HEADER *request, const HEADER *response);
// The digest of the request fields that the comma list vary names, as
// conn's request goes upstream: after the header filter, with the cookie
// rules applied and the proxy's own Accept-Encoding choice.  Field names
// are compared without regard to case, every line of a field counts, and a
// field absent from two requests is alike in both.
std::string cache_variant_digest(CONNECTION_T *conn, const char *vary);
// Whether the held object is the variant of conn's request: it has no
// Vary, or its stored digest is conn's.  The caller holds the object.
bool cache_variant_matches(CONNECTION_T *conn, const CACHEMAP *object);
// The header text to store for conn's response: the text as received
// without the lines kept to one hop, with the variant line when the
// response has Vary.
std::string cache_stored_text(CONNECTION_T *conn, const HEADER *response);
// text (a header block) without the reserved variant lines; text itself
// when it has none.
std::string cache_strip_reserved(const char *text);
// A stored header text updated by a 304: the 304's fields replace the
// stored ones of the same names, except the framing and coding fields,
// the hop-by-hop ones and those its Connection names, Proxy-Authenticate,
// Proxy-Authentication-Info and the variant line.
std::string cache_merge_not_modified(const char *stored, const HEADER *not_modified);

// Created by config at start-up; used by plug-ins (flag_get).
extern CacheSection *cache_section;

// While utc_time() is earlier than next_cache + 120 s nothing is cacheable.
// Written under the write lock of no_cache (an internal-level lock, taken
// under the cache mutex or alone); read without it.
extern std::atomic<time_t> next_cache;
extern pthread_rwlock_t no_cache;

// 1 when the message may be served from or stored in the cache: a response
// with status 200; an absolute-URL GET request without Authorization,
// Range or a user other than "anonymous".  cacheable also answers 0 while
// caching is paused (next_cache) and while no cache section exists.
int cacheable(const HEADER *header);
int cacheable2(const HEADER *header);

// After a successful (2xx or 3xx) answer from upstream to a request whose
// method may change the resource (anything but GET, HEAD, OPTIONS, TRACE
// and CONNECT): drops the stored objects of the request's URL and of its
// Location and Content-Location when they name the same origin.
void cache_invalidate_after(const HEADER *request, const HEADER *response);

// A copy of the object's body without locking or waiting (the caller makes
// sure the writer has finished).  New buffer, or null when too large.
[[nodiscard]] Filebuf *cache_to_filebuf(const CACHEMAP *object);

// Thread start of the deletion thread: runs cache_section->unlink_thread().
void *unlink_thread(void *argument);
