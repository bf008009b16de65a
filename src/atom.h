#pragma once
// Reference counts of shared groups (statistics, bandwidth).  The count is
// a plain int: every caller holds atomlock around New/Delete and the
// destruction decision that follows.
#include <pthread.h>

extern pthread_mutex_t atomlock;

struct Atom {
    int count = 1;
    Atom() = default;
    ~Atom();
    // count + 1; returns this (a second holder now shares it).  Hold atomlock.
    Atom *New();
    // count - 1; true when it was 1 (the caller, still under atomlock,
    // destroys the object).  Hold atomlock.
    bool Delete();
};
