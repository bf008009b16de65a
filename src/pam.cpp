#include "pam.h"

#include <security/pam_appl.h>

int auth_pam(const char *user, const char *password) {
    (void)user;
    (void)password;
    return PAM_SERVICE_ERR;
}
