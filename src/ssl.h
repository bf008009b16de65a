#pragma once
// The SSL library's process-wide state: its thread callbacks and the one
// client context that every origin-server session is made from.
#include <pthread.h>

#include <openssl/types.h>

// One mutex and one acquisition counter per lock the library asks for;
// allocated by SSL_thread_setup, freed by SSL_thread_cleanup.
extern pthread_mutex_t *lock_cs;
extern int *lock_count;

// Called once at start-up after the library is initialised: allocates and
// initialises lock_cs and lock_count and installs the two callbacks below.
// Allocation failure is fatal.  Not thread-safe: run before any worker.
void SSL_thread_setup();
// Removes the callbacks, destroys the mutexes and frees both arrays.  Only
// for a process that no longer uses SSL from any thread.
void SSL_thread_cleanup();
// Thread id callback: pthread_self().
unsigned long SSL_pthreads_thread_id();
// Locking callback.  The library locks for itself and never calls it; kept
// so that the set of exported names stays what plug-ins expect.
void SSL_pthreads_locking_callback(int mode, int n, const char *file, int line);

// The shared client context (TLS client method, no certificate check),
// created on first use and never freed; no session ever frees it.  Null
// only when the library cannot make one (logged once).  Thread-safe.
SSL_CTX *ssl_client_ctx();
