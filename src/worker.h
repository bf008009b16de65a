#pragma once
// The worker loop: the start routine of every worker thread.  A worker
// serves requests on its connection one after another, cleans up after each,
// keeps the client connection for its next request, hands an idle
// connection back to the client pool, and then waits in its slot of the
// thread table for another connection before the thread ends.

struct CONNECTION_T;

// Start routine of a worker thread (set into process_entry at start-up;
// process_new starts it with the connection whose request is waiting).
// Serves conn, then every connection handed to its slot, and ends the
// thread after THREAD_TIMEOUT seconds without one.  Always returns null.
void *worker_entry(void *conn);

// Seconds a worker in slot waits for the next request on a kept-alive
// connection before the connection goes to the client pool:
// (maxthreads - slot) * pool_timeout / (maxthreads + slot * overload), the
// overload factor counted as 1 when below 1, in integer arithmetic.  Never
// negative.
int worker_keepalive_wait(int slot, int maxthreads, int pool_timeout, int overload);
