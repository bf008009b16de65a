#include "urlfilter.h"

namespace {
FilterSection the_section;
}  // namespace

FilterSection *filter_section = &the_section;

int FilterSection::check_show(CONNECTION_T *) { return 0; }
