/*
 * Keeps timers in a doubly linked list sorted by due time and guarded by the list's mutex. add_at
 * allocates a node and inserts it. check_at repeatedly takes the head while it is due, runs its
 * callback with the mutex still held, then either reinserts it with a later due time (repeating)
 * or frees it. timer_thread calls this once a second on the process-wide list, and the test entry
 * points let a caller supply "now" directly.
 */
#include "timers.h"

#include <new>

#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"

namespace {
// Whole seconds, truncated: 1999 ms gives 1.
time_t monotonic_now() { return (time_t)(now_ms() / 1000); }

// After every timer not due later than t, so equal due times keep the order
// in which they were added.
void insert_locked(TIMERS *timers, TIMERS_LIST *t) {
    TIMERS_LIST *prev = nullptr;
    TIMERS_LIST *p = timers->head;
    while (p != nullptr && p->due <= t->due) {
        prev = p;
        p = p->next;
    }
    t->prev = prev;
    t->next = p;
    if (p != nullptr) p->prev = t;
    if (prev != nullptr) prev->next = t;
    else timers->head = t;
}

void unlink_locked(TIMERS *timers, TIMERS_LIST *t) {
    if (t->prev != nullptr) t->prev->next = t->next;
    else timers->head = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    t->prev = t->next = nullptr;
}

int add_at(TIMERS *timers, time_t now, int interval, int flags, timer_callback_t callback,
           void *argument) {
    TIMERS_LIST *t = new (std::nothrow) TIMERS_LIST;
    if (t == nullptr) VK_FATAL_ALLOC(sizeof(TIMERS_LIST));
    t->interval = interval;
    // Example: now 100 and interval 5 give due 105, so the first check with now at least 105 runs
    // it.
    t->due = now + interval;
    t->flags = flags;
    t->callback = callback;
    t->argument = argument;
    int id;
    {
        MutexGuard g(timers->lock, LK_TIMERS);
        // The id is taken under the same lock as the insert, so concurrent adds get distinct ids.
        id = timers->next_id++;
        t->id = id;
        insert_locked(timers, t);
    }
    LOG_DEBUGF("added timer %d", id);
    return id;
}

void check_at(TIMERS *timers, time_t now) {
    MutexGuard g(timers->lock, LK_TIMERS);
    // Each pass either frees the head or moves it after now, so the loop ends.
    while (timers->head != nullptr && timers->head->due <= now) {
        TIMERS_LIST *t = timers->head;
        unlink_locked(timers, t);
        // The node is unlinked before its callback runs, so the list stays consistent while the
        // callback executes.
        t->callback(t->argument);
        if (t->flags & TIMER_REPEAT) {
            // Example: due 100, interval 5. At now 103 it becomes 105. At now 112, 105 is not past
            // 112, so it becomes 113 and missed runs are skipped. With interval 0 it always
            // becomes now + 1, which ends the loop.
            t->due = (t->due + t->interval > now) ? t->due + t->interval : now + 1;
            insert_locked(timers, t);
        } else {
            delete t;
        }
    }
}
}  // namespace

TIMERS *timers_init() {
    TIMERS *timers = new (std::nothrow) TIMERS;
    if (timers == nullptr) VK_FATAL_ALLOC(sizeof(TIMERS));
    return timers;
}

int timers_add(TIMERS *timers, int interval, int flags, timer_callback_t callback,
               void *argument) {
    return add_at(timers, monotonic_now(), interval, flags, callback, argument);
}

bool timers_remove(TIMERS *timers, int id) {
    TIMERS_LIST *found = nullptr;
    {
        MutexGuard g(timers->lock, LK_TIMERS);
        for (TIMERS_LIST *p = timers->head; p != nullptr; p = p->next)
            if (p->id == id) {
                found = p;
                unlink_locked(timers, p);
                break;
            }
    }
    // Freed outside the lock; when no timer matched, found is null and delete does nothing.
    delete found;
    return found != nullptr;
}

void timers_check(TIMERS *timers) { check_at(timers, monotonic_now()); }

void *timer_thread(void *) {
    for (;;) {
        struct timespec one = {1, 0};
        // An interrupted sleep only makes this check early; the next one is
        // a second later again.
        nanosleep(&one, nullptr);
        // Checks are skipped until global and its timer list both exist.
        if (global != nullptr && global->timers != nullptr) timers_check(global->timers);
    }
    return nullptr;
}

int timers_add_at_for_test(TIMERS *timers, time_t now, int interval, int flags,
                           timer_callback_t callback, void *argument) {
    return add_at(timers, now, interval, flags, callback, argument);
}

void timers_check_at_for_test(TIMERS *timers, time_t now) { check_at(timers, now); }
