#include "serverpool.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <strings.h>

#include "compat.h"
#include "filebuf.h"
#include "general.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"
#include "socket.h"
#include "stats.h"

int warn_level = 0;
void (*serverpool_check_hook_for_test)(ServerPool *pool) = nullptr;

namespace {
// Idle times are measured on the monotonic clock, so setting the wall clock
// neither ages pooled connections at once nor keeps them for ever.
time_t pool_clock() { return (time_t)(now_ms() / 1000); }

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

bool same_nocase(const std::string &kept, const char *given) {
    return strcasecmp(kept.c_str(), text_or_empty(given)) == 0;
}

bool same_exact(const std::string &kept, const char *given) {
    return kept == text_or_empty(given);
}

// Credentials and the local address are compared exactly: a password in
// other letter cases is another password, and a connection that a parent
// authenticated for one of them must not serve the other.  A connection a
// server bound to one client's credentials serves that client alone.
bool key_matches(const serverpool_t &e, const serverpool_key_t &k) {
    return (e.owner == 0 || e.owner == k.owner) && same_exact(e.user, k.user) &&
           same_exact(e.password, k.password) &&
           same_exact(e.proxy_user, k.proxy_user) &&
           same_exact(e.proxy_password, k.proxy_password) &&
           same_exact(e.proxy_domain, k.proxy_domain) &&
           same_exact(e.bind_address, k.bind_address) && same_nocase(e.protocol, k.protocol) &&
           same_nocase(e.host, k.host) && e.port == k.port && e.ssl == k.ssl &&
           e.forward_type == k.forward_type && same_nocase(e.proxy_host, k.proxy_host) &&
           e.proxy_port == k.proxy_port;
}

// Deletes the sockets of dropped entries; runs with no lock held, since a
// deletion flushes its output and may shut an SSL session down.
void drop_sockets(std::vector<serverpool_t> &dropped) {
    for (serverpool_t &e : dropped) {
        std::unique_ptr<Socket> gone(e.sock);
        e.sock = nullptr;
    }
    dropped.clear();
}

// An idle upstream connection has nothing to say.  One that holds or
// reports input (a late "408" before closing, bytes past the last response)
// or has hung up would hand the next request a wrong or cut answer, so it
// is dropped instead of reused.  The poll does not wait.
bool still_idle(Socket *sock) {
    if (sock->Buffered() > 0) return false;
    struct pollfd p = {sock->fd, POLLIN, 0};
    int r = p_poll(&p, 1, 0);
    // A failed poll (EINTR, ENOMEM) says nothing about the peer: the road
    // finds out when it reads, as it does for any reused connection.
    return r != 1;
}

void clean_all_for_fd_failure() {
    if (global != nullptr && global->serverpool != nullptr) global->serverpool->Clean(1);
}

}  // namespace

ServerPool::ServerPool() { mutex_init_adaptive(&lock); }

ServerPool::~ServerPool() {
    clean_at(1, pool_clock(), 0, 0);
    pthread_mutex_destroy(&lock);
}

void ServerPool::Add(Socket *sock, const serverpool_key_t &key) {
    int poolsize = general_section->poolsize_get();
    add_at(sock, key, pool_clock(), poolsize);
}

void ServerPool::add_for_test(Socket *sock, const serverpool_key_t &key, time_t now,
                              int poolsize) {
    add_at(sock, key, now, poolsize);
}

void ServerPool::add_at(Socket *sock, const serverpool_key_t &key, time_t now, int poolsize) {
    // Callers pool only a socket they hold under a known scheme and host.
    VK_ASSERT(sock != nullptr && key.protocol != nullptr && key.host != nullptr);
    serverpool_t fresh;
    fresh.sock = sock;
    fresh.added = now;
    fresh.protocol = key.protocol;
    fresh.host = key.host;
    fresh.user = text_or_empty(key.user);
    fresh.password = text_or_empty(key.password);
    fresh.port = key.port;
    fresh.ssl = key.ssl;
    fresh.forward_type = key.forward_type;
    fresh.proxy_host = text_or_empty(key.proxy_host);
    fresh.proxy_port = key.proxy_port;
    fresh.proxy_user = text_or_empty(key.proxy_user);
    fresh.proxy_password = text_or_empty(key.proxy_password);
    fresh.proxy_domain = text_or_empty(key.proxy_domain);
    fresh.bind_address = text_or_empty(key.bind_address);
    fresh.owner = key.owner;

    std::vector<serverpool_t> evicted;
    int warn_count = -1;
    {
        MutexGuard g(lock);
        int count = (int)entries.size();
        if (count >= poolsize && !entries.empty()) {
            if (count != warn_level) {
                warn_level = count;
                warn_count = count;
            }
            evicted.push_back(std::move(entries.front()));
            entries.pop_front();
        }
        entries.push_back(std::move(fresh));
    }
    drop_sockets(evicted);
    if (warn_count != -1)
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, consider increasing this, else reduce "
               "Connection Pool Timeout",
               warn_count);
    LOG_DEBUGF("Connection Pool: added: %s://%s:*@%s:%d ", key.protocol,
               key.user != nullptr && key.user[0] != '\0' ? key.user : "(null)", key.host,
               key.port);
}

