#include "threads.h"

#include <cerrno>
#include <cstdio>
#include <cxxabi.h>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "filebuf.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "performance.h"
#include "signals.h"

THREAD_T threads[THREAD_TABLE_SIZE];
pthread_mutex_t threadlistlock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;  // see mutex_init_adaptive
thread_start_t process_entry = nullptr;

namespace {
// Mirror of this thread's slot clientid, so putlog needs no lock to stamp
// its lines (and works for threads without a slot, and on the fatal path).
thread_local unsigned my_clientid = 0;
// This thread's slot as last found, so the per-request calls need no walk
// of the table; checked against the slot's owner before use.
thread_local int my_slot = -1;

// A failure seen under threadlistlock, logged once the lock is released
// (putlog takes threadlistlock itself).
struct PendingError {
    const char *call = nullptr;
    int err = 0;
    const char *what = nullptr;
    int arg = 0;
    bool with_arg = false;
    void log(const char *func) const {
        if (call == nullptr) return;
        char buf[256];
        if (with_arg) snprintf(buf, sizeof buf, what, arg);
        else snprintf(buf, sizeof buf, "%s", what);
        log_syscall(call, err, func, "%s", buf);
    }
};

// What a new thread runs, handed over on the heap (freed by the thread, or by
// the creator when the thread was not created).
struct ThreadStart {
    thread_start_t start;
    void *argument;
};

// Every thread of the table starts here: it gets the alternate stack that the
// crash handlers run on, and no exception leaves its start routine.
void *thread_trampoline(void *p) {
    ThreadStart s = *static_cast<ThreadStart *>(p);
    free(p);
    signal_altstack_install();
    try {
        void *result = s.start(s.argument);
        filebuf_thread_end();
        return result;
    } catch (abi::__forced_unwind &) {
        throw;  // pthread_exit unwinds through here
    } catch (...) {
        VK_FATAL();
    }
}

// Starts a detached thread with the given stack; a failure is recorded in
// err for logging after the lock is released.  start_arg is given to the
// thread on success and stays the caller's on failure.
bool start_thread(pthread_t *tid, ThreadStart *start_arg, size_t stack, const char *init_text,
                  PendingError *err) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        *err = {"pthread_attr_setstacksize", rc, init_text};
        return false;
    }
    rc = pthread_attr_setstacksize(&attr, stack);
    if (rc != 0) {
        *err = {"pthread_attr_setstacksize", rc, "failed to set thread stack_size: %d",
                max_opt_stack, true};
        pthread_attr_destroy(&attr);
        return false;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        *err = {"pthread_attr_setdetachstate", rc, "failed to start thread"};
        pthread_attr_destroy(&attr);
        return false;
    }
    rc = pthread_create(tid, &attr, thread_trampoline, start_arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        *err = {"pthread_create", rc, "failed to create thread"};
        return false;
    }
    return true;
}

void clear_slot_locked(THREAD_T &t) {
    free(t.ip);
    free(t.url);
    free(t.method);
    t.ip = t.url = t.method = nullptr;
    t.conn = nullptr;
    t.requests = 0;
    t.clientid = 0;
    t.state = THREAD_FREE;
}

// A slot taken by a new thread starts clean: a worker that ended may have
// left its last client number behind.
void fill_slot_locked(THREAD_T &t, void *argument) {
    t.state = THREAD_ASSIGNED;
    t.conn = static_cast<CONNECTION_T *>(argument);
    t.clientid = 0;
    t.requests = 0;
    t.ip = t.url = t.method = nullptr;
}

// Allocated before threadlistlock is taken: the allocation's failure path logs.
ThreadStart *make_start(thread_start_t start, void *argument) {
    ThreadStart *s = static_cast<ThreadStart *>(xmalloc(sizeof(ThreadStart)));
    if (s != nullptr) *s = {start, argument};
    return s;
}

// Slots in use: the first MAXTHREADS of the table.
int used_slots() { return MAXTHREADS < THREAD_TABLE_SIZE ? MAXTHREADS : THREAD_TABLE_SIZE; }

// First slot from `from` on in the given state, or -1; under threadlistlock.
int first_in_state_locked(int from, int state) {
    int n = used_slots();
    for (int i = from; i < n; i++)
        if (threads[i].state == state) return i;
    return -1;
}

int find_locked() {
    pthread_t self = pthread_self();
    int n = used_slots();
    if (my_slot >= 0 && my_slot < n && threads[my_slot].state != THREAD_FREE &&
        pthread_equal(threads[my_slot].tid, self))
        return my_slot;
    for (int i = 0; i < n; i++) {
        if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].tid, self)) {
            my_slot = i;
            return i;
        }
    }
    my_slot = -1;
    return -1;
}
}  // namespace

void threads_init() {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    for (THREAD_T &t : threads) {
        t.tid = pthread_t{};
        t.state = THREAD_FREE;
        t.conn = nullptr;
        pthread_cond_init(&t.cond, &ca);
    }
    pthread_condattr_destroy(&ca);
    threads[0].state = THREAD_ASSIGNED;
    threads[0].clientid = 0;
    threads[0].tid = pthread_self();
}

