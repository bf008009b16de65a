// FTP through the real binary against a vsftpd on loopback: file
// downloads in both data-connection modes, directory listing pages, a
// missing file, and commands smuggled into a path.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "harness.h"

namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A vsftpd in the foreground with anonymous access to a directory the test
// fills.  It does not change its root, so URLs carry the directory's full
// path.
class FtpServer {
public:
    harness::TempDir dir;
    harness::Process process;
    int port = 0;
    std::string root;  // the served directory, "<dir>/root"

    // no_anon_password: anonymous logins are complete after USER (230),
    // without a PASS.
    bool start(bool no_anon_password = false) {
        root = dir.file("root");
        std::error_code ec;
        std::filesystem::create_directories(root + "/pub/sub", ec);
        std::filesystem::create_directories(dir.file("empty"), ec);
        dir.write("root/pub/hello.txt", "hello over ftp\n");
        dir.write("root/pub/notes two.txt", "two words\n");
        port = harness::free_port();
        int pasv = harness::free_port();
        std::string conf =
            "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
            "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" + root +
            "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" + std::to_string(pasv) +
            "\npasv_max_port=" + std::to_string(pasv) +
            "\nport_enable=YES\nconnect_from_port_20=NO\nsecure_chroot_dir=" + dir.file("empty") +
            "\nrun_as_launching_user=YES\nwrite_enable=NO\nseccomp_sandbox=NO\nxferlog_enable=NO\n" +
            (no_anon_password ? "no_anon_password=YES\n" : "");
        std::string conf_path = dir.write("vsftpd.conf", conf);
        if (!process.start({"/usr/sbin/vsftpd", conf_path}, dir.file("out"), dir.file("err")))
            return false;
        return harness::wait_until([&] { return harness::can_connect(port); }, 5000);
    }
    ~FtpServer() { process.stop(15, 3000); }

    std::string url(const std::string &path) const {
        return "ftp://127.0.0.1:" + std::to_string(port) + root + path;
    }
};

std::string config(bool passive, const std::string &store) {
    std::string text = harness::bundled_config();
    const std::pair<std::string, std::string> edits[] = {
        {"<passive>true</passive>\n        <timeout>60</timeout>",
         std::string("<passive>") + (passive ? "true" : "false") +
             "</passive>\n        <timeout>5</timeout>"},
        {"<directory>/var/cache/velkaro</directory>", "<directory>" + store + "</directory>"},
    };
    for (const auto &e : edits) {
        size_t at = text.find(e.first);
        EXPECT_NE(std::string::npos, at) << e.first;
        if (at != std::string::npos) text.replace(at, e.first.size(), e.second);
    }
    return text;
}

const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class Running {
public:
    // clocked: the proxy's clock jumps past the start-up pause of the
    // cache once it listens, so that it stores and finds objects.
    explicit Running(bool passive = true, bool clocked = false) {
        if (!clocked) {
            EXPECT_TRUE(proxy.start(config(passive, store.path()), {"-a", store.file("access.log")})) << proxy.log();
            return;
        }
        std::string clock_file = store.write("faketime", "+0\n");
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        // Set for the child only: the environment is copied when it starts.
        setenv("LD_PRELOAD", kFaketime, 1);
        setenv("FAKETIME_TIMESTAMP_FILE", clock_file.c_str(), 1);
        setenv("FAKETIME_NO_CACHE", "1", 1);
        setenv("DONT_FAKE_MONOTONIC", "1", 1);
        setenv("NO_FAKE_STAT", "1", 1);
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        EXPECT_TRUE(proxy.start(config(passive, store.path()), {"-a", store.file("access.log")})) << proxy.log();
        unsetenv("LD_PRELOAD");
        unsetenv("FAKETIME_TIMESTAMP_FILE");
        unsetenv("FAKETIME_NO_CACHE");
        unsetenv("DONT_FAKE_MONOTONIC");
        unsetenv("NO_FAKE_STAT");
        if (asan.empty()) unsetenv("ASAN_OPTIONS");
        else setenv("ASAN_OPTIONS", asan.c_str(), 1);
        store.write("faketime", "+200\n");
    }
    ~Running() {
        proxy.stop();
        std::string log = proxy.log();
        EXPECT_FALSE(harness::has_fatal_marks(log)) << log;
    }
    harness::TempDir store;
    std::string get(const std::string &url) const {
        return harness::http_raw(proxy.port, "GET " + url + " HTTP/1.0\r\n\r\n", 10000);
    }
    harness::Proxy proxy;
};

}  // namespace

