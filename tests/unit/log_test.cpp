#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config_helpers.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "signals.h"
#include "test_support.h"

namespace {
std::string ring_text(LOGBUFFER *r) {
    std::string s;
    for (const std::string &l : logbuffer_lines(r)) s += l + "|";
    return s;
}

// Runs body in a child process whose general log is path (nothing on
// standard output; the child ends with 3 when body returns).  Returns its
// wait status, or -1 when it had to be killed after 5 s.
template <typename F>
int in_child_logging_to(const std::string &path, F body) {
    fflush(stdout);
    pid_t child = fork();
    if (child == -1) return -1;
    if (child == 0) {
        s_strncpy(logfile, path.c_str(), sizeof logfile);
        logfd = -1;
        daemonize = 1;
        body();
        _exit(3);
    }
    int status = -1;
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; i++) usleep(10000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return status;
}

// What a child that ran body left in a fresh general log, and how it ended.
struct ChildLog {
    int status;
    std::string text;
};
template <typename F>
ChildLog child_log(F body) {
    char dir[] = "/tmp/velkaro-log-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {-1, ""};
    std::string path = std::string(dir) + "/general.log";
    ChildLog out{in_child_logging_to(path, body), testcfg::read_file(path)};
    unlink(path.c_str());
    rmdir(dir);
    return out;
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
    int status = in_child_logging_to(path, [] {
        // No descriptor is left for the log file.
        struct rlimit none = {3, 3};
        for (int fd = 3; fd < 1024; fd++) close(fd);
        setrlimit(RLIMIT_NOFILE, &none);
        putlog(LOG_ERROR, "lost for want of descriptors");
        _exit(logfd == -1 ? 0 : 2);
    });
    EXPECT_NE(-1, status) << "putlog hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unlink(path.c_str());
    rmdir(dir);
}

// A fatal error met by the thread that is writing a log out (here while
// opening it) still leaves its lines in that log: nobody else would write
// them before the process ends.
TEST(Log, FatalErrorOfTheWritingThreadReachesTheLog) {
    ChildLog got = child_log([] {
        static int reopen = 0;
        LogFile f = {logfile, &logfd, &logflg, "", &reopen, &general_log_batch};
        logfile_write(f, "first\n", 6, [](const char *) -> int { VK_FATAL(); });
    });
    EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 1) << got.status;
    EXPECT_NE(std::string::npos, got.text.find("System Unstable: Please Restart")) << got.text;
}

// Lines still waiting for the log writer when the process crashes reach the
// log, before the crash report.
TEST(Log, LinesWaitingForTheWriterReachTheLogBeforeACrash) {
    ChildLog got = child_log([] {
        putlog(LOG_ADVICE, "opened");
        log_writer_start(60 * 1000);  // so the line still waits at the crash
        putlog(LOG_ADVICE, "waiting when it crashed");
        sigsegv(SIGSEGV);
    });
    EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 1) << got.status;
    size_t waiting = got.text.find("advice: waiting when it crashed\n");
    EXPECT_NE(std::string::npos, waiting) << got.text;
    EXPECT_LT(waiting, got.text.find("Segmentation violation")) << got.text;
}

// The same while the log writer is busy writing the log out (here it is
// still opening the file, as on a slow disk): the crash lets it finish, so
// the lines it holds and those that wait behind it come before the report.
TEST(Log, LinesWaitingBehindABusyWriterReachTheLogBeforeACrash) {
    ChildLog got = child_log([] {
        static int reopen = 0;
        static std::atomic<bool> opening{false};
        LogFile f = {logfile, &logfd, &logflg, "", &reopen, &general_log_batch};
        auto slow_open = [](const char *name) -> int {
            opening.store(true);
            usleep(50 * 1000);
            return open(name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        };
        log_writer_start(1);
        logfile_write(f, "taken by the writer\n", 20, slow_open);
        for (int i = 0; i < 2000 && !opening.load(); i++) usleep(1000);
        if (!opening.load()) _exit(4);
        logfile_write(f, "waiting behind it\n", 18, slow_open);
        sigsegv(SIGSEGV);
    });
    EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 1) << got.status;
    size_t taken = got.text.find("taken by the writer\n");
    size_t waiting = got.text.find("waiting behind it\n");
    size_t report = got.text.find("Segmentation violation");
    EXPECT_NE(std::string::npos, taken) << got.text;
    EXPECT_NE(std::string::npos, waiting) << got.text;
    EXPECT_LT(taken, waiting) << got.text;
    EXPECT_LT(waiting, report) << got.text;
}

// Under many writers and rotations every line still lands whole, once, in
// one of the files, and all of them are there when the writers return, or,
// with the log writer, once it has stopped.
class LogWriters : public ::testing::TestWithParam<bool> {};

