#pragma once
// The header-filtering section: removes and adds lines of request and
// response headers by building the header's filtered line list.
//
// Stand-in: the section and its rules come later.  Until then no header is
// filtered: the line lists stay as received and HEADER_FILTERED stays clear.
struct CONNECTION_T;

class HeaderSection {
public:
    // direction 1 filters conn->request, any other value conn->response.
    // The stand-in changes nothing.  Worker thread.
    void filter(CONNECTION_T *conn, int direction);
};

// The section; the stand-in lives for the whole process.
extern HeaderSection *header_section;
