#pragma once
// SOCKS4 and SOCKS5 client handshakes: they turn a fresh connection to a
// SOCKS server (CONNECTION_T.server) into a tunnel to the request's host.
struct CONNECTION_T;

// Results of proxy_socks4; proxy_socks5 gives SOCKS_GRANTED or
// SOCKS_EREJECTED only.
constexpr int SOCKS_GRANTED = 1;
constexpr int SOCKS_EFAILED = -1;    // an unknown reply code, or no usable port
constexpr int SOCKS_EREJECTED = -2;  // rejected, or no full reply
constexpr int SOCKS_ERESOLVE = -3;   // the request host has no IPv4 address
constexpr int SOCKS_EIDENT = -4;     // refused for want of identification (identd)

// Longest user name, password or host name a SOCKS5 message can carry.
constexpr int SOCKS5_FIELD_MAX = 255;
// A SOCKS4 request, user id and terminator included, stays within this.
constexpr int SOCKS4_REQUEST_MAX = 64;

// Asks the SOCKS4 server on conn->server to connect to the request's host
// (resolved here with net_dns) and port, sending the process user name
// (cut to fit SOCKS4_REQUEST_MAX) as user id.  Every reply byte must come
// within the connection's connect time-out, however the server splits it.
// Returns one of the SOCKS_* codes above; logs nothing (the caller logs and
// deletes the socket).  conn, its server socket and its request must be
// set.  Blocks on the network: hold no lock.
[[nodiscard]] int proxy_socks4(CONNECTION_T *conn);

// The SOCKS5 exchange on conn->server for the request's host name (sent as
// a name, not resolved) and port.  The user/password method is offered
// only when both conn->proxy_user and conn->proxy_password are set; a
// user name, password or host name longer than SOCKS5_FIELD_MAX is
// refused, never cut.  Replies are read exactly, each within the connect
// time-out; a wrong version byte, a refusal, an unknown address type or a
// short reply fails.  SOCKS_GRANTED or SOCKS_EREJECTED; logs nothing.
// Blocks on the network: hold no lock.
[[nodiscard]] int proxy_socks5(CONNECTION_T *conn);
