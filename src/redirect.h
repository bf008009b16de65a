#pragma once
// The redirect section: rules that rewrite a request's URL in place, answer
// it with a 302, or rewrite a server's Location.
//
// Stand-in: the section and its rules come later.  Until then nothing
// matches: no request is rewritten or redirected and no Location changes.
struct CONNECTION_T;

class RedirectSection {
public:
    // mode 0 works on the request, mode 1 on the response's Location.
    // Returns 1 when a 302 answer was sent (the road ends), else 0 (nothing
    // matched, or the URL was rewritten in place).  The stand-in returns 0
    // and changes nothing.  Worker thread.
    int redirect_do(CONNECTION_T *conn, int mode);
};

// The section; the stand-in lives for the whole process.
extern RedirectSection *redirect_section;
