/*
 * Tests the Socket TLS client layer against peers that the test controls: an in-process Origin
 * thread on loopback that speaks TLS or deliberately does not, and the openssl command-line server
 * run as a child process. The suite fixture runs the openssl tool once in a temporary directory to
 * make a self-signed EC certificate and key. It builds one server SSL_CTX from them, which every
 * Origin shares, and deletes the files at the end. Each test connects a plain descriptor, wraps it
 * in a Socket and calls Encrypt. It then checks keep-alive reads, the server name sent, the state
 * left by a failed handshake, and write and read time-outs. Origin, Peer and wait_pid bound their
 * waits, so a stuck peer fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "socket.h"
#include "ssl.h"
#include "test_support.h"

namespace {

// A peer that vanishes mid-write must not end the test process; the
// program itself handles the signal.
const bool kPipeIgnored = (signal(SIGPIPE, SIG_IGN), true);

// Byte values depend on both the position and the seed, so bodies of different sizes differ and a
// shifted or missing byte changes the comparison; for example, n=3 and seed=0 give 0, 31, 62.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 31 + seed) & 0xff);
    return s;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// log polling loop treats as "not yet".
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for pid with bounded polling; returns its status, or -1 when it
// did not end in time.
int wait_pid(pid_t pid, int timeout_ms) {
    // Checks with WNOHANG every 20 ms instead of blocking; a timeout_ms of 5000 makes up to 251
    // checks. A waitpid error, such as a child that was already reaped, also returns -1.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == -1) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Starts argv in dir with stdout to out_path; returns its pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &out_path) {
    // The child changes into dir so that relative output names like key.pem land there. Exit code
    // 127 on any setup failure makes the parent's status check fail.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Stdin comes from /dev/null so the tool never waits for input. If the log cannot be
        // opened, stdout and stderr go to /dev/null too.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out == -1 ? null : out, 1);
        dup2(out == -1 ? null : out, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Only reached when execvp fails, for example when the program is not on PATH.
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// A peer process, ended by its own pid when the test leaves: TERM, a
// bounded wait, then KILL.
struct Peer {
    pid_t pid = -1;
    bool reaped = false;
    // Does nothing when no child was started or when wait() has already collected it. Signalling a
    // pid that was already reaped could reach an unrelated process that reused it.
    ~Peer() {
        if (pid <= 0 || reaped) return;
        kill(pid, SIGTERM);
        // SIGKILL is sent only if the child has not ended within 5 s of SIGTERM.
        if (wait_pid(pid, 5000) != -1) return;
        kill(pid, SIGKILL);
        wait_pid(pid, 5000);
    }
    // Waits for the peer to end by itself; its status, or -1.
    int wait(int timeout_ms) {
        // Only a real status counts as reaped. After a timeout the destructor still terminates the
        // child.
        int status = wait_pid(pid, timeout_ms);
        if (status != -1) reaped = true;
        return status;
    }
};

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back. The
// socket is closed so that openssl s_server can bind that same port.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A TLS origin in the test process: one connection, then it ends by
// itself.  Every wait it makes is bounded.
class Origin {
public:
    // Chooses how run() treats its single accepted connection.
    enum Mode {
        SERVE,   // answers "GET /N" with N body bytes, keep-alive
        STALL,   // completes the handshake, then never reads
        PLAIN,   // answers in plain text and closes
        SILENT,  // accepts and says nothing
    };
    // The stop pipe and the listener exist before the thread starts, so run() and finish() never
    // see unset descriptors, and port is ready once the constructor returns.
    Origin(SSL_CTX *ctx, Mode mode) : ctx_(ctx), mode_(mode) {
        EXPECT_EQ(0, pipe(stop_));
        listen_ = loopback_listener(4, &port);
        thread_ = std::thread([this] { run(); });
    }
    // Tells a waiting origin to finish, and joins it.
    void finish() {
        if (!thread_.joinable()) return;
        if (write(stop_[1], "x", 1) != 1) {}
        thread_.join();
    }
    // finish() runs first so the thread has stopped using listen_ and stop_ before they are
    // closed.
    ~Origin() {
        finish();
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
    }

    // Set before the thread starts; tests connect to it.
    int port = 0;
    // Read these after finish().
    std::string sni;
    // These are written by the origin thread. The join in finish() is what makes them safe to
    // read.
    bool close_notify = false;
    int requests = 0;

private:
    // Returns when the stop byte arrives or after 20 s, whichever comes first.
    void wait_stop() {
        pollfd p{stop_[0], POLLIN, 0};
        poll(&p, 1, 20000);
    }

    // Serves at most one connection. If no client arrives within 20 s, it returns without
    // accepting.
    void run() {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        int fd = accept(listen_, nullptr, nullptr);
        if (fd == -1) return;
        // 10 s receive and send time-outs bound every blocking SSL_accept, SSL_read and SSL_write
        // on this descriptor.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (mode_ == SILENT) {
            wait_stop();
        } else if (mode_ == PLAIN) {
            // The size minus one leaves out the terminating NUL. The client's handshake receives
            // these non-TLS bytes instead of a ServerHello.
            const char answer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            if (write(fd, answer, sizeof answer - 1) < 0) {}
        } else {
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // The name is recorded only after a completed handshake, so a failed handshake leaves
            // sni empty.
            if (SSL_accept(ssl) == 1) {
                const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                if (name != nullptr) sni = name;
                if (mode_ == STALL) wait_stop();
                else serve(ssl);
            }
            SSL_free(ssl);
        }
        close(fd);
    }

    // Handles pipelined keep-alive requests on one connection. It is capped at 32 requests and
    // 1000 loop rounds so that a confused client cannot keep it running.
    void serve(SSL *ssl) {
        std::string in;
        char block[4096];
        for (int round = 0; round < 1000 && requests < 32; round++) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                int r = SSL_read(ssl, block, sizeof block);
                if (r <= 0) {
                    // close_notify is true only when the client sent a TLS close alert. A bare TCP
                    // close or a time-out yields another error code and leaves it false.
                    close_notify = SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
                    return;
                }
                in.append(block, (size_t)r);
                continue;
            }
            // Offset 5 skips "GET /", and strtoul stops at the following space; "GET /8193
            // HTTP/1.1" gives 8193. Headers are only searched for their end, never parsed.
            size_t n = strtoul(in.c_str() + 5, nullptr, 10);  // "GET /N"
            // Drops only this request's headers and keeps any bytes of the next pipelined request.
            in.erase(0, end + 4);
            requests++;
            // Header and body in one write: the client's first read leaves
            // decoded bytes inside the SSL layer.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                                 "\r\n\r\n" + pattern(n, (unsigned)n);
            // A short or failed write ends the connection.
            if (SSL_write(ssl, answer.data(), (int)answer.size()) != (int)answer.size()) return;
        }
    }

    // Borrowed from the fixture and not freed here.
    SSL_CTX *ctx_;
    Mode mode_;
    int listen_ = -1;
    // Self-pipe: finish() writes to [1], and wait_stop polls [0].
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Reads one response; returns the body, or "<failed>" when any step failed.
std::string read_response(Socket &s, std::string *status) {
    char line[512];
    if (s.GetLine(line, sizeof line, 10) <= 0) return "<failed>";
    *status = line;
    long length = -1;
    for (int i = 0; i < 32; i++) {
        if (s.GetLine(line, sizeof line, 10) <= 0) return "<failed>";
        if (strcmp(line, "\r\n") == 0) break;
        // Matched without regard to case; strtol skips the space after the colon.
        if (strncasecmp(line, "Content-Length:", 15) == 0) length = strtol(line + 15, nullptr, 10);
    }
    std::string body;
    std::vector<char> buf(65536);
    // With a known length, each read asks only for what remains, so it never consumes bytes of the
    // next keep-alive response; a length of 100000 reads 65536 and then 34464. Without a length it
    // reads until Read returns 0.
    for (int i = 0; i < 100000; i++) {
        if (length >= 0 && (long)body.size() >= length) break;
        int want = (int)buf.size();
        if (length >= 0 && length - (long)body.size() < want) want = (int)(length - (long)body.size());
        int r = s.Read(buf.data(), want, 10);
        if (r == 0 && length < 0) break;
        if (r <= 0) return "<failed>";
        body.append(buf.data(), (size_t)r);
    }
    return body;
}

}  // namespace

class Tls : public ::testing::Test {
protected:
    // Runs once for the suite. openssl req writes an unencrypted (-nodes) P-256 key and a
    // self-signed certificate into dir_, and its log is shown if it fails.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/velkaro-tls-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        pid_t pid = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out",
                           "cert.pem", "-days", "2", "-subj", "/CN=velkaro-test"},
                          dir_, dir_ + "/req.log");
        int status = wait_pid(pid, 30000);
        // A timeout returns -1, which WIFEXITED rejects, so a hung openssl also fails here.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir_ + "/req.log");
        ctx_ = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx_, (dir_ + "/cert.pem").c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx_, (dir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM));
    }
    // Removes each fixed file name that any test in the suite may create. rmdir only succeeds if
    // no other file is left behind.
    static void TearDownTestSuite() {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        for (const char *f : {"key.pem", "cert.pem", "req.log", "body", "s_server.log"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    static std::string dir_;
    static SSL_CTX *ctx_;
};
std::string Tls::dir_;
SSL_CTX *Tls::ctx_ = nullptr;

// Bodies that end inside a TLS record arrive at once over one keep-alive
// connection, the server saw the name, and closing says close_notify.
TEST_F(Tls, KeepAliveBodiesArriveIntact) {
    Origin origin(ctx_, Origin::SERVE);
    int fd = connect_loopback(origin.port);
    ASSERT_GE(fd, 0);
    auto s = std::make_unique<Socket>(fd);
    ASSERT_TRUE(s->Encrypt(1, "origin.velkaro.test"));
    EXPECT_EQ(1, s->ssl_on);
    // Sizes cover an empty body, bodies just below and above 8192, one full 16384-byte TLS record
    // and a body spanning several records, all on one connection.
    for (size_t n : {0, 8191, 8193, 16384, 100000}) {
        SCOPED_TRACE(n);
        EXPECT_GT(s->PutSock("GET /%zu HTTP/1.1\r\nHost: origin.velkaro.test\r\n\r\n", n), 0);
        ASSERT_EQ(0, s->Flush());
        std::string status;
        std::string body = read_response(*s, &status);
        EXPECT_EQ("HTTP/1.1 200 OK\r\n", status);
        ASSERT_EQ(n, body.size());
        EXPECT_TRUE(body == pattern(n, (unsigned)n));
        // Zero means read_response took exactly the body and left nothing behind to corrupt the
        // next response.
        EXPECT_EQ(0u, s->Buffered());
    }
    // Destroying the Socket first closes the client side, so the origin's SSL_read returns and can
    // record close_notify before finish() joins the thread.
    s.reset();
    origin.finish();
    EXPECT_EQ(5, origin.requests);
    EXPECT_EQ("origin.velkaro.test", origin.sni);
    EXPECT_TRUE(origin.close_notify);
}

// Host names are sent as SNI with a trailing dot removed. IP literals, bracketed or not, and a
// null host send nothing, which leaves sni at its empty default.
TEST_F(Tls, ServerNameOnlyForNames) {
    struct Case {
        const char *host;
        const char *sni;
    };
    const Case cases[] = {
        {"origin.velkaro.test", "origin.velkaro.test"},
        {"origin.velkaro.test.", "origin.velkaro.test"},
        {"127.0.0.1", ""},
        {"::1", ""},
        {"[::1]", ""},
        {nullptr, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.host == nullptr ? "(none)" : tc.host);
        // A new Origin per case, because each Origin accepts only one connection.
        Origin origin(ctx_, Origin::SERVE);
        int fd = connect_loopback(origin.port);
        ASSERT_GE(fd, 0);
        {
            Socket s(fd);
            ASSERT_TRUE(s.Encrypt(1, tc.host));
            EXPECT_GT(s.PutSock("GET /10 HTTP/1.1\r\n\r\n"), 0);
            EXPECT_EQ(0, s.Flush());
            std::string status;
            EXPECT_EQ(pattern(10, 10), read_response(s, &status));
        }
        origin.finish();
        EXPECT_EQ(tc.sni, origin.sni);
    }
}

// The system's own TLS server, told to refuse any other server name.
TEST_F(Tls, OpensslServerGetsTheServerName) {
    std::string body = pattern(100000, 4);
    {
        std::ofstream out(dir_ + "/body", std::ios::binary);
        out << body;
    }
    int port = free_port();
    std::string log = dir_ + "/s_server.log";
    Peer server;
    // -WWW serves files from dir_, so GET /body returns the body file. The -servername options
    // reject any other name, -cert2/-key2 give the certificate for the matching name, and -naccept
    // 2 ends the server after the two cases.
    server.pid = spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                       "-cert", "cert.pem", "-key", "key.pem", "-cert2", "cert.pem", "-key2",
                       "key.pem", "-servername", "sni.velkaro.test", "-servername_fatal", "-WWW",
                       "-naccept", "2"},
                      dir_, log);
    ASSERT_GT(server.pid, 0);
    bool up = false;
    // Polls the log for up to 250 x 20 ms = 5 s until the server reports that it is listening.
    for (int i = 0; i < 250 && !up; i++) {
        up = read_file(log).find("ACCEPT") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(up) << read_file(log);

    struct Case {
        const char *host;
        bool ok;
    };
    const Case cases[] = {{"sni.velkaro.test", true}, {"other.velkaro.test", false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.host);
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        Socket s(fd);
        s.SetWriteTimeout(10);
        EXPECT_EQ(tc.ok, s.Encrypt(1, tc.host));
        // A rejected name must leave the Socket as plain TCP, with no SSL object kept.
        if (!tc.ok) {
            EXPECT_EQ(0, s.ssl_on);
            EXPECT_EQ(nullptr, s.ssl);
            continue;
        }
        EXPECT_GT(s.PutSock("GET /body HTTP/1.0\r\n\r\n"), 0);
        EXPECT_EQ(0, s.Flush());
        std::string status;
        EXPECT_TRUE(read_response(s, &status) == body);
        EXPECT_NE(std::string::npos, status.find(" 200 "));
    }
    // It ends by itself after the two connections, which flushes its log.
    EXPECT_NE(-1, server.wait(10000));
    EXPECT_NE(std::string::npos,
              read_file(log).find("Hostname in TLS extension: \"sni.velkaro.test\""))
        << read_file(log);
}

// PLAIN answers with non-TLS bytes. SILENT never answers until finish() writes its stop byte, so
// Encrypt has to give up by itself. Both cases must return the Socket to its plain state, and a
// second Encrypt on that connection fails as well.
TEST_F(Tls, HandshakeFailureLeavesThePlainSocket) {
    for (Origin::Mode mode : {Origin::PLAIN, Origin::SILENT}) {
        SCOPED_TRACE(mode == Origin::PLAIN ? "plain answer" : "silent peer");
        Origin origin(ctx_, mode);
        int fd = connect_loopback(origin.port);
        ASSERT_GE(fd, 0);
        Socket s(fd);
        s.SetWriteTimeout(1);
        EXPECT_FALSE(s.Encrypt(1, "origin.velkaro.test"));
        EXPECT_EQ(0, s.ssl_on);
        EXPECT_EQ(nullptr, s.ssl);
        EXPECT_FALSE(s.Encrypt(2, "origin.velkaro.test"));
        origin.finish();
    }
}

// The STALL origin never reads. A 64 KiB send buffer makes the writes fill up soon. The loop
// allows up to 8192 x 16384 bytes (128 MiB) before it stops. The failed write must drop pending
// output, fire the error callback once, and make a later Flush fail.
TEST_F(Tls, WriteTimesOutOnAPeerThatStopsReading) {
    Origin origin(ctx_, Origin::STALL);
    int fd = connect_loopback(origin.port);
    ASSERT_GE(fd, 0);
    int size = 65536;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    {
        Socket s(fd);
        s.SetWriteTimeout(1);
        ASSERT_TRUE(s.Encrypt(1, "origin.velkaro.test"));
        int errors = 0;
        // The callback receives &errors as data and counts each SOCKET_EVENT_ERROR.
        s.CallBackAdd([](void *data, int, char *) { (*(int *)data)++; return 0; }, &errors,
                      SOCKET_EVENT_ERROR);
        std::string block = pattern(16384, 1);
        int result = 0;
        for (int i = 0; i < 8192 && result != -1; i++) result = s.Write(block.data(), (int)block.size());
        EXPECT_EQ(-1, result);
        EXPECT_EQ(0u, s.out_len);
        EXPECT_EQ(1, errors);
        EXPECT_EQ(-1, s.Flush());
    }
    origin.finish();
}

// Session tickets make the descriptor readable without any data: the read
// still ends at its time-out.
TEST_F(Tls, ReadTimeOutHoldsWhenOnlyHandshakeRecordsCome) {
    Origin origin(ctx_, Origin::STALL);
    int fd = connect_loopback(origin.port);
    ASSERT_GE(fd, 0);
    {
        Socket s(fd);
        ASSERT_TRUE(s.Encrypt(1, "origin.velkaro.test"));
        char buf[100];
        // With a time-out of 1, Read and GetLine both return -1. Buffered() at zero shows that the
        // ticket records were not counted as data.
        EXPECT_EQ(-1, s.Read(buf, sizeof buf, 1));
        EXPECT_EQ(-1, s.GetLine(buf, sizeof buf, 1));
        EXPECT_EQ(0u, s.Buffered());
    }
    origin.finish();
}

// Checks that the lock arrays are allocated with lock_count[0] starting at zero and are set back
// to null by cleanup, and that repeated ssl_client_ctx() calls return the same pointer.
TEST(Ssl, ThreadSetupAllocatesTheLockArrays) {
    SSL_thread_setup();
    ASSERT_NE(nullptr, lock_cs);
    ASSERT_NE(nullptr, lock_count);
    EXPECT_EQ(0, lock_count[0]);
    EXPECT_NE(0ul, SSL_pthreads_thread_id());
    SSL_thread_cleanup();
    EXPECT_EQ(nullptr, lock_cs);
    EXPECT_EQ(nullptr, lock_count);
    EXPECT_NE(nullptr, ssl_client_ctx());
    EXPECT_EQ(ssl_client_ctx(), ssl_client_ctx());
}
