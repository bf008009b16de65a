#include "misc.h"

#include <cstring>

char *s_strncpy(char *dst, const char *src, size_t size) {
    if (size == 0) return dst;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char *s_strncat(char *dst, const char *src, size_t size) {
    if (size == 0) return dst;
    size_t have = strnlen(dst, size - 1);
    s_strncpy(dst + have, src, size - have);
    return dst;
}
