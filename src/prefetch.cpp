#include "prefetch.h"

#include "url.h"

namespace {
PrefetchSection the_section;
}  // namespace

PrefetchSection *prefetch_section = &the_section;

void PrefetchSection::setup_callbacks(CONNECTION_T *) {}

void PrefetchSection::queue_add(URL *url, const std::list<HTTP_HEADER> *, unsigned, int) {
    url_free(url);
}
