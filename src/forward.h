#pragma once
// Forwarding: the section "forward" chooses, for each request, whether it
// goes to the origin server directly or through an upstream peer (an HTTP
// parent proxy, a SOCKS4 or SOCKS5 server, or a proxy reached through a
// CONNECT tunnel).  Among the peers whose rules serve the request, either
// the CARP hash of the URL or the answers of ICP queries decide.  The
// chosen peer's type, address and credentials are written into the
// connection, where the server connection code uses them.
//
// A peer that could not be reached is marked unreachable and left out of
// the choices for FORWARD_PEER_BACKOFF_MS while other peers remain, so that
// a dead array member does not keep its share of the requests.  It never
// turns a request into a direct connection: outside CARP mode the request
// is chosen again among the other peers and fails when none is left; in
// CARP mode this proxy is itself a member of the array and takes its share.
#include <pthread.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;

// Global field positions.
enum ForwardGlobal {
    FORWARD_GLOBAL_ENABLED = 0,   // 0: every request goes direct
    FORWARD_GLOBAL_CARP = 1,      // non-zero: CARP mode; 0: ICP mode
    FORWARD_GLOBAL_CARP_MODULUS = 2,  // non-zero: CARP values are reduced modulo it
};

// Field positions of a rule (items of the first subsection).
enum ForwardRuleField {
    FORWARD_RULE_ENABLED = 0,
    FORWARD_RULE_COMMENT = 1,
    FORWARD_RULE_PROFILES = 2,
    FORWARD_RULE_HOST = 3,
    FORWARD_RULE_USER = 4,
    FORWARD_RULE_PASSWORD = 5,
    FORWARD_RULE_DOMAIN = 6,
    FORWARD_RULE_PORT = 7,
    FORWARD_RULE_ICP_RELATION = 8,
    FORWARD_RULE_ICP_PORT = 9,
    FORWARD_RULE_TYPE = 10,
    FORWARD_RULE_PROTOCOLS = 11,
    FORWARD_RULE_FIELDS = 12,
};

// Forward.protocols bits: the requests a rule serves.
enum ForwardProtocol : int {
    FORWARD_PROTO_HTTP = 1,
    FORWARD_PROTO_FTP = 2,
    FORWARD_PROTO_CONNECT = 4,
};

// Forward.icp_relation.
enum ForwardIcpRelation : int {
    FORWARD_ICP_NONE = 0,
    FORWARD_ICP_PARENT = 1,
    FORWARD_ICP_SIBLING = 2,
};

// A rule's port when it names none: CONNECT proxies listen for TLS-style
// tunnels on 443, the others on the usual proxy port.
constexpr int FORWARD_DEFAULT_PORT = 3128;
constexpr int FORWARD_DEFAULT_CONNECT_PORT = 443;
// How long a failed peer is left out of the choices (monotonic clock).
constexpr int64_t FORWARD_PEER_BACKOFF_MS = 30000;

// Results of ForwardSection::forward_again.
enum ForwardAgain {
    FORWARD_AGAIN_NONE = -1,   // no way is left: the request fails
    FORWARD_AGAIN_DIRECT = 0,  // CARP: this proxy's own share, direct
    FORWARD_AGAIN_PEER = 1,    // another peer was chosen
};

// A peer as a connection holds it: type, host and port.
struct ForwardPeer {
    int type = 0;
    std::string host;
    int port = 0;
};

// One rule, built from one item.
struct Forward {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    std::string host;         // peer host (name or dotted address); empty: direct
    std::string user;
    std::string password;
    std::string domain;       // NTLM domain
    int port = -1;            // -1: FORWARD_DEFAULT_CONNECT_PORT for type 3, else FORWARD_DEFAULT_PORT
    int icp_relation = FORWARD_ICP_NONE;
    int icp_port = 0;
    int type = 0;             // ForwardType 0..3 (connection.h)
    int protocols = 0;        // ForwardProtocol bits
    // False for a rule whose type, ICP relation or port is out of range:
    // it never takes part (logged when the list is built).
    bool usable = true;
    // Monotonic milliseconds of the peer's last ICP failure, 0 when up.
    // Guarded by ForwardSection::status_lock, not by the section lock.
    mutable int64_t status = 0;
    // Monotonic milliseconds of the last time the peer could not be
    // reached by a connection, 0 when never.  Guarded like status.
    mutable int64_t unreachable = 0;

    explicit Forward(const Item &item);
    // The port to connect to: port, or the default of the type.
    int effective_port() const;
};

// One peer considered for one request; lives in a list local to one
// forward_do call.
struct proxy_candidate {
    uint32_t reqnum = 0;       // ICP request number of its query
    uint32_t score = 0;
    // Copy of the peer's ICP reply; its first byte is the opcode,
    // ICP_NO_REPLY (icp.h) while there is none.
    std::vector<unsigned char> reply;
    const Forward *forward = nullptr;  // a rule of the section; valid under its read lock

    explicit proxy_candidate(const Forward *rule);
    // The reply's opcode, or ICP_NO_REPLY.
    int reply_opcode() const;
};

