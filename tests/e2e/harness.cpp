#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {
namespace {
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::vector<char *> to_argv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}
}  // namespace

std::string velkaro_bin() { return VELKARO_BIN; }
std::string source_dir() { return VELKARO_SOURCE_DIR; }
std::string build_dir() { return VELKARO_BUILD_DIR; }

std::string bundled_sections() { return read_file(source_dir() + "/conf/section.xml"); }

std::string bundled_config() {
    // The bundled listener has a fixed port; tests that run side by side
    // open their own on free ports.
    std::string text = read_file(source_dir() + "/conf/velkaro.xml");
    for (size_t at = text.find("<listen>"); at != std::string::npos; at = text.find("<listen>", at)) {
        size_t end = text.find("</listen>", at);
        if (end == std::string::npos) break;
        text.erase(at, end + std::string("</listen>").size() - at);
    }
    return text;
}

TempDir::TempDir() {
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
    std::string cmd = "rm -rf '" + path_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    return p;
}

RunResult run(const std::vector<std::string> &argv, int timeout_ms, const std::string &cwd) {
    RunResult r;
    int out[2], err[2];
    if (pipe(out) == -1 || pipe(err) == -1) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]); close(out[1]); close(err[0]); close(err[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull != -1) dup2(devnull, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) == -1) _exit(126);
        std::vector<char *> a = to_argv(argv);
        execv(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto t0 = Clock::now();
    bool out_open = true, err_open = true;
    char buf[4096];
    while ((out_open || err_open) && ms_since(t0) < timeout_ms) {
        struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int n = poll(p, 2, 50);
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                (i == 0 ? out_open : err_open) = false;
                p[i].fd = -1;
            } else {
                (i == 0 ? r.out : r.err).append(buf, k);
            }
        }
    }
    int st = 0;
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
    r.timed_out = true;
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    r.status = decode_status(st);
    close(out[0]);
    close(err[0]);
    return r;
}

Process::~Process() {
    if (pid_ > 0) stop(SIGKILL, 2000);
}

bool Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path, const std::string &cwd) {
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = err_path.empty() ? o
                                 : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull != -1) dup2(devnull, 0);
        if (o != -1) dup2(o, 1);
        if (e != -1) dup2(e, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) == -1) _exit(126);
        std::vector<char *> a = to_argv(argv);
        execv(a[0], a.data());
        _exit(127);
    }
    return pid_ > 0;
}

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

int Process::wait(int timeout_ms) {
    auto t0 = Clock::now();
    while (ms_since(t0) < timeout_ms) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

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

bool Proxy::start(const std::string &config, const std::vector<std::string> &options) {
    port = free_port();
    std::vector<std::string> argv = {velkaro_bin(),
                                     "-f",
                                     "-c",
                                     dir.write("velkaro.xml", config),
                                     "-s",
                                     dir.write("section.xml", bundled_sections()),
                                     "-m",
                                     dir.path() + "/",
                                     "-r",
                                     dir.file("performance.log"),
                                     "-L",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!process.start(argv, dir.file("out"))) return false;
    return logged("listening on 127.0.0.1:" + std::to_string(port));
}

bool Proxy::logged(const std::string &part, int timeout_ms) const {
    return wait_until([&] { return log().find(part) != std::string::npos; }, timeout_ms);
}

int Proxy::stop() { return process.stop(); }

std::string Proxy::log() const { return read_file(dir.file("out")); }

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto t0 = Clock::now();
    do {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (ms_since(t0) < timeout_ms);
    return pred();
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

int free_port() {
    // Ports below the kernel's ephemeral range, so no outgoing connection of
    // a test running beside this one can take the port between this check
    // and the bind; random, so parallel tests rarely pick the same one.
    static unsigned seed = (unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr);
    for (int tries = 0; tries < 200; tries++) {
        int port = 20000 + (int)(rand_r(&seed) % 12000);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = bind(s, (struct sockaddr *)&a, sizeof a) == 0;
        close(s);
        if (ok) return port;
    }
    return -1;
}

bool can_connect(int port, const char *ip) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = connect(s, (struct sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

std::string http_raw(int port, const std::string &request, int timeout_ms) {
    std::string reply;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof a) == -1) {
        close(s);
        return reply;
    }
    size_t off = 0;
    while (off < request.size()) {
        ssize_t w = send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
    }
    auto t0 = Clock::now();
    char buf[8192];
    while (ms_since(t0) < timeout_ms) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) break;
        reply.append(buf, k);
    }
    close(s);
    return reply;
}

// Writes text to path; false on failure.
static bool write_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return close(fd) == 0 && ok;
}

bool isolate_resolver(const TempDir &dir, std::string &why) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    // Mounts made here must never show outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        why = std::string("private mounts: ") + strerror(errno);
        return false;
    }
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
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ != -1) close(fd_);
}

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
    for (const std::string &q : questions_) n += q == name;
    return n;
}

std::string LoopbackDns::questions() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string out;
    for (const std::string &q : questions_) out += q + " ";
    return out;
}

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
    size_t at = 12;
    std::string name;
    for (int labels = 0; labels < 64 && at < n && q[at] != 0; labels++) {
        size_t l = q[at];
        if ((l & 0xc0) != 0 || at + 1 + l > n) return "";
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < l; i++) name += (char)tolower(q[at + 1 + i]);
        at += 1 + l;
    }
    if (at + 5 > n || q[at] != 0) return "";
    const size_t question_end = at + 5;
    const int qtype = q[at + 1] << 8 | q[at + 2];
    {
        std::lock_guard<std::mutex> g(mutex_);
        questions_.push_back(name);
    }
    const DnsAnswer found = lookup_(name, qtype);
    std::string r(reinterpret_cast<const char *>(q), question_end);
    r[2] = (char)(0x84 | (q[2] & 0x01));          // answer, authoritative, recursion as asked
    r[3] = (char)(0x80 | (found.known ? 0 : 3));  // recursion available; no error or no such name
    r[4] = 0, r[5] = 1;                           // one question
    r[6] = 0, r[7] = (char)found.records.size();  // answers
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const DnsRecord &rec : found.records) {
        const unsigned char rr[] = {0xc0, 0x0c, 0, (unsigned char)rec.type, 0, 1, 0, 0, 0, 60, 0,
                                    (unsigned char)rec.data.size()};
        r.append(reinterpret_cast<const char *>(rr), sizeof rr);
        r += rec.data;
    }
    return r;
}

bool has_fatal_marks(const std::string &text) {
    return text.find("System Unstable") != std::string::npos ||
           text.find("ASSERTION") != std::string::npos ||
           text.find("ERROR: AddressSanitizer") != std::string::npos ||
           text.find("ERROR: ThreadSanitizer") != std::string::npos ||
           text.find("WARNING: ThreadSanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

}  // namespace harness
