#pragma once
// The one end-to-end harness: private temp dirs, processes run with bounded
// waits, the real binary as a proxy fixture, and a name server; with
// origin.h, the loopback peers and the raw client.  Every listener binds a
// port below the ephemeral range, and every wait has a deadline.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "origin.h"

namespace harness {

std::string velkaro_bin();
std::string source_dir();
std::string build_dir();

// The bundled section file, and a configuration for tests made from the
// bundled one (same sections and rules, nothing that needs a fixed port).
std::string bundled_sections();
std::string bundled_config();

// A private directory under /tmp, removed at the end unless the current
// test failed (then kept and its path printed).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &content) const;
private:
    std::string path_;
};

struct RunResult {
    int status = -1;       // exit status, or 128 + signal when killed
    bool timed_out = false;
    std::string out, err;
};

// Runs argv to completion (killed after timeout_ms) and captures its output.
RunResult run(const std::vector<std::string> &argv, int timeout_ms = 10000,
              const std::string &cwd = "");

// Environment entries a child gets on top of this process's own.
using Env = std::vector<std::pair<std::string, std::string>>;

// A background process whose output goes to files; stopped by its own pid.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // Starts argv with stdout and stderr to the given files ("" = /dev/null;
    // an empty err_path shares out_path), in cwd when given, with env added
    // to this process's environment for the child alone.
    bool start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path = "", const std::string &cwd = "",
               const Env &env = {});
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the process to end by itself; returns its status or -1.
    int wait(int timeout_ms);
    // Sends sig, waits up to timeout_ms, then KILLs; returns the status.
    int stop(int sig = 15, int timeout_ms = 5000);
private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The configuration text with the element <name>...</name> replaced by
// element (or inserted before </velkaro> when it has none).
std::string with_section(const std::string &config, const std::string &name,
                         const std::string &element);
// The bundled configuration with prefetching on: one thread, any host.
std::string prefetching_config();

// libfaketime, which lets a test move the wall clock of a proxy it starts.
constexpr const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Whether the tests run in CI (VELKARO_CI set, as .ci/run does): there the
// project's own scripts have installed every peer and tool, so one that is
// missing is a failure, not a skip.
bool in_ci();

}  // namespace harness

// Skips the test when a peer, tool or namespace it needs is missing, with
// the reason shown; in CI the same is a failure.
#define HARNESS_NEED(cond, why)                                      \
    do {                                                             \
        if (!(cond)) {                                               \
            if (harness::in_ci()) FAIL() << "missing in CI: " << why; \
            GTEST_SKIP() << why;                                     \
        }                                                            \
    } while (0)

namespace harness {

// How a proxy is started beyond its configuration text.  Made from a list
// or vector of command-line options, so proxy.start(config, {"-a", log})
// reads as it always did.
struct ProxyOptions {
    ProxyOptions() = default;
    ProxyOptions(std::initializer_list<std::string> more) : args(more) {}
    ProxyOptions(std::vector<std::string> more) : args(std::move(more)) {}

    std::vector<std::string> args;  // more command-line options, after the harness's own
    std::string ip = "127.0.0.1";   // address of the -L listener; "" for none, so only
                                    // the configuration's listeners open
    // The wall clock starts at the real time under the test's control
    // (libfaketime; the monotonic clock stays real), and jumps by
    // clock_jump seconds once the proxy is up: the default passes the
    // cache's start-up pause, during which nothing is stored.
    bool clocked = false;
    int clock_jump = 200;
    std::string clock_file;         // where the clock is kept; "" for the proxy's own directory
    Env env;                        // more environment for the proxy alone
    std::string store;              // the cache store moved into this directory (a relative
                                    // path is made in the proxy's own); "" keeps the
                                    // configuration's
    bool config_file = true;        // false: started without -c
    std::string cwd;                // its working directory; "" for this process's
};

// velkaro in the foreground on a probed loopback port (-L), with its files
// in a private directory; stopped by its own pid.  stop() and the
// destructor fail the test when the log shows the fatal idiom or a
// sanitizer report, so no call site has to remember to look.
class Proxy {
public:
    TempDir dir;
    Process process;
    int port = 0;   // of the -L listener; 0 without one

