#include "lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sched.h>

#include "mem.h"

namespace {
#ifndef NDEBUG
// Count of locks held per level by this thread; index 0 unused.
thread_local int held_levels[LK_LEAF + 1];
#endif
}  // namespace

void lock_note_acquire(int level, const char *file, int line) {
#ifndef NDEBUG
    for (int l = level + 1; l <= LK_LEAF; l++) {
        // Taking an outer lock while an inner one is held is the classic
        // two-thread deadlock; end here where the stack still shows why.
        if (held_levels[l] != 0) {
            // The fatal path logs, and logging takes locks of its own.
            for (int &h : held_levels) h = 0;
            fatal_assert(file, line, "lock order");
        }
    }
    if (level >= 1 && level <= LK_LEAF) held_levels[level]++;
#else
    (void)level; (void)file; (void)line;
#endif
}

void lock_note_release(int level) {
#ifndef NDEBUG
    if (level >= 1 && level <= LK_LEAF && held_levels[level] > 0) held_levels[level]--;
#else
    (void)level;
#endif
}

void mutex_init_adaptive(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    VK_ASSERT(pthread_mutexattr_init(&a) == 0);
    VK_ASSERT(pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP) == 0);
    VK_ASSERT(pthread_mutex_init(m, &a) == 0);
    pthread_mutexattr_destroy(&a);
}

MutexGuard::MutexGuard(pthread_mutex_t &m, int level) : m_(&m), level_(level) {
    lock_note_acquire(level_, __FILE__, __LINE__);
    VK_ASSERT(pthread_mutex_lock(m_) == 0);
}
MutexGuard::MutexGuard(pthread_mutex_t &m, int level, Try) : m_(nullptr), level_(level) {
    lock_note_acquire(level_, __FILE__, __LINE__);
    int r = pthread_mutex_trylock(&m);
    VK_ASSERT(r == 0 || r == EBUSY);
    if (r == 0) m_ = &m;
    else lock_note_release(level_);
}
void MutexGuard::release() {
    if (m_ == nullptr) return;
    VK_ASSERT(pthread_mutex_unlock(m_) == 0);
    lock_note_release(level_);
    m_ = nullptr;
}

ReadGuard::ReadGuard(pthread_rwlock_t &l, int level) : l_(&l), level_(level) {
    lock_note_acquire(level_, __FILE__, __LINE__);
    VK_ASSERT(pthread_rwlock_rdlock(l_) == 0);
}
void ReadGuard::release() {
    if (l_ == nullptr) return;
    VK_ASSERT(pthread_rwlock_unlock(l_) == 0);
    lock_note_release(level_);
    l_ = nullptr;
}

WriteGuard::WriteGuard(pthread_rwlock_t &l, int level) : l_(&l), level_(level) {
    lock_note_acquire(level_, __FILE__, __LINE__);
    VK_ASSERT(pthread_rwlock_wrlock(l_) == 0);
}
WriteGuard::WriteGuard(pthread_rwlock_t &l, int level, MutexGuard::Try) : l_(nullptr), level_(level) {
    lock_note_acquire(level_, __FILE__, __LINE__);
    int r = pthread_rwlock_trywrlock(&l);
    VK_ASSERT(r == 0 || r == EBUSY);
    if (r == 0) l_ = &l;
    else lock_note_release(level_);
}
void WriteGuard::release() {
    if (l_ == nullptr) return;
    VK_ASSERT(pthread_rwlock_unlock(l_) == 0);
    lock_note_release(level_);
    l_ = nullptr;
}

// ---- SharedLock ----

namespace {
// A small number per thread, given on first use: picks the thread's slot and
// names the writer.  0 is nobody.
std::atomic<unsigned> thread_numbers{0};
thread_local unsigned this_thread_number;

unsigned self_number() {
    if (this_thread_number == 0) {
        unsigned n;
        do n = thread_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
        while (n == 0);
        this_thread_number = n;
    }
    return this_thread_number;
}

// The SharedLocks this thread holds for reading, once per hold with the slot
// it counted in, so that a nested read lock can pass a waiting writer and
// the release finds its slot.  Deeper nesting than this is a broken
// invariant, not a load to be carried.
struct HeldReads {
    struct Hold {
        const void *lock;
        unsigned slot;
    };
    Hold holds_[32];
    unsigned n;

    bool holds(const void *l) const {
        for (unsigned i = 0; i < n; i++)
            if (holds_[i].lock == l) return true;
        return false;
    }
    void add(const void *l, unsigned slot) {
        VK_ASSERT(n < sizeof holds_ / sizeof holds_[0]);
        holds_[n++] = Hold{l, slot};
    }
    // The slot of the latest hold of l, which is dropped.
    unsigned remove(const void *l) {
        for (unsigned i = n; i-- > 0;) {
            if (holds_[i].lock != l) continue;
            unsigned slot = holds_[i].slot;
            for (unsigned j = i + 1; j < n; j++) holds_[j - 1] = holds_[j];
            n--;
            return slot;
        }
        VK_FATAL();  // released a read lock this thread does not hold
    }
};
thread_local HeldReads held_reads;

// The slot of the processor this thread runs on: the lines a processor's
// readers write then stay in its own cache, where a slot per thread would
// follow the thread from core to core.  A thread moved between its lock and
// its unlock releases the slot it counted in, which its hold remembers.
unsigned reader_slot(unsigned me) {
    int cpu = sched_getcpu();
    return cpu >= 0 ? (unsigned)cpu : me;
}

std::chrono::system_clock::time_point time_point_of(const struct timespec &ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}
}  // namespace