TEST(FtpE2e, DownloadsFilesInBothModes) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Running r(passive);
        std::string reply = r.get(ftp.url("/pub/hello.txt"));
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_TRUE(has(reply, "Content-Length: 15")) << reply;
        EXPECT_TRUE(has(reply, "Last-Modified: ")) << reply;
        EXPECT_TRUE(has(reply, "\r\n\r\nhello over ftp\n")) << reply;
        // The name with a blank is decoded for the server.
        reply = r.get(ftp.url("/pub/notes%20two.txt"));
        EXPECT_TRUE(has(reply, "\r\n\r\ntwo words\n")) << reply;
    }
}

// A server that completes an anonymous login at USER (230, no password
// asked) serves files and listings like any other, in both modes.
TEST(FtpE2e, LoginCompleteAfterUser) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start(true)) << harness::read_file(ftp.dir.file("err"));
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Running r(passive);
        std::string reply = r.get(ftp.url("/pub/hello.txt"));
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_TRUE(has(reply, "\r\n\r\nhello over ftp\n")) << reply;
        reply = r.get(ftp.url("/pub/"));
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_TRUE(has(reply, "hello.txt")) << reply;
        EXPECT_FALSE(r.proxy.logged("ftp: connection failed", 0)) << r.proxy.log();
    }
}

TEST(FtpE2e, ListsDirectories) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    Running r;
    std::string reply = r.get(ftp.url("/pub/"));
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_TRUE(has(reply, "Directory listing for ftp://127.0.0.1:" + std::to_string(ftp.port)))
        << reply;
    EXPECT_TRUE(has(reply, "hello.txt")) << reply;
    EXPECT_TRUE(has(reply, "notes two.txt")) << reply;
    EXPECT_TRUE(has(reply, ">sub/</a>")) << reply;
    EXPECT_TRUE(has(reply, "name=\"action\" value=\"rematch\"")) << reply;

    // The regular-expression filter of the form keeps only matching names.
    reply = r.get(ftp.url("/pub/?action=rematch&argument=%5Ehello"));
    EXPECT_TRUE(has(reply, "hello.txt")) << reply;
    EXPECT_FALSE(has(reply, "notes two.txt")) << reply;

    // A directory without its trailing slash is sent to the one with it.
    reply = r.get(ftp.url("/pub"));
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 302", 0)) << reply;
    EXPECT_TRUE(has(reply, "Location: " + ftp.root + "/pub/\r\n")) << reply;
}

TEST(FtpE2e, RefusesMissingFilesAndSmuggledCommands) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    Running r;
    struct Case {
        const char *path;
        const char *status;
    } cases[] = {
        {"/pub/missing.txt", "HTTP/1.1 404"},
        {"/nodir/missing.txt", "HTTP/1.1 404"},
        {"/pub/x%0d%0aDELE%20hello.txt", "HTTP/1.1 400"},
        {"/pub/?action=raw&argument=NOOP%0d%0aDELE%20hello.txt", "HTTP/1.1 400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string reply = r.get(ftp.url(c.path));
        EXPECT_EQ(0u, reply.rfind(c.status, 0)) << reply;
    }
    EXPECT_TRUE(r.proxy.logged("ftp: file not found")) << r.proxy.log();
    EXPECT_TRUE(harness::file_exists(ftp.root + "/pub/hello.txt"));
}

