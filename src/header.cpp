#include "header.h"

#include "mem.h"

void http_header_free(HEADER *header) {
    // No code can build a HEADER yet: a pointer here would be forged.
    VK_ASSERT(header == nullptr);
}
