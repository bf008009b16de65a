#include "urlcommand.h"

#include <cstdlib>

void url_command_free(url_command_t **list) {
    if (list == nullptr) return;
    for (url_command_t **c = list; *c != nullptr; c++) {
        free((*c)->name);
        free((*c)->options);
        free(*c);
    }
    free(list);
}
