#include "cache.h"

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
