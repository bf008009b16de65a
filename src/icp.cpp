/*
 * Handles the Internet Cache Protocol both ways: a server that answers other caches' queries from
 * the cache table, and a client that asks parent and sibling peers before forwarding. On the
 * server path, icp_thread opens one socket and loops in icp_serve_one, which receives a datagram,
 * builds an answer with icp_answer and sends it back from the local address the query reached. On
 * the client path, peer_select_icp sends one query per ICP peer with its own request number,
 * collects replies until the cache section's timeout and turns them into scores. A received packet
 * holds length and reqnum in host order, and icp_answer and copy_header rely on that, while every
 * sent packet needs them in network order.
 */
#include "icp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "forward.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "threads.h"
#include "url.h"

// Six header fields with no padding put the payload exactly 20 bytes in, so payload offsets and
// ICP_HEADER_SIZE agree.
static_assert(offsetof(icp_packet, payload) == ICP_HEADER_SIZE, "ICP header is 20 bytes");
static_assert(sizeof(icp_packet) == ICP_PACKET_SIZE, "ICP packet room");

namespace {

// A dotted IPv4 address in network order, 0 for null or anything else.
uint32_t dotted(const char *text) {
    in_addr a{};
    // Only a literal dotted IPv4 address converts; a host name or malformed text gives 0, which
    // callers treat as no address.
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
    return a.s_addr;
}

// The header fields of query into reply, reqnum back in network order.
void copy_header(const icp_packet *query, icp_packet *reply) {
    reply->opcode = query->opcode;
    reply->version = query->version;
    reply->length = query->length;
    // A received query holds reqnum in host order, so it is converted back; every other field is
    // copied byte for byte as it arrived.
    reply->reqnum = htonl(query->reqnum);
    reply->options = query->options;
    reply->option_data = query->option_data;
    reply->sender = query->sender;
}

// The header alone, opcode ICP_OP_INVALID, the rest as received.
void answer_invalid(const icp_packet *query, icp_packet *reply) {
    copy_header(query, reply);
    reply->opcode = ICP_OP_INVALID;
    // Network order, because icp_packet_send reads the length with ntohs.
    reply->length = htons(ICP_HEADER_SIZE);
}

}  // namespace

const char *icp_opcode_name(int opcode) {
    switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
    }
}

int icp_packet_send(int sock, const sockaddr_in *to, const icp_packet *packet) {
    // The length must be in network order here; a packet straight from icp_packet_receive would be
    // sent with a wrong size.
    size_t length = ntohs(packet->length);
    if (length > sizeof(icp_packet)) length = sizeof(icp_packet);
    return (int)sendto(sock, packet, length, 0, reinterpret_cast<const sockaddr *>(to), sizeof(*to));
}

// One datagram is one packet: a datagram that falls short of its own length
// is dropped rather than pieced together with the next sender's bytes.
int icp_packet_receive(int sock, sockaddr_in *from, icp_packet *packet) {
    return icp_packet_receive_local(sock, from, nullptr, packet);
}

int icp_packet_receive_local(int sock, sockaddr_in *from, in_addr *local, icp_packet *packet) {
    if (local != nullptr) local->s_addr = 0;
    // The datagram is read straight into the packet, at most ICP_RECEIVE_MAX bytes, which fits
    // inside the packet's room.
    iovec iov{packet, ICP_RECEIVE_MAX};
    // Room for exactly one control message holding an in_pktinfo, aligned as the CMSG macros
    // require.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof(*from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // The call never blocks, so no data and an empty datagram both give -1.
    ssize_t got = recvmsg(sock, &msg, MSG_DONTWAIT);
    if (got <= 0) return -1;
    if (local != nullptr) {
        // If several IP_PKTINFO messages arrive, the last one decides the local address.
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            // The local address the datagram reached; for a broadcast or
            // multicast query the address of the interface it came in on.
            *local = info.ipi_spec_dst;
        }
    }
    // The length field is only read once the whole header is known to be present.
    if (got < ICP_HEADER_SIZE) {
        putlog(LOG_ICP, "error: ICP packet too short");
        return -1;
    }
    int length = ntohs(packet->length);
    // For example, 30 bytes received with a length field of 40 are rejected, while a length of 24
    // returns 24 and the 6 trailing bytes are ignored.
    if (length < ICP_HEADER_SIZE || length > got) {
        putlog(LOG_ICP, "error: ICP packet too short");
        return -1;
    }
    packet->length = (uint16_t)length;
    packet->reqnum = ntohl(packet->reqnum);
    return length;
}

