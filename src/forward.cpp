#include "forward.h"

namespace {
ForwardSection the_section;
}  // namespace

ForwardSection *forward_section = &the_section;

int ForwardSection::forward_do(CONNECTION_T *) { return 0; }
