#include "lock.h"

#include <cerrno>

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
