#pragma once
// PAM authentication of proxy users whose access entry asks for it: the
// user name and the password go to the system's pluggable authentication
// modules under the service named by option -x (pamfile).  The access
// section logs the result code and keeps the outcome in the password cache.
#include <security/pam_appl.h>

// Authenticates user with password through PAM under the service pamfile
// (PAM_DISALLOW_NULL_AUTHTOK), then checks the account.  Returns the first
// non-zero PAM result code, 0 for success.  Logs nothing: the caller reports
// the code, and the password appears in no log line.  Any worker thread,
// each call with a handle of its own; hold no section lock: may block for
// as long as the PAM modules take.
int auth_pam(const char *user, const char *password);

// The conversation function given to PAM; appdata is the call's
// credentials.  Answers every message, whatever its style, with a fresh
// copy of the password and return code 0, in an array that PAM frees.
// Returns PAM_SUCCESS, PAM_CONV_ERR for a message count outside
// 1..PAM_MAX_NUM_MSG or missing arguments, or PAM_BUF_ERR when memory runs
// out (nothing is then handed back).
int auth_pam_talker(int num_msg, const struct pam_message **msg, struct pam_response **resp,
                    void *appdata);

// Makes auth_pam read its service files from directory instead of the
// system's PAM configuration; null goes back to the system's.
void auth_pam_confdir_for_test(const char *directory);
