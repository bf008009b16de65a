#pragma once
// ICP, the Internet Cache Protocol: the queries that score ICP peers before
// the forwarding section chooses among them, and the server that answers
// other caches.
//
// Stand-in: the ICP client and server arrive later.  Until then
// ForwardSection::peer_select_icp (icp.cpp) sends no query, waits for
// nothing and marks no peer down: every candidate keeps score 0 and no
// reply, so in ICP mode only the peers without an ICP relation can be
// chosen, and no ICP server listens.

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
