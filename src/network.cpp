#include "network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "compat.h"
#include "connection.h"
#include "hash.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"
#include "profiles.h"
#include "socket.h"
#include "stats.h"

NET_LISTENER socklist[NET_LISTEN_MAX];
NetworkSection *network_section = nullptr;

namespace {

// Backlog used when /proc does not tell the system's.
constexpr int SOMAXCONN_DEFAULT = 25;
const char SOMAXCONN_PATH[] = "/proc/sys/net/core/somaxconn";

// The performance log exists from start-up on; code run before it (and the
// tests of single units) simply counts nothing.
void perf_count(void (PerformanceLog::*setter)(uint64_t)) {
    if (performance_log != nullptr) (performance_log->*setter)(1);
}

void stat_count(const char *group, const char *counter) {
    if (global != nullptr) global->stats.Increment(group, counter);
}

int read_somaxconn() {
    FILE *f = s_fopen(SOMAXCONN_PATH, "re");
    if (f == nullptr) return SOMAXCONN_DEFAULT;
    int value = SOMAXCONN_DEFAULT;
    if (fscanf(f, "%d", &value) != 1) value = SOMAXCONN_DEFAULT;
    fclose(f);
    return value;
}

int set_int(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value);
}

int get_int(int fd, int level, int option) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, option, &value, &len) == -1) return -1;
    return value;
}

// Sets one buffer size to half of bytes (the system doubles it) and logs
// what was asked for and what the system allowed.
void listen_buffer(int fd, int option, int bytes, const char *direction) {
    set_int(fd, SOL_SOCKET, option, bytes / 2);
    putlog(LOG_NETWORK, "TCP Buffer size for %s in bytes Requested[%d], Allowed[%d]", direction,
           2 * (bytes / 2), get_int(fd, SOL_SOCKET, option));
}

struct KeepAliveOption {
    int option;
    const int *value;
    const char *name;
    const char *unit;
};
const KeepAliveOption kKeepAlive[] = {
    {TCP_KEEPIDLE, &TCP_KEEPIDLE_TIME, "TCP_KEEPIDLE", "seconds"},
    {TCP_KEEPINTVL, &TCP_KEEPINTVL_TIME, "TCP_KEEPINTVL", "seconds"},
    {TCP_KEEPCNT, &TCP_KEEPCNT_COUNTS, "TCP_KEEPCNT", "probes"},
};

// Socket options of a listener, each logged as the system had it and as
// it is now.
void listen_options(int fd) {
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->velkaro->website %d bytes",
           get_int(fd, SOL_SOCKET, SO_RCVBUF));
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-velkaro<-website %d bytes ",
           get_int(fd, SOL_SOCKET, SO_SNDBUF));
    // A listener's accepted sockets receive what clients send and send what
    // servers answer, so the client->server size is their receive buffer.
    if (SND_BUF > 0) listen_buffer(fd, SO_RCVBUF, SND_BUF, "client->velkaro->website");
    if (RCV_BUF > 0) listen_buffer(fd, SO_SNDBUF, RCV_BUF, "client<-velkaro<-website");
    for (const KeepAliveOption &k : kKeepAlive)
        putlog(LOG_NETWORK, "System Default %s %d %s", k.name, get_int(fd, IPPROTO_TCP, k.option),
               k.unit);
    for (const KeepAliveOption &k : kKeepAlive) {
        if (*k.value <= 0) continue;
        set_int(fd, IPPROTO_TCP, k.option, *k.value);
        putlog(LOG_NETWORK, "Changed %s to %d %s", k.name, get_int(fd, IPPROTO_TCP, k.option),
               k.unit);
    }
}

