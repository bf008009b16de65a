#include "worker.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "cache.h"
#include "clientpool.h"
#include "connection.h"
#include "header.h"
#include "limits_section.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "network.h"
#include "performance.h"
#include "protocol.h"
#include "request.h"
#include "serverpool.h"
#include "socket.h"
#include "threads.h"

namespace {

// Where a connection goes after a request.
enum After {
    AFTER_NEXT,    // its next request is already here: serve it
    AFTER_CLOSED,  // closed
    AFTER_POOLED,  // handed to the client pool
};

// The request's cache object is closed, or invalidated after a failed
// transfer.
void release_cache_object(CONNECTION_T *conn) {
    if (conn->flags & CONN_TRANSFER_FAILED) {
        putlog(LOG_WARNING, "process: transfer failed");
        if (conn->cachemap != nullptr) cache_section->invalidate(conn->cachemap);
    } else if (conn->cachemap != nullptr) {
        bool writer = (conn->flags & CONN_CACHING) != 0;
        if (writer) cache_section->flag_unset(conn->cachemap, CACHE_BUFFERWAIT);
        cache_section->cache_close(conn->cachemap, writer);
    }
    conn->cachemap = nullptr;
}

// A reusable server connection goes to the server pool under everything
// that made it: route, identity and local address, keyed exactly as the
// connection step looks it up.
void release_server(CONNECTION_T *conn) {
    std::unique_ptr<Socket> server(conn->server);
    const HEADER *r = conn->request;
    if (server == nullptr || conn->keepalive_server != 1 || r == nullptr ||
        r->protocol == nullptr || r->host == nullptr) {
        conn->server = nullptr;
        return;
    }
    serverpool_key_t key;
    std::string bind;
    protocol_pool_key(conn, &key, &bind);
    conn->server = nullptr;
    global->serverpool->Add(server.release(), key);
}

// Everything one request left behind is released; returns 1 when the client
// connection stays for another request.  *ending receives how the
// connection must end when it does not stay (the CONN_CLIENT_* bits).
int finish_request(CONNECTION_T *conn, int served, uint32_t *ending) {
    if (served == REQUEST_SERVED) performance_log->set_requests_completed(1);
    if (conn->download_bytes != 0 && conn->download_limit == 0)
        putlog(LOG_LIMITS, "process: transfer prematurely terminated due to transfer limit "
                           "restrictions");
    if (served == REQUEST_SERVED) limit_section->update(conn);
    // Decided before the server connection is pooled: a failed transfer
    // keeps it from the pool.
    connection_keepalive_settle(conn);
    release_cache_object(conn);
    release_server(conn);
    // The next request starts from no limit whatever ends this one.
    conn->download_bytes = 0;
    conn->upload_bytes = 0;
    conn->download_limit = CONN_NO_LIMIT;
    conn->upload_limit = CONN_NO_LIMIT;
    *ending = conn->flags & (CONN_CLIENT_UNREAD | CONN_CLIENT_CUT);
    LOG_DEBUGF("process: keepalive_client = %d", conn->keepalive_client);
    // A connection that ends without a request made none.
    int requests = conn->requests;
    int keep = connection_reset(conn);
    if (served != REQUEST_SERVED) conn->requests = requests;
    if (keep && (conn->client == nullptr || conn->client->Flush() == -1)) keep = 0;
    return keep;
}

// After a request: serve the next one at once, close, or pool.
After after_request(CONNECTION_T *conn, int served, int slot) {
    uint32_t ending = 0;
    if (!finish_request(conn, served, &ending)) {
        connection_end(conn, ending);
        return AFTER_CLOSED;
    }
    conn->keepalive_client = 0;
    if (conn->client->Buffered() > 0) return AFTER_NEXT;
    int wait = worker_keepalive_wait(slot, MAXTHREADS, CLIENT_POOL_TIMEOUT, overload_factor);
    // The next request has seldom come yet when the answer has just gone
    // out: the wait is one read bounded by the time-out.
    int got = conn->client->ReadWaiting(wait > INT_MAX / 1000 ? INT_MAX : wait * 1000);
    if (got > 0) return AFTER_NEXT;
    if (got == 0) {
        // The client closed: nothing to wait for.
        connection_end(conn, 0);
        return AFTER_CLOSED;
    }
    LOG_DEBUGF("process: adding connection to pool");
    global->clientpool->Add(conn);
    return AFTER_POOLED;
}

// Serves requests on conn until it is closed or pooled.
void serve(CONNECTION_T *conn, int slot) {
    conn->thread = slot;
    for (;;) {
        thread_set_clientid(conn->client_id);
        int served = handle_request(conn);
        if (after_request(conn, served, slot) != AFTER_NEXT) return;
    }
}

struct timespec deadline_after(int seconds) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (seconds > 0) t.tv_sec += seconds;
    return t;
}

