#pragma once
// Forwarding: the choice, for each request, of the way upstream: straight
// to the origin server, or through an HTTP parent proxy, a SOCKS server or
// a parent reached with CONNECT.
//
// Stand-in: the "forward" section, its rules, CARP and ICP arrive with the
// forwarding work.  Until then no peer is ever chosen and every request
// goes direct.
struct CONNECTION_T;

class ForwardSection {
public:
    // Chooses the upstream of conn's request.  The caller has set
    // forward_type to FORWARD_DIRECT; a choice of peer would set
    // forward_type, proxy_host, proxy_port and the parent credentials.
    // Always returns 0.  (Stand-in: chooses nothing, the request goes
    // direct.)
    int forward_do(CONNECTION_T *conn);
};

// The one instance; never deleted.
extern ForwardSection *forward_section;
