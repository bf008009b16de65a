#include "redirect.h"

namespace {
RedirectSection stand_in;
}  // namespace

RedirectSection *redirect_section = &stand_in;

int RedirectSection::redirect_do(CONNECTION_T *, int) { return 0; }
