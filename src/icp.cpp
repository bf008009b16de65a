#include "icp.h"

#include "forward.h"

// Stand-in until the ICP client exists: nothing is asked, so nobody answers
// and nobody is marked down.
void ForwardSection::peer_select_icp(CONNECTION_T *, std::list<proxy_candidate> &) {}
