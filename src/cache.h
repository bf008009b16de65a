#pragma once
// The object cache: the section "cache", its table of cached responses
// (CACHEMAP, keyed by request URL), each mapped into memory from a file in a
// disk store or held in anonymous memory; the disk stores with their object
// files and journals; freshness and cacheability; eviction and the thread
// that deletes object files.
//
// Every object field and counter is guarded by the section mutex
// (Section::mutex_lock).  The deletion queue has a mutex of its own, taken
// under the section mutex and never the other way round; next_cache has
// the read-write lock no_cache, also taken under the section mutex.
#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "misc.h"
#include "section.h"

struct HEADER;
struct CONNECTION_T;
class Filebuf;
struct Store;

// Object flags (CACHEMAP.flags), read and changed through the section's
// operations only.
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
    pthread_cond_t cond;            // initialised only with cond_ready (CLOCK_MONOTONIC)
    int fd = -1;                    // the object's file while it is written
    char *key = nullptr;            // owned (free()): the request URL
    char *addr = nullptr;           // mapping: stored header text, then the body
    int refcount = 0;               // holders; 0 = the object may be evicted
    uint64_t size = 0;              // bytes stored, header text included
    uint64_t len = 0;               // length of the mapping (at least size)
    unsigned start = 0;             // offset of the body = length of the header text
    unsigned flags = 0;             // CacheFlag bits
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
// run-time state, guarded by the section mutex.
struct Store {
    int enabled = 0;              // new objects may be placed here
    std::string comment;
    StringList profiles;          // condition for new objects
    std::string directory;        // empty: the store is not used at all
    uint64_t size = 0;            // capacity in bytes; 0 = no new objects
    unsigned free_extra = 0;      // what a clean frees from a full store
    int verify_md5 = 0;           // 1 = object files are checked against their digest

    int fd = -1;                  // journal, open for appending; -1 closed
    unsigned lines = 0;           // journal lines since it was opened or rewritten
    int entries = 0;              // objects with a file here
    uint64_t used = 0;            // bytes of those files
    bool diskfull = false;
    time_t last_rewrite = 0;      // 0 = none yet
    int64_t target = 0;           // what a clean reduces used to
    bool broken_line = false;     // the journal's last line lacks its newline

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
// deleted.  Operations without _unlocked (or a note) take the section mutex
// themselves; the _unlocked ones and the helpers marked "mutex held" expect
// the caller to hold it.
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
    // held (the framework's write lock).  Reads and rewrites journals.
    void update() override;

    // ---- objects ----

    // Looks key up (flags without CACHE_WRITING; CACHE_OFFLINE lets
    // violations through) or creates its object (flags with CACHE_WRITING;
    // CACHE_PREFETCHED, CACHE_DISCARD and CACHE_FORCE are kept on it), with
    // header_text the response header as received.  A create needs conn.
    // Returns the object holding one reference for the caller (release it
    // with cache_close or invalidate), or null.  May map an object file and
    // clean.  Takes the mutex.
    [[nodiscard]] CACHEMAP *cache_open(CONNECTION_T *conn, const char *key, const char *header_text,
                                       int flags);
    // Appends len downloaded bytes to an object the caller writes.  Returns
    // len, or -1 when the object was dropped (too small, too large, disk
    // full) or was already invalid: nothing more is stored for it.  Wakes
    // readers; may clean.  add takes the mutex, add_unlocked expects it.
    int add(CACHEMAP *object, const void *data, unsigned len);
    int add_unlocked(CACHEMAP *object, const void *data, unsigned len);
    // Grows the mapping (and file) for n more bytes and counts them in size,
    // or with n 0 trims the mapping to size.  Returns the new size, or -1
    // when the store cannot hold the bytes (disk full; nothing changed).
    // Mutex held.
    int64_t resize(CACHEMAP *object, unsigned n);
    // Releases one reference; a writer (writer true) finishes the object:
    // it becomes complete and findable, or is freed when it is invalid or
    // its body is shorter or longer than its Content-Length said.
    // cache_close takes the mutex, close_unlocked expects it.
    void cache_close(CACHEMAP *object, bool writer);
    void close_unlocked(CACHEMAP *object, bool writer);
    // Marks the object invalid (no longer found) and releases the caller's
    // reference; the last holder's release frees it.  Also for objects that
    // nobody holds (then freed at once).  invalidate takes the mutex.
    void invalidate(CACHEMAP *object);
    void invalidate_unlocked(CACHEMAP *object);
    // Invalidates the object of key; 1 when there was one.  Takes the mutex.
    int invalidate_key(const char *key);
    // Unmaps and forgets every object that nobody holds; files and journal
    // lines stay, so they return at the next journal load.  Takes the mutex.
    void force_clean();
    // The object's holders; exactly 1 (the caller alone) also marks it
    // invalid, so a download whose client went away is not kept.  Takes the
    // mutex.
    int refcount(CACHEMAP *object);
    // Flag access under the mutex; set and unset return the new flags.
    unsigned flag_get(CACHEMAP *object);
    unsigned flag_set(CACHEMAP *object, unsigned bits);
    unsigned flag_unset(CACHEMAP *object, unsigned bits);
    // Names of the set flags joined by ", " (empty without any); a new heap
    // string (free()).  Reads the flags without locking: hold the mutex or
    // the object.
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
    // A copy of the body once the writer has finished (waits for it).  New
    // buffer owned by the caller; null when the body is too large for a
    // Filebuf.  The caller holds the object.  Blocks without the mutex held
    // while copying.
    [[nodiscard]] Filebuf *read_filebuf(CACHEMAP *object);
    // Sends the progress page "downloading" (status 200) with TRANSFERRED,
    // MTIME and SIZE set from the object.  The caller holds the object.
    // Blocks on the client with no lock held.
    void send_status(CONNECTION_T *conn, CACHEMAP *object);
    // Access time (and with also_mtime 1 the modification time) = now, the
    // file's times, a journal line.  touch takes the mutex.
    void touch(CACHEMAP *object, int also_mtime);
    void touch_unlocked(CACHEMAP *object, int also_mtime);
    // A revalidated object counts as stored now: CACHE_VALIDATE cleared,
    // touched with the modification time.  Takes the mutex.
    void validated(CACHEMAP *object);
    // Fields 7 and 8 (ICP port, 0 = none; reply wait in milliseconds).
    int icpport_get() const;
    int icptimeout_get() const;

