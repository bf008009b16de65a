#pragma once
// URL filtering: the "url-filtering" section allows and refuses requests
// by their URL.
//
// Stand-in: the section and its rules arrive with the policy sections.
// Until then the "filter" URL command shows no page (the request is served
// as if the command were not given); the section's request check is not
// registered, so nothing is refused.
struct CONNECTION_T;

class FilterSection {
public:
    // The "filter" command's page naming the rule that decides the request:
    // 1 when it was sent, 0 when nothing was sent.  (Stand-in: always 0.)
    int check_show(CONNECTION_T *conn);
};

// The one instance; never deleted.
extern FilterSection *filter_section;
