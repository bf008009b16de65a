#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"

namespace {
std::string ring_text(LOGBUFFER *r) {
    std::string s;
    for (LOGBUFFER_NODE *n = r->newest; n != nullptr; n = n->older) s += std::string(n->text) + "|";
    return s;
}
}  // namespace

TEST(Log, MaskPrefixes) {
    EXPECT_STREQ("advice: ", log_mask_prefix(LOG_ADVICE));
    EXPECT_STREQ("request: ", log_mask_prefix(LOG_REQUEST));
    EXPECT_STREQ("cache: ", log_mask_prefix(LOG_CACHE));
    EXPECT_STREQ("error: ", log_mask_prefix(LOG_ERROR));
    EXPECT_STREQ("", log_mask_prefix(LOG_REQUEST | LOG_NETWORK));
    EXPECT_STREQ("requests", log_mask_help(0));
    EXPECT_STREQ("debug", log_mask_help(LOG_MASK_COUNT - 1));
}

TEST(Log, RingKeepsNewestAndResizes) {
    LOGBUFFER *r = logbuffer_create(3);
    for (const char *l : {"a", "b", "c", "d"}) logbuffer_add(r, l);
    EXPECT_EQ(3, r->count);
    EXPECT_EQ("d|c|b|", ring_text(r));
    logbuffer_resize(r, 0);
    EXPECT_EQ(0, r->count);
    logbuffer_add(r, "x");
    EXPECT_EQ("", ring_text(r));
    logbuffer_resize(r, 5);
    for (const char *l : {"1", "2", "3", "4", "5", "6"}) logbuffer_add(r, l);
    EXPECT_EQ("6|5|4|3|2|", ring_text(r));
    logbuffer_resize(r, 2);
    EXPECT_EQ("6|5|", ring_text(r));
    EXPECT_EQ(r->oldest->newer, r->newest);
    logbuffer_clear(r);
    EXPECT_EQ(0, r->count);
    EXPECT_EQ(2, r->capacity);
    delete r;
}

TEST(Log, RotatedName) {
    char out[256];
    ASSERT_TRUE(log_rotated_name("/var/log/p/general", "20260101120000", out, sizeof out));
    EXPECT_STREQ("/var/log/p/20260101120000-general", out);
    EXPECT_FALSE(log_rotated_name("general", "20260101120000", out, sizeof out));
}

TEST(Mem, UnitName) {
    char b[64];
    EXPECT_STREQ("src/mem", mem_unit_name("/work/x/src/mem.cpp", b, sizeof b));
    EXPECT_STREQ("src/log", mem_unit_name("src/log.cpp", b, sizeof b));
}

// A general log that cannot be opened because descriptors ran out loses
// the line; the logging thread never waits on the log's own lock (freeing
// descriptors logs too).
TEST(Log, OutOfDescriptorsLosesTheLineWithoutHanging) {
    char dir[] = "/tmp/velkaro-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/general.log";
    fflush(stdout);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        s_strncpy(logfile, path.c_str(), sizeof logfile);
        logfd = -1;
        daemonize = 1;  // nothing on standard output
        // No descriptor is left for the log file.
        struct rlimit none = {3, 3};
        for (int fd = 3; fd < 1024; fd++) close(fd);
        setrlimit(RLIMIT_NOFILE, &none);
        putlog(LOG_ERROR, "lost for want of descriptors");
        _exit(logfd == -1 ? 0 : 2);
    }
    int status = -1;
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; i++) usleep(10000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "putlog hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unlink(path.c_str());
    rmdir(dir);
}
