#include "regexp.h"

#include "log.h"
#include "mem.h"

regex_t *reg_compile(const char *pattern, int flags) {
    regex_t *re = static_cast<regex_t *>(xmalloc(sizeof(regex_t)));
    if (re == nullptr) VK_FATAL_ALLOC(sizeof(regex_t));
    int cflags = REG_EXTENDED | REG_NOSUB;
    if (flags & 1) cflags |= REG_ICASE;
    if (regcomp(re, pattern, cflags) != 0) {
        free(re);
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        return nullptr;
    }
    return re;
}

int reg_exec(const regex_t *re, const char *text) {
    return regexec(re, text, 0, nullptr, 0);
}

void reg_free(regex_t *re) {
    // Every caller frees only what reg_compile gave it.
    VK_ASSERT(re != nullptr);
    regfree(re);
    free(re);
}
