#pragma once
// Loopback peers for tests, and one raw client: a listener, a server that
// runs a handler per connection, a scripted HTTP origin, an echo server,
// and a client that keeps its connection between requests.  Header-only,
// so unit tests use them too.  Every listener binds a port below the
// ephemeral range, every loop is bounded and every wait has a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;

inline long ms_since(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

namespace detail {

// Test ports come from below the kernel's ephemeral range (32768 and up),
// so no outgoing connection can take one between a probe and its bind.
// Listeners the harness opens bind in one half and keep their port; the
// other half is for free_port(), whose pick a peer binds only later, so no
// listener of a test running alongside can take it in between.
constexpr int kListenerPorts = 20000;
constexpr int kPeerPorts = 26000;
constexpr int kPortSpan = 6000;
constexpr int kPortTries = 200;

// Candidate ports of the half that starts at low: from a start drawn once
// per process, one after another, so tests running side by side rarely
// meet and one test never gets the same port twice.
inline int next_port_candidate(int low) {
    static std::atomic<unsigned> next{std::random_device{}()};
    return low + (int)(next++ % (unsigned)kPortSpan);
}

inline bool ipv4(const std::string &ip, int port, struct sockaddr_in *a) {
    *a = {};
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

inline Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Milliseconds left until deadline, at least 0.
inline int left_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)left : 0;
}

// Polls pred every 10 ms until it holds or timeout_ms passes.
inline bool poll_until(const std::function<bool()> &pred, int timeout_ms) {
    auto t0 = Clock::now();
    do {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (ms_since(t0) < timeout_ms);
    return pred();
}

// Value of a header line in head (name without regard to case), or "".
inline std::string header_in(const std::string &head, const std::string &name) {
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

}  // namespace detail

// Whether fd is readable within timeout_ms.
inline bool wait_readable(int fd, int timeout_ms);
// Writes all of bytes; false when the peer is gone.
inline bool send_all(int fd, const std::string &bytes);
// Reads from fd into buf until buf holds need bytes from its start, the peer
// closes or timeout_ms passes.  False unless need was reached.
inline bool read_until(int fd, std::string &buf, size_t need, int timeout_ms);
// Reads until text appears in buf (false on close or time-out).
inline bool read_until_text(int fd, std::string &buf, const std::string &text, int timeout_ms);

// A UNIX-domain socket path to listen on.
struct UnixPath {
    std::string path;
};

// A listening socket: TCP on a loopback address, on a port below the
// ephemeral range (port 0: probed a bounded number of times), or UNIX.
class Listener {
public:
    explicit Listener(const std::string &ip = "127.0.0.1", int port = 0);
    explicit Listener(const UnixPath &where);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool ok() const { return fd_ != -1; }
    int port() const { return port_; }
    int fd() const { return fd_; }
    // One accepted connection, or -1 after timeout_ms.
    int accept_one(int timeout_ms);
private:
    int fd_ = -1;
    int port_ = 0;
};

// One accepted connection, with what was read from it and not used yet.
// Every read has a time-out; none of them throws.
struct Link {
    int fd = -1;
    int index = 0;      // 1 for the first connection its server accepted, ...
    std::string in;     // read and not yet taken
    bool eof = false;   // the peer closed the connection
    bool reset = false; // ... with a reset

    // One read into in, waiting at most timeout_ms; false at the end of the
    // stream or on time-out.
    bool fill(int timeout_ms);
    // The header block up to and with its empty line, taken out of in; ""
    // when the peer closed or ms passed first.
    std::string header(int ms);
    // Exactly n bytes; "" when they did not all come.
    std::string body(size_t n, int ms);
    // One line with its "\n"; "" when none came whole.
    std::string line(int ms);
    // Up to n bytes; fewer at the peer's close or after ms.
    std::string take(size_t n, int ms);
    // Whether text has arrived in in within ms.
    bool until(const std::string &text, int ms);
    bool send_all(const std::string &text);
};

// A listener whose connections each run handler in a thread of their own,
// until the handler returns or the server stops.  Stopping shuts the open
// connections down, so a handler blocked in a read returns at once.  The
// server serves for at most kLifeMs.
class Server {
public:
    using Handler = std::function<void(Link &)>;
    static constexpr int kLifeMs = 300000;

    explicit Server(Handler handler, const std::string &ip = "127.0.0.1", int port = 0);
    Server(Handler handler, const UnixPath &where);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool ok() const { return listener_.ok(); }
    int port() const { return listener_.port(); }
    // Connections accepted so far, and those whose handler has returned.
    int accepted() const { return accepted_; }
    int handled() const { return handled_; }
    // Waits until n handlers have returned.
    bool wait_handled(int n, int timeout_ms = 10000) const;

private:
    void accept_loop();
    Handler handler_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handled_{0};
    std::mutex lock_;
    std::vector<int> open_;              // descriptors of running handlers, -1 when done
    std::vector<std::thread> workers_;
    std::thread acceptor_;               // last: starts once the rest is made
};

// Echoes every byte of every connection back until the peer closes.
class Echo {
public:
    Echo();
    int port() const { return server_.port(); }
    int connections() const { return server_.accepted(); }
private:
    Server server_;
};

// One request as the scripted origin received it.
struct Request {
    std::string head;    // request line and header lines, up to the empty line
    std::string body;    // de-chunked; empty for a request answered early
    int connection = 0;  // which accepted connection (1, 2, ...) carried it
    std::string line() const { return head.substr(0, head.find("\r\n")); }
    bool has(const std::string &part) const { return head.find(part) != std::string::npos; }
    // Value of a header line (name without regard to case), or "".
    std::string header(const std::string &name) const;
    // The path of the request target, whether absolute or origin form.
    std::string path() const;
};

// Permits a test hands to a scripted peer to let it go on, so the test, not
// a pause, decides when the next piece is sent.  Every wait is bounded.
class Gate {
public:
    // Lets n more waits pass.
    void open(int n = 1) {
        {
            std::lock_guard<std::mutex> g(lock_);
            permits_ += n;
        }
        opened_.notify_all();
    }
    // Takes a permit; false when none came within timeout_ms.
    bool pass(int timeout_ms) {
        std::unique_lock<std::mutex> g(lock_);
        if (!opened_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return permits_ > 0; }))
            return false;
        permits_--;
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    int permits_ = 0;
};

// What to answer: pieces written one after another, then the connection
// kept or closed (a body cut short when the pieces do not complete it).  A
// slow body: each piece but the first waits for a permit of gate, when one
// is given, else for pause_ms; a gate that stays shut ends the connection.
struct Reply {
    std::vector<std::string> pieces;
    int pause_ms = 0;
    std::shared_ptr<Gate> gate;
    bool close = false;
    Reply() = default;
    Reply(std::string bytes, bool close_after = false) : close(close_after) {
        pieces.push_back(std::move(bytes));
    }
};

// A scripted HTTP origin: reads each request (header, and a body framed by
// Content-Length or chunks), records it, and writes what the handler
// returns.  Requests that early() picks are answered as soon as their
// header is in, before their body is read; the body is then read and
// dropped unless the reply closes.  A connection serves at most 1000
// requests and waits at most 20 s for each.
class Origin {
public:
    using Handler = std::function<Reply(const Request &)>;
    using Early = std::function<bool(const Request &)>;

    // Listens on 127.0.0.1:port (0: a probed port below the ephemeral range).
    explicit Origin(Handler handler, int port = 0, Early early = nullptr);
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    int port() const { return server_.port(); }
    std::string url(const std::string &path) const;
    int connections() const { return server_.accepted(); }
    std::vector<Request> requests() const;
    // The requests for path (absolute or origin form), in order.
    std::vector<Request> requests(const std::string &path) const;
    // How many requests have part in their header.
    int count(const std::string &part) const;
    // Waits until n requests arrived.
    bool wait_requests(size_t n, int timeout_ms = 5000) const;
    // Called once a request header is in, before its body is read: its
    // pieces go first (an interim answer, or an early final one), and with
    // close the connection ends without the body being read (the request
    // is recorded without it).  Set before the first request is made.
    void on_head(Handler head) { head_ = std::move(head); }

private:
    static constexpr int kWaitMs = 20000;
    static constexpr int kRequestsPerConnection = 1000;
    void serve(Link &link);
    bool read_body(Link &link, Request &req);
    bool send_reply(Link &link, const Reply &reply);
    Handler handler_;
    Handler head_;
    Early early_;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    Server server_;   // last: its threads use the members above
};

// One parsed response.
struct Response {
    bool complete = false;  // status line, header and the whole declared body
    int status = 0;
    std::string head;       // status line and header lines
    std::string body;
    // Value of a header line (name compared ignoring case), "" when absent.
    std::string header(const std::string &name) const;
};

// A raw client connection to ip:port that can carry one request after
// another.  Bytes read and not yet taken stay in extra().
class Client {
public:
    explicit Client(int port, const std::string &ip = "127.0.0.1");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ok() const { return link_.fd != -1; }
    bool connected() const { return ok(); }
    int fd() const { return link_.fd; }
    bool send(const std::string &bytes);
    // No more bytes go to the peer; reading goes on.
    void shutdown_write();

    // One response as text: its header, and a body by Content-Length,
    // chunks (kept as they came) or until close; the header alone for 100,
    // 204, 304 and after head_only(true).  "" when no header came.
    std::string response(int timeout_ms = 10000);
    // The next responses answer HEAD requests: their header alone.
    void head_only(bool on) { head_only_ = on; }
    // One response parsed: the header, then Content-Length bytes of body
    // (none for the answer to a HEAD request).
    Response read_response(int timeout_ms = 5000, bool head = false);

    // Whether the peer closed the connection within timeout_ms; bytes that
    // arrive meanwhile are kept in extra().
    bool closed(int timeout_ms = 5000);
    bool closed_by_peer(int timeout_ms = 5000) { return closed(timeout_ms); }
    // Reads until text has arrived; false on close, reset or time-out.
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    // Reads until the peer ends the connection (or timeout_ms); true when
    // it ended with a reset.  What came is in extra().
    bool read_to_end(int timeout_ms = 10000);
    // Whatever arrives until close or timeout_ms, taken.
    std::string rest(int timeout_ms = 5000);
    const std::string &extra() const { return link_.in; }

private:
    Link link_;
    bool head_only_ = false;
};


inline bool wait_readable(int fd, int timeout_ms) {
    Clock::time_point deadline = detail::after(timeout_ms);
    for (int tries = 0; tries < 1000; tries++) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, detail::left_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
    return false;
}

inline bool send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w == -1 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

inline bool read_until(int fd, std::string &buf, size_t need, int timeout_ms) {
    Clock::time_point deadline = detail::after(timeout_ms);
    char block[16384];
    while (buf.size() < need) {
        if (detail::left_ms(deadline) <= 0 || !wait_readable(fd, detail::left_ms(deadline))) return false;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        buf.append(block, (size_t)n);
    }
    return true;
}

inline bool read_until_text(int fd, std::string &buf, const std::string &text, int timeout_ms) {
    Clock::time_point deadline = detail::after(timeout_ms);
    char block[16384];
    while (buf.find(text) == std::string::npos) {
        if (detail::left_ms(deadline) <= 0 || !wait_readable(fd, detail::left_ms(deadline))) return false;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        buf.append(block, (size_t)n);
    }
    return true;
}

inline Listener::Listener(const std::string &ip, int port) {
    for (int tries = 0; tries < (port == 0 ? detail::kPortTries : 1); tries++) {
        const int candidate = port == 0 ? detail::next_port_candidate(detail::kListenerPorts) : port;
        struct sockaddr_in a;
        if (!detail::ipv4(ip, candidate, &a)) return;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s == -1) return;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 && listen(s, 64) == 0) {
            fd_ = s;
            port_ = candidate;
            return;
        }
        close(s);
    }
}