int thread_create_internal(thread_start_t start, void *argument) {
    ThreadStart *start_arg = make_start(start, argument);
    if (start_arg == nullptr) return -1;
    PendingError err;
    int slot = -1;
    {
        MutexGuard g(threadlistlock);
        slot = first_in_state_locked(0, THREAD_FREE);
        if (slot != -1) {
            THREAD_T &t = threads[slot];
            fill_slot_locked(t, argument);
            if (!start_thread(&t.tid, start_arg, SERVICE_STACK_SIZE,
                              "failed to inititalise thread", &err)) {
                clear_slot_locked(t);
                slot = -2;
            }
        }
    }
    if (slot < 0) free(start_arg);
    if (slot == -1) {
        putlog(LOG_ADVICE, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }
    if (slot == -2) {
        err.log("thread_create_internal");
        return -1;
    }
    return slot;
}

int thread_create(thread_start_t start, void *argument) {
    ThreadStart *start_arg = make_start(start, argument);
    if (start_arg == nullptr) return -1;
    PendingError err;
    int slot = -1;
    {
        MutexGuard g(threadlistlock);
        slot = first_in_state_locked(1, THREAD_FREE);
        if (slot != -1) {
            pthread_t tid;
            if (!start_thread(&tid, start_arg, (size_t)max_opt_stack,
                              "failed to initialize thread", &err)) {
                slot = -2;
            } else {
                // Filled before the lock is released: the new thread's first
                // thread_find waits for it.
                fill_slot_locked(threads[slot], argument);
                threads[slot].tid = tid;
            }
        }
    }
    if (slot < 0) free(start_arg);
    if (slot == -2) {
        err.log("thread_create");
        return -1;
    }
    return slot;
}

int thread_find() {
    int slot;
    {
        MutexGuard g(threadlistlock);
        slot = find_locked();
    }
    // Every thread of the process takes a slot before it does anything.
    VK_ASSERT(slot != -1);
    return slot;
}

int thread_find_or_none() {
    MutexGuard g(threadlistlock);
    return find_locked();
}

unsigned thread_get_clientid() {
    int slot;
    unsigned id = 0;
    {
        MutexGuard g(threadlistlock);
        slot = find_locked();
        if (slot != -1) id = __atomic_load_n(&threads[slot].clientid, __ATOMIC_RELAXED);
    }
    VK_ASSERT(slot != -1);
    return id;
}

unsigned thread_clientid_or_zero() { return my_clientid; }

void thread_set_clientid(unsigned id) {
    // A worker sets the number before every request; the slot already
    // holds it while the connection stays with the same worker.
    if (id == my_clientid && my_slot >= 0) return;
    int slot = my_slot;
    if (slot < 0) {
        MutexGuard g(threadlistlock);
        slot = find_locked();
    }
    VK_ASSERT(slot != -1);
    // Only the slot's own thread writes its number, and readers of other
    // slots load it whole, so the table's lock is not needed for it: every
    // request and every hand-over would otherwise contend for it.
    __atomic_store_n(&threads[slot].clientid, id, __ATOMIC_RELAXED);
    my_clientid = id;
}

int thread_report(statm_t *counts) {
    unsigned long by_state[5] = {0, 0, 0, 0, 0};
    {
        MutexGuard g(threadlistlock);
        int n = used_slots();
        for (int i = 0; i < n; i++) {
            int s = threads[i].state;
            if (s >= 0 && s <= 4) by_state[s]++;
        }
    }
    counts->size = by_state[THREAD_FREE];
    counts->resident = by_state[THREAD_BUSY];
    counts->shared = by_state[THREAD_IDLE];
    counts->text = by_state[THREAD_ASSIGNED];
    counts->lib = by_state[THREAD_PREFETCH];
    return (int)by_state[THREAD_IDLE];
}

void rusage_update() {
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == -1) return;
    if (global == nullptr) return;
    MutexGuard g(global->lock, LK_LEAF);
    struct rusage &t = global->rusage_totals;
    t.ru_utime.tv_sec += ru.ru_utime.tv_sec;
    t.ru_utime.tv_usec += ru.ru_utime.tv_usec;
    if (t.ru_utime.tv_usec >= 1000000) {
        t.ru_utime.tv_sec += t.ru_utime.tv_usec / 1000000;
        t.ru_utime.tv_usec %= 1000000;
    }
    t.ru_stime.tv_sec += ru.ru_stime.tv_sec;
    t.ru_stime.tv_usec += ru.ru_stime.tv_usec;
    if (t.ru_stime.tv_usec >= 1000000) {
        t.ru_stime.tv_sec += t.ru_stime.tv_usec / 1000000;
        t.ru_stime.tv_usec %= 1000000;
    }
    t.ru_minflt += ru.ru_minflt;
    t.ru_majflt += ru.ru_majflt;
}

void thread_release_slot() {
    {
        MutexGuard g(threadlistlock);
        int slot = find_locked();
        if (slot > 0) clear_slot_locked(threads[slot]);
    }
    my_clientid = 0;
    my_slot = -1;
}

int process_new(CONNECTION_T *conn) {
    int slot = -1;
    {
        MutexGuard g(threadlistlock);
        slot = first_in_state_locked(1, THREAD_IDLE);
        if (slot != -1) {
            threads[slot].conn = conn;
            threads[slot].state = THREAD_ASSIGNED;
        }
    }
    if (slot != -1) {
        // Signalled after the lock is released: a worker woken under it would
        // at once block on the lock it needs to return from its wait.  The
        // hand-over itself was made under the lock, and a worker whose wait
        // ends first finds the connection in its slot all the same.
        VK_ASSERT(pthread_cond_signal(&threads[slot].cond) == 0);
        return slot;
    }
    if (process_entry == nullptr) return -1;
    return thread_create(process_entry, conn);
}
