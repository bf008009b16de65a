#pragma once
// The diagnostic pages of the URL commands: what the proxy knows and does
// about one request, shown instead of the page itself.  Each builds one
// complete HTML page in the frame every generated page shares and sends it
// with interface_send_response (200, text/html, no-cache); the caller then
// ends the request.  Every text drawn from a request, a response, a body or
// a cached object is HTML-escaped.
//
// They run on the connection's worker and need no interface right.  Only
// cache_show takes a lock (the cache section's mutex, while it reads the
// object, released before sending); none holds a lock while the page is
// written.
struct CONNECTION_T;
class Filebuf;

// Each sends its page to conn's client and returns 1, or returns 0 when
// nothing was sent (no request, or a page that would not fit a Filebuf;
// logged).  Blocking while the page is written.
int show_profiles(CONNECTION_T *conn);           // "profiles", "mimeprofiles"
int show_variables(CONNECTION_T *conn);          // "variables"
int show_headers(CONNECTION_T *conn);            // "headers": request and response raw text
// "raw": the body as text.  body is only read (null shows an empty body).
int show_filebuf(CONNECTION_T *conn, Filebuf *body);
int show_htmltree(CONNECTION_T *conn);           // "htmltree": the tree of conn->htmlstream
// "proxytest": through an HTTP parent, asks it to connect back (proxy_test,
// which rewrites the request's host, path and port) and shows the header
// that arrived; the view frees that header and leaves conn->response null.
int show_proxytest(CONNECTION_T *conn);
int cache_show(CONNECTION_T *conn);              // "cache": the object of the request URL
int limits_show(CONNECTION_T *conn);             // "limits": the transfer allowances
int score_show(CONNECTION_T *conn, int score);   // "score": the keyword score of the body

struct dir_t;
// The FTP directory listing page ("Directory listing for ftp://host:port
// path"): breadcrumbs, sort links, one row per entry in the order given
// (its name a link that stays in the listed directory, whatever the server
// named it) and the form of file operations.  Always sends it and returns 1.
int show_dirlist(CONNECTION_T *conn, dir_t *entries);
