/*
 * Exercises the thread slot table. It covers creation through thread_create and
 * thread_create_internal, hand-off of a connection to a parked worker through process_new, the
 * per-state report, client ids on log lines and the usage added when a thread ends. ThreadsFixture
 * swaps in a fresh GLOBAL with its own log buffer and calls threads_init for each test, then
 * restores MAXTHREADS, max_opt_stack, process_entry and global afterwards. Test threads wait on
 * g_release. TearDown sets it, wakes parked workers and waits until every slot except the main
 * thread's is free, so no test thread outlives its test.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lock.h"
#include "log.h"
#include "main.h"
#include "performance.h"
#include "threads.h"

namespace {
using Clock = std::chrono::steady_clock;

// Polls pred every few milliseconds for at most five seconds.
template <typename Pred>
bool eventually(Pred pred) {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    return pred();
}

// Thread bodies are released together by the test; each ends by freeing
// its slot (a service thread would stay for the life of the process).
std::atomic<bool> g_release{false};
// Counts starts through process_entry, so a test can tell a hand-off to a parked worker from a
// newly started thread.
std::atomic<int> g_entries{0};

// Waits up to about five seconds for g_release, then frees its own slot; this is what lets
// TearDown's free count reach MAXTHREADS - 1.
void *service_body(void *) {
    for (int i = 0; i < 5000 && !g_release.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread_release_slot();
    return nullptr;
}

void *counting_entry(void *arg) {
    g_entries++;
    return service_body(arg);
}

// A worker parked in its slot, the way the worker loop parks one.
struct Parked {
    std::atomic<void *> got{nullptr};
};
// Marks its own slot idle with no connection, then waits on the slot's condition under
// threadlistlock until a connection is set, g_release is seen, or the timed wait fails (for
// example on timeout).
void *idle_body(void *arg) {
    Parked *p = static_cast<Parked *>(arg);
    int slot = thread_find();
    pthread_mutex_lock(&threadlistlock);
    threads[slot].conn = nullptr;
    threads[slot].state = THREAD_IDLE;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 5;
    while (threads[slot].conn == nullptr && !g_release.load())
        if (pthread_cond_timedwait(&threads[slot].cond, &threadlistlock, &until) != 0) break;
    // Takes the connection and clears it under the lock, leaving the slot assigned with nothing
    // pending.
    CONNECTION_T *c = threads[slot].conn;
    threads[slot].conn = nullptr;
    threads[slot].state = THREAD_ASSIGNED;
    pthread_mutex_unlock(&threadlistlock);
    // Stored after unlocking; the test polls got to see which connection arrived.
    p->got = c;
    return service_body(nullptr);
}

// Reads a slot's state under threadlistlock, the lock idle_body holds while it changes state.
int state_of(int slot) {
    pthread_mutex_lock(&threadlistlock);
    int s = threads[slot].state;
    pthread_mutex_unlock(&threadlistlock);
    return s;
}

struct ThreadsFixture : ::testing::Test {
    GLOBAL &g = *new GLOBAL;  // process state is never freed (its statistics are counted)
    // Parked workers write here when they wake, possibly only at TearDown,
    // so these outlive every test body.
    Parked parked[2];
    GLOBAL *saved = nullptr;
    int saved_max = 0, saved_stack = 0;
    void SetUp() override {
        g_release = false;
        g_entries = 0;
        saved = global;
        saved_max = MAXTHREADS;
        saved_stack = max_opt_stack;
        g.logbuffer = logbuffer_create(100);
        global = &g;
        // Each test starts from a freshly initialised table in which the main thread holds slot 0,
        // as MainThreadHoldsSlotZero checks.
        threads_init();
    }
    void TearDown() override {
        // Set before the broadcast so that a woken idle_body sees it and leaves its wait loop.
        g_release = true;
        pthread_mutex_lock(&threadlistlock);  // wake parked workers
        for (int i = 0; i < MAXTHREADS; i++) pthread_cond_broadcast(&threads[i].cond);
        pthread_mutex_unlock(&threadlistlock);
        // Counts free slots through thread_report and waits up to five seconds for every test
        // thread to free its slot; slot 0 stays with the main thread.
        EXPECT_TRUE(eventually([] {
            statm_t counts;
            thread_report(&counts);
            return counts.size == (unsigned long)MAXTHREADS - 1;  // first word: free slots
        })) << "a test thread did not end";
        process_entry = nullptr;
        MAXTHREADS = saved_max;
        max_opt_stack = saved_stack;
        global = saved;
        // Only the log buffer is freed; g stays allocated, as its own comment says.
        logbuffer_clear(g.logbuffer);
        delete g.logbuffer;
    }
    bool logged(const char *text) const {
        for (const std::string &l : logbuffer_lines(g.logbuffer))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};
using Threads = ThreadsFixture;
}  // namespace

TEST_F(Threads, MainThreadHoldsSlotZero) {
    EXPECT_EQ(0, thread_find());
    EXPECT_EQ(THREAD_ASSIGNED, threads[0].state);
    EXPECT_EQ(0u, thread_get_clientid());
}

TEST_F(Threads, FullTableRefusesWorkersAndLogsForServiceThreads) {
    // With three slots, 1 and 2 fill up, then both creators fail; only thread_create_internal logs
    // the advice line.
    MAXTHREADS = 3;
    EXPECT_EQ(1, thread_create_internal(service_body, nullptr));
    EXPECT_EQ(2, thread_create_internal(service_body, nullptr));
    EXPECT_EQ(-1, thread_create(service_body, nullptr));
    EXPECT_FALSE(logged("increase MAXTHREADS"));  // workers are refused silently
    EXPECT_EQ(-1, thread_create_internal(service_body, nullptr));
    EXPECT_TRUE(logged("advice: error: increase MAXTHREADS: 3 maybe inadequate"));
}

TEST_F(Threads, WorkersNeverTakeSlotZeroAndNoTableMeansNoWorker) {
    // Slot 0 belongs to the main thread, so one slot leaves nothing for a worker.
    MAXTHREADS = 1;
    EXPECT_EQ(-1, thread_create(service_body, nullptr));
    MAXTHREADS = 0;
    EXPECT_EQ(-1, thread_create(service_body, nullptr));
    // Set back to 4 so that TearDown's wait for MAXTHREADS - 1 free slots has a meaningful count.
    MAXTHREADS = 4;
}

TEST_F(Threads, HandOffUsesTheIdleWorker) {
    MAXTHREADS = 4;
    process_entry = counting_entry;
    ASSERT_EQ(1, thread_create(idle_body, &parked[0]));
    ASSERT_TRUE(eventually([] { return state_of(1) == THREAD_IDLE; }));
    // The pointer is never dereferenced; it only has to be a value that parked[0].got can be
    // compared with.
    CONNECTION_T *conn = reinterpret_cast<CONNECTION_T *>(&parked[1]);  // only passed along
    // The idle worker in slot 1 receives the connection, so no thread starts: g_entries stays 0
    // and slot 2 stays free.
    EXPECT_EQ(1, process_new(conn));
    EXPECT_TRUE(eventually([&] { return parked[0].got.load() == conn; }));
    EXPECT_EQ(0, g_entries.load());
    EXPECT_EQ(THREAD_FREE, state_of(2));

    // With no idle worker a new one starts in the first free slot.
    EXPECT_EQ(2, process_new(conn));
    EXPECT_TRUE(eventually([] { return g_entries.load() == 1; }));
}

TEST_F(Threads, HandOffWithoutWorkerEntryStartsNothing) {
    MAXTHREADS = 4;
    // process_entry is null here, as TearDown leaves it, so nothing can start and slot 1 stays
    // free.
    EXPECT_EQ(-1, process_new(nullptr));
    EXPECT_EQ(THREAD_FREE, state_of(1));
}

TEST_F(Threads, FailedCreationFreesTheSlotAndLogsAfterUnlocking) {
    MAXTHREADS = 4;
    max_opt_stack = 1;  // below any thread's minimum stack
    EXPECT_EQ(-1, thread_create(service_body, nullptr));
    EXPECT_EQ(THREAD_FREE, state_of(1));
    // The failed attempt leaves slot 1 free, and the next create with a usable stack size takes
    // it.
    EXPECT_TRUE(logged("], in thread_create, failed to set thread stack_size: 1"));
    max_opt_stack = 262144;
    EXPECT_EQ(1, thread_create(service_body, nullptr));
}

TEST_F(Threads, ReportCountsByState) {
    MAXTHREADS = 16;
    // Six service threads stay assigned in slots 1 to 6, and two idle_body workers park in slots 7
    // and 8. With slot 0 that gives 7 free of 16, 0 busy, 2 idle, 7 assigned and 0 prefetch.
    for (int i = 0; i < 6; i++) ASSERT_EQ(i + 1, thread_create_internal(service_body, nullptr));
    ASSERT_EQ(7, thread_create(idle_body, &parked[0]));
    ASSERT_EQ(8, thread_create(idle_body, &parked[1]));
    ASSERT_TRUE(eventually([] { return state_of(7) == THREAD_IDLE && state_of(8) == THREAD_IDLE; }));
    // The first five words of the record: free, busy, idle, assigned, prefetch.
    statm_t counts;
    EXPECT_EQ(2, thread_report(&counts));
    EXPECT_EQ(7u, counts.size);
    EXPECT_EQ(0u, counts.resident);
    EXPECT_EQ(2u, counts.shared);
    EXPECT_EQ(7u, counts.text);
    EXPECT_EQ(0u, counts.lib);
}

namespace {
// clientid starts at 99 so that a reset to 0 is visible. ready is written last, so the test reads
// the other fields only after the thread has set them.
struct Seen {
    std::atomic<int> ready{0};
    unsigned clientid = 99;
    bool altstack = false;
    int slot = -1;
};
void *inspect_body(void *arg) {
    Seen *s = static_cast<Seen *>(arg);
    s->slot = thread_find();
    s->clientid = thread_get_clientid();
    stack_t ss{};
    // With a null new stack sigaltstack only queries; SS_DISABLE being clear means this thread has
    // an alternate signal stack installed.
    s->altstack = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
    s->ready = 1;
    return service_body(nullptr);
}
}  // namespace

TEST_F(Threads, NewThreadStartsCleanWithItsOwnSignalStack) {
    MAXTHREADS = 4;
    // A stale id in slot 1 that the new worker must not see, as the check that w.clientid is 0
    // shows.
    threads[1].clientid = 77;  // left behind by a worker that ended
    Seen w, s;
    ASSERT_EQ(1, thread_create(inspect_body, &w));
    ASSERT_EQ(2, thread_create_internal(inspect_body, &s));
    ASSERT_TRUE(eventually([&] { return w.ready.load() && s.ready.load(); }));
    EXPECT_EQ(1, w.slot);
    EXPECT_EQ(2, s.slot);
    EXPECT_EQ(0u, w.clientid);
    EXPECT_TRUE(w.altstack);
    EXPECT_TRUE(s.altstack);
}

TEST_F(Threads, ClientIdStampsLogLinesAndSlotlessThreadsUseZero) {
    thread_set_clientid(42);
    EXPECT_EQ(42u, thread_get_clientid());
    putlog(LOG_ADVICE, "from the main thread");
    EXPECT_TRUE(logged("[42] advice: from the main thread"));
    // A std::thread has no slot, so its line is stamped with client id 0.
    std::thread t([] { putlog(LOG_ADVICE, "from a thread without slot"); });
    t.join();
    EXPECT_TRUE(logged("[0] advice: from a thread without slot"));
    thread_set_clientid(0);
}

TEST_F(Threads, SlotlessThreadAskingForItsSlotIsFatal) {
    // Expects the process to exit with status 1; EXPECT_EXIT runs the block in a child process, so
    // the test binary itself keeps running.
    EXPECT_EXIT(
        {
            std::thread t([] { thread_get_clientid(); });
            t.join();
        },
        ::testing::ExitedWithCode(1), "");
}

namespace {
void *faulting_body(void *) {
    // Writing 8 MiB touches every page, which raises minor faults; the volatile read keeps the
    // vector from being optimised away.
    std::vector<char> touched(8 << 20, 1);  // fresh pages fault in
    volatile char sink = touched[touched.size() - 1];
    (void)sink;
    // Records this thread's usage before its slot is freed.
    rusage_update();
    thread_release_slot();
    return nullptr;
}
}  // namespace

TEST_F(Threads, EndingThreadAddsItsOwnUsage) {
    MAXTHREADS = 4;
    ASSERT_EQ(1, thread_create(faulting_body, nullptr));
    ASSERT_TRUE(eventually([] { return state_of(1) == THREAD_FREE; }));
    // Reads the totals under g.lock. tv_usec below one million shows the summed times were carried
    // over into seconds.
    MutexGuard m(g.lock, LK_LEAF);
    EXPECT_GT(g.rusage_totals.ru_minflt, 0);
    EXPECT_LT(g.rusage_totals.ru_utime.tv_usec, 1000000);
    EXPECT_LT(g.rusage_totals.ru_stime.tv_usec, 1000000);
}
