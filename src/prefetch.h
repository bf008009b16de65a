#pragma once
// Prefetching: links of fetched pages queued and fetched ahead into the
// cache by worker threads of their own.
//
// Stand-in: the "prefetch" section, its rules, queue and workers arrive
// with the cache work.  Until then nothing is ever queued and no response
// gets link extraction.
#include <list>

struct CONNECTION_T;
struct HTTP_HEADER;
struct URL;

class PrefetchSection {
public:
    // Prepares link extraction for a response that passed the content-type
    // filter (an HTML stream with link callbacks).  (Stand-in: nothing.)
    void setup_callbacks(CONNECTION_T *conn);
    // Queues a fetch of url with a copy of headers (may be null), the
    // download allowance size and the link depth; takes ownership of url in
    // every case.  (Stand-in: frees url, queues nothing.)
    void queue_add(URL *url, const std::list<HTTP_HEADER> *headers, unsigned size, int depth);
};

// The one instance; never deleted.
extern PrefetchSection *prefetch_section;