// Waits in the slot for a handed-over connection.  Returns it, or null when
// none came within THREAD_TIMEOUT seconds: the slot is then free and the
// thread must end.
CONNECTION_T *idle_wait(int slot) {
    CONNECTION_T *conn = nullptr;
    char *old[3];
    {
        MutexGuard g(threadlistlock);
        THREAD_T &t = threads[slot];
        old[0] = t.ip;
        old[1] = t.url;
        old[2] = t.method;
        t.ip = t.url = t.method = nullptr;
        t.conn = nullptr;
        t.requests = 0;
        t.state = THREAD_IDLE;
        struct timespec deadline = deadline_after(THREAD_TIMEOUT);
        while (t.conn == nullptr) {
            int rc = pthread_cond_timedwait(&t.cond, &threadlistlock, &deadline);
            if (rc != 0 && rc != EINTR) break;
        }
        // A connection handed over as the wait ended is served all the same:
        // process_new gave it to this slot alone.
        conn = t.conn;
        t.conn = nullptr;
        // Busy, not idle: from here no hand-over can reach the slot.
        t.state = THREAD_BUSY;
    }
    for (char *p : old) free(p);
    return conn;
}

// A worker spends its life waking for a few microseconds of work and going
// back to sleep on a socket.  Left to preempt whatever runs where it wakes,
// each wake-up under load is one more switch and one more cold cache, for
// the worker and for the thread it pushed aside; as a batch thread it waits
// for that thread to sleep or for the next tick instead.  The proxy's own
// threads that take connections in stay as they are, so a new client is
// still answered at once.  Nothing depends on it: a refusal changes nothing.
void run_as_batch_thread() {
    struct sched_param none = {};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

}  // namespace

int worker_keepalive_wait(int slot, int maxthreads, int pool_timeout, int overload) {
    long long numerator = (long long)(maxthreads - slot) * pool_timeout;
    long long divisor = overload < 1 ? (long long)maxthreads + slot
                                     : (long long)maxthreads + (long long)slot * overload;
    if (divisor <= 0 || numerator <= 0) return 0;
    long long wait = numerator / divisor;
    return wait > INT_MAX ? INT_MAX : (int)wait;
}

void *worker_entry(void *argument) {
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(argument);
    int slot = thread_find();
    ClientPool *pool = global->clientpool;
    run_as_batch_thread();
    while (conn != nullptr) {
        // Before its idle wait a worker serves what is ready in the pool:
        // no thread is woken for a request that arrived meanwhile.  The
        // only busy worker waits for one as long as an idle worker would
        // wait for a hand-over.
        const int lead_ms = THREAD_TIMEOUT <= 0 ? 0
                            : THREAD_TIMEOUT > INT_MAX / 1000 ? INT_MAX : THREAD_TIMEOUT * 1000;
        pool->worker_busy();
        while (conn != nullptr) {
            serve(conn, slot);
            conn = pool->next_ready(lead_ms);
        }
        pool->worker_idle();
        conn = idle_wait(slot);
    }
    rusage_update();
    thread_release_slot();
    return nullptr;
}
