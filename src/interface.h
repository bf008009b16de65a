#pragma once
// The web administration interface, reached through the reserved host name,
// and the two operations with which every generated diagnostic page is
// finished and sent.
//
// Stand-in: the interface itself comes later.  Until then no request is
// taken for an interface request, so every request goes on along the road.
// The page operations are real.
class Filebuf;
struct CONNECTION_T;

// True when the request on conn is addressed to the interface (it may then
// have changed the request's type).  The stand-in answers false and changes
// nothing.  Worker thread.
bool interface_request(CONNECTION_T *conn);

// Answers an interface request completely.  Called only after
// interface_request said true, which the stand-in never does.
void interface_handle_request(CONNECTION_T *conn);

// Sends page to conn's client as the complete response: status 200,
// Content-Type "text/html", Cache-Control "no-cache", its size as
// Content-Length (the body is left out for HEAD), and records status,
// size and type in the access-log record.  1 when written, 0 when there
// is no client or it could not be written to.  The connection's response
// is kept as it was.  Blocks while the client takes the page; hold no
// section lock.
int interface_send_response(CONNECTION_T *conn, Filebuf *page);

// Appends the template "interface.css" to page; 1 when appended, 0 when
// there is no such page.  May block as TemplateSection::insert does.
int interface_stylesheet(CONNECTION_T *conn, Filebuf *page);
