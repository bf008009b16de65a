#include "proxyauth.h"

int send_basic_response(CONNECTION_T *) { return 0; }

int send_ntlm_response(CONNECTION_T *) { return 0; }
