#pragma once
// Lock guards shared by every unit and by plug-ins.  Locks are taken only
// through these guards so that the lock order below can be checked in debug
// builds and no early return ever leaves a lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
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

// A reader-writer lock for data that every request reads and almost nothing
// writes.  A reader counts itself in one of kSlots counters, each on a cache
// line of its own, picked by the processor it runs on, so readers on
// different cores write different lines; a writer sets its flag, waits
// until every slot is empty, and holds the lock alone.
//
// Ordering: a reader increments its slot and then loads the writer flag; a
// writer stores the flag and then loads the slots.  All four are seq_cst, so
// at least one side sees the other (Dekker): either the reader backs off or
// the writer waits for it.  The same pair on release (decrement, then look
// for a writer to wake) keeps a waiting writer from sleeping through the
// last reader's exit.
//
// A reader that finds a writer waiting backs off until it is done, so a
// stream of readers cannot starve a writer -- except a thread that already
// holds a read lock on this object, which gets the nested one at once: the
// writer is waiting for that thread, and making it wait too would deadlock.
// A writer whose readers have not all left within kWriterPatience lets new
// readers on again for as long before it tries anew: a reader it waits for
// may itself wait, through another lock, for a thread the writer holds back.
class SharedLock {
public:
    SharedLock();
    ~SharedLock();
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

    // Each returns 0, or EDEADLK when this thread already holds the write
    // lock (as a pthread rwlock reports it).
    int read_lock() const;
    int write_lock() const;
    // 0, or ETIMEDOUT when deadline (CLOCK_REALTIME) passed first.
    int timed_write_lock(const struct timespec &deadline) const;
    // Releases the write lock when this thread holds it, else one read lock
    // of this thread.
    int unlock() const;
    // A writer holds the lock or waits for its readers to leave.
    bool write_pending() const { return writer_.load(std::memory_order_seq_cst) != 0; }

    static constexpr unsigned kSlots = 32;
    static constexpr std::chrono::milliseconds kWriterPatience{2};

private:
    struct alignas(64) Slot {
        std::atomic<long> readers{0};
    };
    void read_unlock() const;
    int write_lock_until(const struct timespec *deadline) const;
    bool slots_empty() const;

    std::unique_ptr<Slot[]> slots_;
    // Read by every reader, written only by writers: one line, shared clean.
    mutable std::atomic<int> writer_{0};      // a writer holds or waits
    mutable std::atomic<unsigned> owner_{0};  // the writing thread's number
    // The slow paths only.
    mutable std::mutex m_;
    mutable std::condition_variable changed_;
    mutable bool writer_in_ = false;  // under m_: a writer tries or holds
};

// SharedLock guards with the lock-order bookkeeping of the ones above.
class SharedGuard {
public:
    ~SharedGuard() { release(); }
    void release();
    SharedGuard(const SharedGuard &) = delete;
    SharedGuard &operator=(const SharedGuard &) = delete;
protected:
    SharedGuard(const SharedLock &l, int level, bool write);
private:
    const SharedLock *l_;
    int level_;
};

class SharedReadGuard : public SharedGuard {
public:
    SharedReadGuard(const SharedLock &l, int level = LK_SECTION) : SharedGuard(l, level, false) {}
};

class SharedWriteGuard : public SharedGuard {
public:
    SharedWriteGuard(const SharedLock &l, int level = LK_SECTION) : SharedGuard(l, level, true) {}
};
