#include "mime.h"

namespace {
MimeSection the_section;
}  // namespace

MimeSection *mime_section = &the_section;

int MimeSection::check_and_block(CONNECTION_T *) { return 1; }

int MimeSection::check_show(CONNECTION_T *) { return 0; }
