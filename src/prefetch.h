#pragma once
// Prefetching: the "prefetch" section.  Links of fetched pages, and URLs
// asked for by the "prefetch" command or the interface, are queued here and
// fetched ahead into the cache by worker threads of their own.
//
#include <pthread.h>

#include <list>
#include <string>

#include "section.h"

class HTMLStream;
struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;
struct htmlstream_node;
struct URL;

// Global field positions.
enum PrefetchGlobal {
    PREFETCH_GLOBAL_ENABLED = 0,  // 0: no link is taken from pages
    PREFETCH_THREADS = 1,         // worker threads, started once
    PREFETCH_QUEUESIZE = 2,       // most entries in the queue
    PREFETCH_HOSTLIMIT = 3,       // most queued entries of one host, 0: no limit
};

// Rule field positions (subsection 0 of the section file, "rule").
enum PrefetchField {
    PREFETCH_ENABLED = 0,
    PREFETCH_COMMENT = 1,
    PREFETCH_PROFILES = 2,
    PREFETCH_TAG = 3,
    PREFETCH_ATTRIBUTE = 4,
    PREFETCH_PATTERN = 5,
    PREFETCH_MAX_SIZE = 6,
    PREFETCH_MAX_DEPTH = 7,
};

// Download allowance of an entry that has none.
constexpr unsigned PREFETCH_UNLIMITED = 0xFFFFFFFFu;

// One rule: which tag's attribute holds the links to follow.  Owns its
// compiled expression (copies compile their own).
struct Prefetch {
    int enabled = 0;
    std::string comment;
    StringList profiles;     // profile condition (profile_find)
    std::string tag;         // empty: rule inactive
    std::string attribute;   // empty: rule inactive
    std::string pattern;     // on the link's URL text; empty: any URL
    unsigned max_size = 0;   // allowance of each fetch, 0: unlimited
    int max_depth = 0;       // follow links from pages below this depth, 0: unlimited
    regex_t *pattern_re = nullptr;  // null when empty or not compiling

    explicit Prefetch(const Item &item);
    Prefetch(const Prefetch &other);
    Prefetch &operator=(const Prefetch &) = delete;
    ~Prefetch();
};

// One queued fetch.  Freed with prefetch_queue_free.
struct PREFETCH_QUEUE {
    PREFETCH_QUEUE *next = nullptr;
    unsigned clientid = 0;   // client number of the thread that queued it (log context)
    int depth = 0;           // link depth of the page to fetch
    unsigned size = PREFETCH_UNLIMITED;  // download allowance
    URL *url = nullptr;      // owned
    std::list<HTTP_HEADER> *headers = nullptr;  // owned copy of a request's lines, or null
};

// Frees the URL, the header list and the entry; null is fine.
void prefetch_queue_free(PREFETCH_QUEUE *entry);

class PrefetchSection : public Section {
public:
    int *enabled = nullptr;    // value of global field 0
    int *threads = nullptr;    // value of global field 1
    int *queuesize = nullptr;  // value of global field 2
    int *hostlimit = nullptr;  // value of global field 3

    // The queue, guarded by the section mutex: head, tail and count.
    PREFETCH_QUEUE *queue = nullptr;
    PREFETCH_QUEUE *queue_tail = nullptr;
    int queue_count = 0;
    // Signalled on every addition; waited on with cond_wait.
    pthread_cond_t cond;
    std::list<Prefetch> rules;  // guarded by the section mutex

    // Builds "prefetch" (lock mode 1) from the section file with an empty
    // queue.  Ends the start when the section file lacks a field it reads.
    PrefetchSection();
    // Rebuilds the rules from subsection 0.  Called with the mutex held.
    void update() override;
    StringList item_pattern_errors(const Item &item) const override;
    // Frees whatever is still queued.
    ~PrefetchSection() override;

    // Starts `threads` workers (prefetch_thread); called once at start-up.
    // A thread that cannot be created is not started.
    void init_threads();
    // Prepares link extraction for a response that passed the content-type
    // filter: with the section enabled, a text/html response on a
    // connection without CONN_SSL gets an HTML stream (when it has none)
    // with prefetch_callback for the tag of every rule whose profiles match
    // and whose tag and attribute are set.  Takes the mutex.
    void setup_callbacks(CONNECTION_T *conn);
    // Queues a fetch of url with a copy of headers (may be null), the
    // download allowance size and the link depth; takes ownership of url in
    // every case.  A full queue, a host at its limit, a URL already cached
    // or already queued drops it.  Takes the mutex.
    void queue_add(URL *url, const std::list<HTTP_HEADER> *headers, unsigned size, int depth);
};

// The tag callback registered by setup_callbacks; arg is the connection.
// Queues the first link of the first rule that yields one (the rule's
// size, the page's depth + 1).  Takes the mutex, released before queueing.
// Returns 0.
int prefetch_callback(HTMLStream *stream, htmlstream_node *node, void *arg);

// Worker loop over the queue: waits for an entry, fetches it with the
// entry's client number as log context, frees it.  Never returns.
void prefetch_thread(PrefetchSection *section);
// Thread start of a worker: prefetch_thread(arg).
void *prefetch_thread_start(void *arg);
// Fetches one entry into the cache on a connection without a client,
// marking the calling thread's slot meanwhile.  1 when a fetch was made, 0
// when the URL was already cached.  Hold no section lock.
int protocol_prefetch(PREFETCH_QUEUE *entry);

// The URL a link value names on the page of request: a value with ':'
// anywhere is parsed as absolute (null when it does not parse); else it is
// taken relative to the request's scheme, host, port and path, cleaned by
// url_path_fix.  New URL (url_free) or null.
URL *prefetch_link_url(const HEADER *request, const char *value);

// Created by config at start-up, between the url-filtering and cache
// sections; null before.
extern PrefetchSection *prefetch_section;
