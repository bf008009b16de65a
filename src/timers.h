#pragma once
// Periodic housekeeping: one sorted list of timers, checked once a second by
// the timer thread.  Due times are seconds of the monotonic clock, so setting
// the wall clock neither skips nor repeats a run.
#include <pthread.h>
#include <ctime>

typedef void (*timer_callback_t)(void *argument);

// Timer flags.
constexpr int TIMER_REPEAT = 1;  // fire every interval; without it: once, then freed

struct TIMERS_LIST {
    TIMERS_LIST *prev = nullptr;   // neighbours; the list is sorted by due, earliest first
    TIMERS_LIST *next = nullptr;
    int id = 0;
    int interval = 0;              // seconds
    time_t due = 0;                // monotonic seconds of the next run
    int flags = 0;
    timer_callback_t callback = nullptr;
    void *argument = nullptr;
};

struct TIMERS {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // held while timers are checked and run
    int next_id = 0;
    TIMERS_LIST *head = nullptr;   // owned by the list; freed by timers_remove or a one-shot run
};

// A new empty list (next id 0); it lives as long as the process.  Allocation
// failure is fatal.
TIMERS *timers_init();
// Adds a timer due interval seconds from now; returns its id.  Takes the
// list's mutex: never call it from a callback of the same list, nor under a
// section lock.  Allocation failure is fatal.
int timers_add(TIMERS *timers, int interval, int flags, timer_callback_t callback,
               void *argument);
// Unlinks and frees the timer with this id; false when there is none.  Takes
// the list's mutex (same rule as timers_add).
bool timers_remove(TIMERS *timers, int id);
// Runs every due timer, each callback with the list locked.  A repeating
// timer is due again one interval later, or one second after now when that
// is already past.  Takes the list's mutex.
void timers_check(TIMERS *timers);
// Service thread: for ever waits one second, then checks global->timers.
void *timer_thread(void *argument);

// As timers_add and timers_check, with "now" given on the monotonic scale.
int timers_add_at_for_test(TIMERS *timers, time_t now, int interval, int flags,
                           timer_callback_t callback, void *argument);
void timers_check_at_for_test(TIMERS *timers, time_t now);