int icp_packet_send_from(int sock, const sockaddr_in *to, in_addr local, const icp_packet *packet) {
    // A zero local address means nothing was learned from the query, so the kernel picks the
    // source.
    if (local.s_addr == 0) return icp_packet_send(sock, to, packet);
    size_t length = ntohs(packet->length);
    if (length > sizeof(icp_packet)) length = sizeof(icp_packet);
    iovec iov{const_cast<icp_packet *>(packet), length};
    // Zeroed so that in_pktinfo fields not set below reach the kernel as zero.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in *>(to);
    msg.msg_namelen = sizeof(*to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = local;  // the source address; no interface forced
    memcpy(CMSG_DATA(c), &info, sizeof(info));
    return (int)sendmsg(sock, &msg, 0);
}

void icp_answer(const icp_packet *query, icp_packet *reply,
                const std::function<bool(const char *key)> &has_key) {
    if (query->opcode != ICP_OP_QUERY) {
        putlog(LOG_ICP, "error: unhandled ICP opcode: %s", icp_opcode_name(query->opcode));
        answer_invalid(query, reply);
        return;
    }
    // This is a host-order length from icp_packet_receive_local. A length of 30 leaves 30 - 20 - 4
    // = 6 bytes for the URL after the requester address.
    int length = query->length;
    const unsigned char *url = query->payload + ICP_REQUESTER_SIZE;
    int room = length - ICP_HEADER_SIZE - ICP_REQUESTER_SIZE;
    // A NUL inside that room is required, so the strlen and URL parsing below never read past the
    // received bytes.
    if (room <= 0 || memchr(url, '\0', (size_t)room) == nullptr) {
        answer_invalid(query, reply);
        putlog(LOG_ICP, "error: received ICP QUERY with no payload");
        return;
    }
    const char *text = reinterpret_cast<const char *>(url);
    URL *parsed = url_parse(text);
    if (parsed == nullptr) {
        answer_invalid(query, reply);
        putlog(LOG_ICP, "error: received invalid URL in query");
        return;
    }
    // The cache is looked up by the canonical text url_create rebuilds, not by the URL as sent. A
    // null key counts as a miss.
    char *key = url_create(parsed);
    url_free(parsed);
    bool hit = key != nullptr && has_key(key);
    putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", text);
    free(key);

    // The length includes the NUL. The reply payload drops the 4-byte requester, and memmove copes
    // if the two regions overlap.
    size_t urllen = strlen(text) + 1;
    copy_header(query, reply);
    memmove(reply->payload, url, urllen);
    reply->opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
    reply->length = htons((uint16_t)(ICP_HEADER_SIZE + urllen));
}

int icp_server_open(int port) {
    int sock = s_socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    // One socket for every address: each datagram says which address it
    // reached, and the answer leaves from there, since peers take replies
    // only from the address they asked.
    int on = 1;
    // IP_PKTINFO must be on for icp_packet_receive_local to learn the local address. If either
    // call fails, the socket is closed before returning -1.
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
        bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

int icp_serve_one(int sock, int timeout_ms, const std::function<bool(const char *key)> &has_key) {
    pollfd p{sock, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both return 0; a negative timeout_ms waits forever.
    if (poll(&p, 1, timeout_ms) != 1) return 0;
    // Each packet is about 64 KiB, so both are allocated on the heap.
    auto query = std::make_unique<icp_packet>();
    sockaddr_in from{};
    in_addr local{};
    if (icp_packet_receive_local(sock, &from, &local, query.get()) < 0) return 0;
    auto reply = std::make_unique<icp_packet>();
    icp_answer(query.get(), reply.get(), has_key);
    // A reply that cannot leave is lost like any datagram; the querier's
    // wait ends it.
    (void)icp_packet_send_from(sock, &from, local, reply.get());
    return 1;
}

void *icp_thread(void *) {
    // Without a cache section the port counts as 0, and the thread gives back its slot without
    // opening anything.
    int port = cache_section != nullptr ? cache_section->icpport_get() : 0;
    if (port <= 0) {
        thread_release_slot();
        return nullptr;
    }
    int sock = icp_server_open(port);
    if (sock < 0) {
        putlog(LOG_ERROR, "ICP: failed to start ICP thread");
        thread_release_slot();
        return nullptr;
    }
    putlog(LOG_NETWORK, "listening on port *:%d", port);
    auto has_key = [](const char *key) {
        return cache_section != nullptr && cache_section->exists(key) != 0;
    };
    // The negative timeout makes each call wait for a packet, so this loop never ends and the
    // return below is never reached.
    for (;;) icp_serve_one(sock, -1, has_key);
    return nullptr;
}

void ForwardSection::peer_select_icp(CONNECTION_T *conn, std::list<proxy_candidate> &candidates) {
    // Without a request nothing is sent, and every candidate is left as it was.
    HEADER *request = conn != nullptr ? conn->request : nullptr;
    if (request == nullptr) return;
    auto query = std::make_unique<icp_packet>();
    query->opcode = ICP_OP_QUERY;
    query->version = ICP_VERSION;
    query->sender = dotted(conn->local_ip);
    uint32_t requester = dotted(conn->client_ip);
    // The requester address opens the payload in network order, or is 0 when the client address is
    // not dotted IPv4.
    memcpy(query->payload, &requester, sizeof(requester));

    char shortform[1024];
    const char *url = request->url != nullptr ? request->url : "";
    if (request->protocol != nullptr && request->host != nullptr && request->path != nullptr &&
        request->port == protocol_port(request->protocol)) {
        snprintf(shortform, sizeof(shortform), "%s://%s%s", request->protocol, request->host,
                 request->path);
        url = shortform;
    }
    char *dst = reinterpret_cast<char *>(query->payload + ICP_REQUESTER_SIZE);
    // A longer URL is cut to what one IPv4 UDP datagram (65507 bytes) holds;
    // the 16-bit length field then still tells the truth.
    constexpr size_t fits = 65507 - ICP_HEADER_SIZE - ICP_REQUESTER_SIZE - 1;
    // fits is 65507 - 20 - 4 - 1 = 65482, below ICP_URL_MAX, so the longest query is 20 + 4 +
    // 65482 + 1 = 65507 bytes.
    s_strncpy(dst, url, (ICP_URL_MAX < (int)fits ? (size_t)ICP_URL_MAX : fits) + 1);
    size_t urllen = strlen(dst);
    query->length = htons((uint16_t)(ICP_HEADER_SIZE + ICP_REQUESTER_SIZE + urllen + 1));

    int sock = -1;
    int pending = 0;
    std::list<proxy_candidate *> queried;
    for (proxy_candidate &c : candidates) {
        int relation = c.forward->icp_relation;
        if (relation != FORWARD_ICP_PARENT && relation != FORWARD_ICP_SIBLING) continue;
        // A peer marked silent in an earlier round is skipped while peer_down holds. Otherwise its
        // mark is cleared and it is asked again.
        if (get_status(c.forward) != 0) {
            if (peer_down(c.forward)) continue;
            set_status(c.forward, 0);
        }
        // Until a reply is matched, this one-byte ICP_NO_REPLY marks the candidate as unanswered.
        // A peer that is never sent a query keeps it, and is marked silent at the end.
        c.reply.assign(1, ICP_NO_REPLY);
        queried.push_back(&c);
        // One ephemeral-port socket serves every peer and is opened only when the first peer is
        // queried.
        if (sock < 0) sock = icp_server_open(0);
        if (sock < 0) continue;
        // Distinct numbers, so that every answer finds its own peer.
        uint32_t number = (uint32_t)rand();
        // The number is redrawn at most 16 times, so a clash with another peer's number can still
        // remain after that.
        for (int tries = 0; tries < 16; tries++) {
            bool taken = false;
            for (proxy_candidate *q : queried)
                if (q != &c && q->reqnum == number) taken = true;
            if (!taken) break;
            number = (uint32_t)rand();
        }
        c.reqnum = number;
        query->reqnum = htonl(number);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dotted(c.forward->host.c_str());
        // Names are not resolved here, and the any-address would reach this
        // very host: such a peer is asked nothing and counts as silent.
        if (to.sin_addr.s_addr == 0) continue;
        to.sin_port = htons((uint16_t)c.forward->icp_port);
        icp_packet_send(sock, &to, query.get());
        // Only queries actually handed to sendto are counted, so the wait ends once each of them
        // has been answered.
        pending++;
    }

    if (sock >= 0) {
        int timeout = cache_section != nullptr ? cache_section->icptimeout_get() : 0;
        // A timeout of zero or less puts the deadline at now, so no reply is awaited and every
        // queried peer ends up silent.
        int64_t deadline = now_ms() + (timeout > 0 ? timeout : 0);
        auto reply = std::make_unique<icp_packet>();
        while (pending > 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) break;
            pollfd p{sock, POLLIN, 0};
            // The remaining time is recomputed on each pass, so an EINTR retry never extends the
            // deadline.
            int r = poll(&p, 1, (int)left);
            if (r == 0) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            sockaddr_in from{};
            int got = icp_packet_receive(sock, &from, reply.get());
            if (got < 0) {
                putlog(LOG_ICP, "error: failed to receive ICP packet");
                continue;
            }
            char address[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
            putlog(LOG_ICP, "response opcode from %s:%d: %s", address, ntohs(from.sin_port),
                   icp_opcode_name(reply->opcode));
            bool matched = false;
            for (proxy_candidate *q : queried) {
                // Reply reqnum is already in host order here. A candidate that has already been
                // answered is skipped, so a repeated reply cannot overwrite the first one.
                if (q->reqnum != reply->reqnum || q->reply_opcode() != ICP_NO_REPLY) continue;
                const auto *bytes = reinterpret_cast<const unsigned char *>(reply.get());
                q->reply.assign(bytes, bytes + got);
                pending--;
                matched = true;
                break;
            }
            if (!matched) putlog(LOG_ICP, "error: received unknown ICP response number");
        }
        close(sock);
    }

    for (proxy_candidate *q : queried) {
        int opcode = q->reply_opcode();
        int relation = q->forward->icp_relation;
        // Scores: a sibling hit is 1000, a parent hit 100 and a parent miss 10. Any other answer
        // leaves the score as it was, and a silent peer is marked down for later rounds.
        if (opcode == ICP_NO_REPLY) {
            putlog(LOG_FORWARD, "error: no ICP response received from %s", q->forward->host.c_str());
            set_status(q->forward, 1);
        } else if (relation == FORWARD_ICP_SIBLING && opcode == ICP_OP_HIT) {
            q->score = 1000;
        } else if (relation == FORWARD_ICP_PARENT && opcode == ICP_OP_HIT) {
            q->score = 100;
        } else if (relation == FORWARD_ICP_PARENT && opcode == ICP_OP_MISS) {
            q->score = 10;
        }
    }
}
