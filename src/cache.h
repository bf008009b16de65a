#pragma once
// Stand-in for the cache unit, until the cache is built: only the cache
// object record, so that code which reads an object's stored times can be
// written against it.  Nothing creates an object yet, so no request ever
// holds one and nothing is ever found in the cache.
#include <cstdint>
#include <ctime>
#include <pthread.h>

struct HEADER;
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
