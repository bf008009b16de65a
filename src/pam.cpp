#include "pam.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "main.h"

namespace {

// What the conversation answers with.
struct Credentials {
    const char *user;
    const char *password;
};

// Set only by tests, before any worker asks.
std::string test_confdir;

}  // namespace

int auth_pam_talker(int num_msg, const struct pam_message **msg, struct pam_response **resp,
                    void *appdata) {
    // A module that asks without end is refused rather than answered.
    if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG || msg == nullptr || resp == nullptr ||
        appdata == nullptr)
        return PAM_CONV_ERR;
    const Credentials *c = static_cast<const Credentials *>(appdata);
    // PAM frees the answers with free(): they come from calloc and strdup.
    auto *answers =
        static_cast<struct pam_response *>(calloc((size_t)num_msg, sizeof(struct pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < num_msg; i++) {
        answers[i].resp = strdup(c->password != nullptr ? c->password : "");
        answers[i].resp_retcode = 0;
        if (answers[i].resp == nullptr) {
            for (int j = 0; j < i; j++) {
                // The password must not linger in freed memory.
                explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                free(answers[j].resp);
            }
            free(answers);
            return PAM_BUF_ERR;
        }
    }
    *resp = answers;
    return PAM_SUCCESS;
}

int auth_pam(const char *user, const char *password) {
    Credentials credentials = {user, password};
    struct pam_conv conversation = {auth_pam_talker, &credentials};
    pam_handle_t *handle = nullptr;
    int result = test_confdir.empty() ? pam_start(pamfile, user, &conversation, &handle)
                                      : pam_start_confdir(pamfile, user, &conversation,
                                                          test_confdir.c_str(), &handle);
    if (result == PAM_SUCCESS) {
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    // A failed start leaves no handle, and nothing to end.
    if (handle != nullptr) pam_end(handle, 0);
    return result;
}

void auth_pam_confdir_for_test(const char *directory) {
    test_confdir = directory != nullptr ? directory : "";
}
