/*
 * Launches the daemon and checks it from outside: pid file, log lines, detachment, refusal of a
 * second instance, stale pid files, relative paths, log rotation and signal handling. The fixture
 * makes this process a child subreaper, so the daemon's forked descendants become its children,
 * and reap_all records each one that ended with its status. Every test that signals the daemon
 * first passes wait_started, which waits for a complete pid file, the hostname log line and
 * handlers that are ready. TearDown kills each started daemon still running, reaps the rest and
 * checks the log for fatal marks.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "proc_probe.h"

namespace {
using Clock = std::chrono::steady_clock;

// Log line prefix: "YYYY MM DD HH:MM:SS" then a literal "[0] ", matched at the start of the text
// or right after a newline.
const char *const kLineShape =
    "(^|\n)[0-9]{4} [0-9]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[0\\] ";

// The daemon forks twice and its launcher exits at once.  As a subreaper
// this test process inherits the orphans, so it can reap them and read how
// each of them ended.
struct DaemonFixture : ::testing::Test {
    harness::TempDir d;
    std::string conf, sect, pidfile, log;
    std::vector<std::pair<pid_t, int>> reaped;  // every orphan that ended, with its status
    std::vector<pid_t> started;                  // daemons to stop at the end

    void SetUp() override {
        // Must come before any launch: without it the orphans go elsewhere, waitpid here never
        // sees them, and wait_end and refused_start_seen would only time out.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        conf = d.write("velkaro.xml", harness::bundled_config());
        sect = d.write("section.xml", harness::bundled_sections());
        pidfile = d.file("velkaro.pid");
        log = d.file("velkaro.log");
    }
    void TearDown() override {
        // Only pids that passed wait_started are listed; one still running is killed and waited
        // for so it does not outlive the temporary directory.
        for (pid_t p : started)
            if (!ended(p)) {
                kill(p, SIGKILL);
                wait_end(p, 5000);
            }
        // Collects orphans that were never in started, such as refused second instances.
        reap_all();
        EXPECT_FALSE(harness::has_fatal_marks(harness::read_file(log)));
    }

    std::vector<std::string> args() const {
        // The same pid file and log for every launch, so a second start in one test contends with
        // the first.
        return {"-c", conf, "-s", sect, "-H", "proxy.test", "-p", pidfile, "-l", log};
    }
    harness::RunResult launch(const std::vector<std::string> &a, const std::string &cwd = "") {
        std::vector<std::string> argv = {harness::velkaro_bin()};
        argv.insert(argv.end(), a.begin(), a.end());
        // The status returned is the launcher's, which the tests expect to be 0 even when the
        // daemon itself refuses to start.
        return harness::run(argv, 10000, cwd);
    }

    void reap_all() {
        int st;
        pid_t p;
        // WNOHANG returns at once when nothing has ended. Status is the exit code, or 128 plus the
        // signal: a SIGKILL (9) is recorded as 137.
        while ((p = waitpid(-1, &st, WNOHANG)) > 0)
            reaped.emplace_back(p, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    bool ended(pid_t pid) {
        reap_all();
        for (auto &r : reaped)
            if (r.first == pid) return true;
        return false;
    }
    // Exit status of pid once it ended, -1 when it did not in time.
    int wait_end(pid_t pid, int timeout_ms = 5000) {
        // ended reaps on every poll, so statuses keep accumulating in reaped across calls.
        if (!harness::wait_until([&] { return ended(pid); }, timeout_ms)) return -1;
        for (auto &r : reaped)
            if (r.first == pid) return r.second;
        return -1;
    }
    // Whether some orphan other than the launchers' first children (which
    // end with 0) ended with status 1.
    bool refused_start_seen(int timeout_ms = 5000) {
        return harness::wait_until([&] {
            reap_all();
            // Not tied to any pid: a status 1 reaped earlier in the same test also satisfies it.
            for (auto &r : reaped)
                if (r.second == 1) return true;
            return false;
        }, timeout_ms);
    }

    pid_t pid_in_file() const {
        std::string t = harness::read_file(pidfile);
        // atol gives 0 for text without a leading number, the same as an empty file.
        return t.empty() ? 0 : (pid_t)atol(t.c_str());
    }
    // Waits for the daemon to write its pid file and finish starting.
    pid_t wait_started() {
        pid_t pid = 0;
        bool ok = harness::wait_until([&] {
            std::string t = harness::read_file(pidfile);
            // Without the trailing newline the file may be half written: reading "12" before "3\n"
            // arrives would give the wrong pid.
            if (t.empty() || t.back() != '\n') return false;
            pid = (pid_t)atol(t.c_str());
            // Signals sent before the handlers are installed would take the default action; a
            // SIGTERM would then end with 143 instead of 0.
            return pid > 0 && logged("proxy hostname: proxy.test") && probe::signals_ready(pid);
        });
        if (!ok) return 0;
        started.push_back(pid);
        return pid;
    }
    bool logged(const std::string &text, const std::string &file = "") const {
        return harness::read_file(file.empty() ? log : file).find(text) != std::string::npos;
    }
    bool wait_logged(const std::string &text, const std::string &file = "") const {
        return harness::wait_until([&] { return logged(text, file); });
    }
};
using Daemon = DaemonFixture;

std::string link_of(const std::string &path) {
    char buf[4096];
    // readlink does not terminate the buffer; a failure, for instance once the process is gone,
    // yields "".
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : "";
}
}  // namespace

TEST_F(Daemon, StartsWritesPidFileLogsAndEndsOnTerm) {
    harness::RunResult r = launch(args());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    pid_t pid = wait_started();
    ASSERT_GT(pid, 0) << harness::read_file(log);
    EXPECT_EQ(std::to_string(pid) + "\n", harness::read_file(pidfile));
    EXPECT_TRUE(std::regex_search(harness::read_file(log),
                                  std::regex(std::string(kLineShape) +
                                             "network: proxy hostname: proxy\\.test\n")))
        << harness::read_file(log);

    // Detached from the terminal, working from "/", with 0, 1 and 2 on /dev/null.
    std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ("/", link_of(proc + "/cwd"));
    for (int fd = 0; fd <= 2; fd++) EXPECT_EQ("/dev/null", link_of(proc + "/fd/" + std::to_string(fd)));
    // getsid(0) is this process's session; the daemon must have started its own.
    EXPECT_NE(getsid(0), getsid(pid)) << "still in the launcher's session";

    kill(pid, SIGTERM);
    EXPECT_EQ(0, wait_end(pid));
    EXPECT_FALSE(harness::file_exists(pidfile));
    EXPECT_TRUE(logged("] advice: Recieved TERM Signal to EXIT\n"));
}

TEST_F(Daemon, SecondStartOnTheSamePidFileLeavesTheFirstAlone) {
    ASSERT_EQ(0, launch(args()).status);
    pid_t first = wait_started();
    ASSERT_GT(first, 0);
    std::string before = harness::read_file(pidfile);

    harness::RunResult r = launch(args());
    EXPECT_EQ(0, r.status);
    // The launcher still exits 0; the refusal shows only as an orphan ending with status 1.
    EXPECT_TRUE(refused_start_seen()) << "no second process ended with status 1";
    EXPECT_FALSE(ended(first));
    EXPECT_EQ(before, harness::read_file(pidfile));
    EXPECT_TRUE(harness::pid_alive(first));
}

TEST_F(Daemon, SimultaneousStartsLeaveExactlyOne) {
    harness::Process a, b;
    std::vector<std::string> argv = {harness::velkaro_bin()};
    for (const std::string &s : args()) argv.push_back(s);
    ASSERT_TRUE(a.start(argv, ""));
    ASSERT_TRUE(b.start(argv, ""));
    EXPECT_EQ(0, a.wait(10000));
    EXPECT_EQ(0, b.wait(10000));
    pid_t winner = wait_started();
    ASSERT_GT(winner, 0);
    EXPECT_TRUE(refused_start_seen());
    EXPECT_FALSE(ended(winner));
    EXPECT_EQ(winner, pid_in_file());
}

TEST_F(Daemon, StalePidFilesAreReplacedAndALiveOneRefuses) {
    // A child that exits and is reaped at once gives a pid with no process behind it for the "dead
    // process" case.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    EXPECT_EQ(gone, waitpid(gone, nullptr, 0));
    struct Case {
        const char *name;
        std::string content;
    };
    const Case kCases[] = {
        {"empty", ""}, {"no number", "velkaro\n"}, {"dead process", std::to_string(gone) + "\n"}};
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        d.write("velkaro.pid", tc.content);
        ASSERT_EQ(0, launch(args()).status);
        pid_t pid = wait_started();
        ASSERT_GT(pid, 0);
        // Each stale content, empty, non-numeric or dead, is overwritten with the new pid and a
        // newline.
        EXPECT_EQ(std::to_string(pid) + "\n", harness::read_file(pidfile));
        kill(pid, SIGTERM);
        EXPECT_EQ(0, wait_end(pid));
    }

    // This test process is alive: the start is refused, the file untouched.
    std::string live = std::to_string(getpid()) + "\n";
    d.write("velkaro.pid", live);
    ASSERT_EQ(0, launch(args()).status);
    EXPECT_TRUE(refused_start_seen());
    EXPECT_EQ(live, harness::read_file(pidfile));
}

TEST_F(Daemon, RelativePathsNameFilesInTheStartingDirectory) {
    harness::RunResult r = launch({"-c", "velkaro.xml", "-s", "section.xml", "-H", "proxy.test",
                                   "-p", "velkaro.pid", "-l", "velkaro.log"},
                                  d.path());
    EXPECT_EQ(0, r.status) << r.err;
    pid_t pid = wait_started();
    ASSERT_GT(pid, 0);
    // Relative names must resolve against the starting directory, not "/", where the daemon works
    // once detached.
    EXPECT_FALSE(harness::file_exists("/velkaro.pid"));
    kill(pid, SIGTERM);
    EXPECT_EQ(0, wait_end(pid));
    EXPECT_FALSE(harness::file_exists(pidfile));
}

TEST_F(Daemon, Usr1RotatesTheLogAtItsNextLine) {
    ASSERT_EQ(0, launch(args()).status);
    pid_t pid = wait_started();
    ASSERT_GT(pid, 0);
    kill(pid, SIGUSR1);
    ASSERT_TRUE(wait_logged("] advice: Recieved Signal for Log Rotation\n"));
    kill(pid, SIGUSR2);
    ASSERT_TRUE(wait_logged("] advice: Recieved Test Signal for USR2\n"));

    // The old file went to "<dir>/<yyyymmddHHMMSS>-velkaro.log".
    std::vector<std::string> rotated;
    DIR *dir = opendir(d.path().c_str());
    ASSERT_NE(nullptr, dir);
    // Rotated names are a 14-digit timestamp starting with 20, then "-velkaro.log".
    for (struct dirent *e; (e = readdir(dir)) != nullptr;)
        if (std::regex_match(e->d_name, std::regex("20[0-9]{12}-velkaro\\.log")))
            rotated.push_back(e->d_name);
    closedir(dir);
    ASSERT_EQ(1u, rotated.size());
    std::string old = d.file(rotated[0]);
    EXPECT_TRUE(logged("proxy hostname: proxy.test", old));
    EXPECT_TRUE(logged("Recieved Signal for Log Rotation", old));
    // The rotation line ends the old file; the first line written after SIGUSR1, here the USR2
    // one, opens the new one.
    EXPECT_FALSE(logged("USR2", old));
    EXPECT_FALSE(logged("proxy hostname", log));
    EXPECT_TRUE(std::regex_search(harness::read_file(log),
                                  std::regex(std::string(kLineShape) +
                                             "advice: Recieved Test Signal for USR2\n")));
}

TEST_F(Daemon, HupAndPipeAreLoggedAndTheDaemonGoesOn) {
    ASSERT_EQ(0, launch(args()).status);
    pid_t pid = wait_started();
    ASSERT_GT(pid, 0);
    kill(pid, SIGHUP);
    EXPECT_TRUE(wait_logged("] advice: Recieved HUP Signal for cleaning cache and closing all FDs\n"));
    kill(pid, SIGPIPE);
    EXPECT_TRUE(wait_logged("] error: Recieved Signal for Broken pipe\n"));
    EXPECT_FALSE(ended(pid));
    EXPECT_EQ(std::to_string(pid) + "\n", harness::read_file(pidfile));
}

TEST_F(Daemon, CrashesExitWithFailureAndRemoveThePidFile) {
    struct Case {
        const char *name;
        int sig;
        const char *line;
    };
    const Case kCases[] = {
        {"segmentation fault", SIGSEGV, "] advice: Recieved Signal for Segmentation violation\n"},
        {"abort", SIGABRT, "] error: Recieved Signal for IOT trap \n"},
    };
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        ASSERT_EQ(0, launch(args()).status);
        pid_t pid = wait_started();
        ASSERT_GT(pid, 0);
        kill(pid, tc.sig);
        // A crash ends with exit status 1, not 128 plus the signal, so the daemon's handler
        // catches it and exits.
        EXPECT_EQ(1, wait_end(pid));
        EXPECT_FALSE(harness::file_exists(pidfile));
        EXPECT_TRUE(logged(tc.line)) << harness::read_file(log);
        EXPECT_TRUE(logged("[0x")) << "no backtrace";
        // Removing the log keeps the next case's logged checks to its own lines; TearDown then
        // reads whatever log the last case left.
        std::remove(log.c_str());
    }
}
