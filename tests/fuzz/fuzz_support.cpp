/*
 * Holds the process setup, failure reporting and byte display that every harness uses, plus
 * FuzzWire, which creates a connection and puts its client and server sockets on one end of two
 * socket pairs while the harness keeps the far ends. says writes one side's input and ends it.
 * capture swaps one side's socket for the write end of a pipe and gives the harness the read end.
 * got takes what that far end received, and unread drains what the proxy's own socket still holds.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection.h"
#include "log.h"
#include "main.h"
#include "socket.h"

namespace {

// A peer that has not closed would make a drain wait: every read here has
// a short bound, and the far ends are always closed before draining.
constexpr int kDrainPollMs = 1000;
// Upper bound on loop rounds, so a peer that keeps producing bytes cannot keep a harness looping
// forever.
constexpr int kDrainRounds = 1 << 16;
constexpr int kPipeRoom = 1 << 20;

// Loops because send may take only part of the bytes; a return of zero or an error stops it, and
// the check below then fails.
void put_all(int fd, const std::string &bytes) {
    size_t done = 0;
    for (int i = 0; i < kDrainRounds && done < bytes.size(); i++) {
        ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    FUZZ_CHECK(done == bytes.size(), "the socket pair did not take the whole input");
}

std::string read_all(int fd) {
    std::string out;
    char buf[16384];
    for (int i = 0; i < kDrainRounds; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        // A peer that stays open but silent ends the read after kDrainPollMs instead of blocking.
        if (poll(&p, 1, kDrainPollMs) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace

void fuzz_init() {
    // Later calls return at once.
    static bool done = false;
    if (done) return;
    done = true;
    signal(SIGPIPE, SIG_IGN);
    if (global == nullptr) global = new GLOBAL;
    loglevel = 0;
}

void fuzz_fail(const char *file, int line, const char *what, const std::string &detail) {
    fprintf(stderr, "\n*** property failed at %s:%d: %s\n*** %s\n", file, line, what,
            detail.c_str());
    fflush(stderr);
    abort();
}

std::string fuzz_show(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < 400; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped as well, so every "\x" in the output stands for a byte: a line
        // feed shows as \x0a and '\' as \x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > 400) out += "...";
    return out;
}

FuzzWire::FuzzWire() {
    fuzz_init();
    conn = connection_new();
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0)
        fuzz_fail(__FILE__, __LINE__, "socketpair", strerror(errno));
    // The connection holds the sockets as raw pointers; the destructor takes them back.
    conn->client = std::make_unique<Socket>(a[0]).release();
    client = a[1];
    conn->server = std::make_unique<Socket>(b[0]).release();
    origin = b[1];
}

FuzzWire::~FuzzWire() {
    {
        // Both sockets are deleted at the end of this block; the fields are nulled first, so
        // connection_free is handed a connection with no sockets.
        std::unique_ptr<Socket> c(conn->client), s(conn->server);
        conn->client = conn->server = nullptr;
    }
    connection_free(conn);
    if (client != -1) close(client);
    if (origin != -1) close(origin);
}

void FuzzWire::says(int which, const std::string &bytes) {
    int fd = which == 1 ? origin : client;
    put_all(fd, bytes);
    // Gives the proxy end of stream right after the bytes.
    shutdown(fd, SHUT_WR);
}

void FuzzWire::capture(int which) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) fuzz_fail(__FILE__, __LINE__, "pipe", strerror(errno));
    // Room for every output the harnesses can cause; the system's limit
    // for an unprivileged pipe.
    fcntl(p[1], F_SETPIPE_SZ, kPipeRoom);
    // A reference to the connection's own field, so the assignment replaces its socket; the old
    // one is deleted on return.
    Socket *&s = which == 1 ? conn->server : conn->client;
    std::unique_ptr<Socket> old(s);
    s = std::make_unique<Socket>(p[1]).release();
    int &peer = which == 1 ? origin : client;
    close(peer);
    peer = p[0];
}

std::string FuzzWire::got(int which) {
    Socket *&s = which == 1 ? conn->server : conn->client;
    // The socket is deleted and its field nulled before the peer is read.
    std::unique_ptr<Socket> gone(s);
    s = nullptr;
    gone.reset();
    return read_all(which == 1 ? origin : client);
}

std::string FuzzWire::unread(int which) {
    Socket *s = which == 1 ? conn->server : conn->client;
    std::string out;
    if (s == nullptr) return out;
    char buf[16384];
    for (int i = 0; i < kDrainRounds; i++) {
        int r = s->Read(buf, sizeof buf, 1);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}
