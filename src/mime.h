#pragma once
// Content-type filtering: the "mime-filtering" section refuses responses
// by the request's host and path and the response's content type.
//
// Stand-in: the section and its rules arrive with the policy sections.
// Until then every response passes and the "mime" URL command shows no
// page (the request is served as if the command were not given).
struct CONNECTION_T;

class MimeSection {
public:
    // Whether conn's response may be sent: 1 allowed; 0 blocked, the block
    // page sent and the log record filled.  (Stand-in: always 1.)
    int check_and_block(CONNECTION_T *conn);
    // The "mime" command's page naming the rule that decides the response:
    // 1 when it was sent, 0 when nothing was sent.  (Stand-in: always 0.)
    int check_show(CONNECTION_T *conn);
};

// The one instance; never deleted.
extern MimeSection *mime_section;