SharedLock::SharedLock() : slots_(new Slot[kSlots]) {}
SharedLock::~SharedLock() = default;

bool SharedLock::slots_empty() const {
    for (unsigned i = 0; i < kSlots; i++)
        if (slots_[i].readers.load(std::memory_order_seq_cst) != 0) return false;
    return true;
}

int SharedLock::read_lock() const {
    unsigned me = self_number();
    unsigned index = reader_slot(me) % kSlots;
    Slot &slot = slots_[index];
    for (;;) {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) break;
        // The writer waits for this thread's earlier read lock: pass it.
        if (held_reads.holds(this)) break;
        bool writing = owner_.load(std::memory_order_relaxed) == me;
        slot.readers.fetch_sub(1, std::memory_order_seq_cst);
        if (writing) return EDEADLK;
        std::unique_lock<std::mutex> lk(m_);
        // The writer may be waiting for this very slot to empty.
        changed_.notify_all();
        while (writer_.load(std::memory_order_relaxed) != 0) changed_.wait(lk);
    }
    held_reads.add(this, index);
    return 0;
}

void SharedLock::read_unlock() const {
    slots_[held_reads.remove(this)].readers.fetch_sub(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard<std::mutex> lk(m_);
        changed_.notify_all();
    }
}

int SharedLock::write_lock_until(const struct timespec *deadline) const {
    unsigned me = self_number();
    // Waiting for this thread's own readers, or its own write lock, would
    // never end.
    if (owner_.load(std::memory_order_relaxed) == me || held_reads.holds(this)) return EDEADLK;
    std::unique_lock<std::mutex> lk(m_);
    // Until the deadline, or at most until `until`; false once the deadline
    // has passed.
    auto wait = [&](std::chrono::steady_clock::time_point until) {
        if (deadline == nullptr) {
            changed_.wait_until(lk, until);
            return true;
        }
        auto end = time_point_of(*deadline);
        auto left = end - std::chrono::system_clock::now();
        if (left <= std::chrono::system_clock::duration::zero()) return false;
        changed_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + left));
        return std::chrono::system_clock::now() < end;
    };
    while (writer_in_) {
        if (!wait(std::chrono::steady_clock::now() + std::chrono::seconds(1)) && writer_in_)
            return ETIMEDOUT;
    }
    writer_in_ = true;
    for (;;) {
        writer_.store(1, std::memory_order_seq_cst);
        auto patience = std::chrono::steady_clock::now() + kWriterPatience;
        bool in_time = true;
        while (!slots_empty() && in_time && std::chrono::steady_clock::now() < patience)
            in_time = wait(patience);
        if (slots_empty()) break;
        // A reader that does not leave may itself wait, through another
        // lock, for a thread this writer holds back: readers go on for a
        // while before the next try, so that such a chain ends (as with a
        // lock that prefers readers) instead of locking up for good.
        writer_.store(0, std::memory_order_seq_cst);
        changed_.notify_all();
        if (!in_time || !wait(std::chrono::steady_clock::now() + kWriterPatience)) {
            writer_in_ = false;
            changed_.notify_all();
            return ETIMEDOUT;
        }
    }
    owner_.store(me, std::memory_order_relaxed);
    return 0;
}

int SharedLock::write_lock() const { return write_lock_until(nullptr); }

int SharedLock::timed_write_lock(const struct timespec &deadline) const {
    return write_lock_until(&deadline);
}

int SharedLock::unlock() const {
    // Only this thread ever stores its own number here, so a relaxed load
    // tells whether it is the writer.
    if (owner_.load(std::memory_order_relaxed) != self_number()) {
        read_unlock();
        return 0;
    }
    std::lock_guard<std::mutex> lk(m_);
    owner_.store(0, std::memory_order_relaxed);
    writer_.store(0, std::memory_order_seq_cst);
    writer_in_ = false;
    changed_.notify_all();
    return 0;
}

SharedGuard::SharedGuard(const SharedLock &l, int level, bool write) : l_(&l), level_(level) {
    lock_note_acquire(level_, __FILE__, __LINE__);
    VK_ASSERT((write ? l_->write_lock() : l_->read_lock()) == 0);
}
void SharedGuard::release() {
    if (l_ == nullptr) return;
    VK_ASSERT(l_->unlock() == 0);
    lock_note_release(level_);
    l_ = nullptr;
}
