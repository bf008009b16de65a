#pragma once
// The thread table: one slot per thread of the process, guarded by
// threadlistlock, and the hand-off of a connection to an idle worker.
#include <pthread.h>

struct CONNECTION_T;
struct statm_t;

enum ThreadState {
    THREAD_FREE = 0,
    THREAD_BUSY = 1,
    THREAD_IDLE = 2,
    THREAD_ASSIGNED = 3,
    THREAD_PREFETCH = 4,
};

struct THREAD_T {
    pthread_t tid{};
    pthread_cond_t cond;                 // signalled by process_new; waited on with threadlistlock
    CONNECTION_T *conn = nullptr;        // handed-over connection or service argument
    unsigned clientid = 0;               // written by the slot's own thread alone,
                                         // without the lock; others load it atomically
    int state = THREAD_FREE;
    int requests = 0;
    char *ip = nullptr;                  // heap, freed by the worker loop
    char *url = nullptr;
    char *method = nullptr;
};

constexpr int THREAD_TABLE_SIZE = 16384;
constexpr int SERVICE_STACK_SIZE = 10485760;

extern THREAD_T threads[THREAD_TABLE_SIZE];
extern pthread_mutex_t threadlistlock;

typedef void *(*thread_start_t)(void *);

// Sets up the table; the calling (main) thread takes slot 0.  Call once.
void threads_init();
// Starts a detached service thread (10 MiB stack) in the first free slot,
// which is marked assigned before the thread exists; returns the slot or -1
// (logged; the slot is free again).  Takes threadlistlock: do not hold it.
// Every thread of the table starts with an alternate signal stack, and an
// exception leaving start takes the fatal path.
int thread_create_internal(thread_start_t start, void *argument);
// Starts a detached worker (max_opt_stack) in the first free slot from 1 on;
// the slot is filled only once the thread exists, before the lock is
// released, so the thread always finds it.  Returns the slot or -1 (table
// full: silent; creation failed: logged).  Takes threadlistlock.
int thread_create(thread_start_t start, void *argument);
// Entry of a worker thread, set by the worker loop; process_new starts it.
// Null until the worker loop exists: process_new then starts no thread.
extern thread_start_t process_entry;
// Hands a connection with a waiting request to an idle worker, or starts
// one; returns the slot or -1.  Takes threadlistlock.
int process_new(CONNECTION_T *conn);
// Slot of the calling thread; a thread without a slot is a fatal error.
int thread_find();
// Like thread_find, but -1 for a thread without a slot.  Caller must not
// hold threadlistlock.
int thread_find_or_none();
// clientid of the calling thread's slot (fatal without one).
unsigned thread_get_clientid();
// clientid of the calling thread, 0 without a slot; takes no lock (putlog).
unsigned thread_clientid_or_zero();
void thread_set_clientid(unsigned id);
// Counts the slots by state into the first five words of counts (size:
// free, resident: busy, shared: idle, text: assigned, lib: prefetch; the
// performance log's columns in that order); returns the idle count.  Takes
// threadlistlock.
int thread_report(statm_t *counts);
// Adds this thread's resource usage to the totals in GLOBAL.
void rusage_update();
// Frees the slot of the calling thread (state free, strings freed); slot 0
// (the main thread) is never freed.  Takes threadlistlock.
void thread_release_slot();
