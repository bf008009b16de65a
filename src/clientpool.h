#pragma once
// The client pool: client connections with no request in progress, held
// by no worker.  One thread polls them all; a connection whose client sends
// data goes to a worker, one that errors or idles too long is closed.
// Workers about to go idle take ready connections from the pool themselves,
// so that under load a request is served without waking a thread.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <unordered_map>
#include <vector>

struct CONNECTION_T;
struct epoll_event;
class Filebuf;

// One pooled connection; the pool owns the connection while it is listed.
struct clientpool_t {
    CONNECTION_T *conn = nullptr;  // owned by the pool; leaves by hand-off or net_close
    time_t added = 0;              // when it entered the pool (monotonic seconds)
    int idle_limit = 0;            // seconds it may idle, fixed when it entered
    uint64_t serial = 0;           // grows with every entry: ties poll results to entries
};

// Connections that entered the pool before serving a request, since the
// last poll pass.  Guarded by ClientPool::lock.
extern int new_client;

class ClientPool {
public:
    // Empty pool, mutex initialised, wake pipe created (non-blocking on both
    // ends) and registered with the pool's event set.  A pipe or set that
    // cannot be made is fatal.
    ClientPool();
    // Closes what is still pooled, the pipe and the event set; never called
    // while the program runs.
    ~ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    int wake_pipe[2] = {-1, -1};     // read end polled by the pool thread
    pthread_mutex_t lock;            // guards entries, new_client and the serials
    std::list<clientpool_t> entries; // oldest first

    // Pools conn, which must have a client socket; the pool owns it from now
    // on.  Input already buffered in the socket goes to a worker at the next
    // pass.  The idle limit is the general section's timeout_get (no request
    // served yet) or keeptimeout_get, read here before the pool's mutex is
    // taken, so it holds for the whole stay.  The connection joins the
    // pool's event set at once, which wakes a waiting pool thread without a
    // wake byte.  Call without holding a section lock or the pool's mutex.
    void Add(CONNECTION_T *conn);
    // Writes one byte to the wake pipe so the pool thread ends its wait; a
    // full pipe is already readable and is left as it is.
    void Wakeup();
    // The pool thread's body: one pass after the other, each waiting up to
    // CLIENT_POOL_TIMEOUT seconds (at least 1) for events, or one tick
    // while workers serve.  Never returns.
    [[noreturn]] void Poll();
    // Closes every pooled connection (descriptors ran short, or SIGHUP).
    // The entries leave under the mutex and are closed after it is released.
    void Clean();
    // Closes the oldest pooled connections while MAXTHREADS / (pooled + 1)
    // <= overload_factor.  Not called by the program itself.
    void load_shedding();
    // Appends the table of pooled connections (client id, address, requests
    // served, idle seconds) to an interface page.  Copies the rows under the
    // mutex and writes them after releasing it.
    void show_connections(Filebuf *fb);

    // A worker starts serving connections, and stops before its idle wait.
    // While any worker serves, the pool thread leaves ready connections to
    // the workers and only looks every POOL_TICK_MS for ones nobody took.
    void worker_busy();
    void worker_idle();
    // A pooled connection whose client has sent data, taken without waiting
    // by a worker that has finished its own; null when none is ready.  A
    // ready connection that hung up is closed here.  Call without holding
    // the pool's mutex.
    CONNECTION_T *take_ready();
    // What a worker that has finished a connection serves next: the only
    // busy worker waits up to lead_ms on the pool's event set itself and
    // takes what comes, so a lone client's next request wakes the worker
    // that serves it and nobody else; otherwise take_ready.  Null when
    // nothing came.
    CONNECTION_T *next_ready(int lead_ms);

    // Pools conn as Add does, with the entry time and idle limit given.
    void add_for_test(CONNECTION_T *conn, time_t added, int idle_limit);
    // Runs one pass of the pool thread: waits wait_ms milliseconds for
    // events and judges idle times against start (once per distinct start).
    // Not while the pool thread runs.
    void poll_pass_for_test(int wait_ms, time_t start);

private:
    using Entry = std::list<clientpool_t>::iterator;

    void add_at(CONNECTION_T *conn, time_t added, int idle_limit);
    void arm_locked(const clientpool_t &e);
    void pass(int wait_ms, time_t start);
    void drain_wake_pipe(int pooled);

    uint64_t next_serial_ = 1;        // under lock; 0 stands for the wake pipe
    // Every pooled connection's client descriptor is in the event set, armed
    // for one event at a time and tagged with its entry's serial, so a pass
    // costs what became ready, not what is pooled, and an event of an entry
    // that has left since (its descriptor number maybe reused) finds no
    // entry and is dropped.
    int events_fd_ = -1;
    std::unordered_map<uint64_t, Entry> by_serial_;  // under lock
    // Under lock: the client id last registered per descriptor number, to
    // pick modify over add without a failed call in the common case.
    std::vector<unsigned> registered_;
    // Idle limits are judged once per distinct pass start, not per event:
    // whole seconds are all the limits have.  Buffered input (which no
    // event reports) brings the walk forward.
    time_t walked_ = -1;              // the pool thread's
    bool buffered_added_ = false;     // under lock

    // Every ready connection in the event set wakes a thread waiting on it,
    // so while workers serve (and will look again when they finish) the
    // pool thread waits on this condition instead, for a tick or until the
    // last worker stops.
    int busy_workers_ = 0;            // under lock
    bool leading_ = false;            // under lock: a worker waits in next_ready
    bool long_waiting_ = false;       // under lock: ticking_, for long_ms
    bool ticking_ = false;            // under lock: the pool thread waits on tick_cond_
    pthread_cond_t tick_cond_;
    std::atomic<unsigned long> taken_{0};  // connections workers took themselves
    unsigned long taken_at_tick_ = 0;      // the pool thread's: taken_ at its last tick
    enum Tick { TICK_NONE, TICK_ELAPSED, TICK_WOKEN };
    // Waits for a tick while workers serve (TICK_NONE at once when none
    // does), or up to long_ms while the only busy worker waits in
    // next_ready.  Mutex held.
    Tick tick_wait_locked(int ms, int long_ms);
    CONNECTION_T *claim_locked(const struct epoll_event &ev, bool *hung_up);
    CONNECTION_T *served_or_closed(CONNECTION_T *conn, bool hung_up);
    // Returns the memory freed meanwhile to the system, at most every
    // MEMORY_TRIM_MS; the pool thread's.
    void give_back_memory();
    int64_t trimmed_ms_ = 0;
};

// How often the pool thread looks for ready connections that no worker
// took while workers serve: what a request waits at most when every
// serving worker is held up by a slow transfer.
constexpr int POOL_TICK_MS = 2;
constexpr int64_t MEMORY_TRIM_MS = 5000;

// Called, when set, by every pass right after its poll returns: lets a test
// change the pool between the poll and the walk over its results.
extern void (*clientpool_after_poll_for_test)();

// Creates GLOBAL.clientpool and lets fd_failure and client_pool_failure
// empty it.  Called once by config() after GLOBAL exists, before the
// accept loop and before any worker starts.
void clientpool_init();
// Start routine of the pool thread (argument unused): Poll() of
// GLOBAL.clientpool.  Started by config() with thread_create_internal.
[[noreturn]] void *clientpool_thread(void *arg);