Socket *ServerPool::Find(const serverpool_key_t &key) {
    // A request without scheme or host cannot name a connection.
    VK_ASSERT(key.protocol != nullptr && key.host != nullptr);
    Socket *found = nullptr;
    std::vector<serverpool_t> stale;
    // A candidate leaves the pool under the mutex and is checked after it:
    // the check is a system call, and every worker's Find and Add waits on
    // this mutex.  A dead one is dropped and the next tried; each round
    // takes one entry out, so the search ends.
    for (;;) {
        serverpool_t candidate;
        {
            MutexGuard g(lock);
            // The owner's own connection first: the step of its handshake
            // or the request it authenticated must reach the same one.
            auto it = entries.end();
            if (key.owner != 0)
                it = std::find_if(entries.begin(), entries.end(), [&key](const serverpool_t &e) {
                    return e.owner == key.owner && key_matches(e, key);
                });
            if (it == entries.end())
                it = std::find_if(entries.begin(), entries.end(),
                                  [&key](const serverpool_t &e) { return key_matches(e, key); });
            if (it == entries.end()) break;
            candidate = std::move(*it);
            entries.erase(it);
        }
        if (serverpool_check_hook_for_test != nullptr) serverpool_check_hook_for_test(this);
        if (still_idle(candidate.sock)) {
            found = candidate.sock;
            break;
        }
        stale.push_back(std::move(candidate));
    }
    drop_sockets(stale);
    const char *user = key.user != nullptr && key.user[0] != '\0' ? key.user : "(null)";
    if (found != nullptr) {
        performance_log->set_connection_pool_hit(1);
        global->stats.Increment("connection pool", "hit");
        LOG_DEBUGF("Connection Pool: hit: %s://%s:*@%s:%d ", key.protocol, user, key.host,
                   key.port);
    } else {
        global->stats.Increment("connection pool", "miss");
        LOG_DEBUGF("Connection Pool: miss: %s://%s:*@%s:%d ", key.protocol, user, key.host,
                   key.port);
    }
    return found;
}

void ServerPool::Clean(int force) {
    // A forced pass needs no setting.  It runs when descriptors ran short,
    // possibly on a thread that holds a section lock, so it takes none.
    if (force) {
        clean_at(1, pool_clock(), 0, 0);
        return;
    }
    // The settings are read before the pool's mutex: the section lock comes
    // first in the lock order.
    int poolsize = general_section->poolsize_get();
    int pooltimeout = general_section->pooltimeout_get();
    clean_at(force, pool_clock(), poolsize, pooltimeout);
}

void ServerPool::clean_for_test(int force, time_t now, int poolsize, int pooltimeout) {
    clean_at(force, now, poolsize, pooltimeout);
}

void ServerPool::clean_at(int force, time_t now, int poolsize, int pooltimeout) {
    std::vector<serverpool_t> dropped;
    int examined;
    {
        MutexGuard g(lock);
        examined = CleanUnlocked(force, now, poolsize, pooltimeout, dropped);
    }
    int deleted = (int)dropped.size();
    drop_sockets(dropped);
    if (examined > 0)
        LOG_DEBUGF("connection pool: deleted: %d of %d connections", deleted, examined);
}

int ServerPool::CleanUnlocked(int force, time_t now, int poolsize, int pooltimeout,
                              std::vector<serverpool_t> &dropped) {
    // Descriptors may run short during start-up, before the performance log
    // exists.
    if (performance_log != nullptr) performance_log->set_connection_pool_size(entries.size());
    warn_level = 0;
    int position = 0;
    for (auto it = entries.begin(); it != entries.end(); position++) {
        if (force || now >= it->added + pooltimeout || position > poolsize) {
            dropped.push_back(std::move(*it));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    return position;
}

void ServerPool::Release(uint32_t owner) {
    if (owner == 0) return;
    std::vector<serverpool_t> dropped;
    {
        MutexGuard g(lock);
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->owner == owner) {
                dropped.push_back(std::move(*it));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    drop_sockets(dropped);
}

void ServerPool::show_pool(Filebuf *fb) {
    struct Row {
        std::string protocol, host, user;
        int port;
        long age;
    };
    std::vector<Row> rows;
    time_t now = pool_clock();
    {
        MutexGuard g(lock);
        rows.reserve(entries.size());
        for (const serverpool_t &e : entries)
            rows.push_back({e.protocol, e.host, e.user, e.port, (long)(now - e.added)});
    }
    // Host and user name come from requests: escaped, so a crafted URL
    // cannot put markup into the administrator's page.
    std::string out =
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td>"
        "<td>Username</td><td>Age</td></tr>\n";
    bool even = true;
    for (const Row &r : rows) {
        out += even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
        out += string_html(r.protocol) + "</td><td>" + string_html(r.host) + "</td><td>" +
               std::to_string(r.port) + "</td><td>" +
               (r.user.empty() ? std::string("(none)") : string_html(r.user)) + "</td><td>" +
               std::to_string(r.age) + "</td></tr>\n";
        even = !even;
    }
    out += "</table>\n";
    (void)fb->Add(out.data(), (int)out.size());
}

void serverpool_init() {
    global->serverpool = std::make_unique<ServerPool>().release();  // lives for the process
    compat_serverpool_clean = clean_all_for_fd_failure;
}

void *serverpool_clean(void *arg) {
    (void)arg;
    try {
        for (;;) {
            global->serverpool->Clean(0);
            struct timespec pause = {10, 0};
            // An interrupted sleep only makes this pass come early.
            nanosleep(&pause, nullptr);
        }
    } catch (...) {
        VK_FATAL();
    }
}
