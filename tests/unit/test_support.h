#pragma once
// Shared fixtures of the unit tests.
#include <cstring>

#include "log.h"
#include "main.h"

// The process state for tests: made once and never freed, as in the program
// (its statistics refuse to be destroyed while counted).
GLOBAL *test_global();

// Gives the process a ring of recent lines for one test so log lines can be
// looked for; empties it again afterwards.
class LogRing {
public:
    LogRing();
    ~LogRing();
    bool has(const char *text) const;
};
