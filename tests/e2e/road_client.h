#pragma once
// A running velkaro on a probed loopback port with a configuration made for
// the test, and raw clients that keep their connection between requests.
// Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace road {

// The bundled configuration with each {from, to} replaced once.
inline std::string config_with(const std::vector<std::pair<std::string, std::string>> &edits) {
    std::string text = harness::bundled_config();
    for (const auto &e : edits) {
        size_t at = text.find(e.first);
        EXPECT_NE(std::string::npos, at) << e.first;
        if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
    }
    return text;
}

class Proxy {
public:
    // Starts velkaro in the foreground with config on ip (a loopback
    // address) and waits until it accepts.
    explicit Proxy(const std::string &config, std::vector<std::string> extra = {},
                   const std::string &ip = "127.0.0.1") {
        port_ = harness::free_port();
        std::string conf = dir_.write("velkaro.xml", config);
        std::string sections = dir_.write("section.xml", harness::bundled_sections());
        out_ = dir_.file("out");
        std::vector<std::string> argv = {harness::velkaro_bin(), "-f", "-c", conf, "-s", sections,
                                         "-m", dir_.path() + "/", "-r", dir_.file("perf.log"),
                                         "-L", ip + ":" + std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(process_.start(argv, out_));
        // Its own line, not a connection: another test's proxy may hold the
        // port when this one could not bind it.
        const std::string listening = "listening on " + ip + ":" + std::to_string(port_);
        ready_ = harness::wait_until([&] { return log().find(listening) != std::string::npos; }, 20000);
        EXPECT_TRUE(ready_) << log();
    }
    ~Proxy() {
        process_.stop();
        std::string text = log();
        EXPECT_FALSE(harness::has_fatal_marks(text)) << text;
    }
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string log() const { return harness::read_file(out_); }
    // Waits until the log holds text (count times).
    bool wait_log(const std::string &text, int timeout_ms = 5000, int count = 1) const {
        return harness::wait_until([&] { return occurrences(text) >= count; }, timeout_ms);
    }
    int occurrences(const std::string &text) const {
        std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
        return n;
    }
    const harness::TempDir &dir() const { return dir_; }
    // Threads of the running program.
    int threads() const {
        std::string s = harness::read_file("/proc/" + std::to_string(process_.pid()) + "/status");
        size_t at = s.find("\nThreads:\t");
        return at == std::string::npos ? -1 : atoi(s.c_str() + at + 10);
    }

private:
    harness::TempDir dir_;
    harness::Process process_;
    std::string out_;
    int port_ = 0;
    bool ready_ = false;
};

// libfaketime, which lets a test move the wall clock of a proxy it starts.
constexpr const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The cache stores nothing in the first minutes after start, so a test of
// what is cached runs its proxy with a wall clock that starts at the real
// time (in a file of clock, a private directory) and jumps past that pause
// once the proxy listens.  The monotonic clock stays real.
inline std::unique_ptr<Proxy> clocked_proxy(const std::string &config,
                                            const std::vector<std::string> &extra,
                                            const harness::TempDir &clock) {
    const std::string clock_file = clock.write("faketime", "+0\n");
    const char *kept = getenv("ASAN_OPTIONS");
    const std::string asan = kept != nullptr ? kept : "";
    // Set for the child only: its environment is copied when it starts.
    setenv("LD_PRELOAD", kFaketime, 1);
    setenv("FAKETIME_TIMESTAMP_FILE", clock_file.c_str(), 1);
    setenv("FAKETIME_NO_CACHE", "1", 1);
    setenv("DONT_FAKE_MONOTONIC", "1", 1);
    setenv("NO_FAKE_STAT", "1", 1);
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    auto proxy = std::make_unique<Proxy>(config, extra);
    for (const char *name : {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE",
                             "DONT_FAKE_MONOTONIC", "NO_FAKE_STAT"})
        unsetenv(name);
    if (asan.empty()) unsetenv("ASAN_OPTIONS");
    else setenv("ASAN_OPTIONS", asan.c_str(), 1);
    clock.write("faketime", "+200\n");
    return proxy;
}

// The bundled configuration's cache store moved into dir.
inline std::pair<std::string, std::string> store_in(const harness::TempDir &dir) {
    return {"<directory>/var/cache/velkaro</directory>", "<directory>" + dir.path() + "</directory>"};
}

// One parsed response.
struct Response {
    bool complete = false;  // status line, header and the whole declared body
    int status = 0;
    std::string head;       // status line and header lines
    std::string body;
    // Value of a header line (name compared ignoring case), "" when absent.
    std::string header(const std::string &name) const {
        std::string lower = "\r\n";
        for (char c : name) lower += (char)tolower((unsigned char)c);
        lower += ":";
        std::string h;
        for (char c : head) h += (char)tolower((unsigned char)c);
        size_t at = h.find(lower);
        if (at == std::string::npos) return "";
        size_t start = at + lower.size();
        while (start < head.size() && head[start] == ' ') start++;
        size_t end = head.find("\r\n", start);
        return head.substr(start, end - start);
    }
};

// A client connection that can carry one request after another.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (struct sockaddr *)&a, sizeof a) == -1) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ != -1) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ != -1; }

