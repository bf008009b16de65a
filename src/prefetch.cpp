#include "prefetch.h"

#include <strings.h>

#include <cstdlib>
#include <memory>

#include "cache.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "threads.h"
#include "url.h"

PrefetchSection *prefetch_section = nullptr;

namespace {

struct CharFree {
    void operator()(char *p) const { free(p); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Rules

Prefetch::Prefetch(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[PREFETCH_ENABLED].value;
    comment = f[PREFETCH_COMMENT].text;
    profiles = f[PREFETCH_PROFILES].strings;
    tag = f[PREFETCH_TAG].text;
    attribute = f[PREFETCH_ATTRIBUTE].text;
    pattern = f[PREFETCH_PATTERN].text;
    max_size = f[PREFETCH_MAX_SIZE].uvalue;
    max_depth = f[PREFETCH_MAX_DEPTH].value;
    if (!pattern.empty()) pattern_re = reg_compile(pattern.c_str(), 1);
}

Prefetch::Prefetch(const Prefetch &o)
    : enabled(o.enabled), comment(o.comment), profiles(o.profiles), tag(o.tag),
      attribute(o.attribute), pattern(o.pattern), max_size(o.max_size), max_depth(o.max_depth) {
    if (!pattern.empty()) pattern_re = reg_compile(pattern.c_str(), 1);
}

Prefetch::~Prefetch() {
    if (pattern_re != nullptr) reg_free(pattern_re);
}

// ---------------------------------------------------------------------------
// Queue entries

void prefetch_queue_free(PREFETCH_QUEUE *entry) {
    if (entry == nullptr) return;
    url_free(entry->url);
    delete entry->headers;
    delete entry;
}

// ---------------------------------------------------------------------------
// Section

PrefetchSection::PrefetchSection() : Section("prefetch", 1) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(PREFETCH_GLOBAL_ENABLED, flag);
    require_global(PREFETCH_THREADS, {FIELD_INT});
    require_global(PREFETCH_QUEUESIZE, {FIELD_INT});
    require_global(PREFETCH_HOSTLIMIT, {FIELD_INT});
    require_item(0, PREFETCH_ENABLED, flag);
    require_item(0, PREFETCH_COMMENT, text);
    require_item(0, PREFETCH_PROFILES, {FIELD_STRING_LIST});
    require_item(0, PREFETCH_TAG, text);
    require_item(0, PREFETCH_ATTRIBUTE, text);
    require_item(0, PREFETCH_PATTERN, text);
    require_item(0, PREFETCH_MAX_SIZE, {FIELD_FILE_SIZE, FIELD_UINT});
    require_item(0, PREFETCH_MAX_DEPTH, {FIELD_INT});
    enabled = &globals[PREFETCH_GLOBAL_ENABLED].value;
    threads = &globals[PREFETCH_THREADS].value;
    queuesize = &globals[PREFETCH_QUEUESIZE].value;
    hostlimit = &globals[PREFETCH_HOSTLIMIT].value;
    int rc = pthread_cond_init(&cond, nullptr);
    if (rc != 0) VK_FATAL();
    update();
}

PrefetchSection::~PrefetchSection() {
    while (queue != nullptr) {
        PREFETCH_QUEUE *next = queue->next;
        prefetch_queue_free(queue);
        queue = next;
    }
    pthread_cond_destroy(&cond);
    if (prefetch_section == this) prefetch_section = nullptr;
}

void PrefetchSection::update() {
    std::list<Prefetch> fresh;
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

void PrefetchSection::init_threads() {}

void PrefetchSection::setup_callbacks(CONNECTION_T *) {}

void PrefetchSection::queue_add(URL *url, const std::list<HTTP_HEADER> *headers, unsigned size,
                                int depth) {
    if (url == nullptr) return;
    std::unique_ptr<char, CharFree> key(url_create(url));
    // The cache look-up takes the cache mutex: done before this section's
    // so that the two are never held together.
    const bool cached = cache_section != nullptr && key != nullptr && cache_section->exists(key.get());
    // Lines are logged after the mutex is released.
    enum { ADDED, FULL, CACHED, QUEUED, HOSTLIMIT } outcome = ADDED;
    int limit = 0;
    mutex_lock();
    if (queue_count >= *queuesize) {
        outcome = FULL;
        limit = *queuesize;
    } else if (cached) {
        outcome = CACHED;
    } else {
        int same_host = 0;
        for (PREFETCH_QUEUE *e = queue; e != nullptr; e = e->next) {
            if (urlcmp(e->url, url)) {
                outcome = QUEUED;
                break;
            }
            if (*hostlimit != 0 && strcasecmp(e->url->host, url->host) == 0 &&
                ++same_host >= *hostlimit) {
                outcome = HOSTLIMIT;
                limit = *hostlimit;
                break;
            }
        }
    }
    if (outcome == ADDED) {
        PREFETCH_QUEUE *entry = new PREFETCH_QUEUE;
        entry->clientid = thread_clientid_or_zero();
        entry->depth = depth;
        entry->size = size;
        entry->url = url;
        if (headers != nullptr) entry->headers = new std::list<HTTP_HEADER>(*headers);
        if (queue_tail != nullptr)
            queue_tail->next = entry;
        else
            queue = entry;
        queue_tail = entry;
        queue_count++;
        pthread_cond_signal(&cond);
        url = nullptr;
    }
    unlock();
    url_free(url);

    switch (outcome) {
        case FULL:
            putlog(LOG_ADVICE,
                   "prefetch: max quesize: %d cannot add this request into prefetch queue, consider "
                   "increasing the queuesize",
                   limit);
            break;
        case HOSTLIMIT:
            putlog(LOG_ADVICE,
                   "prefetch: max hostlimit: %d cannot add this request into prefetch queue, "
                   "consider increasing the hostlimit",
                   limit);
            break;
        case CACHED:
            LOG_DEBUGF("prefetch: url already cached");
            break;
        case ADDED:
            putlog(LOG_PREFETCH, "url added to queue");
            break;
        case QUEUED:
            break;
    }
}
