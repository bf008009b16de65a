#pragma once
// Lock guards shared by every unit and by plug-ins.  Locks are taken only
// through these guards so that the lock order below can be checked in debug
// builds and no early return ever leaves a lock held.
#include <pthread.h>

// Lock levels, outermost first.  A thread may take a lock only at a level not
// lower than the highest it already holds (checked when NDEBUG is unset).
enum LockLevel {
    LK_TIMERS = 1,    // the timer list: callbacks run under it
    LK_DOCUMENT = 2,  // the configuration document
    LK_SECTION = 3,   // one section lock, or the cache / prefetch mutex
    LK_OBJECT = 4,    // one cache object's lock, or a cache store's journal writer:
                      // under the cache mutex or alone, never around it
    LK_INTERNAL = 5,  // a unit's own mutex: pools, thread table, DNS cache
    LK_LEAF = 6,      // reference counts and log files: nothing is taken under them
};

// Debug bookkeeping of the levels a thread holds; no-ops under NDEBUG.
void lock_note_acquire(int level, const char *file, int line);
void lock_note_release(int level);

// Initialises a mutex that spins briefly before it sleeps: the hot locks
// are held for a few hundred instructions, and a waiter that sleeps costs
// two context switches where a short spin costs none.
void mutex_init_adaptive(pthread_mutex_t *m);

class MutexGuard {
public:
    MutexGuard(pthread_mutex_t &m, int level = LK_INTERNAL);
    // Takes the mutex only when it is free; owns() tells whether it did.
    struct Try {};
    MutexGuard(pthread_mutex_t &m, int level, Try);
    bool owns() const { return m_ != nullptr; }
    ~MutexGuard() { release(); }
    void release();
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
private:
    pthread_mutex_t *m_;
    int level_;
};

class ReadGuard {
public:
    ReadGuard(pthread_rwlock_t &l, int level = LK_SECTION);
    ~ReadGuard() { release(); }
    void release();
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;
private:
    pthread_rwlock_t *l_;
    int level_;
};

class WriteGuard {
public:
    WriteGuard(pthread_rwlock_t &l, int level = LK_SECTION);
    // Takes the lock only when it is free; owns() tells whether it did.
    WriteGuard(pthread_rwlock_t &l, int level, MutexGuard::Try);
    bool owns() const { return l_ != nullptr; }
    ~WriteGuard() { release(); }
    void release();
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;
private:
    pthread_rwlock_t *l_;
    int level_;
};
