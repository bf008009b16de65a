// FTP through the real binary against a vsftpd on loopback: file
// downloads in both data-connection modes, directory listing pages, a
// missing file, and commands smuggled into a path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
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

std::string config(bool passive) {
    std::string text = harness::bundled_config();
    const std::string from = "<passive>true</passive>\n        <timeout>60</timeout>";
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(),
                     std::string("<passive>") + (passive ? "true" : "false") + "</passive>\n        <timeout>5</timeout>");
    return text;
}

// Starts the proxy of these tests: data connections passive or active, its
// access log and store in its own directory.  clocked: its clock jumps
// past the start-up pause of the cache once it listens, so that it stores
// and finds objects.
bool start_for_ftp(harness::Proxy &proxy, bool passive = true, bool clocked = false) {
    harness::ProxyOptions options({"-a", proxy.dir.file("access.log")});
    options.store = "store";
    options.clocked = clocked;
    return proxy.start(config(passive), options);
}

std::string get(const harness::Proxy &proxy, const std::string &url) {
    return harness::http_raw(proxy.port, "GET " + url + " HTTP/1.0\r\n\r\n", 10000);
}

}  // namespace

TEST(FtpE2e, DownloadsFilesInBothModes) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        harness::Proxy r;
        ASSERT_TRUE(start_for_ftp(r, passive)) << r.log();
        std::string reply = get(r, ftp.url("/pub/hello.txt"));
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_TRUE(has(reply, "Content-Length: 15")) << reply;
        EXPECT_TRUE(has(reply, "Last-Modified: ")) << reply;
        EXPECT_TRUE(has(reply, "\r\n\r\nhello over ftp\n")) << reply;
        // The name with a blank is decoded for the server.
        reply = get(r, ftp.url("/pub/notes%20two.txt"));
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
        harness::Proxy r;
        ASSERT_TRUE(start_for_ftp(r, passive)) << r.log();
        std::string reply = get(r, ftp.url("/pub/hello.txt"));
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_TRUE(has(reply, "\r\n\r\nhello over ftp\n")) << reply;
        reply = get(r, ftp.url("/pub/"));
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_TRUE(has(reply, "hello.txt")) << reply;
        EXPECT_FALSE(r.logged("ftp: connection failed", 0)) << r.log();
    }
}

TEST(FtpE2e, ListsDirectories) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r)) << r.log();
    std::string reply = get(r, ftp.url("/pub/"));
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_TRUE(has(reply, "Directory listing for ftp://127.0.0.1:" + std::to_string(ftp.port)))
        << reply;
    EXPECT_TRUE(has(reply, "hello.txt")) << reply;
    EXPECT_TRUE(has(reply, "notes two.txt")) << reply;
    EXPECT_TRUE(has(reply, ">sub/</a>")) << reply;
    EXPECT_TRUE(has(reply, "name=\"action\" value=\"rematch\"")) << reply;

    // The regular-expression filter of the form keeps only matching names.
    reply = get(r, ftp.url("/pub/?action=rematch&argument=%5Ehello"));
    EXPECT_TRUE(has(reply, "hello.txt")) << reply;
    EXPECT_FALSE(has(reply, "notes two.txt")) << reply;

    // A directory without its trailing slash is sent to the one with it.
    reply = get(r, ftp.url("/pub"));
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 302", 0)) << reply;
    EXPECT_TRUE(has(reply, "Location: " + ftp.root + "/pub/\r\n")) << reply;
}

TEST(FtpE2e, RefusesMissingFilesAndSmuggledCommands) {
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r)) << r.log();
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
        std::string reply = get(r, ftp.url(c.path));
        EXPECT_EQ(0u, reply.rfind(c.status, 0)) << reply;
    }
    EXPECT_TRUE(r.logged("ftp: file not found")) << r.log();
    EXPECT_TRUE(harness::file_exists(ftp.root + "/pub/hello.txt"));
}

