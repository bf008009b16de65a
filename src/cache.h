#pragma once
// Stand-in for the cache unit, until the cache is built: only the cache
// object record, so that code which reads an object's stored times can be
// written against it.  Nothing creates an object yet, so no request ever
// holds one and nothing is ever found in the cache.
#include <cstdint>
#include <ctime>
#include <pthread.h>

struct HEADER;
struct CONNECTION_T;
class Filebuf;
class Store;

// One cached object.  Times run on the utc_time() clock.
struct CACHEMAP {
    pthread_cond_t cond;            // initialised only with cond_ready
    int fd = -1;
    char *key = nullptr;            // owned: the request URL
    char *addr = nullptr;           // mapping: stored header text, then the body
    int refcount = 0;
    unsigned size = 0;
    unsigned len = 0;
    unsigned start = 0;             // offset of the body
    unsigned flags = 0;
    HEADER *header = nullptr;       // owned: the stored response header, parsed
    Store *store = nullptr;
    char md5[33] = "0";
    time_t atime = 0;
    time_t mtime = 0;               // when stored or last validated
    time_t expires = 0;
    time_t lm_expiry = 0;
    time_t last_modified = 0;
    unsigned min_lm_age = 0;
    unsigned max_age = 0;
    unsigned max_age_without_expiry = 0;
    unsigned lm_factor = 0;
};

// Object flags (CACHEMAP.flags).
enum CacheFlag : unsigned {
    CACHE_WRITING = 0x1,      // being written; as a cache_open argument: create
    CACHE_INVALID = 0x2,      // no longer found; freed when its last holder lets go
    CACHE_EXPIRED = 0x4,      // stale by its stored header and Refresh values
    CACHE_VALIDATE = 0x8,     // must be revalidated before it is served
    CACHE_PREFETCHED = 0x10,  // stored by the prefetcher, or continued without its client
    CACHE_VIOLATION = 0x20,   // the stored response said no-cache or no-store
    CACHE_OFFLINE = 0x40,     // cache_open argument only
    CACHE_DISK = 0x80,        // has a file in its store
    CACHE_MEM = 0x100,        // mapped in memory
    CACHE_COND_READY = 0x200, // cond is initialised
    CACHE_CLEAN = 0x400,      // the body passed the response checks
    CACHE_BUFFERWAIT = 0x800, // the client got the progress page; the download goes on
    CACHE_DISCARD = 0x1000,   // temporary object holding a body buffered for processing
    CACHE_FORCE = 0x2000,     // kept whatever its size and the Refresh rule
};

// The operations on objects that a request holds.  Stand-ins: no object is
// ever found or created (cache_open gives null and nothing is cacheable),
// so nothing reaches the others but an object a caller made itself; they
// keep its flags as asked, store, send and release nothing.
class CacheSection {
public:
    // Looks key up (flags without CACHE_WRITING; CACHE_OFFLINE lets objects
    // the server marked uncacheable be found) or creates an object for it
    // with header_text as its stored header (flags with CACHE_WRITING).
    // Returns the object holding one reference, or null.  (Stand-in: null.)
    CACHEMAP *cache_open(CONNECTION_T *conn, const char *key, const char *header_text,
                         unsigned flags);
    // Appends downloaded bytes; len, or -1 when the object was dropped.
    // (Stand-in: len, nothing stored.)
    int add(CACHEMAP *object, const void *data, unsigned len);
    // The object's flags; sets bits and returns the new flags.
    unsigned flag_get(CACHEMAP *object);
    unsigned flag_set(CACHEMAP *object, unsigned bits);
    // Records a successful validation (times and journal).  (Stand-in:
    // nothing.)
    void validated(CACHEMAP *object);
    // Writes the stored body to the server (which 1) or the client; the
    // bytes sent.  (Stand-in: 0, nothing written.)
    int64_t send(CACHEMAP *object, CONNECTION_T *conn, int which);
    // A copy of the stored body, owned by the caller.  (Stand-in: an empty
    // buffer.)
    Filebuf *read_filebuf(CACHEMAP *object);
    // Sends the download progress page of object.  (Stand-in: nothing.)
    void send_status(CONNECTION_T *conn, CACHEMAP *object);
    // Request-driven validation: marks the request's object for
    // revalidation when the request or its age asks for it.  (Stand-in:
    // nothing.)
    void check(HEADER *request);
    // Releases the caller's reference; a writer finishes the object.
    void cache_close(CACHEMAP *object, bool writer);
    // Marks the object invalid and releases the caller's reference.
    void invalidate(CACHEMAP *object);
    // Clears bits in the object's flags; returns the new flags.
    unsigned flag_unset(CACHEMAP *object, unsigned bits);
};

// The section; the stand-in lives for the whole process.
extern CacheSection *cache_section;

// Whether a request or response header may be cached (or, for a request,
// looked up).  (Stand-in: 0, nothing is.)
int cacheable(const HEADER *header);