    // ---- freshness ----

    // Request-driven validation: sets CACHE_VALIDATE on the request URL's
    // object when the object is expired or the request's Cache-Control asks
    // for it (a prefetched object is left alone).  Takes the mutex.
    void check(HEADER *request);
    // Fills the object's Refresh values from the first applicable rule
    // (with conn: whose profiles match; without: the first without
    // profiles); a rule that does not cache marks the object invalid unless
    // it has CACHE_FORCE.  Mutex held.
    void select_refresh(CONNECTION_T *conn, CACHEMAP *object);
    // Recomputes expires, lm_expiry, last_modified, CACHE_EXPIRED and
    // CACHE_VIOLATION from the stored header.  Mutex held.
    void check_header(CACHEMAP *object);

    // ---- stores, files and journals (mutex held) ----

    // Chooses the store of a new object (or none: memory only).  conn must
    // not be null.
    void select_store(CONNECTION_T *conn, CACHEMAP *object);
    // Writes the object's file path "dir/xx/md5-of-key" into buf (size
    // bytes); returns the subdirectory number.
    int filename(const CACHEMAP *object, char *buf, int size) const;
    // 1 when the object passes its store's digest check (recording a digest
    // where none is), 0 on a mismatch.  Reads the whole mapping.
    int md5_check(CACHEMAP *object);
    // Appends the object's line to its store's journal (may rewrite it).
    // 1, or -1 when the journal cannot be opened; memory-only objects: 1.
    int journal_add(CACHEMAP *object);
    // Rewrites a store's journal from the table (at most every 30 s).  A
    // journal that cannot be written whole leaves the old one in place.
    void journal_write(Store *store);
    // Loads a store's objects from its journal.
    void journal_read(Store *store);
    // Re-attaches the objects to rebuilt stores: loads and rewrites every
    // store's journal.
    void stores_update();
    // Drops an unmapped object's file: queued for deletion, counters
    // adjusted, CACHE_DISK cleared.
    void disk_delete(CACHEMAP *object);

    // ---- objects in memory (mutex held) ----

    // Unmaps a mapped object, keeping its record.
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
    // then keeps no file).  Takes unlink_lock; called under the section
    // mutex, it holds that mutex only for the one removal in progress.
    bool unlink_list_zap(const char *path);
    // Deletes the oldest queued file, waiting up to wait_ms (-1: until one
    // comes) for one, then pauses 10 ms so deletions stay at 100 per second.
    // The path is marked as being removed (unlink_current) from the moment
    // it leaves the queue until the removal has ended.  Returns 1 when an
    // entry was taken, 0 when none came.  Takes unlink_lock alone; removes
    // and logs without it.
    int unlink_next(int wait_ms);
    // The deletion loop of the service thread; never returns.
    [[noreturn]] void unlink_thread();

private:
    time_t interval() const;
    uint32_t memory_target() const;
    bool memory_over() const;
    void wake(CACHEMAP *object);
    void map_file(CACHEMAP *object);
    int file_create(CACHEMAP *object);
    void drop(CACHEMAP *object);
    void clean_test(const CACHEMAP *object);
    void refuse_pause(time_t now);
    void log_memory_line();
    void release_locked(CACHEMAP *object);
    bool stored_header_parse(CACHEMAP *object);
    void remove_unheld(CACHEMAP *object, bool queue_file);
    int64_t send_body(CACHEMAP *object, CONNECTION_T *conn, int which, bool chunked);
};

// Created by config at start-up; used by plug-ins (flag_get).
extern CacheSection *cache_section;

// While utc_time() is earlier than next_cache + 120 s nothing is cacheable.
// Written under the write lock of no_cache (an internal-level lock, taken
// under the cache mutex or alone).
extern time_t next_cache;
extern pthread_rwlock_t no_cache;

// 1 when the message may be served from or stored in the cache: a response
// with status 200; an absolute-URL GET request without Authorization,
// Range or a user other than "anonymous".  cacheable also answers 0 while
// caching is paused (next_cache) and while no cache section exists.
int cacheable(const HEADER *header);
int cacheable2(const HEADER *header);

// A copy of the object's body without locking or waiting (the caller makes
// sure the writer has finished).  New buffer, or null when too large.
[[nodiscard]] Filebuf *cache_to_filebuf(const CACHEMAP *object);

// Thread start of the deletion thread: runs cache_section->unlink_thread().
void *unlink_thread(void *argument);
