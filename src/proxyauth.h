#pragma once
// Answers to a parent proxy's 407 challenge: Basic credentials, or the NTLM
// negotiate and authenticate exchange (through libntlm, one call at a time).
//
// Each answer reads and drops the 407's body first, so the request can go
// again on the same connection; a parent that closes after its challenge is
// connected to anew.  Every answer runs on the connection's worker, blocks
// on the parent and holds no lock across the network.
struct CONNECTION_T;

// Results of the answers below 0: the challenge (or the NTLM negotiation)
// used up the parent's answer and nothing usable came of it.  The server
// connection must not be kept (keepalive_server is 0); the caller answers
// the client with "noconnect" 503.
constexpr int PROXYAUTH_FAILED = -1;

// Longest Proxy-Authorization value sent; longer credentials are refused,
// never cut (a cut value would only be refused by the parent).
constexpr int PROXYAUTH_VALUE_MAX = 4095;

// Sends conn's request header again to the parent, with a Basic
// Proxy-Authorization made of proxy_user and proxy_password (an absent one
// counts as empty), after reading the 407 body held in conn->response.
// Returns 1 when sent (conn->proxy_authorization then holds the value so
// that a send again on a new connection carries it; the caller frees it
// once the next header is read); 0 when nothing was consumed or sent (no
// credentials configured, or too long for PROXYAUTH_VALUE_MAX: the 407 goes
// on to the client); PROXYAUTH_FAILED when the parent could not be reached
// again.  The caller sends the body.
int send_basic_response(CONNECTION_T *conn);

// Runs the NTLM exchange on the parent connection: reads the 407 body,
// sends the negotiate message (the request as a GET without body), waits
// one second for a 407 whose Proxy-Authenticate carries the challenge, then
// sends the request with the authenticate message made from the challenge,
// proxy_user, proxy_domain and proxy_password.  The negotiation goes on only
// while the parent answers 407 with a usable NTLM challenge: a challenge
// that decodes to more than libntlm's challenge record, to less than its
// fixed part, or whose domain lies outside it is refused.  Returns 1 when
// the authenticate message went out (conn->proxy_authorization as for
// Basic); 0 when nothing was consumed (no user, or credentials too long),
// or when the parent answered the negotiation with another 407: that 407
// then stands in conn->response (the same record, filled anew) with its
// body still to be read, and the connection is not kept; PROXYAUTH_FAILED
// for no answer, one that does not parse, or any other status.  The
// request's method, flags and length are as they were afterwards.
int send_ntlm_response(CONNECTION_T *conn);
