/*
 * End-to-end checks of how the velkaro binary handles its command line, with each run as a
 * separate process through harness. Short runs go through run_args, whose result holds the exit
 * status and both output streams. help_text rebuilds the expected usage text from HelpNumbers and
 * the version line printed by -v, so any change to the binary's help output must be mirrored here.
 * Longer runs use Foreground, which starts the binary with -f in a temp directory, polls its
 * stdout file for log lines and then stops it with SIGTERM.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "proc_probe.h"

namespace {
using harness::RunResult;

// These are the numbers the usage text prints as defaults. With no options they must equal what
// the binary prints, and HelpTextAndStatus overrides them to check that options parsed before -h
// appear in the help.
struct HelpNumbers {
    int thread_timeout = 1, client_timeout = 1, snd = 8191, rcv = 8191;
    int idle = 900, intvl = 75, cnt = 9, level = 134217727;
};

// The usage text, line by line as users see it.
std::string help_text(const std::string &prog, const HelpNumbers &n, const std::string &version) {
    // The log mask names are in bit order: entry i is printed as the value 1 << i. The 28 names
    // must stay in step with the loop bound below.
    static const char *const kMasks[] = {
        "requests", "network", "url filtering", "header filtering", "mime filtering",
        "cookie filtering", "redirections", "templates", "keyword filtering", "rewriting",
        "limits", "caching", "prefetching", "ICP", "forwarding", "config syncronization",
        "antivirus", "external parsers", "ICAP", "DNS blacklist", "URL blacklist",
        "URL commands", "modules", "security", "warnings", "errors", "profiles", "debug"};
    char b[512];
    // The -v output already ends in a newline, so the "\nUsage" that follows leaves a blank line
    // between them.
    std::string t = "velkaro\n" + version + "\nUsage: " + prog + " [options]\n\n";
    t += " -c <file>            : location of config file (required)\n"
         " -s <file>            : location of section file (required)\n"
         " -l <file>            : file to log activity to (native log)\n"
         " -a <file>            : alternate format log file (access log)\n"
         " -e <file>            : alternate format log file (extended log)\n"
         " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
         " -L <ip:port>         : specify address and port to listen on\n"
         " -M <host:port>       : master host and port to syncronize configuration from\n"
         " -S <sections>        : comma separated list of sections to syncronize from master "
         "(default: all sections)\n"
         " -E <sections>        : comma separated list of sections to not syncronize from "
         "master (default: none)\n"
         " -I <seconds>         : time interval between syncronization attempts to master\n"
         " -m <dir>             : module directory\n"
         " -p <file>            : PID file\n"
         " -u <username>        : run as alternate user\n"
         " -g <groupname>       : run in alternate group\n"
         " -x <pam>             : set the file containing PAM directives (default: velkaro) \n"
         " -P <size:age>        : set the maximum size and age of the password_cache "
         "(default: 100:600)\n"
         " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
         "(less than: 16384)\n"
         " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, "
         "sets the stack size to 1048576) \n";
    // Only lines that show a default are formatted, so a test can substitute the numbers it passed
    // on the command line.
    snprintf(b, sizeof b, " -T <thread_timeout>  : specify the time in seconds for a thread to "
             "wait for another connection (default: %d)\n", n.thread_timeout);
    t += b;
    snprintf(b, sizeof b, " -C <socket_timeout>  : specify the minimum time in seconds for a "
             "Client socket to be presumed available (default: %d)\n", n.client_timeout);
    t += b;
    snprintf(b, sizeof b, " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer "
             "sizes (default: %d:%d)\n", n.snd, n.rcv);
    t += b;
    snprintf(b, sizeof b, " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the "
             "TCP Keepalive parameters (default: %d:%d:%d)\n", n.idle, n.intvl, n.cnt);
    t += b;
    t += " -o <overload_factor> : overload factor (default: 1)\n"
         " -f                   : don't daemonize (log written to stdout)\n"
         " -h                   : show this help, message and exit \n"
         " -v                   : show velkaro version, and exit \n";
    snprintf(b, sizeof b, " -d <level>           : set log level (default: %d)\n\n", n.level);
    t += b;
    t += " Add any of the following to specify logging detail:\n";
    for (int i = 0; i < 28; i++) {
        // %9d right-aligns each value in nine columns. 1 << 0 prints as eight spaces and then 1,
        // while 1 << 27 = 134217728 fills all nine.
        snprintf(b, sizeof b, " %9d = %s\n", 1 << i, kMasks[i]);
        t += b;
    }
    return t;
}

std::string version_line() {
    // The line is taken from the binary rather than written out here, so the help comparison does
    // not depend on the build's version or build stamp.
    RunResult r = harness::run({harness::velkaro_bin(), "-v"});
    return r.out;
}

RunResult run_args(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> argv = {harness::velkaro_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The binary is always argv[0] and the caller's arguments follow it. cwd is passed on to
    // harness::run, and the path tests use it to run inside their temp directory.
    return harness::run(argv, 10000, cwd);
}
}  // namespace

TEST(Cmdline, VersionLine) {
    RunResult r = run_args({"-v"});
    EXPECT_EQ(0, r.status);
    // The expected line is a version token without spaces, then an eight-digit build stamp
    // starting with 20. The month must be 01 to 12, while the day digits are only loosely checked.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("velkaro - VERSION - [^ ]+ - BUILD - "
                                                   "20[0-9]{2}(0[1-9]|1[0-2])[0-3][0-9]\n")))
        << r.out;
    // The version goes to stdout alone, and nothing may reach stderr.
    EXPECT_EQ("", r.err);
}

TEST(Cmdline, HelpTextAndStatus) {
    const std::string bin = harness::velkaro_bin();
    std::string version = version_line();
    // Every expected help text embeds this line, so an empty one would make the comparisons below
    // meaningless.
    ASSERT_FALSE(version.empty());
    HelpNumbers defaults;
    HelpNumbers given;
    given.thread_timeout = 9;
    given.client_timeout = 4;
    given.snd = 100;
    given.rcv = 200;
    given.idle = 1;
    given.intvl = 2;
    given.cnt = 3;
    given.level = 5;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const HelpNumbers *numbers;
    };
    // Help and usage errors both print the full usage on stderr and leave stdout empty. Only the
    // exit status tells them apart: 0 for no argument or -h, and 1 for a malformed -L, -M or -P
    // value.
    const Case kCases[] = {
        {"no argument", {}, 0, &defaults},
        {"-h", {"-h"}, 0, &defaults},
        {"options before -h show", {"-T", "9", "-C", "4", "-b", "100:200", "-k", "1:2:3", "-d",
                                    "5", "-h"}, 0, &given},
        {"-L without port", {"-L", "127.0.0.1"}, 1, &defaults},
        {"-L with 16 characters", {"-L", "1234567890123456:8080"}, 1, &defaults},
        {"-M without port", {"-M", "master.test"}, 1, &defaults},
        {"-M host of 256", {"-M", std::string(256, 'm') + ":1"}, 1, &defaults},
        {"-P without colon", {"-P", "100"}, 1, &defaults},
    };
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        RunResult r = run_args(tc.args);
        EXPECT_EQ(tc.status, r.status);
        EXPECT_EQ(help_text(bin, *tc.numbers, version), r.err);
        EXPECT_EQ("", r.out);
    }
}

TEST(Cmdline, PathChecks) {
    harness::TempDir d;
    std::string conf = d.write("velkaro.xml", harness::bundled_config());
    std::string sect = d.write("section.xml", harness::bundled_sections());
    std::string gone = d.file("missing.xml");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    // Each failure exits with status 1 and a single stderr line. With both -c and -s absent only
    // the config error is reported, so -c is checked first.
    const Case kCases[] = {
        {"no -c", {"-s", sect}, "config file option missing\n"},
        {"no -s", {"-c", conf}, "section file option missing\n"},
        {"no -c and no -s", {"-f"}, "config file option missing\n"},
        {"config file missing", {"-c", gone, "-s", sect}, "couldn't stat " + gone + "\n"},
        {"section file missing", {"-c", conf, "-s", gone}, "couldn't stat " + gone + "\n"},
        // Checked in the starting directory, reported as given.
        {"relative name", {"-c", "velkaro.xml", "-s", "nope.xml"}, "couldn't stat nope.xml\n"},
    };
    for (const Case &tc : kCases) {
        SCOPED_TRACE(tc.name);
        // The run happens inside the temp directory, so the relative-name case finds velkaro.xml
        // there.
        RunResult r = run_args(tc.args, d.path());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(tc.err, r.err);
        EXPECT_EQ("", r.out);
    }
}

TEST(Cmdline, OverlongPathsAreRefusedNotCut) {
    harness::TempDir d;
    d.write("c.xml", harness::bundled_config());
    d.write("s.xml", harness::bundled_sections());
    // Fits as given, not once the working directory is put in front.
    std::string rel(250, 'p');
    // 250 characters pass as given, but joined to the temp directory path they exceed the limit.
    // The error must name the joined path, which shows the path is refused rather than cut short.
    RunResult r = run_args({"-c", "c.xml", "-s", "s.xml", "-f", "-p", rel}, d.path());
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("too long")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(d.path() + "/" + rel)) << r.err;

    // An absolute name of 301 characters is too long even before any joining.
    r = run_args({"-c", "c.xml", "-s", "s.xml", "-f", "-l", "/" + std::string(300, 'l')},
                 d.path());
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("too long")) << r.err;
}

TEST(Cmdline, UnknownUserOrGroup) {
    harness::TempDir d;
    std::string conf = d.write("c.xml", harness::bundled_config());
    std::string sect = d.write("s.xml", harness::bundled_sections());
    // Each failed lookup ends the run with status 1 and a one-line stderr message naming the
    // library call that failed.
    RunResult r = run_args({"-c", conf, "-s", sect, "-f", "-g", "no-such-group-velkaro"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("getgrnam: unknown group\n", r.err);
    r = run_args({"-c", conf, "-s", sect, "-f", "-u", "no-such-user-velkaro"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("getpwnam: unknown user\n", r.err);
}

namespace {
// A foreground run: standard output is the log.
struct Foreground {
    // This member is declared before out and err, whose default initializers call d.file. Members
    // are built in declaration order, so moving d below them would use a TempDir that is not yet
    // constructed.
    harness::TempDir d;
    harness::Process p;
    std::string out = d.file("stdout");
    std::string err = d.file("stderr");
    // -f is always added so the log lands in the out file. The temp directory is also the working
    // directory, so relative -c, -s and -p names resolve there.
    bool start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {harness::velkaro_bin(), "-f"};
        argv.insert(argv.end(), args.begin(), args.end());
        return p.start(argv, out, err, d.path());
    }
    bool logged(const std::string &text, int timeout_ms = 5000) {
        // Each poll rereads the whole stdout file until text appears or timeout_ms passes, and
        // returns what wait_until reports.
        return harness::wait_until(
            [&] { return harness::read_file(out).find(text) != std::string::npos; }, timeout_ms);
    }
};
}  // namespace

TEST(Cmdline, ForegroundLogsToStdoutAndEndsOnTerm) {
    Foreground f;
    f.d.write("c.xml", harness::bundled_config());
    f.d.write("s.xml", harness::bundled_sections());
    // Another instance's pid file: the foreground neither writes nor removes it.
    std::string other = f.d.write("other.pid", "1\n");
    ASSERT_TRUE(f.start({"-c", "c.xml", "-s", "s.xml", "-H", "proxy.test", "-p", "other.pid"}));
    // The host name line marks a started process. On failure stderr is printed to show why startup
    // stopped.
    ASSERT_TRUE(f.logged("proxy hostname: proxy.test\n")) << harness::read_file(f.err);
    EXPECT_EQ(0, f.p.stop(SIGTERM));
    std::string out = harness::read_file(f.out);
    // Each log line starts with a date and time stamp. The match must begin at the start of the
    // file or after a newline, so a match inside another line does not count.
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)[0-9]{4} [0-9]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:"
                                                  "[0-9]{2} \\[0\\] network: proxy hostname: "
                                                  "proxy\\.test\n")))
        << out;
    // SIGTERM is logged as an advice line before the exit that stop reported as status 0.
    EXPECT_NE(std::string::npos, out.find("] advice: Recieved TERM Signal to EXIT\n")) << out;
    EXPECT_EQ("1\n", harness::read_file(other));
    // Both streams are scanned, since fatal messages could reach either.
    EXPECT_FALSE(harness::has_fatal_marks(out + harness::read_file(f.err)));
}

TEST(Cmdline, SlaveRunsWithoutConfigFile) {
    Foreground f;
    f.d.write("s.xml", harness::bundled_sections());
    // There is no -c here, unlike PathChecks where that is an error: naming a master with -M lets
    // startup go on with only the section file.
    ASSERT_TRUE(f.start({"-s", "s.xml", "-M", "127.0.0.1:1", "-H", "slave.test"}));
    EXPECT_TRUE(f.logged("proxy hostname: slave.test\n")) << harness::read_file(f.err);
    EXPECT_EQ(0, f.p.stop(SIGTERM));
}

TEST(Cmdline, LogLevelFiltersStdout) {
    Foreground f;
    f.d.write("c.xml", harness::bundled_config());
    f.d.write("s.xml", harness::bundled_sections());
    // Without the network bit the host name line stays out; mask 0 lines do not.
    ASSERT_TRUE(f.start({"-c", "c.xml", "-s", "s.xml", "-H", "proxy.test", "-d", "1"}));
    // -d 1 enables only bit 1 << 0 (requests), while network is 1 << 1 = 2. SIGUSR2's default
    // action ends a process, so it is sent only once probe::signals_ready is true for the pid.
    ASSERT_TRUE(harness::wait_until([&] { return probe::signals_ready(f.p.pid()); }));
    kill(f.p.pid(), SIGUSR2);
    // The USR2 line shows the process was up and logging at this level before stop, so the host
    // name check below is not racing startup.
    EXPECT_TRUE(f.logged("Recieved Test Signal for USR2"));
    EXPECT_EQ(0, f.p.stop(SIGTERM));
    EXPECT_EQ(std::string::npos, harness::read_file(f.out).find("proxy hostname"));
}

TEST(Cmdline, ChangingUserDropsSupplementaryGroups) {
    // Switching user needs an effective uid of 0, so the test skips otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    Foreground f;
    std::string conf = f.d.write("c.xml", harness::bundled_config());
    std::string sect = f.d.write("s.xml", harness::bundled_sections());
    // This opens the temp directory to other users. It stays the working directory and holds the
    // log files after the switch to nobody.
    ASSERT_EQ(0, chmod(f.d.path().c_str(), 0755));
    RunResult ids = harness::run({"/usr/bin/id", "-u", "nobody"});
    RunResult gid = harness::run({"/usr/bin/getent", "group", "nogroup"});
    if (ids.status != 0 || gid.status != 0) GTEST_SKIP() << "no nobody or nogroup here";
    std::string uid = ids.out.substr(0, ids.out.find('\n'));
    // getent prints name:password:gid:members, so the text after the second colon, cut at the next
    // one, is the gid. For "nogroup:x:65534:" that gives 65534.
    std::string g = gid.out.substr(gid.out.find(':', gid.out.find(':') + 1) + 1);
    g = g.substr(0, g.find(':'));
    ASSERT_TRUE(f.start({"-c", conf, "-s", sect, "-u", "nobody", "-g", "nogroup"}));
    std::string status_path = "/proc/" + std::to_string(f.p.pid()) + "/status";
    std::string status;
    ASSERT_TRUE(harness::wait_until([&] {
        status = harness::read_file(status_path);
        // /proc status lists the real, effective, saved and filesystem ids separated by tabs.
        // Matching "Uid:\t<uid>\t" waits until the real uid has switched.
        return status.find("\nUid:\t" + uid + "\t") != std::string::npos;
    })) << status;
    EXPECT_NE(std::string::npos, status.find("\nGid:\t" + g + "\t")) << status;
    std::string groups = status.substr(status.find("\nGroups:"));
    groups = groups.substr(0, groups.find('\n', 1));
    // The Groups line must hold only the new gid and the space that follows each listed group. Any
    // supplementary group left over from root fails the match.
    EXPECT_EQ("\nGroups:\t" + g + " ", groups);
    // As in LogLevelFiltersStdout, SIGTERM is sent only once signals_ready holds, so stop sees
    // exit status 0.
    ASSERT_TRUE(harness::wait_until([&] { return probe::signals_ready(f.p.pid()); }));
    EXPECT_EQ(0, f.p.stop(SIGTERM));
}
