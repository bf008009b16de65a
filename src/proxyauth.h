#pragma once
// Answers to a parent proxy's 407 challenge: Basic credentials, or the NTLM
// negotiate and authenticate exchange.
//
// Stand-in: the answers arrive with the forwarding work, together with the
// parent proxies that ask for them.  Until then no credentials are sent:
// both return 0, and the 407 goes on to the client as an ordinary response.
struct CONNECTION_T;

// Sends the request again with Basic credentials of proxy_user and
// proxy_password; 1 when sent.  (Stand-in: 0, nothing sent.)
int send_basic_response(CONNECTION_T *conn);
// Runs the NTLM exchange with the parent on the same connection; 1 when the
// final request went out.  (Stand-in: 0, nothing sent.)
int send_ntlm_response(CONNECTION_T *conn);