// Only anonymous downloads are kept: the second anonymous request is a hit,
// a download under another name goes to the server every time.
TEST(FtpE2e, CachesAnonymousDownloadsOnly) {
    if (!harness::file_exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed";
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    Running r(true, true);
    std::string first = r.get(ftp.url("/pub/hello.txt"));
    EXPECT_TRUE(has(first, "X-Cache: MISS")) << first;
    std::string second;
    // The object becomes findable once its writer has closed it.
    harness::wait_until([&] {
        second = r.get(ftp.url("/pub/hello.txt"));
        return has(second, "X-Cache: HIT");
    });
    EXPECT_TRUE(has(second, "X-Cache: HIT")) << second;
    EXPECT_TRUE(has(second, "\r\n\r\nhello over ftp\n")) << second;
    // A hit is logged with the body it sent.
    EXPECT_TRUE(harness::wait_until([&] {
        return has(harness::read_file(r.store.file("access.log")),
                   " TCP_HIT/200 15 GET " + ftp.url("/pub/hello.txt") + " ");
    })) << harness::read_file(r.store.file("access.log"));

    const std::string named = "ftp://ftp:guest@127.0.0.1:" + std::to_string(ftp.port) + ftp.root +
                              "/pub/notes%20two.txt";
    for (int i = 0; i < 2; i++) {
        std::string reply = r.get(named);
        EXPECT_TRUE(has(reply, "X-Cache: MISS")) << reply;
        EXPECT_TRUE(has(reply, "two words")) << reply;
    }
}

namespace {

// A scripted control connection for what vsftpd cannot be made to do: it
// logs in anyone, knows every directory, and answers PASV with a refusal
// before it hangs up.
class ScriptedFtp {
public:
    // elsewhere: PASV names 127.0.0.2 while the data port listens on
    // 127.0.0.1 only; otherwise PASV is refused and the connection closed.
    explicit ScriptedFtp(bool elsewhere = false) : elsewhere_(elsewhere) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, (struct sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedFtp() {
        stop_ = true;
        thread_.join();
        close(fd_);
        if (data_fd_ >= 0) close(data_fd_);
    }
    int port = 0;
    std::atomic<int> pasv_seen{0};

private:
    void serve() {
        for (int round = 0; round < 500 && !stop_; round++) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            say(c, "220 ready\r\n");
            std::string buffer;
            for (int step = 0; step < 200 && !stop_; step++) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                char chunk[512];
                ssize_t n = recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, (size_t)n);
                size_t end;
                bool hang_up = false;
                while ((end = buffer.find("\r\n")) != std::string::npos) {
                    std::string cmd = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    if (cmd.rfind("USER", 0) == 0) say(c, "331 password\r\n");
                    else if (cmd.rfind("PASS", 0) == 0) say(c, "230 in\r\n");
                    else if (cmd.rfind("TYPE", 0) == 0) say(c, "200 binary\r\n");
                    else if (cmd.rfind("CWD", 0) == 0) say(c, "250 here\r\n");
                    else if (cmd.rfind("PASV", 0) == 0) {
                        pasv_seen++;
                        if (!elsewhere_) {
                            say(c, "502 no passive mode\r\n");
                            hang_up = true;
                        } else {
                            open_data();
                            std::string reply = "227 Passive (127,0,0,2," +
                                                std::to_string(data_port_ / 256) + "," +
                                                std::to_string(data_port_ % 256) + ")\r\n";
                            say(c, reply.c_str());
                        }
                    } else if (cmd.rfind("LIST", 0) == 0 && data_fd_ >= 0) {
                        say(c, "150 here\r\n");
                        struct pollfd d = {data_fd_, POLLIN, 0};
                        if (poll(&d, 1, 3000) == 1) {
                            int dc = accept(data_fd_, nullptr, nullptr);
                            if (dc >= 0) {
                                say(dc, "-rw-r--r-- 1 a b 5 Jan 01 2020 only.txt\r\n");
                                close(dc);
                            }
                        }
                        close(data_fd_);
                        data_fd_ = -1;
                        say(c, "226 done\r\n");
                    } else say(c, "500 unknown\r\n");
                }
                if (hang_up) break;
            }
            close(c);
        }
    }
    void open_data() {
        if (data_fd_ >= 0) close(data_fd_);
        data_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(data_fd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(data_fd_, 1) == 0 &&
            getsockname(data_fd_, (struct sockaddr *)&a, &len) == 0)
            data_port_ = ntohs(a.sin_port);
    }
    static void say(int c, const char *text) { (void)send(c, text, strlen(text), MSG_NOSIGNAL); }

    int fd_ = -1;
    bool elsewhere_ = false;
    int data_fd_ = -1;
    int data_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// In passive mode a server that never answers 227 fails the listing.
TEST(FtpE2e, ListingFailsWithoutPassiveReply) {
    ScriptedFtp server;
    ASSERT_NE(0, server.port);
    Running r;
    std::string reply = r.get("ftp://127.0.0.1:" + std::to_string(server.port) + "/pub/");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 404", 0)) << reply;
    EXPECT_TRUE(has(reply, "Connection failed")) << reply;
    EXPECT_EQ(1, server.pasv_seen.load());
    EXPECT_TRUE(r.proxy.logged("ftp: failed to LIST GET ftp://127.0.0.1:")) << r.proxy.log();
}

// A passive reply that names another address than the server's own is not
// followed: the data connection goes to the server it came from.
TEST(FtpE2e, PassiveAddressOfAnotherHostIsNotFollowed) {
    ScriptedFtp server(true);
    ASSERT_NE(0, server.port);
    Running r;
    std::string reply = r.get("ftp://127.0.0.1:" + std::to_string(server.port) + "/pub/");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_TRUE(has(reply, "only.txt")) << reply;
    EXPECT_TRUE(r.proxy.logged("ftp: passive address 127.0.0.2 replaced by the server's 127.0.0.1"))
        << r.proxy.log();
}
