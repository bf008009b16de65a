#include "limits_section.h"

#include "connection.h"

namespace {
LimitSection stand_in;
}  // namespace

LimitSection *limit_section = &stand_in;

int LimitSection::check_and_block(CONNECTION_T *conn) {
    conn->download_bytes = 0;
    conn->upload_bytes = 0;
    conn->download_limit = CONN_NO_LIMIT;
    conn->upload_limit = CONN_NO_LIMIT;
    return 0;
}

void LimitSection::update(CONNECTION_T *) {}

void LimitSection::reset() {}

void limits_reset(void *) { limit_section->reset(); }