    Proxy() = default;
    ~Proxy();
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    // Starts with the given configuration text and waits until it listens
    // (or, without -L, until its start-up has named the host).  False when
    // it did not come up.
    bool start(const std::string &config = bundled_config(), const ProxyOptions &options = {});
    bool ready() const { return ready_; }
    std::string log() const;
    bool logged(const std::string &part, int timeout_ms = 20000) const;
    // Waits until the log holds text (count times).
    bool wait_log(const std::string &text, int timeout_ms = 5000, int count = 1) const;
    int occurrences(const std::string &text) const;
    // Threads of the running program, -1 when it does not run.
    int threads() const;
    // Moves a clocked proxy's wall clock to seconds past the real time.
    void set_clock(int seconds);
    // TERM, then the exit status (-1 when it had to be killed); then the
    // log is checked.
    int stop();

private:
    void check_log();
    bool ready_ = false;
    bool checked_ = true;   // nothing to look at before a start
    std::string clock_file_;
};

// Polls pred every 20 ms until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// text compressed by zlib at its best: a gzip member with window_bits 31,
// the zlib wrapper with 15 (a "deflate" body).
std::string deflate_text(const std::string &text, int window_bits = 31);
// The value of the first line of name (as written) in a response head,
// "(none)" when there is none.
std::string head_field(const std::string &head, const std::string &name);
// Where a cache store directory keeps the object of url.
std::string cache_object_file(const std::string &store, const std::string &url);
// Whether a process with this pid exists.
bool pid_alive(pid_t pid);

// A TCP port on 127.0.0.1 below the ephemeral range that was free a moment
// ago, for peers that bind it themselves; -1 when none was found.
int free_port();
bool can_connect(int port, const char *ip = "127.0.0.1");
// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or
// timeout_ms passes.
std::string http_raw(int port, const std::string &request, int timeout_ms = 5000);

// Puts the calling (single-threaded) process into new network and mount
// namespaces with loopback up, and makes the resolver ask 127.0.0.1 only
// (resolv.conf and nsswitch.conf from dir bind-mounted, nscd hidden), so no
// query can reach the machine's resolver.  False, with the reason, when that
// cannot be done (tests then skip).
bool isolate_resolver(const TempDir &dir, std::string &why);

// What a child run by run_isolated returns when it cannot be set up: the
// test is skipped.
constexpr int kIsolatedSkip = 77;

// Runs body in a forked child with a temp dir of its own, placed in private
// namespaces by isolate_resolver, so that nothing it resolves leaves the
// child.  body starts the child's services and runs the checks; it returns
// 0, or kIsolatedSkip with the reason printed when a service cannot start.
// The child's failures are reported by the child.  Returns the child's
// status: 0, kIsolatedSkip, or 1 for a failure, a crash, or a child still
// running after timeout_ms (it is killed).
int run_isolated(const std::function<int(const TempDir &dir)> &body, int timeout_ms = 180000);

// A name server on 127.0.0.1:53 (inside a namespace made by
// isolate_resolver) that answers from a lookup function and records every
// question.  It serves for at most two minutes.
struct DnsRecord {
    int type = 0;       // 1 A, 15 MX, ...
    std::string data;   // the record's data as sent
};
struct DnsAnswer {
    bool known = false;               // false: "no such name"
    std::vector<DnsRecord> records;   // answers for the asked type
};
class LoopbackDns {
public:
    using Lookup = std::function<DnsAnswer(const std::string &name, int qtype)>;
    explicit LoopbackDns(Lookup lookup);
    ~LoopbackDns();
    LoopbackDns(const LoopbackDns &) = delete;
    LoopbackDns &operator=(const LoopbackDns &) = delete;
    // Binds the port and starts answering; false with the reason.
    bool start(std::string &why);
    // How many times name was asked, and every question so far.
    int asked(const std::string &name);
    std::string questions();
private:
    void serve();
    std::string answer(const unsigned char *q, size_t n);
    Lookup lookup_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> questions_;
};

// Lines that mean the program broke: the fatal idiom or a sanitizer report.
bool has_fatal_marks(const std::string &text);

}  // namespace harness