// Options of an outgoing socket: the server->client size is what it
// receives, the client->server size what it sends.
void connect_options(int fd) {
    set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (RCV_BUF > 0) set_int(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
    if (SND_BUF > 0) set_int(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
    for (const KeepAliveOption &k : kKeepAlive)
        if (*k.value > 0) set_int(fd, IPPROTO_TCP, k.option, *k.value);
}

// Waits for a non-blocking connect to finish; true when it was established.
bool connect_wait(int fd, int timeout) {
    int64_t deadline = timeout < 0 ? -1 : now_ms() + (int64_t)timeout * 1000;
    struct pollfd p = {fd, POLLOUT, 0};
    int rc;
    for (;;) {  // ends at the deadline: EINTR only shortens the next wait
        int wait_ms = -1;
        if (deadline != -1) {
            int64_t left = deadline - now_ms();
            wait_ms = left > 0 ? (int)left : 0;
        }
        rc = p_poll(&p, 1, wait_ms);
        if (rc != -1 || errno != EINTR) break;
        if (deadline != -1 && now_ms() >= deadline) break;
    }
    if (rc <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    return get_int(fd, SOL_SOCKET, SO_ERROR) == 0;
}

HOSTENT *hostent_of(struct in_addr address) {
    HOSTENT *h = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    if (h == nullptr) VK_FATAL_ALLOC(sizeof(HOSTENT));
    h->address = static_cast<char *>(xmalloc(sizeof address));
    if (h->address == nullptr) VK_FATAL_ALLOC(sizeof address);
    memcpy(h->address, &address, sizeof address);
    h->length = sizeof address;
    return h;
}

// The attempt itself; net_connect counts its outcome.
int connect_attempt(const char *host, int port, struct in_addr local, int timeout) {
    // htons would fold a larger port onto another one.
    if (host == nullptr || port <= 0 || port > 65535) return NET_EARGS;
    std::unique_ptr<HOSTENT, void (*)(HOSTENT *)> address(net_dns(host), hostent_free);
    if (address == nullptr) {
        stat_count("network", "DNS failures");
        return NET_ERESOLVE;
    }
    // Close-on-exec from birth: external programs are forked by other
    // workers at any moment.
    int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd == -1) return NET_ECONNECT;
    connect_options(fd);

    // The port is chosen at connect time, so a busy proxy bound to one
    // address does not run out of ephemeral ports at bind.
    set_int(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    struct sockaddr_in me {};
    me.sin_family = AF_INET;
    me.sin_addr = local;
    me.sin_port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me) == -1) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &local, text, sizeof text);
        putlog(LOG_NETWORK, "error: failed to bind on %s for outgoing connection", text);
    }

    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    memcpy(&peer.sin_addr, address->address, sizeof peer.sin_addr);
    peer.sin_port = htons((uint16_t)port);
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer);
    if (rc == -1) {
        int e = errno;  // EINPROGRESS: wait below; anything else: refused at once
        if (e != EINPROGRESS) {
            close(fd);
            return NET_ECONNECT;
        }
        if (!connect_wait(fd, timeout)) {
            close(fd);
            putlog(LOG_ERROR, "network: socket lost while trying to make a network connection, "
                              "reduce load and restart the service");
            return NET_ECONNECT;
        }
    }
    // The socket layer does plain blocking I/O on it from here on.
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void listen_failed(int port, const char *address) {
    putlog(LOG_NETWORK, "error: failed to bind to %s:%d", address != nullptr ? address : "0.0.0.0",
           port);
}

}  // namespace

// ---------------------------------------------------------------------------
// DNS cache

HOSTENT *net_dns_at_for_test(const char *host, time_t now) {
    if (host == nullptr) return nullptr;
    if (host[0] == '\0') {
        // No name to look up: the system would make one of it.
        putlog(LOG_ERROR, "DNS: failed: %s", host);
        return nullptr;
    }
    char key[DNSCACHE_KEY_MAX + 1];
    s_strncpy(key, host, sizeof key);
    string_tolower(key);

    if (isip(key)) {
        // Text of digits and dots that inet_aton refuses ("999.1.1.1") is
        // no address: 0.0.0.0 would reach this very host.
        struct in_addr a {};
        if (inet_aton(key, &a) == 0) {
            putlog(LOG_ERROR, "DNS: failed: %s", key);
            return nullptr;
        }
        return hostent_of(a);
    }

    char cached[INET_ADDRSTRLEN] = "";
    {
        MutexGuard g(global->dnscache_lock, LK_INTERNAL);
        HASH_NODE *node = hash_search(global->dnscache, key);
        if (node != nullptr && node->time + DNSCACHE_LIFE >= now)
            s_strncpy(cached, static_cast<const char *>(node->data), sizeof cached);
        else if (node != nullptr)
            hash_purge(global->dnscache, key);
    }
    if (cached[0] != '\0') {
        struct in_addr a {};
        int parsed = inet_pton(AF_INET, cached, &a);
        VK_ASSERT(parsed == 1);  // only the text of a resolved address is stored
        perf_count(&PerformanceLog::set_dns_hit);
        stat_count("DNS cache", "hit");
        LOG_DEBUGF("DNS: cache: hit: %s -> %s", key, cached);
        return hostent_of(a);
    }

    // The look-up may take seconds: no lock is held across it, so two
    // threads may resolve one name at once.
    HOSTENT *resolved = p_gethostbyname(host);
    if (resolved == nullptr) {
        perf_count(&PerformanceLog::set_dns_fail);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, resolved->address, text, sizeof text);
    {
        MutexGuard g(global->dnscache_lock, LK_INTERNAL);
        // A thread that resolved the name meanwhile keeps its entry; the
        // table frees the copy it does not take.
        HASH_NODE *node = hash_insert(global->dnscache, key, xstrdup(text));
        node->time = now;
    }
    perf_count(&PerformanceLog::set_dns_miss);
    stat_count("DNS cache", "miss");
    LOG_DEBUGF("DNS: cache: insert: %s -> %s", key, text);
    return resolved;
}

