#pragma once
// The proxy's TCP endpoints: the table of listening sockets and the accept
// of client connections, outgoing connections with the configured socket
// options and a connect time-out, and the process-wide DNS cache.
#include <netinet/in.h>

#include <ctime>
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;
struct HOSTENT;

// Slots of the listener table.
constexpr int NET_LISTEN_MAX = 20;

// Results of net_connect below 0.
constexpr int NET_EARGS = -1;     // no host, or a port outside 1..65535
constexpr int NET_ECONNECT = -2;  // no socket, or the connection failed or timed out
constexpr int NET_ERESOLVE = -3;  // the host name did not resolve

// Seconds a DNS cache entry is served after its insertion.
constexpr time_t DNSCACHE_LIFE = 3600;
// Longest host name kept as a cache key; longer names are cut.
constexpr int DNSCACHE_KEY_MAX = 511;
// Buckets of GLOBAL.dnscache, made by config().
constexpr int DNSCACHE_BUCKETS = 8111;

// One slot of the listener table.  Slots are taken in order and kept for
// the life of the program, so the slots in use are always 0..k-1.
struct NET_LISTENER {
    int in_use = 0;            // 1 while the slot holds a listening socket
    int fd = -1;               // the listening descriptor
    int port = 0;              // the TCP port it listens on
    char *address = nullptr;   // the address asked for (malloc, owned by the
                               // slot, freed by net_listen_closeall); null = all
};

// Written at start-up (net_init, net_listen) before the accept loop, read
// by the main thread only afterwards: no lock.
extern NET_LISTENER socklist[NET_LISTEN_MAX];

// Marks every slot free (in use 0, no descriptor, port 0, no address).
// Start-up, before any listener; forgets descriptors without closing them.
void net_init();

// Opens a listener on port (1..65535) at address: a dotted IPv4 address,
// or null or "" for all local addresses.  An address that does not parse,
// a full table, or a failed socket, bind or listen gives the network-mask
// line "error: failed to bind to %s:%d" and -1, with no slot taken.  The
// listener is close-on-exec and non-blocking, with the options and buffer
// sizes of the command line (each logged at the network mask).  Returns
// the slot index.  Start-up only (main thread, before the accept loop).
int net_listen(int port, const char *address);

// Closes every listener in use, frees its address and marks it free.
// Main thread only, with no accept running.
void net_listen_closeall();

// Waits up to timeout seconds (-1: no limit) for a connection on any
// listener and accepts the first one ready, in slot order.  Returns a new
// CONNECTION_T owned by the caller (client socket, client and local
// addresses, local port, the access-log client filled in; client number
// not yet given), or null when nothing was accepted (time-out, signal, or
// every ready listener failed, each failure logged at mask 0).  The client
// descriptor is close-on-exec and blocking.  Main thread only.
[[nodiscard]] CONNECTION_T *net_accept(int timeout);

// Ends a client connection: counts it as closed in the performance log
// (null too), logs "%s disconnected after making %d requests" at the
// network mask, deletes the client socket (and a server socket that the
// worker left behind) and frees the record.  Null only counts.  May block
// while the client socket flushes (bounded by its write time-out); hold no
// lock.
void net_close(CONNECTION_T *conn);

// First IPv4 address of host, through the DNS cache.  A dotted literal of
// four numbers is converted directly (never cached, never counted) and one
// that is no address ("999.1.1.1") fails.  A name is looked up in the cache
// by its lower-cased text (cut to DNSCACHE_KEY_MAX); an entry no older than
// DNSCACHE_LIFE is a hit, else the name is resolved through the system (no
// lock held meanwhile) and a success is cached.  Failures are not cached;
// a null or empty host fails at once.
// Returns a new HOSTENT (the caller frees it with hostent_free) or null.
// Any thread; takes GLOBAL.dnscache_lock, so hold no leaf lock.  May block
// in the system look-up.
[[nodiscard]] HOSTENT *net_dns(const char *host);
// net_dns with "now" given (seconds since the epoch).
[[nodiscard]] HOSTENT *net_dns_at_for_test(const char *host, time_t now);

// Timer callback (argument unused): removes every DNS cache entry inserted
// DNSCACHE_LIFE seconds ago or earlier.  Takes GLOBAL.dnscache_lock.
void dnscache_clean(void *argument);

// Opens a TCP connection to host:port, bound to the local address local
// (INADDR_ANY: any; a failed bind is logged and the connect goes on),
// waiting at most timeout seconds (-1: no limit) for it to be established.
// Returns a blocking, close-on-exec descriptor owned by the caller, or
// NET_EARGS, NET_ECONNECT or NET_ERESOLVE.  Every result is counted in the
// "network" statistics and the performance log.  Any thread; blocks for
// the look-up and the connect, so hold no section, pool or cache lock.
[[nodiscard]] int net_connect(const char *host, int port, in_addr local, int timeout);
// The same, from any local address.
[[nodiscard]] int net_connect(const char *host, int port, int timeout);
// The same, without a time limit.
[[nodiscard]] int net_connect(const char *host, int port);

// ---------------------------------------------------------------------------
// The "network" section: Listen rules (subsection 1) name extra listeners
// opened at start-up; Interface rules (subsection 2) choose the local
// address of a connection's outgoing connections by its profiles.

enum NetworkSubsection {
    NETWORK_LISTENS = 0,
    NETWORK_INTERFACES = 1,
};

// Field positions of a Listen item.
enum ListenField {
    LISTEN_ENABLED = 0,
    LISTEN_COMMENT = 1,
    LISTEN_PORT = 2,
    LISTEN_ADDRESS = 3,
};

// Field positions of an Interface item.
enum InterfaceField {
    INTERFACE_ENABLED = 0,
    INTERFACE_COMMENT = 1,
    INTERFACE_PROFILES = 2,
    INTERFACE_ADDRESS = 3,
};

// One extra listener.
struct Listen {
    int enabled = 0;       // exactly 1 opens the listener at start-up
    std::string comment;
    int port = -1;         // -1: none
    std::string address;   // dotted IPv4 address; empty: all addresses

    explicit Listen(const Item &item);
};

// One choice of local address for outgoing connections.
struct Interface {
    int enabled = 0;       // non-zero: the rule takes part
    std::string comment;
    StringList profiles;   // condition on the connection's profiles (profile_find)
    std::string address;   // dotted IPv4 address to bind to

    explicit Interface(const Item &item);
};

class NetworkSection : public Section {
public:
    std::list<Listen> listens;        // from subsection 1, in item order
    std::list<Interface> interfaces;  // from subsection 2, in item order

    // Builds "network" (lock mode 0) from the section file; ends the start
    // when the file lacks a field this section reads.
    NetworkSection();
    ~NetworkSection() override;
    // Rebuilds both lists, disabled items included; opens and closes no
    // socket.  Write lock held.
    void update() override;
    // Opens a listener (net_listen) for every Listen rule whose enabled is
    // exactly 1 and whose port is not -1, with its address as it stands.
    // Start-up, once, main thread; takes the read lock.
    void check();
    // The local address of the connection's outgoing connections: that of
    // the first enabled Interface rule whose profiles match (logged at the
    // network mask), INADDR_ANY when none does or its address does not
    // parse.  conn may be null (no profiles).  Takes the read lock.
    struct in_addr interface_select(CONNECTION_T *conn) const;
};

// Created by config at start-up and never deleted.
extern NetworkSection *network_section;
