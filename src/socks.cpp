#include "socks.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "compat.h"
#include "connection.h"
#include "general.h"
#include "header.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "socket.h"

namespace {

constexpr int SOCKS4_VERSION = 4;
constexpr int SOCKS5_VERSION = 5;
constexpr int SOCKS_CMD_CONNECT = 1;
constexpr int SOCKS4_GRANTED = 0x5A;
constexpr int SOCKS4_REJECTED = 0x5B;
constexpr int SOCKS4_NO_IDENTD = 0x5C;
constexpr int SOCKS4_IDENT_MISMATCH = 0x5D;
constexpr int SOCKS5_METHOD_NONE = 0;
constexpr int SOCKS5_METHOD_PASSWORD = 2;
constexpr int SOCKS5_AUTH_VERSION = 1;  // user/password sub-negotiation
constexpr int SOCKS5_ATYP_IPV4 = 1;
constexpr int SOCKS5_ATYP_DOMAIN = 3;
constexpr int SOCKS5_ATYP_IPV6 = 4;
// A SOCKS5 message: 4 fixed bytes, a length byte, up to 255 bytes, 2 of port.
constexpr int SOCKS5_MESSAGE_MAX = 4 + 1 + SOCKS5_FIELD_MAX + 2;

struct HostentFree {
    void operator()(HOSTENT *h) const { hostent_free(h); }
};

// The connect time-out of the connection, at least one second: a server
// that never answers must not hold the worker for ever, and 0 would fail
// every exchange before the first reply could come.
int reply_timeout(CONNECTION_T *conn) {
    int t = general_timeout_get(conn, GENERAL_TIMEOUT_CONNECT);
    return t < 1 ? 1 : t;
}

// Reads exactly len bytes, however the server splits them, within the
// time-out.  Each read delivers at least one byte or fails, so there are at
// most len rounds.
bool read_exact(Socket *s, unsigned char *buf, int len, int timeout) {
    int64_t deadline = now_ms() + (int64_t)timeout * 1000;
    int got = 0;
    while (got < len) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        int secs = (int)((left + 999) / 1000);
        int r = s->Read((char *)buf + got, len - got, secs);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// Sends one message and waits until it has left: the reply cannot come
// while part of it sits in the queue.
bool send_all(Socket *s, const unsigned char *buf, int len) {
    return s->Write((const char *)buf, len) != -1 && s->Flush() == 0;
}

}  // namespace

int proxy_socks4(CONNECTION_T *conn) {
    // The server-connection step calls this right after it connected.
    VK_ASSERT(conn != nullptr && conn->server != nullptr && conn->request != nullptr);
    const HEADER *req = conn->request;
    if (req->host == nullptr) return SOCKS_ERESOLVE;
    std::unique_ptr<HOSTENT, HostentFree> addr(net_dns(req->host));
    if (addr == nullptr || addr->address == nullptr || addr->length != 4) return SOCKS_ERESOLVE;
    if (req->port <= 0 || req->port > 65535) return SOCKS_EFAILED;

    unsigned char msg[SOCKS4_REQUEST_MAX];
    msg[0] = SOCKS4_VERSION;
    msg[1] = SOCKS_CMD_CONNECT;
    msg[2] = (unsigned char)(req->port >> 8);
    msg[3] = (unsigned char)(req->port & 0xFF);
    memcpy(msg + 4, addr->address, 4);
    size_t user = strnlen(username, sizeof username);
    if (user > SOCKS4_REQUEST_MAX - 9) user = SOCKS4_REQUEST_MAX - 9;
    memcpy(msg + 8, username, user);
    msg[8 + user] = 0;
    if (!send_all(conn->server, msg, (int)(9 + user))) return SOCKS_EREJECTED;

    unsigned char reply[8];
    if (!read_exact(conn->server, reply, sizeof reply, reply_timeout(conn))) return SOCKS_EREJECTED;
    switch (reply[1]) {
    case SOCKS4_GRANTED: return SOCKS_GRANTED;
    case SOCKS4_REJECTED: return SOCKS_EREJECTED;
    case SOCKS4_NO_IDENTD:
    case SOCKS4_IDENT_MISMATCH: return SOCKS_EIDENT;
    default: return SOCKS_EFAILED;
    }
}

int proxy_socks5(CONNECTION_T *conn) {
    VK_ASSERT(conn != nullptr && conn->server != nullptr && conn->request != nullptr);
    const HEADER *req = conn->request;
    Socket *s = conn->server;
    int timeout = reply_timeout(conn);

    bool credentials = conn->proxy_user != nullptr && conn->proxy_password != nullptr;
    size_t user_len = credentials ? strlen(conn->proxy_user) : 0;
    size_t pass_len = credentials ? strlen(conn->proxy_password) : 0;
    size_t host_len = req->host != nullptr ? strlen(req->host) : 0;
    // A one-byte length cannot carry more; a cut name would reach the
    // wrong host or fail as the wrong user.
    if (user_len > SOCKS5_FIELD_MAX || pass_len > SOCKS5_FIELD_MAX) return SOCKS_EREJECTED;
    if (host_len == 0 || host_len > SOCKS5_FIELD_MAX) return SOCKS_EREJECTED;
    if (req->port <= 0 || req->port > 65535) return SOCKS_EREJECTED;

    // Offering the password method without a password would let the
    // server pick it and then fail; without credentials only "none" is.
    static const unsigned char greet_auth[] = {SOCKS5_VERSION, 2, SOCKS5_METHOD_NONE,
                                               SOCKS5_METHOD_PASSWORD};
    static const unsigned char greet_none[] = {SOCKS5_VERSION, 1, SOCKS5_METHOD_NONE};
    bool sent = credentials ? send_all(s, greet_auth, sizeof greet_auth)
                            : send_all(s, greet_none, sizeof greet_none);
    unsigned char reply[4];
    if (!sent || !read_exact(s, reply, 2, timeout) || reply[0] != SOCKS5_VERSION)
        return SOCKS_EREJECTED;

    unsigned char msg[SOCKS5_MESSAGE_MAX];
    if (reply[1] == SOCKS5_METHOD_PASSWORD) {
        if (!credentials) return SOCKS_EREJECTED;
        size_t n = 0;
        msg[n++] = SOCKS5_AUTH_VERSION;
        msg[n++] = (unsigned char)user_len;
        memcpy(msg + n, conn->proxy_user, user_len);
        n += user_len;
        msg[n++] = (unsigned char)pass_len;
        memcpy(msg + n, conn->proxy_password, pass_len);
        n += pass_len;
        bool ok = send_all(s, msg, (int)n);
        // The message held the password: it does not stay on the stack.
        explicit_bzero(msg, sizeof msg);
        if (!ok || !read_exact(s, reply, 2, timeout)) return SOCKS_EREJECTED;
        if (reply[0] != SOCKS5_AUTH_VERSION || reply[1] != 0) return SOCKS_EREJECTED;
    } else if (reply[1] != SOCKS5_METHOD_NONE) {
        return SOCKS_EREJECTED;  // 0xFF: none of ours was acceptable
    }

    size_t n = 0;
    msg[n++] = SOCKS5_VERSION;
    msg[n++] = SOCKS_CMD_CONNECT;
    msg[n++] = 0;
    msg[n++] = SOCKS5_ATYP_DOMAIN;
    msg[n++] = (unsigned char)host_len;
    memcpy(msg + n, req->host, host_len);
    n += host_len;
    msg[n++] = (unsigned char)(req->port >> 8);
    msg[n++] = (unsigned char)(req->port & 0xFF);
    if (!send_all(s, msg, (int)n)) return SOCKS_EREJECTED;
    if (!read_exact(s, reply, 4, timeout)) return SOCKS_EREJECTED;
    if (reply[0] != SOCKS5_VERSION || reply[1] != 0) return SOCKS_EREJECTED;

    // The bound address is read and dropped: the tunnel must start at the
    // first byte the destination sends.
    int rest;
    switch (reply[3]) {
    case SOCKS5_ATYP_IPV4: rest = 4 + 2; break;
    case SOCKS5_ATYP_IPV6: rest = 16 + 2; break;
    case SOCKS5_ATYP_DOMAIN: {
        unsigned char len;
        if (!read_exact(s, &len, 1, timeout)) return SOCKS_EREJECTED;
        rest = len + 2;
        break;
    }
    default: return SOCKS_EREJECTED;
    }
    if (!read_exact(s, msg, rest, timeout)) return SOCKS_EREJECTED;
    return SOCKS_GRANTED;
}
