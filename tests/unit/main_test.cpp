/*
 * Tests the command-line parser, the step that makes relative paths absolute, the version line and
 * the pid-file claim, all through the program's global settings. The fixture resets those globals
 * before and after every test and gives each test its own temporary directory for pid files, which
 * it deletes afterwards. The option tables reset the globals again before each case, because each
 * case expects defaults for every setting it does not name. parse builds a C-style argv from
 * strings and returns the parser's result together with everything written to standard error. The
 * pid-file tests write prepared contents into the directory, call pid_check and compare the file
 * with own().
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "main.h"

namespace {
// Runs the parser over argv (program name first) with stderr captured.
struct Parsed {
    // Parser result: OPTIONS_CONTINUE when startup should go on, otherwise the exit code the
    // tables expect, 0 for help or version and 1 for a refused option.
    int rc;
    std::string err;
};
// args is taken by value, so the inserted program name and the &a[0] pointers refer to this local
// copy. The copy is not resized after the pointers are taken, so they stay valid until the call
// returns.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velkaro");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    // argv ends with a null like the real one, while argc counts only the strings.
    argv.push_back(nullptr);
    // Capture starts before the call so that usage text and error messages land in err.
    testing::internal::CaptureStderr();
    int rc = main_parse_options((int)args.size(), argv.data());
    return {rc, testing::internal::GetCapturedStderr()};
}

// Settings back to their defaults around each test, and a private directory
// for pid files.
struct MainFixture : ::testing::Test {
    std::string dir;
    void SetUp() override {
        // Options write process-wide globals, so without this reset one test's settings would leak
        // into the next.
        main_defaults_for_test();
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velkaro-main-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        main_defaults_for_test();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    static std::string read(const std::string &p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static void write(const std::string &p, const std::string &text) {
        std::ofstream f(p, std::ios::trunc);
        f << text;
    }
    // The exact text a successful claim is expected to leave in the file: this process's decimal
    // pid and a newline.
    static std::string own() { return std::to_string(getpid()) + "\n"; }
};
using Main = MainFixture;

// One parser run: the expected return code, and a check that inspects the globals after the parse.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    int rc;
    std::function<void()> check;
};
}  // namespace

TEST_F(Main, OptionSettingsTable) {
    // These probe the 255-character limit on host settings: -M takes 255 and refuses 256 (see the
    // exit table), while -H cuts 256 down to 255.
    const std::string s255(255, 'h'), s256(256, 'h');
    // Worked -z numbers: 20 gives 1048576 and 25 gives 33554432. 0 and 12 are raised to 262144,
    // and 31 and 200 are cut to 1073741824. -t keeps its default of 16384 for 0, negative values
    // and 20000.
    const OptionCase kCases[] = {
        {"-L address and port", {"-L", "127.0.0.1:8080"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("127.0.0.1", listenip); EXPECT_EQ(8080, listenport); }},
        {"-L 15 characters before the colon", {"-L", "123456789012345:1"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("123456789012345", listenip); EXPECT_EQ(1, listenport); }},
        {"-L without port number", {"-L", "10.0.0.1:"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("10.0.0.1", listenip); EXPECT_EQ(0, listenport); }},
        {"-M makes a slave", {"-M", "master.test:3128"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("master.test", masterhost); EXPECT_EQ(3128, masterport);
              EXPECT_EQ(1, slave); }},
        {"-M host of 255", {"-M", s255 + ":1"}, OPTIONS_CONTINUE,
         [&] { EXPECT_EQ(s255, masterhost); }},
        {"-t above the table is ignored", {"-t", "20000"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(16384, MAXTHREADS); }},
        {"-t 200", {"-t", "200"}, OPTIONS_CONTINUE, [] { EXPECT_EQ(200, MAXTHREADS); }},
        {"-t 0 is ignored", {"-t", "0"}, OPTIONS_CONTINUE, [] { EXPECT_EQ(16384, MAXTHREADS); }},
        {"-t negative is ignored", {"-t", "-4"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(16384, MAXTHREADS); }},
        {"-b raises BLOCKSIZE", {"-b", "16384:4096"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(16384, SND_BUF); EXPECT_EQ(4096, RCV_BUF); EXPECT_EQ(4097, BLOCKSIZE); }},
        {"-b small keeps BLOCKSIZE", {"-b", "4096:4096"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(4096, SND_BUF); EXPECT_EQ(8192, BLOCKSIZE); }},
        {"-b one piece changes nothing", {"-b", "4096"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(8191, SND_BUF); EXPECT_EQ(8191, RCV_BUF); EXPECT_EQ(8192, BLOCKSIZE); }},
        {"-b three pieces change nothing", {"-b", "1:2:3"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(8191, SND_BUF); EXPECT_EQ(8191, RCV_BUF); EXPECT_EQ(8192, BLOCKSIZE); }},
        {"-b runs of colons count as one", {"-b", "::9000::10000"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(9000, SND_BUF); EXPECT_EQ(10000, RCV_BUF); EXPECT_EQ(9001, BLOCKSIZE); }},
        {"-b negative keeps its buffer", {"-b", "-5:9000"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(8191, SND_BUF); EXPECT_EQ(9000, RCV_BUF); EXPECT_EQ(8192, BLOCKSIZE); }},
        {"-b BLOCKSIZE at least 1 KiB", {"-b", "0:100000"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(1024, BLOCKSIZE); }},
        {"-b BLOCKSIZE at most 64 KiB", {"-b", "2000000:1000000"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(65536, BLOCKSIZE); }},
        {"-k two pieces change nothing", {"-k", "600::5"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(900, TCP_KEEPIDLE_TIME); EXPECT_EQ(75, TCP_KEEPINTVL_TIME);
              EXPECT_EQ(9, TCP_KEEPCNT_COUNTS); }},
        {"-k three pieces", {"-k", "600:30:-1"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(600, TCP_KEEPIDLE_TIME); EXPECT_EQ(30, TCP_KEEPINTVL_TIME);
              // The negative count keeps its default of 9 while the other two pieces are taken, so
              // each piece is checked on its own.
              EXPECT_EQ(9, TCP_KEEPCNT_COUNTS); }},
        {"-P 0:0 switches the cache off", {"-P", "0:0"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(1, authflag); EXPECT_EQ(100, password_cachesize);
              // 0:0 turns authflag on and leaves both cache settings at their defaults. In
              // contrast, 50:0 keeps authflag at 0 and stores an expiry of zero.
              EXPECT_EQ(600, password_cachexpire); }},
        {"-P 50:0", {"-P", "50:0"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(0, authflag); EXPECT_EQ(50, password_cachesize);
              EXPECT_EQ(0, password_cachexpire); }},
        {"-P keeps at least one bucket", {"-P", "0:300"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(0, authflag); EXPECT_EQ(1, password_cachesize);
              // A size of 0 with a nonzero expiry is raised to one bucket instead of switching the
              // cache off.
              EXPECT_EQ(300, password_cachexpire); }},
        {"-P negative pair changes nothing", {"-P", "-1:-1"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(0, authflag); EXPECT_EQ(100, password_cachesize);
              EXPECT_EQ(600, password_cachexpire); }},
        {"-m gets a slash", {"-m", "/usr/lib/mods"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("/usr/lib/mods/", moduledir); }},
        {"-m keeps its slash", {"-m", "/usr/lib/mods/"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("/usr/lib/mods/", moduledir); }},
        {"-z 20", {"-z", "20"}, OPTIONS_CONTINUE, [] { EXPECT_EQ(1048576, max_opt_stack); }},
        {"-z 25", {"-z", "25"}, OPTIONS_CONTINUE, [] { EXPECT_EQ(33554432, max_opt_stack); }},
        {"-z 0 is raised to 256 KiB", {"-z", "0"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(262144, max_opt_stack); }},
        {"-z 12 is raised to 256 KiB", {"-z", "12"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(262144, max_opt_stack); }},
        {"-z 31 is cut to 1 GiB", {"-z", "31"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(1073741824, max_opt_stack); }},
        {"-z 200 is cut to 1 GiB", {"-z", "200"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(1073741824, max_opt_stack); }},
        {"later option wins", {"-d", "1", "-T", "5", "-d", "2", "-T", "7"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(2, loglevel); EXPECT_EQ(7, THREAD_TIMEOUT); }},
        {"numbers read by atoi", {"-C", "x", "-o", "3z", "-I", "30"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(0, CLIENT_POOL_TIMEOUT); EXPECT_EQ(3, overload_factor);
              // "x" reads as 0 and "3z" as 3, because atoi stops at the first character that is
              // not a digit.
              EXPECT_EQ(30, syncinterval); }},
        {"strings and -f", {"-f", "-H", "proxy.test", "-u", "u", "-g", "g", "-x", "pam",
                            "-S", "a,b", "-E", "c"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(0, daemonize); EXPECT_STREQ("proxy.test", proxyhost);
              // -f takes no argument, so the parser goes straight on to -H; -f itself sets
              // daemonize to 0.
              EXPECT_STREQ("u", username); EXPECT_STREQ("g", group); EXPECT_STREQ("pam", pamfile);
              EXPECT_STREQ("a,b", syncsections); EXPECT_STREQ("c", nosyncsections); }},
        {"-H longer than its setting is cut", {"-H", s256}, OPTIONS_CONTINUE,
         [&] { EXPECT_EQ(s255, proxyhost); }},
        {"paths", {"-c", "/c", "-s", "/s", "-l", "/l", "-a", "/a", "-e", "/e", "-p", "/p",
                   "-r", "/r"}, OPTIONS_CONTINUE,
         [] { EXPECT_STREQ("/c", configfile); EXPECT_STREQ("/s", sectionfile);
              EXPECT_STREQ("/l", logfile); EXPECT_STREQ("/a", slogfile);
              EXPECT_STREQ("/e", elogfile); EXPECT_STREQ("/p", pidfile);
              EXPECT_STREQ("/r", plogfile); }},
        {"unknown option is passed over", {"-q", "-d", "4"}, OPTIONS_CONTINUE,
         [] { EXPECT_EQ(4, loglevel); }},
    };
    for (const OptionCase &tc : kCases) {
        SCOPED_TRACE(tc.name);
        // Without this reset, cases such as "-t 0 is ignored" would see the value left by the case
        // before.
        main_defaults_for_test();
        Parsed p = parse(tc.args);
        EXPECT_EQ(tc.rc, p.rc);
        tc.check();
    }
}

TEST_F(Main, OptionExitsTable) {
    // long255 is a slash plus 254 characters, 255 in all; long256 is one longer.
    const std::string long255 = "/" + std::string(254, 'p'), long256 = long255 + "p";
    struct ExitCase {
        const char *name;
        std::vector<std::string> args;
        int rc;
        const char *err_has;  // text the standard error must contain
    };
    const ExitCase kCases[] = {
        {"no argument shows help", {}, 0, "Usage: velkaro [options]"},
        {"-h shows help", {"-h"}, 0, "Usage: velkaro [options]"},
        {"-L without colon", {"-L", "127.0.0.1"}, 1, "Usage: velkaro [options]"},
        {"-L 16 characters before the colon", {"-L", "1234567890123456:80"}, 1, "Usage:"},
        {"-M without colon", {"-M", "master"}, 1, "Usage:"},
        {"-M host of 256", {"-M", std::string(256, 'm') + ":1"}, 1, "Usage:"},
        {"-P without colon", {"-P", "100"}, 1, "Usage:"},
        {"-l too long is refused", {"-l", long256}, 1, "too long"},
        {"-p too long is refused", {"-p", long256}, 1, "too long"},
        {"-m without room for the slash", {"-m", long255}, 1, "too long"},
        {"-r of 512 is refused", {"-r", "/" + std::string(511, 'r')}, 1, "too long"},
    };
    for (const ExitCase &tc : kCases) {
        SCOPED_TRACE(tc.name);
        main_defaults_for_test();
        Parsed p = parse(tc.args);
        EXPECT_EQ(tc.rc, p.rc);
        // On failure, streaming p.err prints the whole captured stderr so the missing text can be
        // seen.
        EXPECT_NE(std::string::npos, p.err.find(tc.err_has)) << p.err;
    }
    // The longest path that fits is taken whole.
    main_defaults_for_test();
    EXPECT_EQ(OPTIONS_CONTINUE, parse({"-l", long255, "-r", "/" + std::string(510, 'r')}).rc);
    EXPECT_EQ(long255, logfile);
    EXPECT_EQ(511u, strlen(plogfile));
}

TEST_F(Main, VersionLine) {
    std::vector<std::string> args = {"velkaro", "-v"};
    // argv is built by hand here because stdout, not stderr, must be captured, which parse does
    // not do.
    char *argv[] = {&args[0][0], &args[1][0], nullptr};
    testing::internal::CaptureStdout();
    int rc = main_parse_options(2, argv);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    char expect[128];
    // The expected line uses the same release text and build number the program reports, so only
    // the format is tested.
    snprintf(expect, sizeof expect, "velkaro - VERSION - %s - BUILD - %d\n", RELEASE_TEXT,
             get_my_release_build());
    EXPECT_EQ(expect, out);
    // The build number is a date written yyyymmdd.
    int b = get_my_release_build();
    // b / 10000 is the year part, b % 10000 / 100 the month (1 to 12) and b % 100 the day (1 to
    // 31).
    EXPECT_TRUE(b / 10000 >= 2000 && b % 10000 / 100 >= 1 && b % 10000 / 100 <= 12 &&
                b % 100 >= 1 && b % 100 <= 31);
}

TEST_F(Main, RelativePathsBecomeAbsolute) {
    // The mix covers plain names, a subdirectory, "..", an already absolute path and a module
    // directory without its trailing slash.
    ASSERT_EQ(OPTIONS_CONTINUE, parse({"-c", "conf.xml", "-s", "/etc/s.xml", "-l", "logs/general",
                                       "-a", "../access", "-e", "ext", "-p", "run.pid",
                                       "-m", "mods", "-r", "perf.log"}).rc);
    // A return of 1 means every set path fit once made absolute.
    ASSERT_EQ(1, main_absolute_paths("/srv/proxy"));
    EXPECT_STREQ("/srv/proxy/conf.xml", configfile);
    EXPECT_STREQ("/etc/s.xml", sectionfile);
    EXPECT_STREQ("/srv/proxy/logs/general", logfile);
    // ".." is kept as written: the directory is only prefixed, never normalized.
    EXPECT_STREQ("/srv/proxy/../access", slogfile);
    EXPECT_STREQ("/srv/proxy/ext", elogfile);
    EXPECT_STREQ("/srv/proxy/run.pid", pidfile);
    // The slash added by -m survives being prefixed.
    EXPECT_STREQ("/srv/proxy/mods/", moduledir);
    EXPECT_STREQ("/srv/proxy/perf.log", plogfile);

    main_defaults_for_test();
    ASSERT_EQ(OPTIONS_CONTINUE, parse({"-p", "run.pid"}).rc);
    ASSERT_EQ(1, main_absolute_paths("/"));
    // With "/" as the working directory no double slash appears.
    EXPECT_STREQ("/run.pid", pidfile);
    EXPECT_STREQ("", configfile);  // unset paths stay unset
}

TEST_F(Main, PathThatNoLongerFitsIsRefusedNotCut) {
    const std::string name(250, 'f');
    ASSERT_EQ(OPTIONS_CONTINUE, parse({"-p", name}).rc);
    testing::internal::CaptureStderr();
    // "/srv/proxy/" is 11 characters, so 11 plus the 250-character name gives 261, over 255. The
    // call returns 0, reports the error and leaves pidfile as it was instead of cutting it.
    EXPECT_EQ(0, main_absolute_paths("/srv/proxy"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("too long")) << err;
    EXPECT_EQ(name, pidfile);

    // Exactly full still fits: "/a/" plus 252 characters is 255.
    main_defaults_for_test();
    const std::string fits(252, 'f');
    ASSERT_EQ(OPTIONS_CONTINUE, parse({"-p", fits}).rc);
    EXPECT_EQ(1, main_absolute_paths("/a"));
    EXPECT_EQ("/a/" + fits, pidfile);

    // Without a working directory only relative paths are a problem.
    main_defaults_for_test();
    ASSERT_EQ(OPTIONS_CONTINUE, parse({"-p", "/abs.pid"}).rc);
    // /abs.pid is already absolute, so a null working directory is no obstacle.
    EXPECT_EQ(1, main_absolute_paths(nullptr));
    // Defaults are not reset here, so pidfile stays /abs.pid; only the relative -l path makes the
    // next call fail.
    ASSERT_EQ(OPTIONS_CONTINUE, parse({"-l", "rel.log"}).rc);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, main_absolute_paths(nullptr));
    // The error text is captured only to keep it out of the test output.
    testing::internal::GetCapturedStderr();
}

namespace {
// A pid that was in use a moment ago and is no process now.
pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    int st;
    // Reaping the child matters: until it is waited for, the pid names a zombie, and kill with
    // signal 0 still succeeds on a zombie.
    waitpid(p, &st, 0);
    return p;
}
}  // namespace

TEST_F(Main, PidFileStaleOrMissingIsReplaced) {
    struct Case {
        const char *name;
        bool exists;
        std::string content;
    };
    // The last case holds this process's own pid but no lock, so it reads like a leftover from an
    // earlier run and must be replaced.
    const Case kCases[] = {
        {"missing", false, ""},
        {"empty", true, ""},
        {"no number", true, "garbage\n"},
        {"zero", true, "0\n"},
        {"dead process", true, std::to_string(dead_pid()) + "\n"},
        {"our own number from an earlier run", true, own()},
    };
    int n = 0;
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        // Each case gets its own file, p0 to p5, so a file written by one case cannot affect the
        // next.
        std::string p = path(("p" + std::to_string(n++)).c_str());
        if (tc.exists) write(p, tc.content);
        // A successful claim returns 0, rewrites the file with our pid and sets pidfile_owned.
        EXPECT_EQ(0, pid_check(p.c_str()));
        EXPECT_EQ(own(), read(p));
        EXPECT_EQ(1, pidfile_owned);
    }
}

TEST_F(Main, PidFileOfLiveProcessRefusesTheStart) {
    // Our parent is alive; a process we may not signal (EPERM) counts too,
    // which pid 1 is for any user but root.
    std::string p = path("live");
    std::string parent = std::to_string(getppid()) + "\n";
    write(p, parent);
    // A refusal returns the pid of the living process and leaves the file exactly as it was.
    EXPECT_EQ((int)getppid(), pid_check(p.c_str()));
    EXPECT_EQ(parent, read(p));
}

TEST_F(Main, PidFileHeldByARunningStartIsRefused) {
    std::string p = path("held");
    // The file does not exist yet, so this first claim creates it and keeps it locked.
    ASSERT_EQ(0, pid_check(p.c_str()));
    // The first claim keeps the file locked, so even a number that looks
    // like ours (same process here) refuses a second claim.
    EXPECT_EQ((int)getpid(), pid_check(p.c_str()));
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_NE(-1, fd);
    // flock locks belong to the open file description, so even a second open in the same process
    // cannot take the lock while the claim holds it.
    EXPECT_EQ(-1, flock(fd, LOCK_EX | LOCK_NB));
    close(fd);
}

TEST_F(Main, PidFileUncreatableOrALink) {
    // A missing directory means the file cannot be created, and pid_check returns 1.
    EXPECT_EQ(1, pid_check(path("no/such/dir/pid").c_str()));
    // A link in place of the pid file is replaced, never written through.
    std::string target = path("target"), link = path("link");
    write(target, "keep\n");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // The claim succeeds, but the target keeps its text and the link's path becomes a regular file
    // holding our pid.
    EXPECT_EQ(0, pid_check(link.c_str()));
    EXPECT_EQ("keep\n", read(target));
    EXPECT_EQ(own(), read(link));
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Main, PidFileOfAProcessWeMayNotSignalStillRefuses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The directory and file are opened to everyone so that the unprivileged child can read and
    // replace the pid file.
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    std::string p = path("other-user");
    std::string root_pid = std::to_string(getpid()) + "\n";
    write(p, root_pid);
    ASSERT_EQ(0, chmod(p.c_str(), 0666));
    pid_t child = fork();
    if (child == 0) {
        // As nobody, kill(root's pid, 0) fails with EPERM: that process lives.
        if (setgid(65534) == -1 || setuid(65534) == -1) _exit(2);
        // Exit code 0 only if pid_check reports the parent, the root test process, as alive; 2
        // marks a failed privilege drop.
        _exit(pid_check(p.c_str()) == (int)getppid() ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    // The refused claim must not have touched the root process's pid file.
    EXPECT_EQ(root_pid, read(p));
}
