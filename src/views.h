#pragma once
// The diagnostic pages of the URL commands: what the proxy knows and does
// about one request, shown instead of the page itself.
//
// Stand-ins: the pages arrive with the administration interface.  Until
// then each shows nothing and returns 0, and its caller serves the request
// as if the command were not given.
struct CONNECTION_T;
class Filebuf;

// Each sends its page to conn's client and returns 1, or returns 0 when
// nothing was sent.  They run on the connection's worker; blocking while
// the page is written.
int show_profiles(CONNECTION_T *conn);           // "profiles", "mimeprofiles"
int show_variables(CONNECTION_T *conn);          // "variables"
int show_headers(CONNECTION_T *conn);            // "headers"
int show_filebuf(CONNECTION_T *conn, Filebuf *body);  // "raw": body unchanged
int show_htmltree(CONNECTION_T *conn);           // "htmltree"
int show_proxytest(CONNECTION_T *conn);          // "proxytest"
int cache_show(CONNECTION_T *conn);              // "cache"
int limits_show(CONNECTION_T *conn);             // "limits"
int score_show(CONNECTION_T *conn, int score);   // "score": the keyword score of the body

struct dir_t;
// The FTP directory listing page ("Directory listing for ftp://host:port
// path"): breadcrumbs, sort links, one row per entry in the order given and
// the form of file operations.  Always sends it and returns 1.
int show_dirlist(CONNECTION_T *conn, dir_t *entries);
