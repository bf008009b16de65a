#pragma once
// Regular expressions of every configured rule, over PCRE: matching through
// its POSIX interface, substitution through its native one.
#include <pcreposix.h>

// Compiles pattern (flags 1 = case-insensitive); null after logging
// "failed to compile regular expression: %s".  Free with reg_free.
regex_t *reg_compile(const char *pattern, int flags);
// Unanchored match anywhere in text; 0 means a match.
int reg_exec(const regex_t *re, const char *text);
// Frees re; null is a broken invariant.
void reg_free(regex_t *re);
