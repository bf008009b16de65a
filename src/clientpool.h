#pragma once
// The client pool: client connections with no request in progress, held
// by no worker.  One thread polls them all; a connection whose client sends
// data goes to a worker, one that errors or idles too long is closed.
#include <cstdint>
#include <ctime>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <vector>

struct CONNECTION_T;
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
    // ends).  A pipe that cannot be made is fatal.
    ClientPool();
    // Closes what is still pooled and the pipe; never called while the
    // program runs.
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
    // taken, so it holds for the whole stay.  Wakes the pool thread when it
    // is polling a set without conn (one byte per poll is enough).  Call
    // without holding a section lock or the pool's mutex.
    void Add(CONNECTION_T *conn);
    // Writes one byte to the wake pipe so the pool thread rebuilds its poll
    // set; a full pipe is already readable and is left as it is.
    void Wakeup();
    // The pool thread's body: one pass after the other, each polling for
    // CLIENT_POOL_TIMEOUT seconds (at least 1).  Never returns.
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

    // Pools conn as Add does, with the entry time and idle limit given.
    void add_for_test(CONNECTION_T *conn, time_t added, int idle_limit);
    // Runs one pass of the pool thread: polls for wait_ms milliseconds and
    // judges idle times against start.  Not while the pool thread runs.
    void poll_pass_for_test(int wait_ms, time_t start);

private:
    void add_at(CONNECTION_T *conn, time_t added, int idle_limit);
    void pass(int wait_ms, time_t start);
    void drain_wake_pipe(int pooled);

    uint64_t next_serial_ = 1;        // under lock
    // Under lock: the pool thread polls (or is about to) a set built before
    // the latest Add, and no wake byte has been sent for it yet.  An Add
    // that finds it false needs no wake-up: the next set will hold it.
    bool polling_ = false;
    std::vector<pollfd> pollset_;     // the pool thread's, rebuilt every pass
    std::vector<uint64_t> polled_;    // serial of the entry behind pollset_[i + 1]
};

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
