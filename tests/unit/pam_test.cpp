/*
 * Tests PAM authentication against services written into a temporary directory instead of the
 * machine's PAM configuration. The Pam fixture swaps the global pamfile service name and points
 * auth_pam at its own directory in SetUp, then restores both in TearDown. Tests cover the result
 * codes of auth_pam, concurrent calls, the conversation function auth_pam_talker on its own, and
 * access_auth fed Basic proxy credentials. PamAccess builds on Pam, also swaps the global section
 * pointers, and checks what lands in the password cache and the log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "base64.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "mem.h"
#include "pam.h"
#include "password_cache.h"
#include "profiles.h"
#include "stats.h"
#include "templates.h"
#include "test_support.h"

namespace {

// Paths are built from the source tree prefix, so the test does not depend on the working
// directory.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

// A PAM configuration of its own, never the machine's: the service
// "velkaro-test" accepts the password "secret" for any user through a
// script that counts its calls, and its account check refuses the user
// "expired".
class Pam : public testcfg::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Saved so TearDown can put the service name back for later tests.
        saved_pamfile_ = pamfile;
        s_strncpy(pamfile, "velkaro-test", sizeof pamfile);
        calls_ = dir.file("calls");
        // Each run appends the user as one line to the calls file, then reads the password from
        // stdin with NUL bytes dropped; the script's exit status from the final comparison decides
        // the check.
        std::string check = script("check", "echo \"$PAM_USER\" >> " + calls_ +
                                                "\npw=$(tr -d '\\000')\n[ \"$pw\" = secret ]");
        std::string account = script("account", "[ \"$PAM_USER\" != expired ]");
        // A passing script ends the auth stack with success; any other result is ignored and falls
        // through to pam_deny, which fails it. The account line turns a failing account script
        // into an error.
        testcfg::write_file(dir.file("velkaro-test"),
                            "auth [success=done default=ignore] pam_exec.so quiet expose_authtok " +
                                check + "\nauth requisite pam_deny.so\n"
                                "account [success=ok default=bad] pam_exec.so quiet " +
                                account + "\n");
        // Set last, once the service file it must find is written.
        auth_pam_confdir_for_test(dir.path().c_str());
    }
    void TearDown() override {
        // Undone in reverse order of SetUp.
        auth_pam_confdir_for_test(nullptr);
        s_strncpy(pamfile, saved_pamfile_.c_str(), sizeof pamfile);
        ConfigTest::TearDown();
    }
    std::string script(const std::string &name, const std::string &body) {
        std::string path = dir.file(name);
        testcfg::write_file(path, "#!/bin/sh\n" + body + "\n");
        // pam_exec runs the script directly, so it must be executable.
        chmod(path.c_str(), 0755);
        return path;
    }
    // Times the password script ran for user.
    int calls(const std::string &user) {
        std::string text = testcfg::read_file(calls_);
        int n = 0;
        // Counts whole lines only. For example, with text "alice\nmalice\nalice\n" and user
        // "alice", matches start at 0, 7 and 13; the one at 7 follows 'm' and is skipped, giving
        // 2.
        for (size_t at = 0; (at = text.find(user + "\n", at)) != std::string::npos; at++)
            if (at == 0 || text[at - 1] == '\n') n++;
        return n;
    }

    testcfg::TempDir dir;

private:
    std::string saved_pamfile_;
    std::string calls_;
};

TEST_F(Pam, ResultCodesOfTheService) {
    struct Case {
        const char *user;
        const char *password;
        int code;
    } cases[] = {
        {"alice", "secret", PAM_SUCCESS},
        {"alice", "wrong", PAM_AUTH_ERR},
        {"alice", "", PAM_AUTH_ERR},
        {"alice", "secret with blanks\n", PAM_AUTH_ERR},
        // The password is right, the account is not.
        {"expired", "secret", PAM_SYSTEM_ERR},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.user) + ":" + tc.password);
        EXPECT_EQ(tc.code, auth_pam(tc.user, tc.password));
    }
    // Every alice case ran the script exactly once, wrong passwords included; the expired line is
    // a different whole line and is not counted.
    EXPECT_EQ(4, calls("alice"));
    // A service without a file of its own is refused.
    s_strncpy(pamfile, "no-such-service", sizeof pamfile);
    EXPECT_EQ(PAM_ABORT, auth_pam("alice", "secret"));
}

// Eight workers ask at once, each with its own conversation. The service
// here checks passwords in a Berkeley DB file, so no module forks: a fork
// while other threads allocate can hang the child of a sanitized build.
TEST_F(Pam, ThreadsAuthenticateAtOnce) {
    // Alternating key and value lines, the text form that db_load -T reads.
    std::string pairs;
    // Every user has a password of its own; the even ones send their
    // neighbour's, so an answer given to the wrong call shows.
    for (int i = 0; i < 8; i++) pairs += "user" + std::to_string(i) + "\nsecret" + std::to_string(i) + "\n";
    testcfg::write_file(dir.file("users.txt"), pairs);
    // The service names the database without ".db" because pam_userdb adds that suffix itself.
    ASSERT_EQ(0, std::system(("db_load -T -t hash -f " + dir.file("users.txt") + " " +
                              dir.file("users.db"))
                                 .c_str()));
    testcfg::write_file(dir.file("velkaro-threads"),
                        "auth required pam_userdb.so crypt=none db=" + dir.file("users") +
                            "\naccount required pam_permit.so\n");
    s_strncpy(pamfile, "velkaro-threads", sizeof pamfile);
    // -1 marks a slot no thread has written.
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&results, i] {
            std::string user = "user" + std::to_string(i);
            // For example, user3 sends secret3 and succeeds, while user2 sends secret3 and must be
            // refused.
            std::string password = "secret" + std::to_string(i % 2 ? i : i + 1);
            results[(size_t)i] = auth_pam(user.c_str(), password.c_str());
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(i % 2 ? PAM_SUCCESS : PAM_AUTH_ERR, results[(size_t)i]) << i;
}

// Calls the conversation function directly, with credentials as its appdata pointer holding the
// user and then the password.
TEST(PamTalker, AnswersEveryMessageWithThePassword) {
    struct pam_message m[3] = {{PAM_PROMPT_ECHO_OFF, "Password: "},
                               {PAM_PROMPT_ECHO_ON, "Token: "},
                               {PAM_TEXT_INFO, "hello"}};
    const struct pam_message *messages[3] = {&m[0], &m[1], &m[2]};
    // Kept in arrays so the password's address can be told apart from the answer's copy.
    char user[] = "alice", password[] = "s3cret";
    struct {
        const char *user;
        const char *password;
    } credentials = {user, password};
    struct pam_response *answers = nullptr;
    // Every message, the text info one included, is answered with the password.
    ASSERT_EQ(PAM_SUCCESS, auth_pam_talker(3, messages, &answers, &credentials));
    ASSERT_NE(nullptr, answers);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(nullptr, answers[i].resp);
        EXPECT_STREQ("s3cret", answers[i].resp);
        EXPECT_NE(password, answers[i].resp);  // a copy of its own, which PAM frees
        EXPECT_EQ(0, answers[i].resp_retcode);
        // The caller frees each answer and then the array with free, as PAM would.
        free(answers[i].resp);
    }
    free(answers);

    // Counts a module may not ask for.
    for (int count : {0, -1, PAM_MAX_NUM_MSG + 1}) {
        SCOPED_TRACE(count);
        // Reset so a pointer left by an earlier call cannot pass the null check.
        answers = nullptr;
        EXPECT_EQ(PAM_CONV_ERR, auth_pam_talker(count, messages, &answers, &credentials));
        EXPECT_EQ(nullptr, answers);
    }
}

std::string basic(const std::string &credentials) {
    char out[1024];
    // A length of 0 or less would mean the encoding failed.
    EXPECT_GT(to64frombits(out, sizeof out, credentials.data(), credentials.size()), 0);
    return std::string("Basic ") + out;
}

// The access section asks PAM for the entries that say so, and keeps
// what PAM answered in the password cache.
class PamAccess : public Pam {
protected:
    void SetUp() override {
        Pam::SetUp();
        test_global();
        // The stats and the password cache persist in the process, so they are created only if no
        // earlier test did; the cache keeps whatever earlier tests stored.
        if (global->stats.find("ip addresses") == nullptr) globalstats_init();
        if (global->password_cache == nullptr) global->password_cache = password_cache_create(100);
        std::string error;
        // The section definitions must be loaded before the access section below is parsed.
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        // The process-wide sections are saved here and restored in TearDown.
        saved_access_ = access_section;
        saved_general_ = general_section;
        saved_templates_ = template_section;
        saved_profiles_ = profile_section;
        general_ = std::make_unique<GeneralSection>();
        access_ = std::make_unique<AccessSection>();
        // The one allow entry sends every request to PAM and grants proxy rights.
        access_->load(config_doc("<velkaro><access><policy>1</policy><allow><comment>P</comment>"
                                 "<pam>true</pam><enabled>true</enabled><logprofiles>false"
                                 "</logprofiles><rights>proxy</rights></allow></access></velkaro>"),
                      1);
        access_section = access_.get();
        general_section = general_.get();
        // Cleared so access_auth runs without templates or profiles.
        template_section = nullptr;
        profile_section = nullptr;
    }
    void TearDown() override {
        access_section = saved_access_;
        general_section = saved_general_;
        template_section = saved_templates_;
        profile_section = saved_profiles_;
        Pam::TearDown();
    }
    // One request from 10.0.0.9 with credentials; 1 when it was refused.
    int request(const std::string &credentials) {
        CONNECTION_T *c = connection_new();
        c->client_ip = xstrdup("10.0.0.9");
        c->local_ip = xstrdup("10.1.1.1");
        c->local_port = 3128;
        c->request = header_new();
        c->request->type = HEADER_REQUEST;
        // Credentials go in as a Proxy-Authorization Basic header.
        header_set(&c->request->proxy_authorization, basic(credentials).c_str());
        // The body is held by a raw pointer and deleted below.
        c->body = std::make_unique<Filebuf>().release();
        int refused = access_auth(c, nullptr);
        // The response is freed too, whatever access_auth left there.
        http_header_free(c->request);
        http_header_free(c->response);
        // Cleared because both were already freed here, before connection_free runs.
        c->request = c->response = nullptr;
        delete c->body;
        c->body = nullptr;
        connection_free(c);
        return refused;
    }

private:
    std::unique_ptr<GeneralSection> general_;
    std::unique_ptr<AccessSection> access_;
    AccessSection *saved_access_ = nullptr;
    GeneralSection *saved_general_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
    ProfileSection *saved_profiles_ = nullptr;
};

// Each case sends the same credentials twice. An answer kept in the cache stops the second
// password check, so accepted and wrong-password cases run the script once. The refused account is
// not cached and runs it twice.
TEST_F(PamAccess, OutcomesAreCachedAsTheirCodesSay) {
    struct Case {
        const char *what;
        const char *user;
        const char *password;
        int refused;
        int cached;      // outcome kept in the password cache, 0 none
        int calls;       // password checks after two requests
        const char *logs;
    } cases[] = {
        {"accepted", "ann", "secret", 0, PASSWORD_CACHE_ACCEPTED, 1,
         "PAM authentication succeeded for ann"},
        {"wrong password", "bob", "Wr0ngPw", 1, PASSWORD_CACHE_REFUSED, 1,
         "security: system: [pam: 7: PAM_AUTH_ERR] Authentication failure"},
        {"account refused", "expired", "secret", 1, 0, 2,
         "security: system: [pam: 4: PAM_SYSTEM_ERR] System error"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Captures only the log lines written during this case.
        LogRing log;
        std::string credentials = std::string(tc.user) + ":" + tc.password;
        EXPECT_EQ(tc.refused, request(credentials));
        EXPECT_EQ(tc.refused, request(credentials));
        EXPECT_EQ(tc.cached, check_password_cache(credentials.c_str()));
        EXPECT_EQ(tc.calls, calls(tc.user));
        EXPECT_TRUE(log.has(tc.logs));
        // The password itself must never reach the log.
        EXPECT_FALSE(log.has(tc.password));
    }
}

}  // namespace
