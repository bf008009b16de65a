#pragma once
// Shared fixtures of the unit tests.
#include <cstddef>
#include <cstring>

#include "log.h"
#include "main.h"

// The process state for tests: made once and never freed, as in the program
// (its statistics refuse to be destroyed while counted).
GLOBAL *test_global();

// Bytes the heap holds for the program now: the sanitizer's own count in a
// sanitized build, the C library's otherwise.  Exact while one thread runs,
// so a test can see that a free function gave back all it took.
size_t test_heap_in_use();

// Gives the process a ring of recent lines for one test so log lines can be
// looked for; empties it again afterwards.
class LogRing {
public:
    LogRing();
    ~LogRing();
    bool has(const char *text) const;
};
