/*
 * Tests the crash and signal handlers: signal_format_line is checked against a reference line
 * built independently and against buffers too small for it. The USR1, USR2 and PIPE handlers are
 * run directly against a log buffer placed in a temporary GLOBAL that is swapped in and later
 * swapped out. Death tests arm a child process as a daemon with a log file and a pid file, crash
 * it, and then inspect the leftovers from the parent. A last test rotates the log several times
 * within one second and expects every line in some file.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "lock.h"
#include "log.h"
#include "main.h"
#include "signals.h"
#include "threads.h"

namespace {
// Builds the expected line without the code under test: gmtime_r on t shifted by offset keeps the
// result independent of the process time zone. For example, t 0, offset 0, id 0, prefix "error: "
// and text "text" give "1970 01 01 00:00:00 [0] error: text\n".
std::string reference_line(time_t t, long offset, unsigned id, const char *prefix,
                           const char *text) {
    time_t shifted = t + offset;
    struct tm tm;
    gmtime_r(&shifted, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &tm);
    return std::string(stamp) + " [" + std::to_string(id) + "] " + prefix + text + "\n";
}
}  // namespace

TEST(Signals, CrashLineMatchesTheLogLineShape) {
    struct Case {
        time_t t;
        long offset;
        unsigned id;
    };
    const Case kCases[] = {
        {0, 0, 0},                  // the epoch
        {951782400, 0, 1},          // 2000-02-29, a leap day of a century year
        {951868799, 3600, 12},      // the last second of that day, pushed past midnight
        {1709251199, -18000, 7},    // 2024-02-29 23:59:59 UTC, five hours west
        {1735689599, 7200, 4294967295u},  // new year's eve, two hours east
        {4102444800, 0, 3},         // 2100-01-01: no leap day in 2100
        {4107542400, 0, 3},         // 2100-03-01
    };
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.t);
        char buf[256];
        size_t len = signal_format_line(buf, sizeof buf, tc.t, tc.offset, tc.id, "advice: ",
                                        "Recieved Signal for Segmentation violation");
        std::string want = reference_line(tc.t, tc.offset, tc.id, "advice: ",
                                          "Recieved Signal for Segmentation violation");
        EXPECT_EQ(want, std::string(buf));
        EXPECT_EQ(want.size(), len);
    }
}

// Twelve bytes hold eleven characters plus the terminator. The eleventh character, the space after
// the date, becomes the newline, so a cut line still ends in one. The returned 11 counts that
// newline but not the terminator. A one-byte buffer holds only the terminator, so the length is 0.
TEST(Signals, CrashLineIsCutToItsBuffer) {
    char buf[12];
    memset(buf, 'x', sizeof buf);
    size_t len = signal_format_line(buf, sizeof buf, 0, 0, 0, "error: ", "text");
    EXPECT_EQ(11u, len);
    EXPECT_EQ('\n', buf[10]);
    EXPECT_EQ('\0', buf[11]);
    EXPECT_EQ("1970 01 01\n", std::string(buf));
    char one[1] = {'x'};
    EXPECT_EQ(0u, signal_format_line(one, sizeof one, 0, 0, 0, "", ""));
    EXPECT_EQ('\0', one[0]);
}

TEST(Signals, Usr1LogsThenRequestsRotation) {
    // The swapped-in GLOBAL needs a log buffer for the handlers to write into. The real global is
    // saved and restored around the calls.
    GLOBAL &g = *new GLOBAL;  // process state is never freed (its statistics are counted)
    g.logbuffer = logbuffer_create(10);
    GLOBAL *saved = global;
    global = &g;
    logflg = 0;
    sigusr1(SIGUSR1);
    // USR1 must set logflg to -1. The flag is reset afterwards so that no later test sees a
    // pending rotation.
    EXPECT_EQ(-1, logflg);
    ASSERT_FALSE(logbuffer_lines(g.logbuffer).empty());
    EXPECT_NE(std::string::npos, logbuffer_lines(g.logbuffer).at(0).find("advice: Recieved Signal for Log Rotation"));
    sigusr2(SIGUSR2);
    // Each check reads entry 0, so the newest line is expected first.
    EXPECT_NE(std::string::npos, logbuffer_lines(g.logbuffer).at(0).find("advice: Recieved Test Signal for USR2"));
    sigpipe(SIGPIPE);
    EXPECT_NE(std::string::npos, logbuffer_lines(g.logbuffer).at(0).find("error: Recieved Signal for Broken pipe"));
    logflg = 0;
    global = saved;
    logbuffer_clear(g.logbuffer);
    delete g.logbuffer;
}

namespace {
std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Overflows its thread's stack; the crash handler must still run.
volatile bool g_deeper = true;
// The volatile frame and the addition after the call keep every level's 1024 bytes on the stack
// until the thread's stack runs out.
int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = (char)depth;
    if (!g_deeper) return pad[0];
    return recurse(depth + 1) + pad[0];
}
void *overflow_body(void *) {
    recurse(0);
    return nullptr;
}

struct CrashFixture : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/velkaro-crash-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        // The path is quoted because rm runs through the shell.
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // In the dying child: a daemon's state with a log file and our pid file.
    void arm(const std::string &log, const std::string &pid) {
        // This runs inside the death-test child, with threads_init before signal_setup. The log
        // file and daemonize are set so that the handler writes its line to the file.
        threads_init();
        daemonize = 1;
        snprintf(logfile, sizeof logfile, "%s", log.c_str());
        snprintf(pidfile, sizeof pidfile, "%s", pid.c_str());
        // The pid file holds this child's pid, and pidfile_owned marks it as the process's own.
        // The parent later expects the file to be gone.
        std::ofstream(pid) << getpid() << "\n";
        pidfile_owned = 1;
        signal_setup();
    }
};
using SignalsCrash = CrashFixture;
}  // namespace

TEST_F(SignalsCrash, FaultsAndAbortsExitWithFailure) {
    struct Case {
        const char *name;
        int sig;
        const char *line;
    };
    const Case kCases[] = {
        {"segv", SIGSEGV, "] advice: Recieved Signal for Segmentation violation\n"},
        {"abort", SIGABRT, "] error: Recieved Signal for IOT trap \n"},
    };
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        std::string log = dir + "/" + tc.name + ".log", pid = dir + "/" + tc.name + ".pid";
        // The backtrace goes to standard error while no log file is open.
        EXPECT_EXIT(
            {
                arm(log, pid);
                raise(tc.sig);
            },
            ::testing::ExitedWithCode(1), "\\[0x");
        // The log is read in the parent, after the child has exited.
        EXPECT_NE(std::string::npos, slurp(log).find(tc.line)) << slurp(log);
        EXPECT_NE(0, access(pid.c_str(), F_OK)) << "pid file left behind";
    }
}

TEST_F(SignalsCrash, StackOverflowInAThreadIsReported) {
    std::string log = dir + "/overflow.log", pid = dir + "/overflow.pid";
    // The main thread sleeps far longer than needed, so only the handler's exit with code 1 ends
    // the child in time. The empty pattern accepts any standard error.
    EXPECT_EXIT(
        {
            arm(log, pid);
            thread_create_internal(overflow_body, nullptr);
            for (int i = 0; i < 100; i++) sleep(1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(std::string::npos, slurp(log).find("Recieved Signal for Segmentation violation"))
        << slurp(log);
}

TEST(Signals, RotationsWithinOneSecondLoseNoLines) {
    char tmpl[] = "/tmp/velkaro-rotate-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    char saved[sizeof logfile];
    memcpy(saved, logfile, sizeof logfile);
    // logfile points into the temporary directory and is restored afterwards, so later tests keep
    // the original path.
    snprintf(logfile, sizeof logfile, "%s/general", dir.c_str());
    // Rotations follow each other far faster than the one-second stamp.
    for (int i = 0; i < 4; i++) {
        putlog(LOG_ADVICE, "line %d", i);
        sigusr1(SIGUSR1);
    }
    putlog(LOG_ADVICE, "line last");
    {
        // The descriptor is closed under logfile_lock, so the test leaves nothing open in the
        // directory it removes.
        MutexGuard g(logfile_lock, LK_LEAF);
        if (logfd != -1) close(logfd);
        logfd = -1;
        logflg = 0;
    }
    memcpy(logfile, saved, sizeof logfile);

    std::string all = slurp(dir + "/general");
    int files = 1;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name.find("-general") == std::string::npos) continue;
        all += slurp(dir + "/" + name);
        files++;
    }
    closedir(d);
    // The count is the current file plus one file per rotation. Four rotations within the same
    // second must still produce four distinct names.
    EXPECT_EQ(5, files);
    for (const char *want : {"line 0\n", "line 1\n", "line 2\n", "line 3\n", "line last\n"})
        EXPECT_NE(std::string::npos, all.find(want)) << want;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}