inline Listener::Listener(const UnixPath &where) {
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (where.path.size() >= sizeof a.sun_path) return;
    memcpy(a.sun_path, where.path.c_str(), where.path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1) return;
    if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 && listen(s, 64) == 0) {
        fd_ = s;
        return;
    }
    close(s);
}

inline Listener::~Listener() {
    if (fd_ != -1) close(fd_);
}

inline int Listener::accept_one(int timeout_ms) {
    if (fd_ == -1 || !wait_readable(fd_, timeout_ms)) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool Link::fill(int timeout_ms) {
    if (fd == -1 || eof || !wait_readable(fd, timeout_ms)) return false;
    char block[16384];
    ssize_t n;
    do {
        n = recv(fd, block, sizeof block, 0);
    } while (n == -1 && errno == EINTR);
    if (n <= 0) {
        reset = n == -1 && errno == ECONNRESET;
        eof = true;
        return false;
    }
    in.append(block, (size_t)n);
    return true;
}

inline std::string Link::header(int ms) {
    if (!until("\r\n\r\n", ms)) return "";
    size_t end = in.find("\r\n\r\n") + 4;
    std::string block = in.substr(0, end);
    in.erase(0, end);
    return block;
}

inline std::string Link::body(size_t n, int ms) {
    Clock::time_point deadline = detail::after(ms);
    while (in.size() < n)
        if (!fill(detail::left_ms(deadline))) return "";
    std::string b = in.substr(0, n);
    in.erase(0, n);
    return b;
}

inline std::string Link::line(int ms) {
    if (!until("\n", ms)) return "";
    size_t end = in.find('\n') + 1;
    std::string l = in.substr(0, end);
    in.erase(0, end);
    return l;
}

inline std::string Link::take(size_t n, int ms) {
    Clock::time_point deadline = detail::after(ms);
    while (in.size() < n && fill(detail::left_ms(deadline))) {
    }
    std::string b = in.substr(0, std::min(n, in.size()));
    in.erase(0, b.size());
    return b;
}

inline bool Link::until(const std::string &text, int ms) {
    Clock::time_point deadline = detail::after(ms);
    while (in.find(text) == std::string::npos)
        if (!fill(detail::left_ms(deadline))) return false;
    return true;
}

inline bool Link::send_all(const std::string &text) { return fd != -1 && harness::send_all(fd, text); }

inline Server::Server(Handler handler, const std::string &ip, int port)
    : handler_(std::move(handler)), listener_(ip, port) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

inline Server::Server(Handler handler, const UnixPath &where) : handler_(std::move(handler)), listener_(where) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

inline Server::~Server() {
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (int fd : open_)
            if (fd != -1) shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is gone: nothing adds workers any more.
    for (std::thread &t : workers_) t.join();
}

inline bool Server::wait_handled(int n, int timeout_ms) const {
    return detail::poll_until([&] { return handled_ >= n; }, timeout_ms);
}

inline void Server::accept_loop() {
    auto t0 = Clock::now();
    while (listener_.ok() && !stop_ && ms_since(t0) < kLifeMs) {
        int c = listener_.accept_one(50);
        if (c == -1) continue;
        const int index = ++accepted_;
        std::lock_guard<std::mutex> g(lock_);
        const size_t slot = open_.size();
        open_.push_back(c);
        workers_.emplace_back([this, c, index, slot] {
            Link link;
            link.fd = c;
            link.index = index;
            try {
                handler_(link);
            } catch (...) {
                ADD_FAILURE() << "a loopback peer's handler threw";
            }
            {
                std::lock_guard<std::mutex> g2(lock_);
                open_[slot] = -1;
            }
            close(c);
            handled_++;
        });
    }
}

inline Echo::Echo()
    : server_([](Link &l) {
          for (int i = 0; i < 100000 && l.fill(30000); i++) {
              if (!l.send_all(l.in)) return;
              l.in.clear();
          }
      }) {}

inline std::string Request::header(const std::string &name) const { return detail::header_in(head, name); }

inline std::string Request::path() const {
    const std::string l = line();
    size_t a = l.find(' ');
    if (a == std::string::npos) return "";
    std::string target = l.substr(a + 1, l.find(' ', a + 1) - a - 1);
    size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    size_t slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

inline Origin::Origin(Handler handler, int port, Early early)
    : handler_(std::move(handler)), early_(std::move(early)),
      server_([this](Link &l) { serve(l); }, "127.0.0.1", port) {}

inline std::string Origin::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

inline std::vector<Request> Origin::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

inline std::vector<Request> Origin::requests(const std::string &path) const {
    std::vector<Request> out;
    for (const Request &r : requests())
        if (r.path() == path) out.push_back(r);
    return out;
}

inline int Origin::count(const std::string &part) const {
    int n = 0;
    for (const Request &r : requests()) n += r.has(part);
    return n;
}

inline bool Origin::wait_requests(size_t n, int timeout_ms) const {
    return detail::poll_until([&] { return requests().size() >= n; }, timeout_ms);
}

inline bool Origin::read_body(Link &link, Request &req) {
    if (strcasecmp(req.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        for (int chunks = 0; chunks < 100000; chunks++) {
            const std::string size_line = link.line(kWaitMs);
            if (size_line.empty()) return false;
            const size_t size = strtoul(size_line.c_str(), nullptr, 16);
            if (size == 0) return !link.line(kWaitMs).empty();  // the empty line after the last chunk
            const std::string data = link.body(size + 2, kWaitMs);
            if (data.empty()) return false;
            req.body += data.substr(0, size);
        }
        return false;
    }
    const std::string length = req.header("Content-Length");
    if (length.empty()) return true;
    const size_t n = strtoul(length.c_str(), nullptr, 10);
    if (n == 0) return true;
    req.body = link.body(n, kWaitMs);
    return !req.body.empty();
}

inline bool Origin::send_reply(Link &link, const Reply &reply) {
    for (size_t p = 0; p < reply.pieces.size(); p++) {
        if (p > 0 && reply.gate) {
            if (!reply.gate->pass(kWaitMs)) return false;
        } else if (p > 0 && reply.pause_ms > 0) {
            // Only makes separate segments likely; no outcome may hang
            // on its length.
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
        }
        if (!link.send_all(reply.pieces[p])) return false;
    }
    return true;
}

inline void Origin::serve(Link &link) {
    for (int i = 0; i < kRequestsPerConnection; i++) {
        Request req;
        req.connection = link.index;
        req.head = link.header(kWaitMs);
        if (req.head.empty()) return;
        if (head_) {
            const Reply first = head_(req);
            if (!send_reply(link, first) || first.close) {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(req);
                return;
            }
        }
        const bool early = early_ && early_(req);
        if (!early && !read_body(link, req)) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(req);
        }
        const Reply reply = handler_(req);
        if (!send_reply(link, reply) || reply.close) return;
        Request dropped = req;
        if (early && !read_body(link, dropped)) return;
    }
}

inline std::string Response::header(const std::string &name) const {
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

inline Client::Client(int port, const std::string &ip) {
    struct sockaddr_in a;
    if (!detail::ipv4(ip, port, &a)) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1) return;
    if (connect(s, (struct sockaddr *)&a, sizeof a) == 0) {
        link_.fd = s;
        return;
    }
    close(s);
}

inline Client::~Client() {
    if (link_.fd != -1) close(link_.fd);
}

inline bool Client::send(const std::string &bytes) { return ok() && send_all(link_.fd, bytes); }

inline void Client::shutdown_write() {
    if (ok()) shutdown(link_.fd, SHUT_WR);
}

inline std::string Client::response(int timeout_ms) {
    std::string &buf = link_.in;
    if (!ok() || !link_.until("\r\n\r\n", timeout_ms)) return "";
    const size_t end = buf.find("\r\n\r\n") + 4;
    const std::string head = buf.substr(0, end);
    std::string out;
    if (head.compare(0, 12, "HTTP/1.1 100") == 0 || head.compare(0, 12, "HTTP/1.1 304") == 0 ||
        head.compare(0, 12, "HTTP/1.1 204") == 0 || head_only_) {
        buf.erase(0, end);
        return head;
    }
    const std::string length = detail::header_in(head, "Content-Length");
    if (strcasecmp(detail::header_in(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
        link_.until("\r\n0\r\n\r\n", timeout_ms);
        size_t last = buf.find("\r\n0\r\n\r\n", end);
        size_t stop = last == std::string::npos ? buf.size() : last + 7;
        out = buf.substr(0, stop);
        buf.erase(0, stop);
    } else if (!length.empty()) {
        const size_t n = strtoul(length.c_str(), nullptr, 10);
        Clock::time_point deadline = detail::after(timeout_ms);
        while (buf.size() < end + n && link_.fill(detail::left_ms(deadline))) {
        }
        size_t stop = std::min(buf.size(), end + n);
        out = buf.substr(0, stop);
        buf.erase(0, stop);
    } else {
        out = rest(timeout_ms);
    }
    return out;
}

inline Response Client::read_response(int timeout_ms, bool head) {
    Response r;
    std::string &buf = link_.in;
    Clock::time_point deadline = detail::after(timeout_ms);
    if (!link_.until("\r\n\r\n", timeout_ms)) return r;
    const size_t end = buf.find("\r\n\r\n");
    r.head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    if (r.head.compare(0, 9, "HTTP/1.1 ") != 0 || r.head.size() < 12) return r;
    r.status = atoi(r.head.c_str() + 9);
    const std::string length = r.header("Content-Length");
    const size_t want = length.empty() || head ? 0 : (size_t)strtoull(length.c_str(), nullptr, 10);
    while (buf.size() < want)
        if (!link_.fill(detail::left_ms(deadline))) return r;
    r.body = buf.substr(0, want);
    buf.erase(0, want);
    r.complete = true;
    return r;
}

inline bool Client::closed(int timeout_ms) {
    if (!ok()) return true;
    Clock::time_point deadline = detail::after(timeout_ms);
    while (!link_.eof)
        if (detail::left_ms(deadline) <= 0 || (!link_.fill(detail::left_ms(deadline)) && !link_.eof)) return false;
    return true;
}

inline bool Client::wait_for(const std::string &text, int timeout_ms) { return ok() && link_.until(text, timeout_ms); }

inline bool Client::read_to_end(int timeout_ms) { return closed(timeout_ms) && link_.reset; }

inline std::string Client::rest(int timeout_ms) {
    closed(timeout_ms);
    std::string out;
    out.swap(link_.in);
    return out;
}


}  // namespace harness

// The names HTTP tests use, and the texts they build and take apart.
namespace origin {

using harness::Clock;
using harness::ms_since;
using harness::read_until;
using harness::read_until_text;
using harness::send_all;
using harness::wait_readable;

using Request = harness::Request;
using Reply = harness::Reply;
using Origin = harness::Origin;
using Client = harness::Client;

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

// Value of a header line in head (name without regard to case), or "".
inline std::string header_value(const std::string &head, const std::string &name) {
    Request r;
    r.head = head;
    return r.header(name);
}

// The body of a response text (after its header).
inline std::string body_of(const std::string &resp) {
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? "" : resp.substr(at + 4);
}

inline std::string status_of(const std::string &resp) { return resp.substr(0, resp.find("\r\n")); }

}  // namespace origin