class ForwardSection : public Section {
public:
    std::list<Forward> rules;         // configuration order
    int *enabled = nullptr;           // global field 0
    int *carp = nullptr;              // global field 1
    unsigned *carp_modulus = nullptr; // global field 2
    // Guards every rule's status; taken inside the section's read lock.
    mutable pthread_mutex_t status_lock = PTHREAD_MUTEX_INITIALIZER;

    // Builds "forward" (lock mode 0) from the section file; ends the start
    // when the file lacks a field this section reads.
    ForwardSection();
    ~ForwardSection() override;
    // Rebuilds the rules from the first subsection; every peer starts up.
    // Write lock held.
    void update() override;

    // Chooses the upstream of conn's request.  First clears every trace of
    // an earlier choice (forward_type FORWARD_DIRECT, proxy_host,
    // proxy_port, proxy_user, proxy_password, proxy_domain and
    // CONN_CARP_PEER), then, when a peer is chosen, sets forward_type,
    // proxy_host, proxy_port and the credentials of its rule that are not
    // empty, and logs "forwarding to %s:%d".  A peer marked unreachable is
    // left out while another of the request's peers is not (in CARP mode
    // always).  conn need not have a client;
    // without a request nothing is chosen.  Takes the read lock (and the
    // general section's inside it); blocks only while ICP peers are asked.
    // Always returns 0.
    int forward_do(CONNECTION_T *conn);

    // After a connection to the peer that forward_do chose could not be
    // made (the peer is unreachable, or its name does not resolve): marks
    // every rule naming that peer (host ignoring case, port and type as
    // the connection holds them) unreachable, so that the next choices
    // leave it out for FORWARD_PEER_BACKOFF_MS while other peers remain,
    // and logs the peer.  Returns the number of rules marked; 0 when conn
    // goes direct.  Takes the read lock.
    int peer_failed(CONNECTION_T *conn);
    // Chooses again for conn's request once the peer it holds could not be
    // reached: marks that peer (peer_failed) and runs the choice of
    // forward_do without it.  FORWARD_AGAIN_PEER when another peer was
    // chosen; FORWARD_AGAIN_DIRECT in CARP mode when this proxy's own share
    // goes direct; FORWARD_AGAIN_NONE when no peer of the request's rules is
    // left outside CARP mode (or conn held no peer): the caller answers the
    // request with an error, never directly.  A request chooses again at
    // most once.  Locks and blocking as forward_do.
    int forward_again(CONNECTION_T *conn);

    // Whether conn's request may go to a parent that asks for credentials:
    // a rule that forward_do could choose for it now (the walk up to the
    // first rule without a host) names an HTTP or CONNECT parent with a user
    // or password.  Such a parent sees the request twice, so its body must
    // be kept.  Takes the read lock; false with forwarding off or bypassed.
    bool credentials_ahead(CONNECTION_T *conn);

    // Scores the candidates and returns the chosen rule, or null for
    // direct.  Sets CONN_CARP_PEER and the access-log peer code.  Caller
    // holds the read lock; the rule lives until the next update().
    const Forward *proxy_select(CONNECTION_T *conn, std::list<proxy_candidate> &candidates);
    // Each candidate's score = carp_hash(request URL, its host).  Read lock held.
    void peer_select_carp(CONNECTION_T *conn, std::list<proxy_candidate> &candidates);
    // Scores the candidates with an ICP relation by their peers' answers
    // (icp.cpp).  Read lock held; may wait for answers.
    void peer_select_icp(CONNECTION_T *conn, std::list<proxy_candidate> &candidates);
    // The CARP value of url for the array member named member (empty: the
    // member hash is 0), reduced modulo carp_modulus when that is set.
    // Null texts count as empty.  Read lock held.
    uint32_t carp_hash(const char *url, const char *member) const;

    // A rule's failure time (monotonic milliseconds, 0 = up), and setting
    // it to now (failed non-zero) or back to 0.  Under status_lock; the
    // caller holds the read lock.
    int64_t get_status(const Forward *rule) const;
    void set_status(const Forward *rule, int failed) const;
    // True when the rule's peer failed less than FORWARD_PEER_BACKOFF_MS
    // ago.  Under status_lock; the caller holds the read lock.
    bool peer_down(const Forward *rule) const;
    // Sets a rule's failure time to ms_ago milliseconds before now.
    void set_status_for_test(const Forward *rule, int64_t ms_ago) const;
    // True when a connection to the rule's peer failed less than
    // FORWARD_PEER_BACKOFF_MS ago.  Under status_lock; read lock held.
    bool peer_unreachable(const Forward *rule) const;
    // Sets the time of a rule's last connection failure to ms_ago
    // milliseconds before now.
    void set_unreachable_for_test(const Forward *rule, int64_t ms_ago) const;

private:
    // The choice of forward_do, leaving out the rules that name failed
    // (none when null).  Returns a ForwardAgain value.
    int choose(CONNECTION_T *conn, const ForwardPeer *failed);
    // The name this proxy goes by: -H, else the general section's host
    // name (read under its read lock).
    std::string own_name() const;
};

// Created by config at start-up.
extern ForwardSection *forward_section;
