#include "cache.h"

#include <memory>

#include "filebuf.h"

namespace {
CacheSection stand_in;
}  // namespace

CacheSection *cache_section = &stand_in;

void CacheSection::cache_close(CACHEMAP *, bool) {}

void CacheSection::invalidate(CACHEMAP *object) {
    if (object != nullptr) object->flags |= CACHE_INVALID;
}

unsigned CacheSection::flag_unset(CACHEMAP *object, unsigned bits) {
    if (object == nullptr) return 0;
    object->flags &= ~bits;
    return object->flags;
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *, const char *, const char *, unsigned) {
    return nullptr;
}

int CacheSection::add(CACHEMAP *, const void *, unsigned len) { return (int)len; }

unsigned CacheSection::flag_get(CACHEMAP *object) { return object != nullptr ? object->flags : 0; }

unsigned CacheSection::flag_set(CACHEMAP *object, unsigned bits) {
    if (object == nullptr) return 0;
    object->flags |= bits;
    return object->flags;
}

void CacheSection::validated(CACHEMAP *) {}

int64_t CacheSection::send(CACHEMAP *, CONNECTION_T *, int) { return 0; }

Filebuf *CacheSection::read_filebuf(CACHEMAP *) { return std::make_unique<Filebuf>().release(); }

void CacheSection::send_status(CONNECTION_T *, CACHEMAP *) {}

void CacheSection::check(HEADER *) {}

int cacheable(const HEADER *) { return 0; }