    bool send(const std::string &bytes) {
        size_t off = 0;
        while (fd_ != -1 && off < bytes.size()) {
            ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += (size_t)w;
        }
        return fd_ != -1;
    }

    // No more bytes go to the peer; reading goes on.
    void shutdown_write() {
        if (fd_ != -1) shutdown(fd_, SHUT_WR);
    }

    // Reads one response: the header, then Content-Length bytes of body
    // (none for the answer to a HEAD request).
    Response read_response(int timeout_ms = 5000, bool head = false) {
        Response r;
        auto t0 = std::chrono::steady_clock::now();
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(t0, timeout_ms)) return r;
        }
        r.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        if (r.head.compare(0, 9, "HTTP/1.1 ") != 0 || r.head.size() < 12) return r;
        r.status = atoi(r.head.c_str() + 9);
        std::string length = r.header("Content-Length");
        size_t want = length.empty() || head ? 0 : (size_t)strtoull(length.c_str(), nullptr, 10);
        while (buffer_.size() < want) {
            if (!fill(t0, timeout_ms)) return r;
        }
        r.body = buffer_.substr(0, want);
        buffer_.erase(0, want);
        r.complete = true;
        return r;
    }

    // True when the peer closes the connection within timeout_ms; bytes that
    // arrive meanwhile are kept in extra().
    bool closed_by_peer(int timeout_ms = 5000) {
        auto t0 = std::chrono::steady_clock::now();
        while (fd_ != -1) {
            if (!fill(t0, timeout_ms)) return eof_;
        }
        return eof_;
    }
    const std::string &extra() const { return buffer_; }

private:
    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;

    // One bounded read into the buffer; false at end of stream or time-out.
    bool fill(std::chrono::steady_clock::time_point t0, int timeout_ms) {
        for (;;) {
            long waited = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
            if (fd_ == -1 || eof_ || waited >= timeout_ms) return false;
            struct pollfd p = {fd_, POLLIN, 0};
            int n = poll(&p, 1, (int)std::min<long>(100, timeout_ms - waited));
            if (n <= 0) continue;
            char chunk[16384];
            ssize_t k = recv(fd_, chunk, sizeof chunk, 0);
            if (k <= 0) {
                eof_ = true;
                return false;
            }
            buffer_.append(chunk, (size_t)k);
            return true;
        }
    }
};

// An absolute URL on a loopback port where nothing listens: the request is
// admitted, and no name is ever resolved.
inline std::string quiet_url(const std::string &path = "/") {
    static int port = harness::free_port();
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A GET of url through the proxy, HTTP/1.1 unless version says otherwise.
inline std::string get(const std::string &url, const std::string &extra = "",
                       const char *version = "HTTP/1.1") {
    return "GET " + url + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Runs curl through the proxy on port with the given arguments (no user
// configuration file, no proxy from the environment); its standard output.
inline harness::RunResult curl(int port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-s", "--max-time", "10", "-x",
                                     "http://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, 20000);
}

}  // namespace road
