#pragma once
// The server pool: upstream connections that the server left open after a
// response, kept for the next request that needs the very same route and
// identity, and dropped when they idle too long or the pool is full.
#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <string>
#include <vector>

#include "connection.h"

class Socket;
class Filebuf;

// Everything that makes a pooled connection reusable.  A connection is
// handed out only to a request whose key is equal in every member: a
// connection that a parent authenticated for one identity, or that leaves
// through another route or local address, is never given to another.
// Texts are compared without regard to case for protocol, host and
// proxy_host, and exactly for every credential and the bind address; a
// null text and an empty one are the same (nothing given).  Callers fill
// every member they know; the pool keeps its own copies.
struct serverpool_key_t {
    const char *protocol = nullptr;        // request scheme ("http", "ftp"); required
    int ssl = 0;                           // 1: the socket speaks SSL
    const char *host = nullptr;            // host the requests address; required
    int port = 0;
    int forward_type = FORWARD_DIRECT;     // ForwardType of the route
    const char *proxy_host = nullptr;      // parent or SOCKS server; null when direct
    int proxy_port = 0;
    const char *proxy_user = nullptr;      // credentials given to the parent
    const char *proxy_password = nullptr;
    const char *proxy_domain = nullptr;
    const char *user = nullptr;            // credentials of the URL
    const char *password = nullptr;
    const char *bind_address = nullptr;    // local address the socket was bound to
    // The client connection (its client_id) whose credentials the server
    // bound this TCP connection to (NTLM, Negotiate); 0 for a shared one.
    // A bound connection goes to its owner alone, and its owner takes it
    // before any shared one; a request with owner 0 sees shared ones only.
    uint32_t owner = 0;
};

// One pooled connection.  The pool owns the entry and its socket while it
// is listed; the texts are the key's copies ("" for a text not given).
struct serverpool_t {
    Socket *sock = nullptr;  // owned by the pool; deleted when the entry is dropped
    time_t added = 0;        // when it entered the pool (monotonic seconds)
    std::string protocol;
    std::string host;
    std::string user;
    std::string password;
    int port = 0;
    int ssl = 0;
    int forward_type = FORWARD_DIRECT;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_user;
    std::string proxy_password;
    std::string proxy_domain;
    std::string bind_address;
    uint32_t owner = 0;      // client_id it is bound to; 0: shared
};

// The pool size for which the last "inadequate" warning was logged; every
// clean pass sets it to 0.  Guarded by ServerPool::lock.
extern int warn_level;

class ServerPool {
public:
    // Empty pool, mutex initialised.
    ServerPool();
    // Drops every entry, as Clean(1), and destroys the mutex; never called
    // while the program runs.
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    pthread_mutex_t lock;                // guards entries and warn_level
    std::list<serverpool_t> entries;     // oldest first: new entries are appended

    // Pools sock under key; the pool owns sock from now on.  When the pool
    // already holds poolsize_get() connections its oldest one is closed to
    // make room (with the "inadequate" warning once per pool size between
    // clean passes).  key.protocol, key.host and sock must not be null.
    // Takes the general section's read lock, then the pool's mutex; the
    // evicted socket is deleted after the mutex is released (its final
    // flush and SSL shutdown may block).
    void Add(Socket *sock, const serverpool_key_t &key);
    // Removes and returns the oldest connection pooled under an equal key,
    // or null; the caller owns the socket.  Of equal keys, one bound to
    // key.owner comes before a shared one (key.owner 0 finds shared ones
    // only).  A matching connection that has
    // input waiting, or whose server hung up, is closed on the way (after
    // the mutex is released) and the search goes on.  Each candidate is
    // taken out under the mutex and checked after releasing it.  Counts the
    // hit or the miss in the performance log and the "connection pool"
    // statistics after the mutex is released.  Blocks only to close such a
    // connection.
    [[nodiscard]] Socket *Find(const serverpool_key_t &key);
    // One clean pass: drops the connections idle for pooltimeout_get()
    // seconds or more and those past position poolsize_get() (counted from
    // the oldest, from 0); force drops every one and reads no setting.
    // Reads the settings before taking the mutex and deletes the dropped
    // sockets after releasing it.  Any thread but one holding this pool's
    // mutex.
    void Clean(int force);
    // Drops every connection bound to owner (a client connection that
    // ends); its sockets are deleted after the mutex is released.  Any
    // thread but one holding this pool's mutex.
    void Release(uint32_t owner);
    // Appends the list of pooled connections (protocol, host, port, user
    // name or "(none)", idle seconds), oldest first, as an interface table.
    // Copies the rows under the mutex and writes them after releasing it.
    void show_pool(Filebuf *fb);

    // The same with the clock and the settings given, for tests that drive
    // eviction and idle time without waiting.
    void add_for_test(Socket *sock, const serverpool_key_t &key, time_t now, int poolsize);
    void clean_for_test(int force, time_t now, int poolsize, int pooltimeout);

private:
    void add_at(Socket *sock, const serverpool_key_t &key, time_t now, int poolsize);
    void clean_at(int force, time_t now, int poolsize, int pooltimeout);
    // One clean pass; the caller holds the mutex.  The dropped entries are
    // moved into dropped for the caller to delete once it has released the
    // mutex.  Returns the number of entries examined.
    int CleanUnlocked(int force, time_t now, int poolsize, int pooltimeout,
                      std::vector<serverpool_t> &dropped);
};

// Tests only: when set, Find calls it before checking each candidate.
extern void (*serverpool_check_hook_for_test)(ServerPool *pool);

// Creates GLOBAL.serverpool and lets fd_failure and server_pool_failure
// empty it.  Called once by config() after GLOBAL exists, before any
// thread can pool a connection.
void serverpool_init();
// Start routine of the cleaner thread (argument unused): Clean(0) of
// GLOBAL.serverpool every 10 seconds, for ever.  Started by config() with
// thread_create_internal.
[[noreturn]] void *serverpool_clean(void *arg);
