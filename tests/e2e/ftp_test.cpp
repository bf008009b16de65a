// FTP through the real binary against a vsftpd on loopback: file
// downloads in both data-connection modes, directory listing pages, a
// missing file, and commands smuggled into a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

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

    bool start() {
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
            "\nrun_as_launching_user=YES\nwrite_enable=NO\nseccomp_sandbox=NO\nxferlog_enable=NO\n";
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
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos)
        text.replace(at, from.size(),
                     std::string("<passive>") + (passive ? "true" : "false") +
                         "</passive>\n        <timeout>5</timeout>");
    return text;
}

class Running {
public:
    explicit Running(bool passive = true) { EXPECT_TRUE(proxy.start(config(passive))) << proxy.log(); }
    ~Running() {
        proxy.stop();
        std::string log = proxy.log();
        EXPECT_FALSE(harness::has_fatal_marks(log)) << log;
    }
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
