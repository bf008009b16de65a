#include "headerfilter.h"

namespace {
HeaderSection stand_in;
}  // namespace

HeaderSection *header_section = &stand_in;

void HeaderSection::filter(CONNECTION_T *, int) {}
