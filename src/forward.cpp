/*
 * Picks the upstream peer, if any, that a request is forwarded to, or leaves it to go direct.
 * update turns the section's items into Forward rules. choose walks those rules in order for a
 * request, drops recently unreachable peers, and lets proxy_select rank the rest by CARP hash or
 * ICP replies, breaking ties at random. It then writes the peer's host, port and credentials onto
 * the connection. forward_again marks the failed peer through peer_failed and chooses again
 * without it. Per-rule status and unreachable times are written through const rules, always under
 * status_lock.
 */
#include "forward.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "icp.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"

ForwardSection *forward_section = nullptr;

namespace {

// Multiplier that carp_hash applies to the member hash and again to the combined value.
constexpr uint32_t CARP_MULTIPLIER = 0x62531966u;

// n must be 1 to 31; carp_sum and carp_hash pass only 13 and 11.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// U = U + ROTR(U, 13) + c over the bytes, each taken as a signed char.
uint32_t carp_sum(const char *text) {
    // Example: for "ab", 'a' gives 0 + 0 + 97 = 97, then 'b' gives 97 + rotr(97, 13) + 98 = 97 +
    // 50855936 + 98 = 50856131. A byte above 127 is sign-extended, so 0xE9 adds 0xFFFFFFE9, that
    // is, takes 23 away modulo 2^32.
    uint32_t h = 0;
    for (const char *p = text; *p != '\0'; p++)
        h += rotr(h, 13) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

// Takes the pointer by reference so the connection field is nulled along with the free, and a
// later free_text or null check never sees the freed block.
void free_text(char *&text) {
    free(text);
    text = nullptr;
}

// A copy of text, or null for an empty one.
char *copy_unless_empty(const std::string &text) {
    // A rule without a user, password or domain thus leaves the connection field null, the same
    // value choose reset it to.
    return text.empty() ? nullptr : xstrdup(text.c_str());
}

// Whether a rule serves the request by its protocol bits.
bool serves(const Forward &f, const HEADER *request) {
    // CONNECT is judged by the CONNECT bit alone. Any scheme other than http or ftp, including a
    // missing one, is served whatever the bits are.
    if (request->type == HEADER_CONNECT) return (f.protocols & FORWARD_PROTO_CONNECT) != 0;
    const char *scheme = request->protocol != nullptr ? request->protocol : "";
    if (strcasecmp(scheme, "http") == 0) return (f.protocols & FORWARD_PROTO_HTTP) != 0;
    if (strcasecmp(scheme, "ftp") == 0) return (f.protocols & FORWARD_PROTO_FTP) != 0;
    return true;
}

// Uniform draw in [0, count): each worker has its own generator.
size_t draw(size_t count) {
    // Seeded once per thread, so threads share no generator state and need no lock. count is at
    // least 1 here, because proxy_select counts the candidate holding the best score.
    thread_local std::minstd_rand gen(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, count - 1);
    return pick(gen);
}

}  // namespace

// Copies the fields by their index in the item. usable is false for an out-of-range type, ICP
// relation or port; port -1 stands for the default that effective_port fills in, so port 0 or
// 70000 makes the rule unusable while -1 keeps it.
Forward::Forward(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[FORWARD_RULE_ENABLED].value;
    comment = f[FORWARD_RULE_COMMENT].text;
    profiles = f[FORWARD_RULE_PROFILES].strings;
    host = f[FORWARD_RULE_HOST].text;
    user = f[FORWARD_RULE_USER].text;
    password = f[FORWARD_RULE_PASSWORD].text;
    domain = f[FORWARD_RULE_DOMAIN].text;
    port = f[FORWARD_RULE_PORT].value;
    icp_relation = f[FORWARD_RULE_ICP_RELATION].value;
    icp_port = f[FORWARD_RULE_ICP_PORT].value;
    type = f[FORWARD_RULE_TYPE].value;
    protocols = f[FORWARD_RULE_PROTOCOLS].value;
    usable = type >= FORWARD_HTTP_PROXY && type <= FORWARD_CONNECT_PROXY &&
             icp_relation >= FORWARD_ICP_NONE && icp_relation <= FORWARD_ICP_SIBLING &&
             (port == -1 || (port >= 1 && port <= 65535));
}

// This is the port that is written to the connection and later matched when a peer fails, so both
// sides compare the defaulted value, not the raw field.
int Forward::effective_port() const {
    if (port != -1) return port;
    return type == FORWARD_CONNECT_PROXY ? FORWARD_DEFAULT_CONNECT_PORT : FORWARD_DEFAULT_PORT;
}

// reply starts with one ICP_NO_REPLY entry; reply_opcode falls back to ICP_NO_REPLY if the vector
// is emptied.
proxy_candidate::proxy_candidate(const Forward *rule) : reply(1, ICP_NO_REPLY), forward(rule) {}

int proxy_candidate::reply_opcode() const { return reply.empty() ? ICP_NO_REPLY : reply[0]; }

// A flag field accepts either an int or a bool. enabled, carp and carp_modulus point into globals
// and are read under the section read guard in choose and proxy_select.
ForwardSection::ForwardSection() : Section("forward", 0) {
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> number = {FIELD_INT};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_global(FORWARD_GLOBAL_ENABLED, flag);
    require_global(FORWARD_GLOBAL_CARP, flag);
    require_global(FORWARD_GLOBAL_CARP_MODULUS, {FIELD_UINT});
    require_item(0, FORWARD_RULE_ENABLED, flag);
    require_item(0, FORWARD_RULE_COMMENT, text);
    require_item(0, FORWARD_RULE_PROFILES, {FIELD_STRING_LIST});
    require_item(0, FORWARD_RULE_HOST, text);
    require_item(0, FORWARD_RULE_USER, text);
    require_item(0, FORWARD_RULE_PASSWORD, text);
    require_item(0, FORWARD_RULE_DOMAIN, text);
    require_item(0, FORWARD_RULE_PORT, number);
    require_item(0, FORWARD_RULE_ICP_RELATION, number);
    require_item(0, FORWARD_RULE_ICP_PORT, number);
    require_item(0, FORWARD_RULE_TYPE, number);
    require_item(0, FORWARD_RULE_PROTOCOLS, number);

    enabled = &globals[FORWARD_GLOBAL_ENABLED].value;
    carp = &globals[FORWARD_GLOBAL_CARP].value;
    carp_modulus = &globals[FORWARD_GLOBAL_CARP_MODULUS].uvalue;
}

ForwardSection::~ForwardSection() { rules.clear(); }

// Unusable rules stay in the list with a warning; choose and credentials_ahead skip them. The swap
// discards the old rules with their status and unreachable marks.
void ForwardSection::update() {
    std::list<Forward> fresh;
    for (const Item &item : subsections[0].items) {
        fresh.emplace_back(item);
        const Forward &f = fresh.back();
        if (!f.usable)
            putlog(LOG_WARNING,
                   "forwarding: rule for %s left out: type %d, ICP relation %d or port %d out of range",
                   f.host.empty() ? "direct" : f.host.c_str(), f.type, f.icp_relation, f.port);
    }
    // New rules start with status 0: every peer is up again.
    rules.swap(fresh);
}

// Empty when neither proxyhost nor a general section gives a name. choose then matches no rule as
// this proxy, and carp_hash gives this proxy a member part of 0.
std::string ForwardSection::own_name() const {
    if (proxyhost[0] != '\0') return proxyhost;
    return general_section != nullptr ? general_section->hostname_copy() : std::string();
}

int64_t ForwardSection::get_status(const Forward *rule) const {
    MutexGuard g(status_lock, LK_LEAF);
    return rule->status;
}

// now_ms is read before the lock is taken so the lock is held only for the store; failed = 0
// clears the status.
void ForwardSection::set_status(const Forward *rule, int failed) const {
    int64_t now = failed != 0 ? now_ms() : 0;
    MutexGuard g(status_lock, LK_LEAF);
    // 0 means up, so a failure never records 0 even at the clock's start.
    rule->status = failed != 0 ? (now > 0 ? now : 1) : 0;
}

// Back-dates the status by ms_ago; a result at or below 0 is stored as 1, because 0 means up.
void ForwardSection::set_status_for_test(const Forward *rule, int64_t ms_ago) const {
    int64_t at = now_ms() - ms_ago;
    MutexGuard g(status_lock, LK_LEAF);
    rule->status = at > 0 ? at : 1;
}

// A peer counts as down for FORWARD_PEER_BACKOFF_MS after the recorded failure and is up again
// afterwards without anyone clearing the status.
bool ForwardSection::peer_down(const Forward *rule) const {
    int64_t since = get_status(rule);
    return since != 0 && now_ms() - since < FORWARD_PEER_BACKOFF_MS;
}

// A null url hashes as empty text and an empty member adds nothing. A nonzero modulus brings the
// result into [0, modulus); with modulus 1 every score, this proxy's included, is 0.
uint32_t ForwardSection::carp_hash(const char *url, const char *member) const {
    uint32_t u = carp_sum(url != nullptr ? url : "");
    uint32_t m = 0;
    if (member != nullptr && member[0] != '\0') m = rotr(carp_sum(member) * CARP_MULTIPLIER, 11);
    uint32_t x = rotr((u ^ m) * CARP_MULTIPLIER, 11);
    if (*carp_modulus != 0) x %= *carp_modulus;
    return x;
}

// Writes each candidate's score into the list that proxy_select then ranks.
void ForwardSection::peer_select_carp(CONNECTION_T *conn, std::list<proxy_candidate> &candidates) {
    const char *url = conn->request->url;
    for (proxy_candidate &c : candidates) c.score = carp_hash(url, c.forward->host.c_str());
}

// CONNECT requests get no CARP or ICP scoring. Outside CARP, a rule without an ICP relation scores
// 1, so it wins only when no ICP peer scored higher.
const Forward *ForwardSection::proxy_select(CONNECTION_T *conn,
                                            std::list<proxy_candidate> &candidates) {
    const bool carp_mode = *carp != 0;
    if (conn->request->type != HEADER_CONNECT) {
        if (carp_mode) peer_select_carp(conn, candidates);
        else peer_select_icp(conn, candidates);
    }
    if (!carp_mode)
        for (proxy_candidate &c : candidates)
            if (c.forward->icp_relation == FORWARD_ICP_NONE) c.score = 1;

    uint32_t best = 0;
    for (const proxy_candidate &c : candidates)
        if (c.score > best) best = c.score;

    // Ties go to this proxy: with best 500 and own 700, or own 500, null is returned and the
    // request stays here.
    if (carp_mode) {
        uint32_t own = carp_hash(conn->request->url, own_name().c_str());
        // This proxy is itself the array member for the URL.
        if (own >= best) return nullptr;
        conn->flags |= CONN_CARP_PEER;
    } else if (best == 0) {
        return nullptr;
    }
    LOG_DEBUGF("forwarding: highest peer priority: %u", best);

    // Example: scores 5, 3, 5 give tied = 2; a draw of 1 skips the first 5 and picks the third
    // candidate.
    size_t tied = 0;
    for (const proxy_candidate &c : candidates)
        if (c.score == best) tied++;
    size_t pick = draw(tied);
    const proxy_candidate *chosen = nullptr;
    for (const proxy_candidate &c : candidates) {
        if (c.score != best) continue;
        if (pick-- == 0) {
            chosen = &c;
            break;
        }
    }
    // tied counts at least the candidate that holds best, and pick < tied.
    VK_ASSERT(chosen != nullptr);

    // CARP picks always log PEER_CODE_CARP. A parent logs a hit only when its ICP reply was a hit,
    // and a rule with no ICP relation logs as the default parent.
    int code = PEER_CODE_CARP;
    if (!carp_mode) {
        switch (chosen->forward->icp_relation) {
        case FORWARD_ICP_PARENT:
            code = chosen->reply_opcode() == ICP_OP_HIT ? PEER_CODE_PARENT_HIT
                                                        : PEER_CODE_FIRST_PARENT_MISS;
            break;
        case FORWARD_ICP_SIBLING: code = PEER_CODE_SIBLING_HIT; break;
        default: code = PEER_CODE_DEFAULT_PARENT; break;
        }
    }
    conn->log.set_peercode(code);
    return chosen->forward;
}

// The choice reaches the caller only through the connection's fields, so the return value is
// always 0.
int ForwardSection::forward_do(CONNECTION_T *conn) {
    (void)choose(conn, nullptr);
    return 0;
}

// The failed peer is copied first because peer_failed and choose read and then free the
// connection's proxy_host.
int ForwardSection::forward_again(CONNECTION_T *conn) {
    if (conn == nullptr || conn->forward_type == FORWARD_DIRECT || conn->proxy_host == nullptr)
        return FORWARD_AGAIN_NONE;
    ForwardPeer failed;
    failed.type = conn->forward_type;
    failed.host = conn->proxy_host;
    failed.port = conn->proxy_port;
    peer_failed(conn);
    return choose(conn, &failed);
}

// The connection is reset before any early return, so each return other than FORWARD_AGAIN_PEER
// leaves it direct.
int ForwardSection::choose(CONNECTION_T *conn, const ForwardPeer *failed) {
    if (conn == nullptr) return FORWARD_AGAIN_DIRECT;
    // One parent must never receive what was chosen for another, nor for an
    // earlier request on the same connection.
    conn->forward_type = FORWARD_DIRECT;
    conn->proxy_port = 0;
    conn->flags &= ~static_cast<uint32_t>(CONN_CARP_PEER);
    free_text(conn->proxy_host);
    free_text(conn->proxy_user);
    free_text(conn->proxy_password);
    free_text(conn->proxy_domain);

    const HEADER *request = conn->request;
    if (request == nullptr || (conn->bypass & BYPASS_FORWARD) != 0) return FORWARD_AGAIN_DIRECT;

    SectionReadGuard g(*this);
    if (*enabled == 0) return FORWARD_AGAIN_DIRECT;
    const bool carp_mode = *carp != 0;
    // Chosen again outside CARP mode, the request has only peers left: a
    // way that is no peer would be the direct connection the rules avoid.
    const int none_left =
        failed != nullptr && !carp_mode ? FORWARD_AGAIN_NONE : FORWARD_AGAIN_DIRECT;

    const std::string own = own_name();

    std::list<proxy_candidate> candidates;
    for (const Forward &f : rules) {
        if (f.enabled == 0 || !f.usable) continue;
        // Only a real name can be this proxy's: an empty host means direct.
        if (!f.host.empty() && strcasecmp(f.host.c_str(), own.c_str()) == 0) continue;
        if (!serves(f, request)) continue;
        if (profile_find(conn->profiles, f.profiles) == 0) continue;
        // A matching rule with an empty host ends the walk: rules after it are never candidates,
        // and those found before it still compete.
        if (f.host.empty()) break;
        // The failed peer is matched by type, effective port and host name ignoring case.
        if (failed != nullptr && f.type == failed->type && f.effective_port() == failed->port &&
            strcasecmp(f.host.c_str(), failed->host.c_str()) == 0)
            continue;
        // HTTP proxy rules are skipped for HTTPS connections, and, when they have an ICP relation,
        // for revalidation.
        if (f.type == FORWARD_HTTP_PROXY &&
            ((conn->flags & CONN_HTTPS) != 0 ||
             ((conn->flags & CONN_REVALIDATE) != 0 && f.icp_relation != FORWARD_ICP_NONE)))
            continue;
        candidates.emplace_back(&f);
    }
    // Peers that could not be reached lately are left out while another
    // remains.  In CARP mode this proxy is a member of the array too, so
    // they are left out in any case and their share falls to the others.
    bool any_reachable = false;
    for (const proxy_candidate &c : candidates)
        if (!peer_unreachable(c.forward)) any_reachable = true;
    // Outside CARP, when every candidate failed lately they are all kept, so the request still
    // goes to a peer; in CARP mode the list may empty here.
    if (carp_mode || any_reachable)
        candidates.remove_if(
            [this](const proxy_candidate &c) { return peer_unreachable(c.forward); });
    if (candidates.empty()) return none_left;

    const Forward *chosen = proxy_select(conn, candidates);
    if (chosen == nullptr) return none_left;

    // The host is never empty here, since an empty host stops the walk before a candidate is
    // added.
    conn->forward_type = chosen->type;
    conn->proxy_host = xstrdup(chosen->host.c_str());
    conn->proxy_user = copy_unless_empty(chosen->user);
    conn->proxy_password = copy_unless_empty(chosen->password);
    conn->proxy_domain = copy_unless_empty(chosen->domain);
    conn->proxy_port = chosen->effective_port();
    putlog(LOG_FORWARD, "forwarding to %s:%d", conn->proxy_host, conn->proxy_port);
    return FORWARD_AGAIN_PEER;
}

// Walks the rules with the same first filters as choose, without the failed-peer, HTTPS or
// reachability checks. Returns true when an HTTP or CONNECT proxy rule ahead of the first direct
// rule carries a user or password.
bool ForwardSection::credentials_ahead(CONNECTION_T *conn) {
    const HEADER *request = conn->request;
    if (request == nullptr || (conn->bypass & BYPASS_FORWARD) != 0) return false;
    SectionReadGuard g(*this);
    if (*enabled == 0) return false;
    const std::string own = own_name();
    for (const Forward &f : rules) {
        if (f.enabled == 0 || !f.usable) continue;
        if (!f.host.empty() && strcasecmp(f.host.c_str(), own.c_str()) == 0) continue;
        if (!serves(f, request) || profile_find(conn->profiles, f.profiles) == 0) continue;
        if (f.host.empty()) break;
        if ((f.type == FORWARD_HTTP_PROXY || f.type == FORWARD_CONNECT_PROXY) &&
            (!f.user.empty() || !f.password.empty()))
            return true;
    }
    return false;
}

// Marks every rule that matches the connection's type, port and host, so duplicate rules make the
// count exceed 1. The status lock is taken inside the section read guard, and the log is written
// after both are released.
int ForwardSection::peer_failed(CONNECTION_T *conn) {
    if (conn == nullptr || conn->forward_type == FORWARD_DIRECT || conn->proxy_host == nullptr)
        return 0;
    int marked = 0;
    {
        SectionReadGuard g(*this);
        const int64_t now = now_ms();
        MutexGuard s(status_lock, LK_LEAF);
        for (const Forward &f : rules) {
            if (f.type != conn->forward_type || f.effective_port() != conn->proxy_port ||
                strcasecmp(f.host.c_str(), conn->proxy_host) != 0)
                continue;
            // 0 means never, so a failure never records 0 even at the clock's start.
            f.unreachable = now > 0 ? now : 1;
            marked++;
        }
    }
    if (marked > 0)
        putlog(LOG_FORWARD, "error: peer %s:%d failed; other peers come first for %d seconds",
               conn->proxy_host, conn->proxy_port, static_cast<int>(FORWARD_PEER_BACKOFF_MS / 1000));
    return marked;
}

// The mark is read under the lock and compared with the clock outside it; 0 means never marked.
bool ForwardSection::peer_unreachable(const Forward *rule) const {
    int64_t since;
    {
        MutexGuard g(status_lock, LK_LEAF);
        since = rule->unreachable;
    }
    return since != 0 && now_ms() - since < FORWARD_PEER_BACKOFF_MS;
}

// Same back-dating as set_status_for_test, applied to the unreachable mark.
void ForwardSection::set_unreachable_for_test(const Forward *rule, int64_t ms_ago) const {
    int64_t at = now_ms() - ms_ago;
    MutexGuard g(status_lock, LK_LEAF);
    rule->unreachable = at > 0 ? at : 1;
}
