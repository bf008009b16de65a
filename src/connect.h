#pragma once
// CONNECT tunnels: serving a client's CONNECT request (typically for HTTPS)
// by relaying bytes both ways between the client and the server, and
// opening a tunnel through a parent proxy for any request when forwarding
// chose a parent reached with CONNECT.  Both run on the connection's worker
// and block on the network; neither holds a lock.
struct CONNECTION_T;

// Serves conn's CONNECT request to the end, its server connection already
// set up.  Through an HTTP parent the CONNECT is passed on first, and the
// tunnel opens only when the parent answers 2xx (a 407 is answered once
// when credentials are at hand); any other answer gives the client
// "noconnect" with status 503.  The client is then told "HTTP/1.1 200
// Connection Established" and the bytes relayed until a side closes.  The
// client connection always ends after a tunnel; both access-log lines are
// written, with the bytes relayed as the size.  Returns 0.
int protocol_connect(CONNECTION_T *conn);

// Opens a tunnel through the parent proxy conn->server is connected to, to
// the request's host and port, answering a 407 once when credentials are at
// hand.  1 when the parent answered 2xx (the request then goes through the
// tunnel as to an origin server), -1 for no answer, one that does not
// parse, or any other status.  conn->request is as it was afterwards and
// conn->response null.
int proxy_connect(CONNECTION_T *conn);