// Only anonymous downloads are kept: the second anonymous request is a hit,
// a download under another name goes to the server every time.
TEST(FtpE2e, CachesAnonymousDownloadsOnly) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    FtpServer ftp;
    ASSERT_TRUE(ftp.start()) << harness::read_file(ftp.dir.file("err"));
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r, true, true)) << r.log();
    std::string first = get(r, ftp.url("/pub/hello.txt"));
    EXPECT_TRUE(has(first, "X-Cache: MISS")) << first;
    std::string second;
    // The object becomes findable once its writer has closed it.
    harness::wait_until([&] {
        second = get(r, ftp.url("/pub/hello.txt"));
        return has(second, "X-Cache: HIT");
    });
    EXPECT_TRUE(has(second, "X-Cache: HIT")) << second;
    EXPECT_TRUE(has(second, "\r\n\r\nhello over ftp\n")) << second;
    // A hit is logged with the body it sent.
    EXPECT_TRUE(harness::wait_until([&] {
        return has(harness::read_file(r.dir.file("access.log")),
                   " TCP_HIT/200 15 GET " + ftp.url("/pub/hello.txt") + " ");
    })) << harness::read_file(r.dir.file("access.log"));

    const std::string named = "ftp://ftp:guest@127.0.0.1:" + std::to_string(ftp.port) + ftp.root +
                              "/pub/notes%20two.txt";
    for (int i = 0; i < 2; i++) {
        std::string reply = get(r, named);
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
    explicit ScriptedFtp(bool elsewhere = false)
        : elsewhere_(elsewhere), server_([this](harness::Link &l) { serve(l); }) {}
    int port() const { return server_.port(); }
    std::atomic<int> pasv_seen{0};

private:
    void serve(harness::Link &c) {
        c.send_all("220 ready\r\n");
        std::unique_ptr<harness::Listener> data;
        for (int step = 0; step < 200; step++) {
            std::string cmd = c.line(10000);
            if (cmd.empty()) return;
            cmd = cmd.substr(0, cmd.find_first_of("\r\n"));
            if (cmd.rfind("USER", 0) == 0) c.send_all("331 password\r\n");
            else if (cmd.rfind("PASS", 0) == 0) c.send_all("230 in\r\n");
            else if (cmd.rfind("TYPE", 0) == 0) c.send_all("200 binary\r\n");
            else if (cmd.rfind("CWD", 0) == 0) c.send_all("250 here\r\n");
            else if (cmd.rfind("PASV", 0) == 0) {
                pasv_seen++;
                if (!elsewhere_) {
                    c.send_all("502 no passive mode\r\n");
                    return;
                }
                data = std::make_unique<harness::Listener>();
                c.send_all("227 Passive (127,0,0,2," + std::to_string(data->port() / 256) + "," +
                           std::to_string(data->port() % 256) + ")\r\n");
            } else if (cmd.rfind("LIST", 0) == 0 && data) {
                c.send_all("150 here\r\n");
                int dc = data->accept_one(3000);
                if (dc != -1) {
                    harness::send_all(dc, "-rw-r--r-- 1 a b 5 Jan 01 2020 only.txt\r\n");
                    close(dc);
                }
                data.reset();
                c.send_all("226 done\r\n");
            } else {
                c.send_all("500 unknown\r\n");
            }
        }
    }

    const bool elsewhere_;
    harness::Server server_;  // last: its threads use the members above
};

}  // namespace

// In passive mode a server that never answers 227 fails the listing.
TEST(FtpE2e, ListingFailsWithoutPassiveReply) {
    ScriptedFtp server;
    ASSERT_NE(0, server.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r)) << r.log();
    std::string reply = get(r, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 404", 0)) << reply;
    EXPECT_TRUE(has(reply, "Connection failed")) << reply;
    EXPECT_EQ(1, server.pasv_seen.load());
    EXPECT_TRUE(r.logged("ftp: failed to LIST GET ftp://127.0.0.1:")) << r.log();
}

// A passive reply that names another address than the server's own is not
// followed: the data connection goes to the server it came from.
TEST(FtpE2e, PassiveAddressOfAnotherHostIsNotFollowed) {
    ScriptedFtp server(true);
    ASSERT_NE(0, server.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r)) << r.log();
    std::string reply = get(r, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_TRUE(has(reply, "only.txt")) << reply;
    EXPECT_TRUE(r.logged("ftp: passive address 127.0.0.2 replaced by the server's 127.0.0.1"))
        << r.log();
}
