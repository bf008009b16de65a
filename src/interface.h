#pragma once
// The web administration interface, reached through the reserved host name.
//
// Stand-in: the interface comes later.  Until then no request is taken for
// an interface request, so every request goes on along the road.
struct CONNECTION_T;

// True when the request on conn is addressed to the interface (it may then
// have changed the request's type).  The stand-in answers false and changes
// nothing.  Worker thread.
bool interface_request(CONNECTION_T *conn);

// Answers an interface request completely.  Called only after
// interface_request said true, which the stand-in never does.
void interface_handle_request(CONNECTION_T *conn);
