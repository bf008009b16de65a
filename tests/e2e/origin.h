#pragma once
// A scripted HTTP origin on 127.0.0.1 for tests, and a raw client that
// keeps its connection between requests.  The origin reads each request
// (header and a body framed by Content-Length or chunks), records it, and
// writes what the test's handler returns: any bytes, in pieces, then keeps
// the connection or closes it.  Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace origin {

using Clock = std::chrono::steady_clock;

inline long ms_since(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One request as the origin received it.
struct Request {
    std::string head;  // request line and header lines, up to the empty line
    std::string body;  // de-chunked
    int connection = 0;  // which accepted connection (1, 2, ...) carried it
    std::string line() const { return head.substr(0, head.find("\r\n")); }
    bool has(const std::string &part) const { return head.find(part) != std::string::npos; }
};

// What to answer: pieces written one after another (with a pause before
// each piece but the first), then the connection kept or closed.
struct Reply {
    std::vector<std::string> pieces;
    int pause_ms = 0;
    bool close = false;
    Reply() = default;
    Reply(std::string bytes, bool close_after = false) : close(close_after) {
        pieces.push_back(std::move(bytes));
    }
};

// A complete response with a Content-Length.
inline std::string response(int status, const std::string &body,
                            const std::string &extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A chunked body of the given pieces, with its last chunk.
inline std::string chunked(const std::vector<std::string> &pieces) {
    std::string out;
    char size[32];
    for (const std::string &p : pieces) {
        snprintf(size, sizeof size, "%zx\r\n", p.size());
        out += size + p + "\r\n";
    }
    return out + "0\r\n\r\n";
}

inline bool wait_readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

inline bool send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

// Reads from fd into buf until buf holds need bytes from its start, the
// peer closes or timeout_ms passes.  false unless need was reached.
inline bool read_until(int fd, std::string &buf, size_t need, int timeout_ms) {
    auto t0 = Clock::now();
    char block[16384];
    while (buf.size() < need) {
        int left = timeout_ms - (int)ms_since(t0);
        if (left <= 0 || !wait_readable(fd, left)) return false;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        buf.append(block, (size_t)n);
    }
    return true;
}

// Reads until text appears in buf (false on close or time-out).
inline bool read_until_text(int fd, std::string &buf, const std::string &text, int timeout_ms) {
    auto t0 = Clock::now();
    char block[16384];
    while (buf.find(text) == std::string::npos) {
        int left = timeout_ms - (int)ms_since(t0);
        if (left <= 0 || !wait_readable(fd, left)) return false;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        buf.append(block, (size_t)n);
    }
    return true;
}

// Value of a header line in head (name without regard to case), or "".
inline std::string header_value(const std::string &head, const std::string &name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t start = at + name.size() + 1;
            while (start < head.size() && head[start] == ' ') start++;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return "";
}

class Origin {
public:
    using Handler = std::function<Reply(const Request &)>;

    // Listens on 127.0.0.1:port (0: a port the system picks).
    explicit Origin(Handler handler, int port = 0) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        socklen_t len = sizeof a;
        if (bind(fd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd_, 64) == 0 &&
            getsockname(fd_, (struct sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Origin() {
        stop_ = true;
        acceptor_.join();
        close(fd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> g(lock_);
            workers.swap(workers_);
        }
        for (std::thread &t : workers) t.join();
    }
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    int port() const { return port_; }
    int connections() const { return accepted_; }
    // Called once a request header is in, before its body is read: its
    // pieces go first (an interim answer, or an early final one), and with
    // close the connection ends without the body being read (the request
    // is recorded without it).  Set before the first request is made.
    void on_head(Handler head) { head_ = std::move(head); }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    // Waits until n requests arrived.
    bool wait_requests(size_t n, int timeout_ms = 5000) const {
        auto t0 = Clock::now();
        while (ms_since(t0) < timeout_ms) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requests().size() >= n;
    }

private:
    // Connections are served for at most this long.
    static constexpr int SERVE_MS = 20000;

    void accept_loop() {
        while (!stop_) {
            if (!wait_readable(fd_, 50)) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c == -1) continue;
            int n = ++accepted_;
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, c, n] { serve(c, n); });
        }
    }

    enum Read { READ_NONE, READ_WHOLE, READ_HEAD_ONLY };

    // Sends the pieces of reply; false when the peer went away.
    static bool send_reply(int c, const Reply &reply) {
        for (size_t i = 0; i < reply.pieces.size(); i++) {
            if (i > 0 && reply.pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
            if (!send_all(c, reply.pieces[i])) return false;
        }
        return true;
    }

    // Reads one request from buf/fd.
    Read read_request(int c, std::string &buf, Request &req, Clock::time_point t0) {
        auto left = [&] { return std::max(1, SERVE_MS - (int)ms_since(t0)); };
        while (buf.find("\r\n\r\n") == std::string::npos) {
            if (stop_ || ms_since(t0) > SERVE_MS) return READ_NONE;
            if (!wait_readable(c, 50)) continue;
            char block[16384];
            ssize_t k = recv(c, block, sizeof block, 0);
            if (k <= 0) return READ_NONE;
            buf.append(block, (size_t)k);
        }
        size_t end = buf.find("\r\n\r\n") + 4;
        req.head = buf.substr(0, end);
        buf.erase(0, end);
        if (head_) {
            Reply first = head_(req);
            if (!send_reply(c, first) || first.close) return READ_HEAD_ONLY;
        }
        std::string length = header_value(req.head, "Content-Length");
        if (strcasecmp(header_value(req.head, "Transfer-Encoding").c_str(), "chunked") == 0) {
            for (int chunks = 0; chunks < 100000; chunks++) {
                if (!read_until_text(c, buf, "\r\n", left())) return READ_NONE;
                size_t line = buf.find("\r\n");
                size_t size = strtoul(buf.c_str(), nullptr, 16);
                buf.erase(0, line + 2);
                if (size == 0) {
                    if (!read_until_text(c, buf, "\r\n", left())) return READ_NONE;
                    buf.erase(0, buf.find("\r\n") + 2);
                    break;
                }
                if (!read_until(c, buf, size + 2, left())) return READ_NONE;
                req.body += buf.substr(0, size);
                buf.erase(0, size + 2);
            }
        } else if (!length.empty()) {
            size_t n = strtoul(length.c_str(), nullptr, 10);
            if (!read_until(c, buf, n, left())) return READ_NONE;
            req.body = buf.substr(0, n);
            buf.erase(0, n);
        }
        return READ_WHOLE;
    }

    void serve(int c, int n) {
        auto t0 = Clock::now();
        std::string buf;
        // Each round serves one request; a connection lasts SERVE_MS at most.
        while (!stop_ && ms_since(t0) < SERVE_MS) {
            Request req;
            req.connection = n;
            Read got = read_request(c, buf, req, t0);
            if (got == READ_NONE) break;
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(req);
            }
            if (got == READ_HEAD_ONLY) break;
            Reply reply = handler_(req);
            if (!send_reply(c, reply) || reply.close) break;
        }
        close(c);
    }

    Handler handler_;
    Handler head_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A client connection to 127.0.0.1:port that stays open between requests.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ != -1) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ok() const { return fd_ != -1; }
    int fd() const { return fd_; }
    bool send(const std::string &bytes) { return fd_ != -1 && send_all(fd_, bytes); }
    // Reads one response: its header, and a body by Content-Length, chunks
    // (kept as they came) or until close.  "" when no header came.
    std::string response(int timeout_ms = 10000) {
        if (fd_ == -1 || !read_until_text(fd_, buf_, "\r\n\r\n", timeout_ms)) return "";
        size_t end = buf_.find("\r\n\r\n") + 4;
        std::string head = buf_.substr(0, end);
        std::string out;
        if (head.compare(0, 12, "HTTP/1.1 100") == 0 || head.compare(0, 12, "HTTP/1.1 304") == 0 ||
            head.compare(0, 12, "HTTP/1.1 204") == 0 || head_only_) {
            out = head;
            buf_.erase(0, end);
            return out;
        }
        std::string length = header_value(head, "Content-Length");
        if (strcasecmp(header_value(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
            read_until_text(fd_, buf_, "\r\n0\r\n\r\n", timeout_ms);
            size_t last = buf_.find("\r\n0\r\n\r\n", end);
            size_t stop = last == std::string::npos ? buf_.size() : last + 7;
            out = buf_.substr(0, stop);
            buf_.erase(0, stop);
        } else if (!length.empty()) {
            size_t n = strtoul(length.c_str(), nullptr, 10);
            read_until(fd_, buf_, end + n, timeout_ms);
            size_t stop = std::min(buf_.size(), end + n);
            out = buf_.substr(0, stop);
            buf_.erase(0, stop);
        } else {
            read_until(fd_, buf_, SIZE_MAX, timeout_ms);
            out.swap(buf_);
        }
        return out;
    }
    // The next response is to a HEAD request: its header alone.
    void head_only(bool on) { head_only_ = on; }
    // Whether the proxy closed the connection (within timeout_ms).
    bool closed(int timeout_ms = 5000) {
        if (fd_ == -1) return true;
        auto t0 = Clock::now();
        char block[4096];
        while (ms_since(t0) < timeout_ms) {
            if (!wait_readable(fd_, 50)) continue;
            ssize_t n = recv(fd_, block, sizeof block, 0);
            if (n <= 0) return true;
            buf_.append(block, (size_t)n);
        }
        return false;
    }
    // Reads whatever arrives until close or timeout_ms.
    std::string rest(int timeout_ms = 5000) {
        read_until(fd_, buf_, SIZE_MAX, timeout_ms);
        std::string out;
        out.swap(buf_);
        return out;
    }

private:
    int fd_ = -1;
    bool head_only_ = false;
    std::string buf_;
};

// The body of a response text (after its header).
inline std::string body_of(const std::string &resp) {
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? "" : resp.substr(at + 4);
}

inline std::string status_of(const std::string &resp) { return resp.substr(0, resp.find("\r\n")); }

}  // namespace origin
