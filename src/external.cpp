#include "external.h"

#include "log.h"

Filebuf *external_exec(CONNECTION_T *, const char *command, Filebuf *, int, int *status) {
    if (status != nullptr) *status = -1;
    putlog(LOG_WARNING, "external programs are not available: %s not run",
           command != nullptr ? command : "");
    return nullptr;
}
