#include "interface.h"

bool interface_request(CONNECTION_T *) { return false; }

void interface_handle_request(CONNECTION_T *) {}
