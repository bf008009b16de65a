/*
 * Runs child programs with bounded waits, drives the velkaro binary as a test fixture, edits its
 * XML configuration as plain text, and serves canned DNS answers inside private namespaces.
 * Proxy::start writes the configuration into its TempDir, launches it through Process::start and
 * polls the log file with wait_until until a listening mark, a bind failure or an exit shows;
 * Proxy::stop goes through Process::stop and then checks the log once per run. Process keeps the
 * child's pid until it is reaped, then keeps only its decoded status. run_isolated forks a child
 * that calls isolate_resolver before the test body, and LoopbackDns answers on its own thread,
 * with the recorded question names guarded by a mutex.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "hash.h"
#include "misc.h"

extern char **environ;

namespace harness {
namespace {

// Pointers into the strings of argv plus a terminating null, as exec wants; they stay valid only
// while argv lives unchanged, and exec does not write through them.
std::vector<char *> to_argv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A normal exit gives its exit code; death by a signal gives 128 plus the signal, so SIGKILL (9)
// gives 137; any other state gives -1.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// The environment a child gets: this process's, with the entries of env
// replacing or adding theirs.
std::vector<std::string> child_environment(const Env &env) {
    std::vector<std::string> out;
    // A name is the text before the first '='. An entry whose name appears in env is dropped, and
    // every entry of env is appended at the end.
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &kv : env) replaced = replaced || kv.first == name;
        if (!replaced) out.push_back(entry);
    }
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// Only the first occurrence is replaced. A missing one records a non-fatal test failure and leaves
// the text as it was.
void replace_once(std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << "the configuration has no " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// Paths fixed at build time through the VELKARO_* macros.
std::string velkaro_bin() { return VELKARO_BIN; }
std::string source_dir() { return VELKARO_SOURCE_DIR; }
std::string build_dir() { return VELKARO_BUILD_DIR; }

std::string bundled_sections() { return read_file(source_dir() + "/conf/section.xml"); }

std::string bundled_config() {
    // The bundled listener has a fixed port; tests that run side by side
    // open their own on free ports.
    std::string text = read_file(source_dir() + "/conf/velkaro.xml");
    // After an erase, at already points at the text that followed, so the search resumes there. A
    // <listen> with no closing tag ends the loop and stays in the text.
    for (size_t at = text.find("<listen>"); at != std::string::npos; at = text.find("<listen>", at)) {
        size_t end = text.find("</listen>", at);
        if (end == std::string::npos) break;
        text.erase(at, end + std::string("</listen>").size() - at);
    }
    return text;
}

TempDir::TempDir() {
    // mkdtemp fills in the XXXXXX in place. On failure the path falls back to /tmp, which the
    // destructor refuses to remove.
    char tmpl[] = "/tmp/velkaro-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    if (path_ == "/tmp" || path_.empty()) return;
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "kept test directory %s\n", path_.c_str());
        return;
    }
    // The tree is removed through the shell, and the exit code is ignored.
    std::string cmd = "rm -rf '" + path_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

// Truncates or creates the file and returns its full path; a failure to open is not reported.
std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    return p;
}

// Both pipes are close-on-exec. If either cannot be made, the default RunResult (status -1, no
// output) comes back without a child.
RunResult run(const std::vector<std::string> &argv, int timeout_ms, const std::string &cwd) {
    RunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) == -1) return r;
    if (pipe2(err, O_CLOEXEC) == -1) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    // Made before the fork: the child of a threaded process only execs.
    std::vector<char *> a = to_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 1 and 2, so they survive exec while the pipe
        // originals close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull != -1) dup2(devnull, 0);
        // 126 means chdir failed and 127 means exec failed; the parent sees them as ordinary exit
        // codes.
        if (!cwd.empty() && chdir(cwd.c_str()) == -1) _exit(126);
        execv(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto t0 = Clock::now();
    bool out_open = true, err_open = true;
    char buf[4096];
    // Both pipes are drained together, so a child filling one of them does not block. The 50 ms
    // poll keeps the deadline checked, and a descriptor of -1 is ignored by poll.
    while ((out_open || err_open) && ms_since(t0) < timeout_ms) {
        struct pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        int n = poll(p, 2, 50);
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP is taken too, so that the end of a stream is read as 0 bytes and that stream
            // is marked closed.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? r.out : r.err).append(buf, k);
            }
        }
    }
    int st = 0;
    // The streams can close before the child exits, so it is reaped every 10 ms within the same
    // overall deadline.
    while (ms_since(t0) < timeout_ms) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            r.status = decode_status(st);
            close(out[0]);
            close(err[0]);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached when the deadline passed in either loop. The child is killed and reaped blocking, so
    // its status is usually 137.
    r.timed_out = true;
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    r.status = decode_status(st);
    close(out[0]);
    close(err[0]);
    return r;
}

// A process still running at destruction is killed outright and reaped within 2 s.
Process::~Process() {
    if (pid_ > 0) stop(SIGKILL, 2000);
}

bool Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path, const std::string &cwd, const Env &env) {
    // Everything the child needs is made before the fork: in the child of a
    // threaded process only async-signal-safe calls are sound.
    std::vector<char *> a = to_argv(argv);
    // Built before the fork, like argv.
    const std::vector<std::string> environment = child_environment(env);
    std::vector<char *> e = to_argv(environment);
    // An empty out_path writes to /dev/null; a null err makes stderr share stdout's descriptor.
    const char *out = out_path.empty() ? "/dev/null" : out_path.c_str();
    const char *err = err_path.empty() ? nullptr : err_path.c_str();
    const char *dir = cwd.empty() ? nullptr : cwd.c_str();
    // Cleared so a status left from an earlier run is not reported for this one.
    status_ = -1;
    pid_ = fork();
    if (pid_ == 0) {
        // A file that cannot be opened gives -1, and that stream then stays as the parent's.
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int d = err == nullptr ? o : open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull != -1) dup2(devnull, 0);
        if (o != -1) dup2(o, 1);
        if (d != -1) dup2(d, 2);
        if (dir != nullptr && chdir(dir) == -1) _exit(126);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    // False when the fork failed, since pid_ is then -1.
    return pid_ > 0;
}

// Reaps without blocking. On exit it stores the decoded status and drops the pid, so later calls
// return false. Any other waitpid result counts as still running.
bool Process::running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
        status_ = decode_status(st);
        pid_ = -1;
        return false;
    }
    return true;
}

// -1 on timeout; the process keeps running.
int Process::wait(int timeout_ms) {
    auto t0 = Clock::now();
    while (ms_since(t0) < timeout_ms) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A process already reaped just gives its stored status. The pid_ test covers an exit whose
// decoded status is itself -1. Otherwise the process gets SIGKILL and a blocking reap.
int Process::stop(int sig, int timeout_ms) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    if (wait(timeout_ms) != -1 || pid_ <= 0) return status_;
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    status_ = decode_status(st);
    pid_ = -1;
    return status_;
}

// Replaces from the first <name> through the first </name> after it, tags included:
// "<a><x>1</x></a>" with name "x" becomes "<a>" + element + "</a>". Without both tags, element and
// a newline go before the last </velkaro>. With neither, the text is returned unchanged.
std::string with_section(const std::string &config, const std::string &name,
                         const std::string &element) {
    std::string text = config;
    std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t a = text.find(open);
    size_t b = a == std::string::npos ? std::string::npos : text.find(close, a);
    if (a != std::string::npos && b != std::string::npos) {
        text.replace(a, b + close.size() - a, element);
        return text;
    }
    size_t end = text.rfind("</velkaro>");
    if (end != std::string::npos) text.insert(end, element + "\n");
    return text;
}

std::string prefetching_config() {
    return with_section(bundled_config(), "prefetch",
                        "<prefetch><enabled>true</enabled><threads>1</threads><queuesize>100</queuesize>"
                        "<hostlimit>0</hostlimit></prefetch>");
}

// Stops only a run whose log has not yet been checked, so each run is checked once.
Proxy::~Proxy() {
    if (!checked_) stop();
}

bool Proxy::start(const std::string &config, const ProxyOptions &o) {
    if (!checked_) stop();  // a restart: the last run is looked at first
    ready_ = false;
    std::string text = config;
    if (!o.store.empty()) {
        // A relative store is made inside the proxy's own directory. An existing directory is
        // accepted.
        const std::string store = o.store[0] == '/' ? o.store : dir.file(o.store);
        if (mkdir(store.c_str(), 0755) == -1 && errno != EEXIST) ADD_FAILURE() << store << ": " << strerror(errno);
        // The configuration must contain this exact directory element, or the test fails.
        replace_once(text, "<directory>/var/cache/velkaro</directory>", "<directory>" + store + "</directory>");
    }
    std::vector<std::string> argv = {velkaro_bin(), "-f"};
    // velkaro.xml is written only when -c is passed. The section file, the directory with a
    // trailing slash and the performance log are always passed.
    if (o.config_file) argv.insert(argv.end(), {"-c", dir.write("velkaro.xml", text)});
    argv.insert(argv.end(), {"-s", dir.write("section.xml", bundled_sections()), "-m", dir.path() + "/", "-r",
                             dir.file("performance.log")});
    Env env = o.env;
    clock_file_.clear();
    if (o.clocked) {
        // The clock file holds +0 before the start, so the preloaded library finds it from the
        // first read.
        clock_file_ = o.clock_file.empty() ? dir.file("faketime") : o.clock_file;
        set_clock(0);
        // Any ASAN_OPTIONS already set is kept, and the extra option is joined to it with ':'.
        const char *kept = getenv("ASAN_OPTIONS");
        const std::string asan = kept != nullptr ? kept : "";
        env.insert(env.end(), {{"LD_PRELOAD", kFaketime},
                               {"FAKETIME_TIMESTAMP_FILE", clock_file_},
                               {"FAKETIME_NO_CACHE", "1"},
                               {"DONT_FAKE_MONOTONIC", "1"},
                               {"NO_FAKE_STAT", "1"},
                               // The preloaded library comes before the sanitizer's runtime.
                               {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
    }
    // The probed port may be taken by a test running alongside before the
    // proxy binds it: then it starts again on another, a few times at most.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Port 0 marks the run without a -L listener. Otherwise a fresh port is probed on each
        // attempt.
        port = o.ip.empty() ? 0 : free_port();
        std::vector<std::string> full = argv;
        if (!o.ip.empty()) full.insert(full.end(), {"-L", o.ip + ":" + std::to_string(port)});
        full.insert(full.end(), o.args.begin(), o.args.end());
        if (!process.start(full, dir.file("out"), "", o.cwd, env)) return false;
        checked_ = false;
        const std::string where = o.ip + ":" + std::to_string(port);
        const std::string mark = o.ip.empty() ? "proxy hostname: " : "listening on " + where + "\n";
        const std::string taken = "failed to bind to " + where;
        // Waits up to 20 s for the mark, the bind failure or the process's exit, whichever shows
        // first.
        wait_until(
            [&] {
                const std::string l = log();
                return l.find(mark) != std::string::npos || (!o.ip.empty() && l.find(taken) != std::string::npos) ||
                       !process.running();
            },
            20000);
        ready_ = log().find(mark) != std::string::npos;
        // Retries only with -L and only after a bind failure, at most 3 attempts. stop() then
        // checks that run's log.
        if (ready_ || o.ip.empty() || log().find(taken) == std::string::npos) break;
        stop();
    }
    // The jump happens only once the proxy is ready, so start-up runs at +0.
    if (ready_ && o.clocked) set_clock(o.clock_jump);
    return ready_;
}

// Writes "+N" for N >= 0 and "-N" otherwise: 200 gives "+200\n", -30 gives "-30\n", 0 gives
// "+0\n".
void Proxy::set_clock(int seconds) {
    if (clock_file_.empty()) {
        ADD_FAILURE() << "the proxy's clock is not under the test's control";
        return;
    }
    // libfaketime reads the file at every call (FAKETIME_NO_CACHE): the
    // whole line must be there when it looks, so it is renamed into place.
    const std::string fresh = clock_file_ + ".new";
    {
        std::ofstream f(fresh, std::ios::trunc);
        f << (seconds < 0 ? "" : "+") << seconds << "\n";
    }
    // The temporary file sits beside the target, so rename swaps the content in one step.
    EXPECT_EQ(0, rename(fresh.c_str(), clock_file_.c_str())) << strerror(errno);
}

std::string Proxy::log() const { return read_file(dir.file("out")); }

bool Proxy::logged(const std::string &part, int timeout_ms) const {
    return wait_until([&] { return log().find(part) != std::string::npos; }, timeout_ms);
}

bool Proxy::wait_log(const std::string &text, int timeout_ms, int count) const {
    return wait_until([&] { return occurrences(text) >= count; }, timeout_ms);
}

// The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
int Proxy::occurrences(const std::string &text) const {
    const std::string l = log();
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
}

int Proxy::threads() const {
    if (process.pid() <= 0) return -1;
    std::string s = read_file("/proc/" + std::to_string(process.pid()) + "/status");
    size_t at = s.find("\nThreads:\t");
    // The 10 skipped characters are "\nThreads:\t"; atoi reads the count that follows.
    return at == std::string::npos ? -1 : atoi(s.c_str() + at + 10);
}

int Proxy::stop() {
    // Default signal 15, then SIGKILL after 5 s.
    int status = process.stop();
    check_log();
    return status;
}

void Proxy::check_log() {
    if (checked_) return;
    // Set first so that a second call does nothing until the next start.
    checked_ = true;
    const std::string text = log();
    EXPECT_FALSE(has_fatal_marks(text)) << text;
}

// The predicate is tested before each 20 ms sleep and once more after the deadline, so even
// timeout 0 tests it twice before giving up.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto t0 = Clock::now();
    do {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (ms_since(t0) < timeout_ms);
    return pred();
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Level 9 and memLevel 9; window_bits selects the wrapper. The output buffer is deflateBound plus
// slack, so a single Z_FINISH call completes the stream, and the buffer is then trimmed to
// total_out.
std::string deflate_text(const std::string &text, int window_bits) {
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY));
    std::string out(deflateBound(&z, (uLong)text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = (uInt)text.size();
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string head_field(const std::string &head, const std::string &name) {
    // The leading CRLF keeps the status line from matching and makes the match case-sensitive. For
    // "HTTP/1.1 200 OK\r\nAge: 5\r\n" and "Age" the result is "5"; a last line without a CRLF
    // gives the rest of the head.
    const std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "(none)";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string cache_object_file(const std::string &store, const std::string &url) {
    char digest[33];
    // digest holds the 32-character MD5 string of the url plus its terminator.
    md5_string(url.c_str(), digest);
    char sub[8];
    // The subdirectory is hash_key(256, url) printed as at least two lowercase hex digits: 10
    // gives "0a".
    snprintf(sub, sizeof sub, "%.2x", hash_key(256, url.c_str()));
    return store + "/" + sub + "/" + digest;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Signal 0 only probes. EPERM means the pid exists under another user, and errno is read only when
// kill failed.
bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Each candidate is bound and released at once, so another process can take it before the caller
// binds it. SO_REUSEADDR lets a port in TIME_WAIT count as free. A socket failure ends the search
// with -1.
int free_port() {
    for (int tries = 0; tries < detail::kPortTries; tries++) {
        int port = detail::next_port_candidate(detail::kPeerPorts);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s == -1) return -1;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a;
        detail::ipv4("127.0.0.1", port, &a);
        bool ok = bind(s, (struct sockaddr *)&a, sizeof a) == 0;
        close(s);
        if (ok) return port;
    }
    return -1;
}

bool can_connect(int port, const char *ip) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    // Short-circuits: a bad address or a failed socket gives false without a connect.
    bool ok = s != -1 && detail::ipv4(ip, port, &a) && connect(s, (struct sockaddr *)&a, sizeof a) == 0;
    if (s != -1) close(s);
    return ok;
}

std::string http_raw(int port, const std::string &request, int timeout_ms) {
    Client c(port);
    // An empty reply also stands for a failed connection.
    if (!c.ok()) return "";
    c.send(request);
    return c.rest(timeout_ms);
}

// Writes text to path; false on failure.
static bool write_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return close(fd) == 0 && ok;
}

// Unset, empty and "0" all mean not in CI.
bool in_ci() {
    const char *v = getenv("VELKARO_CI");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

int run_isolated(const std::function<int(const TempDir &dir)> &body, int timeout_ms) {
    // Flushed before the fork so that buffered output is not printed twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        {
            // Scoped so that the directory's destructor (removal, or keeping it after a failure)
            // runs before _exit.
            TempDir dir;
            std::string why;
            if (!isolate_resolver(dir, why)) {
                printf("not isolated: %s\n", why.c_str());
                rc = kIsolatedSkip;
            } else {
                rc = body(dir);
                // A body that returns 0 after a recorded gtest failure still reports 1.
                if (rc == 0 && ::testing::Test::HasFailure()) rc = 1;
            }
        }
        fflush(stdout);
        fflush(stderr);
        // _exit skips the parent's exit handlers and gtest teardown in the child.
        _exit(rc);
    }
    if (pid == -1) return 1;
    int status = 0;
    // A child killed by a signal, and a failed fork, also come out as 1.
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool isolate_resolver(const TempDir &dir, std::string &why) {
    // Must run before any other thread exists, since unshare of the mount namespace is refused in
    // a multithreaded process.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    // Mounts made here must never show outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        why = std::string("private mounts: ") + strerror(errno);
        return false;
    }
    // Loopback starts down in a new network namespace. Its flags are read, UP and RUNNING are
    // added, and they are written back; errno comes from the first call that failed.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s != -1 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s != -1) close(s);
    if (!up) {
        why = std::string("loopback: ") + strerror(errno);
        return false;
    }
    const std::string resolv = dir.file("resolv.conf");
    const std::string nsswitch = dir.file("nsswitch.conf");
    if (!write_text(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
        !write_text(nsswitch, "hosts: files dns\n")) {
        why = "cannot write the resolver files";
        return false;
    }
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == -1 ||
        mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == -1) {
        why = std::string("resolver files: ") + strerror(errno);
        return false;
    }
    // A name-service cache daemon would answer from outside the namespace.
    for (const char *d : {"/run/nscd", "/var/run/nscd"}) {
        struct stat st;
        if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) &&
            mount("none", d, "tmpfs", 0, nullptr) == -1) {
            why = std::string("nscd: ") + strerror(errno);
            return false;
        }
    }
    return true;
}

LoopbackDns::LoopbackDns(Lookup lookup) : lookup_(std::move(lookup)) {}

LoopbackDns::~LoopbackDns() {
    // serve sees the flag within about one 100 ms poll, so the join is short.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ != -1) close(fd_);
}

// On a bind failure fd_ stays set, and the destructor closes it.
bool LoopbackDns::start(std::string &why) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ == -1 || bind(fd_, (struct sockaddr *)&a, sizeof a) == -1) {
        why = std::string("name server: ") + strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

int LoopbackDns::asked(const std::string &name) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    // Names are stored lowercased and without a trailing dot, so only that exact form matches.
    for (const std::string &q : questions_) n += q == name;
    return n;
}

std::string LoopbackDns::questions() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string out;
    for (const std::string &q : questions_) out += q + " ";
    return out;
}

// Stops after 120 s even without stop_. Datagrams shorter than the 12-byte header are ignored, and
// longer ones than 512 bytes are cut to 512. lookup_ runs on this thread.
void LoopbackDns::serve() {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!stop_ && Clock::now() < deadline) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        unsigned char q[512];
        struct sockaddr_in from {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, q, sizeof q, 0, (struct sockaddr *)&from, &len);
        if (n < 12) continue;
        std::string reply = answer(q, (size_t)n);
        if (!reply.empty())
            sendto(fd_, reply.data(), reply.size(), 0, (struct sockaddr *)&from, len);
    }
}

// The reply to one query, or "" for a packet that is no query.
std::string LoopbackDns::answer(const unsigned char *q, size_t n) {
    // QNAME labels start after the 12-byte header. A compression pointer (top two bits set), a
    // label running past the packet, or more than 64 labels yields no reply. The bytes 1 'a' 1 'b'
    // 0 give "a.b".
    size_t at = 12;
    std::string name;
    for (int labels = 0; labels < 64 && at < n && q[at] != 0; labels++) {
        size_t l = q[at];
        if ((l & 0xc0) != 0 || at + 1 + l > n) return "";
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < l; i++) name += (char)tolower(q[at + 1 + i]);
        at += 1 + l;
    }
    // Needs the terminating zero and the four bytes of QTYPE and QCLASS.
    if (at + 5 > n || q[at] != 0) return "";
    const size_t question_end = at + 5;
    // Big-endian: the bytes 0x00 0x01 give 1.
    const int qtype = q[at + 1] << 8 | q[at + 2];
    {
        std::lock_guard<std::mutex> g(mutex_);
        questions_.push_back(name);
    }
    const DnsAnswer found = lookup_(name, qtype);
    // The reply copies the header and question, so the query's ID is kept.
    std::string r(reinterpret_cast<const char *>(q), question_end);
    r[2] = (char)(0x84 | (q[2] & 0x01));          // answer, authoritative, recursion as asked
    r[3] = (char)(0x80 | (found.known ? 0 : 3));  // recursion available; no error or no such name
    r[4] = 0, r[5] = 1;                           // one question
    // The answer count keeps only the low byte of the number of records.
    r[6] = 0, r[7] = (char)found.records.size();  // answers
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const DnsRecord &rec : found.records) {
        // Each record names the question through a pointer to offset 12, has class 1, a TTL of 60
        // s, a one-byte type and a one-byte data length.
        const unsigned char rr[] = {0xc0, 0x0c, 0, (unsigned char)rec.type, 0, 1, 0, 0, 0, 60, 0,
                                    (unsigned char)rec.data.size()};
        r.append(reinterpret_cast<const char *>(rr), sizeof rr);
        r += rec.data;
    }
    return r;
}

// Any of these substrings anywhere in the text counts, not only at a line start.
bool has_fatal_marks(const std::string &text) {
    return text.find("System Unstable") != std::string::npos ||
           text.find("ASSERTION") != std::string::npos ||
           text.find("ERROR: AddressSanitizer") != std::string::npos ||
           text.find("ERROR: LeakSanitizer") != std::string::npos ||
           text.find("ERROR: ThreadSanitizer") != std::string::npos ||
           text.find("WARNING: ThreadSanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

}  // namespace harness