TEST_P(LogWriters, ConcurrentLinesStayWholeAcrossRotations) {
    const bool with_writer = GetParam();
    char dir[] = "/tmp/velkaro-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    char saved[sizeof logfile];
    memcpy(saved, logfile, sizeof logfile);
    int saved_daemonize = daemonize;
    snprintf(logfile, sizeof logfile, "%s/general", dir);
    daemonize = 1;  // nothing on standard output
    {
        // A request left pending by an earlier test would rotate once more.
        MutexGuard g(logfile_lock, LK_LEAF);
        logflg = 0;
    }

    if (with_writer) log_writer_start();
    constexpr int kThreads = 6, kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([t] {
            for (int n = 0; n < kLines; n++) {
                // Lines of up to 3000 bytes, longer than a pipe's atomic write.
                std::string pad((size_t)(n % 7) * 500, (char)('a' + t));
                putlog(LOG_ADVICE, "t%d n%d %s.", t, n, pad.c_str());
                if (t == 0 && n % 100 == 50) {
                    // A rotation happens at the next write, which may carry
                    // many lines: two requests before it would make one.
                    for (int i = 0; i < 5000 && __atomic_load_n(&logflg, __ATOMIC_ACQUIRE) == -1; i++)
                        usleep(1000);
                    MutexGuard g(logfile_lock, LK_LEAF);  // as USR1 asks for it
                    __atomic_store_n(&logflg, -1, __ATOMIC_RELEASE);
                }
            }
        });
    }
    for (std::thread &w : writers) w.join();
    if (with_writer) log_writer_stop();
    {
        MutexGuard g(logfile_lock, LK_LEAF);
        if (logfd != -1) close(logfd);
        logfd = -1;
        logflg = 0;
    }
    memcpy(logfile, saved, sizeof logfile);
    daemonize = saved_daemonize;

    std::set<std::string> seen;
    int files = 0, bad = 0;
    DIR *d = opendir(dir);
    ASSERT_NE(nullptr, d);
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        files++;
        std::string path = std::string(dir) + "/" + e->d_name;
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(nullptr, f);
        std::vector<char> buf(LOG_LINE_MAX + 2);
        while (fgets(buf.data(), (int)buf.size(), f) != nullptr) {
            std::string line = buf.data();
            int t = -1, n = -1;
            size_t at = line.find("] advice: t");
            if (at == std::string::npos || sscanf(line.c_str() + at, "] advice: t%d n%d", &t, &n) != 2) {
                bad++;
                continue;
            }
            std::string want = "t" + std::to_string(t) + " n" + std::to_string(n) + " " +
                               std::string((size_t)(n % 7) * 500, (char)('a' + t)) + ".\n";
            if (line.compare(at + 10, std::string::npos, want) != 0) bad++;
            else seen.insert(std::to_string(t) + "/" + std::to_string(n));
        }
        fclose(f);
        unlink(path.c_str());
    }
    closedir(d);
    rmdir(dir);
    EXPECT_EQ(0, bad);
    EXPECT_EQ((size_t)(kThreads * kLines), seen.size());
    EXPECT_EQ(4, files);  // three rotations
}

INSTANTIATE_TEST_SUITE_P(Log, LogWriters, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("ByTheLogWriter")
                                            : std::string("ByTheLoggingThreads");
                         });

// A debug line with the bit off is neither formatted nor kept; any other
// line enters the ring whatever the level lets reach the file.
TEST(Log, DebugLinesCostNothingWhileOff) {
    LogRing ring;
    int saved = loglevel;
    loglevel = LOG_ERROR;
    int evaluated = 0;
    LOG_DEBUGF("debug marker %d", ++evaluated);
    // A format that would fault if it were ever expanded.
    putlog(LOG_DEBUG, "debug marker %s", reinterpret_cast<const char *>(8));
    putlog(LOG_REQUEST, "request marker");
    loglevel = saved;
    EXPECT_EQ(0, evaluated);
    EXPECT_FALSE(ring.has("debug marker"));
    EXPECT_TRUE(ring.has("request marker"));
}

TEST(Log, RingKeepsEveryLineAddedConcurrentlyInEachThreadsOrder) {
    // Threads that find the lock taken leave their lines waiting; none may
    // be lost, duplicated or reordered within its thread, and the capacity
    // holds once they are listed.
    constexpr int kThreads = 8, kLines = 2000;
    for (int capacity : {kThreads * kLines, 1000}) {
        SCOPED_TRACE(capacity);
        LOGBUFFER *r = logbuffer_create(capacity);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([r, t] {
                char line[32];
                for (int i = 0; i < kLines; i++) {
                    snprintf(line, sizeof line, "%d %d", t, i);
                    logbuffer_add(r, line);
                }
            });
        for (std::thread &th : threads) th.join();
        std::vector<std::string> lines = logbuffer_lines(r);
        EXPECT_EQ((size_t)capacity, lines.size());
        EXPECT_EQ(capacity, r->count);
        std::vector<int> last(kThreads, kLines);  // newest first: indexes fall
        for (const std::string &l : lines) {
            int t = -1, i = -1;
            ASSERT_EQ(2, sscanf(l.c_str(), "%d %d", &t, &i));
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_LT(i, last[t]);
            last[t] = i;
        }
        // Nothing trimmed: each thread's walk reaches its first line.
        if (capacity >= kThreads * kLines) {
            for (int t = 0; t < kThreads; t++) EXPECT_EQ(0, last[t]);
        }
        logbuffer_clear(r);
        EXPECT_TRUE(logbuffer_lines(r).empty());
        delete r;
    }
}