HOSTENT *net_dns(const char *host) { return net_dns_at_for_test(host, time(nullptr)); }

void dnscache_clean(void *) {
    MutexGuard g(global->dnscache_lock, LK_INTERNAL);
    hash_expire(global->dnscache, DNSCACHE_LIFE);
}

// ---------------------------------------------------------------------------
// Outgoing connections

int net_connect(const char *host, int port, struct in_addr local, int timeout) {
    int fd = connect_attempt(host, port, local, timeout);
    if (fd < 0) {
        stat_count("network", "failed connections");
        perf_count(&PerformanceLog::set_connection_fail);
    } else {
        stat_count("network", "successful connections");
        perf_count(&PerformanceLog::set_new_connection);
    }
    return fd;
}

int net_connect(const char *host, int port, int timeout) {
    struct in_addr any {};
    any.s_addr = htonl(INADDR_ANY);
    return net_connect(host, port, any, timeout);
}

int net_connect(const char *host, int port) { return net_connect(host, port, -1); }

// ---------------------------------------------------------------------------
// Listeners

void net_init() {
    for (NET_LISTENER &l : socklist) {
        l.in_use = 0;
        l.fd = -1;
        l.port = 0;
        l.address = nullptr;
    }
}

int net_listen(int port, const char *address) {
    int somaxconn = read_somaxconn();
    putlog(LOG_NETWORK, "default system somaxconn: %d", somaxconn);

    // Only "no address" means all addresses: a mistyped one must not open
    // the proxy on every interface.
    struct sockaddr_in me {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && address[0] != '\0' &&
        inet_pton(AF_INET, address, &me.sin_addr) != 1) {
        listen_failed(port, address);
        return -1;
    }
    if (port <= 0 || port > 65535) {
        listen_failed(port, address);
        return -1;
    }
    me.sin_port = htons((uint16_t)port);

    int slot = 0;
    while (slot < NET_LISTEN_MAX && socklist[slot].in_use) slot++;
    if (slot == NET_LISTEN_MAX) {
        listen_failed(port, address);
        return -1;
    }

    // Non-blocking, so a connection that vanished between poll and accept
    // cannot stall the accept loop; accepted sockets do not inherit it.
    int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd == -1) {
        listen_failed(port, address);
        return -1;
    }
    listen_options(fd);
    int backlog = somaxconn < MAXTHREADS ? somaxconn : MAXTHREADS;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me) == -1 ||
        listen(fd, backlog) == -1) {
        close(fd);
        listen_failed(port, address);
        return -1;
    }

    NET_LISTENER &l = socklist[slot];
    l.fd = fd;
    l.port = port;
    l.address = xstrdup(address);
    l.in_use = 1;
    putlog(LOG_NETWORK, "listening on %s:%d", address != nullptr ? address : "0.0.0.0", port);
    return slot;
}

void net_listen_closeall() {
    for (NET_LISTENER &l : socklist) {
        if (!l.in_use) continue;
        close(l.fd);
        free(l.address);
        l.address = nullptr;
        l.fd = -1;
        l.port = 0;
        l.in_use = 0;
    }
}

