#pragma once
// PAM authentication of proxy users whose access entry asks for it.
//
// Stand-in: the PAM conversation is not built yet.  Until it is, auth_pam
// refuses every user name and password with PAM_SERVICE_ERR, which the
// access section logs and never caches, so a PAM entry admits nobody and
// nothing is remembered that the real check would have to undo.

// Authenticates user with password through PAM under the service pamfile
// and checks the account.  Returns the PAM result code, 0 for success.
// Any worker thread; called with no section lock held; may block for as
// long as the PAM modules take.
int auth_pam(const char *user, const char *password);
