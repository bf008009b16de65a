#pragma once
// ICP, the Internet Cache Protocol: the queries that score ICP peers before
// the forwarding section chooses among them, and the server that answers
// other caches from the cache table.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>

// ICP opcodes (the first byte of a packet).
enum IcpOpcode : int {
    ICP_OP_INVALID = 0,
    ICP_OP_QUERY = 1,
    ICP_OP_HIT = 2,
    ICP_OP_MISS = 3,
    ICP_OP_ERR = 4,
    ICP_OP_SECHO = 10,
    ICP_OP_DECHO = 11,
    ICP_OP_MISS_NOFETCH = 21,
    ICP_OP_DENIED = 22,
    ICP_OP_HIT_OBJ = 23,
};

// The opcode a candidate's reply holds while its peer has not answered.
constexpr int ICP_NO_REPLY = 255;
// The version this cache sends.
constexpr int ICP_VERSION = 3;
// Header bytes before the payload, and the requester address that opens a
// query's payload.
constexpr int ICP_HEADER_SIZE = 20;
constexpr int ICP_REQUESTER_SIZE = 4;
// Room of the in-memory packet, and the most one receive takes in.
constexpr int ICP_PACKET_SIZE = 65568;
constexpr int ICP_RECEIVE_MAX = 65546;
// The longest URL a query carries.
constexpr int ICP_URL_MAX = 65541;

// One packet as on the wire; every multi-byte field in network byte order,
// except that icp_packet_receive leaves length and reqnum in host order.
struct icp_packet {
    uint8_t opcode = 0;
    uint8_t version = 0;
    uint16_t length = 0;      // whole packet, header included
    uint32_t reqnum = 0;      // chosen by the querier, echoed
    uint32_t options = 0;
    uint32_t option_data = 0;
    uint32_t sender = 0;      // IPv4 address of the sender host
    unsigned char payload[ICP_PACKET_SIZE - ICP_HEADER_SIZE] = {};
};

// The name of an opcode ("ICP_OP_HIT" ...), "ICP_OP_UNKNOWN" for others.
const char *icp_opcode_name(int opcode);

// Sends the packet's first ntohs(length) bytes (at most the packet's room)
// to `to`.  Returns what sendto returns.
int icp_packet_send(int sock, const sockaddr_in *to, const icp_packet *packet);

// Receives one datagram without blocking; the sender goes to from.  A
// datagram shorter than its header or than its own length field, or whose
// length field is below the header, logs "error: ICP packet too short" and
// gives -1, as does a receive that fails or finds nothing.  Otherwise length
// and reqnum are left in host order and the bytes received (at most length)
// are returned; bytes past the length field are ignored.
int icp_packet_receive(int sock, sockaddr_in *from, icp_packet *packet);

// icp_packet_receive that also gives the local address the datagram reached
// (for a broadcast or multicast one, the address of the interface it came
// in on), read from IP_PKTINFO when the socket has it on; 0 otherwise.
int icp_packet_receive_local(int sock, sockaddr_in *from, in_addr *local, icp_packet *packet);

// icp_packet_send with local as the source address (0: the kernel's
// choice), so that an answer leaves from the address its query reached.
// Returns what sendmsg returns.
int icp_packet_send_from(int sock, const sockaddr_in *to, in_addr local, const icp_packet *packet);

// Builds the reply to a received packet (length and reqnum in host order,
// `received` bytes valid) in reply, ready for icp_packet_send.  A QUERY
// whose URL parses is answered ICP_OP_HIT when has_key(cache key) is true,
// else ICP_OP_MISS, with the URL alone as payload; anything else gets a
// 20-byte ICP_OP_INVALID.  Every other header field goes back as received.
// Logs each case at the ICP mask.
void icp_answer(const icp_packet *query, icp_packet *reply,
                const std::function<bool(const char *key)> &has_key);

// Opens the server's UDP socket bound to any address at port, with
// IP_PKTINFO on.  Returns the descriptor, or -1 (nothing left open).
int icp_server_open(int port);

// Waits up to timeout_ms (negative: no limit) for one packet on sock,
// answers it with icp_answer to its sender, from the address it reached.
// Returns 1 when a packet was answered, 0 otherwise.
int icp_serve_one(int sock, int timeout_ms, const std::function<bool(const char *key)> &has_key);

// Thread start of the ICP server: reads the cache section's ICP port once,
// ends at once when it is 0 or the socket cannot be bound ("ICP: failed to
// start ICP thread" at the error mask), else logs "network: listening on
// port *:%d" and answers queries from the cache table forever.
void *icp_thread(void *arg);