CONNECTION_T *net_accept(int timeout) {
    struct pollfd fds[NET_LISTEN_MAX];
    int count = 0;
    while (count < NET_LISTEN_MAX && socklist[count].in_use) {
        fds[count].fd = socklist[count].fd;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        count++;
    }
    int wait_ms = timeout < 0 ? -1 : timeout * 1000;
    if (p_poll(fds, (nfds_t)count, wait_ms) <= 0) return nullptr;  // time-out or a signal

    for (int i = 0; i < count; i++) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        struct sockaddr_in peer {};
        socklen_t len = sizeof peer;
        int fd = s_accept(fds[i].fd, reinterpret_cast<struct sockaddr *>(&peer), &len);
        if (fd == -1) {
            int e = errno;
            // ENOTSOCK: nothing to say; EAGAIN: the client left before we
            // took it; EINTR: the loop comes back.
            if (e == ENOTSOCK || e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
            char text[128];
            putlog(LOG_ADVICE,
                   "error: network: [system: accept:%d:%s], in %s, failed to accept a new "
                   "connection",
                   e, strerror_r(e, text, sizeof text), "net_accept");
            continue;
        }

        char peer_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
        CONNECTION_T *conn = connection_new();
        conn->client = std::make_unique<Socket>(fd).release();  // owned by conn until net_close
        conn->local_port = socklist[i].port;
        conn->client_ip = xstrdup(peer_text);
        conn->log.client = peer_text;

        struct sockaddr_in me {};
        socklen_t me_len = sizeof me;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &me_len) == -1) {
            int e = errno;
            char text[128];
            putlog(LOG_ADVICE,
                   "error: network: [system: getsockname:%d:%s], in %s, problem in accepting a "
                   "new connection",
                   e, strerror_r(e, text, sizeof text), "net_accept");
            conn->local_ip = xstrdup(peer_text);
        } else {
            char me_text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &me.sin_addr, me_text, sizeof me_text);
            conn->local_ip = xstrdup(me_text);
        }
        return conn;
    }
    return nullptr;
}

void net_close(CONNECTION_T *conn) {
    perf_count(&PerformanceLog::set_connections_closed);
    if (conn == nullptr) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests",
           conn->client_ip != nullptr ? conn->client_ip : "", conn->requests);
    std::unique_ptr<Socket> client(conn->client);
    conn->client = nullptr;
    // A server socket still held here would keep its descriptor for good.
    std::unique_ptr<Socket> server(conn->server);
    conn->server = nullptr;
    client.reset();
    server.reset();
    connection_free(conn);
}

// ---------------------------------------------------------------------------
// The network section

Listen::Listen(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[LISTEN_ENABLED].value;
    comment = f[LISTEN_COMMENT].text;
    port = f[LISTEN_PORT].value;
    address = f[LISTEN_ADDRESS].text;
}

Interface::Interface(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[INTERFACE_ENABLED].value;
    comment = f[INTERFACE_COMMENT].text;
    profiles = f[INTERFACE_PROFILES].strings;
    address = f[INTERFACE_ADDRESS].text;
}

NetworkSection::NetworkSection() : Section("network", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_item(NETWORK_LISTENS, LISTEN_ENABLED, flag);
    require_item(NETWORK_LISTENS, LISTEN_COMMENT, text);
    require_item(NETWORK_LISTENS, LISTEN_PORT, {FIELD_INT});
    require_item(NETWORK_LISTENS, LISTEN_ADDRESS, text);
    require_item(NETWORK_INTERFACES, INTERFACE_ENABLED, flag);
    require_item(NETWORK_INTERFACES, INTERFACE_COMMENT, text);
    require_item(NETWORK_INTERFACES, INTERFACE_PROFILES, {FIELD_STRING_LIST});
    require_item(NETWORK_INTERFACES, INTERFACE_ADDRESS, text);
}

NetworkSection::~NetworkSection() {
    listens.clear();
    interfaces.clear();
}

void NetworkSection::update() {
    std::list<Listen> fresh_listens;
    for (const Item &item : subsections[NETWORK_LISTENS].items) fresh_listens.emplace_back(item);
    std::list<Interface> fresh_interfaces;
    for (const Item &item : subsections[NETWORK_INTERFACES].items)
        fresh_interfaces.emplace_back(item);
    listens.swap(fresh_listens);
    interfaces.swap(fresh_interfaces);
}

void NetworkSection::check() {
    std::list<std::pair<int, std::string>> wanted;
    {
        SectionReadGuard g(*this);
        for (const Listen &l : listens)
            if (l.enabled == 1 && l.port != -1) wanted.emplace_back(l.port, l.address);
    }
    for (const auto &w : wanted) net_listen(w.first, w.second.c_str());
}

struct in_addr NetworkSection::interface_select(CONNECTION_T *conn) const {
    StringList held;
    if (conn != nullptr) held.assign(conn->profiles.begin(), conn->profiles.end());
    std::string address;
    bool found = false;
    {
        SectionReadGuard g(*this);
        for (const Interface &i : interfaces) {
            if (i.enabled != 0 && profile_find(held, i.profiles)) {
                address = i.address;
                found = true;
                break;
            }
        }
    }
    struct in_addr local {};
    local.s_addr = htonl(INADDR_ANY);
    if (!found) return local;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", address.c_str());
    if (inet_pton(AF_INET, address.c_str(), &local) != 1) local.s_addr = htonl(INADDR_ANY);
    return local;
}
