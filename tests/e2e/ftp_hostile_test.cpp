// FTP servers that work against the proxy: listings far larger than any
// buffer, a listing trickled to a client that leaves, a listing too large
// to say anything of the file before a download, and a missing file in
// both data-connection modes.  The server is scripted in the test: it
// speaks FTP on loopback, passive and active.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ftp_script.h"
#include "harness.h"

namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The name of the scripted server's file number n.
std::string name(unsigned n) {
    char text[16];
    snprintf(text, sizeof(text), "f%07u", n);
    return text;
}

// One listing line of the scripted server: file number n, its owner's name
// padded to make the line longer.
std::string entry(unsigned n, size_t pad = 0) {
    return "-rw-r--r-- 1 ftp" + std::string(pad, 'o') + " ftp 4096 Jan 01 2020 " + name(n) + "\r\n";
}

// What the scripted server sends and how.
struct Script {
    size_t listing_bytes = 0;  // the LIST answer: entries up to this size
    size_t pad = 0;            // ... padded this much each
    int pace_ms = 0;           // pause between pieces of the listing
    std::string file_line;     // a first listing line naming the file, or none
    std::string file;          // the only file RETR finds ("" none)
    std::string content;       // ... and its bytes
    // ... whose data connection then ends with a reset once the test opens
    // this gate (none: an orderly close)
    std::shared_ptr<harness::Gate> cut;
    // In active mode, a stranger on 127.0.0.2 reaches the proxy's data
    // port first and sends this ("" none)
    std::string intruder;
};

// A listing line of a file of the given size (a number as text: sizes past
// 64 bits are the server's to send).
std::string file_entry(const std::string &size, const std::string &name) {
    return "-rw-r--r-- 1 ftp ftp " + size + " Jan 01 2020 " + name + "\r\n";
}

// A script whose listing is line alone and whose RETR finds file, holding
// content.
Script one_file(const std::string &line, const std::string &file, const std::string &content) {
    Script script;
    script.file_line = line;
    script.listing_bytes = line.size();
    script.file = file;
    script.content = content;
    return script;
}

// A scripted FTP server: any login, every path ending in "/" a directory,
// the listing and the file of its script.  It counts what the data
// connection took and whether the proxy closed it before the end.
class HostileFtp {
public:
    explicit HostileFtp(Script script)
        : script_(std::move(script)), server_([this](harness::Link &l) { serve(l); }) {}
    int port() const { return server_.port(); }
    std::string url(const std::string &path) const {
        return "ftp://127.0.0.1:" + std::to_string(port()) + path;
    }

    std::atomic<size_t> listed{0};        // listing bytes the proxy took
    std::atomic<bool> list_cut{false};    // the proxy closed the listing early
    std::atomic<bool> list_ended{false};  // the listing is over, one way or the other
    std::atomic<int> retr_seen{0};

private:
    // The data connection: accepted (passive) or made to the PORT address
    // (active); bounded writes either way.
    int open_data(std::unique_ptr<harness::Listener> &passive, const std::string &active) {
        int fd = -1;
        if (passive) {
            fd = passive->accept_one(5000);
            passive.reset();
        } else if (!active.empty()) {
            unsigned h1, h2, h3, h4, p1, p2;
            if (sscanf(active.c_str(), "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
                return -1;
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)(p1 * 256 + p2));
            a.sin_addr.s_addr = htonl(h1 << 24 | h2 << 16 | h3 << 8 | h4);
            if (h1 != 127) return -1;  // loopback only
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd != -1 && connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
                close(fd);
                fd = -1;
            }
        }
        if (fd != -1) {
            struct timeval tv = {10, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        return fd;
    }

    // Sends the listing in pieces; false when the proxy stopped taking it.
    bool send_listing(int fd) {
        std::string piece = script_.file_line;
        unsigned n = 0;
        size_t sent = 0;
        const size_t max_pieces = script_.listing_bytes / 1024 + 2;
        for (size_t i = 0; i < max_pieces && sent < script_.listing_bytes; i++) {
            while (piece.size() < 65536 && sent + piece.size() < script_.listing_bytes)
                piece += entry(++n, script_.pad);
            if (!harness::send_all(fd, piece)) return false;
            sent += piece.size();
            listed = sent;
            piece.clear();
            if (script_.pace_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(script_.pace_ms));
        }
        return true;
    }

    // The stranger: connects from another loopback address to the PORT
    // address and sends its bytes before the server does.
    void intrude(const std::string &active) {
        unsigned h1, h2, h3, h4, p1, p2;
        if (sscanf(active.c_str(), "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6 || h1 != 127)
            return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)(p1 * 256 + p2));
        to.sin_addr.s_addr = htonl(h1 << 24 | h2 << 16 | h3 << 8 | h4);
        if (fd != -1 && bind(fd, (struct sockaddr *)&from, sizeof(from)) == 0 &&
            connect(fd, (struct sockaddr *)&to, sizeof(to)) == 0)
            harness::send_all(fd, script_.intruder);
        if (fd != -1) close(fd);
    }

    void serve(harness::Link &c) {
        c.send_all("220 ready\r\n");
        std::unique_ptr<harness::Listener> passive;
        std::string active;
        for (int step = 0; step < 200; step++) {
            std::string cmd = c.line(30000);
            if (cmd.empty()) return;
            cmd = cmd.substr(0, cmd.find_first_of("\r\n"));
            const std::string arg = cmd.size() > 4 ? cmd.substr(cmd.find(' ') + 1) : "";
            if (ftp_script::answer_common(c, cmd, arg, passive)) continue;
            if (cmd.rfind("PORT", 0) == 0) {
                active = arg;
                c.send_all("200 port taken\r\n");
            } else if (cmd.rfind("LIST", 0) == 0) {
                c.send_all("150 listing\r\n");
                int fd = open_data(passive, active);
                bool whole = fd != -1 && send_listing(fd);
                if (fd != -1) close(fd);
                list_cut = !whole;
                list_ended = true;
                c.send_all(whole ? "226 listed\r\n" : "426 listing aborted\r\n");
            } else if (cmd.rfind("RETR", 0) == 0) {
                retr_seen++;
                if (arg != script_.file || script_.file.empty()) {
                    // Refused before any data connection is taken.
                    c.send_all("550 No such file\r\n");
                    continue;
                }
                c.send_all("150 sending\r\n");
                if (!script_.intruder.empty()) intrude(active);
                int fd = open_data(passive, active);
                bool sent = fd != -1 && harness::send_all(fd, script_.content);
                if (fd != -1 && script_.cut) {
                    script_.cut->pass(10000);
                    struct linger reset = {1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                    sent = false;
                }
                if (fd != -1) close(fd);
                c.send_all(sent ? "226 sent\r\n" : "426 aborted\r\n");
            } else if (cmd.rfind("QUIT", 0) == 0) {
                c.send_all("221 bye\r\n");
                return;
            } else {
                c.send_all("500 unknown\r\n");
            }
        }
    }

    const Script script_;
    harness::Server server_;  // last: its threads use the members above
};

// Replaces the first from in text by to.
void replace(std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The bundled configuration with the given data-connection mode and
// download buffer limit; its FTP time-out (60 s) stays.
std::string config(bool passive, const std::string &maxdbuffer) {
    std::string text = harness::bundled_config();
    if (!passive) replace(text, "<passive>true</passive>", "<passive>false</passive>");
    replace(text, "<maxdbuffer>4M</maxdbuffer>", "<maxdbuffer>" + maxdbuffer + "</maxdbuffer>");
    return text;
}

bool start_for_ftp(harness::Proxy &proxy, bool passive, const std::string &maxdbuffer = "4M") {
    harness::ProxyOptions options({"-a", proxy.dir.file("access.log")});
    options.store = "store";
    // Freed memory is handed back at once under the address sanitizer, so
    // that the peak resident size shows what the proxy holds, not what
    // the sanitizer keeps of what it freed.
    const char *kept = getenv("ASAN_OPTIONS");
    const std::string asan = kept != nullptr ? kept : "";
    options.env = {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1"}};
    return proxy.start(config(passive, maxdbuffer), options);
}

std::string get(const harness::Proxy &proxy, const std::string &url, int guard_ms) {
    return harness::http_raw(proxy.port, "GET " + url + " HTTP/1.0\r\n\r\n", guard_ms);
}

// The highest resident size of the process so far, in KiB; -1 unknown.
long peak_rss_kib(pid_t pid) {
    std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmHWM:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 7, nullptr, 10);
}

constexpr size_t MiB = 1024 * 1024;

}  // namespace

// Listings far above the download buffer limit are cut there: the client
// gets the entries that fit, at once, and the proxy holds no more than the
// limit's worth of them, whatever the server sends.
TEST(FtpHostile, HugeListingsAreCutAtTheBufferLimit) {
    // Many short entries under a limit below the floor of 1 MiB, and long
    // listings of fewer, longer ones under the bundled limit of 4 MiB.
    struct Case {
        size_t bytes;
        size_t pad;
        bool passive;
        const char *maxdbuffer;
        size_t limit;  // what the listing is cut at
    } cases[] = {{8 * MiB, 0, true, "512K", 1 * MiB},
                 {100 * MiB, 200, true, "4M", 4 * MiB},
                 {100 * MiB, 200, false, "4M", 4 * MiB}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes / MiB) + " MiB, " + (c.passive ? "passive" : "active"));
        Script script;
        script.listing_bytes = c.bytes;
        script.pad = c.pad;
        HostileFtp ftp(script);
        ASSERT_NE(0, ftp.port());
        harness::Proxy r;
        ASSERT_TRUE(start_for_ftp(r, c.passive, c.maxdbuffer)) << r.log();
        // A guard only: the answer takes a few seconds under the sanitizers.
        std::string reply = get(r, ftp.url("/pub/"), 60000);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply.substr(0, 300);
        // The whole lines within the limit, all of them.
        const unsigned fit = (unsigned)(c.limit / entry(1, c.pad).size());
        EXPECT_TRUE(has(reply, ">" + name(1) + "</a>")) << reply.substr(0, 300);
        EXPECT_TRUE(has(reply, ">" + name(fit) + "</a>")) << fit;
        EXPECT_FALSE(has(reply, ">" + name(fit + 1) + "</a>")) << fit;
        EXPECT_TRUE(r.logged("ftp: listing of GET " + ftp.url("/pub/") +
                                 " cut at the download buffer limit of " + std::to_string(c.limit) +
                                 " bytes",
                             5000))
            << r.log();
        // The server is stopped short (what the sockets between hold aside).
        EXPECT_TRUE(harness::wait_until([&] { return ftp.list_ended.load(); }, 15000));
        EXPECT_LT(ftp.listed.load(), c.limit + 16 * MiB);
        long peak = peak_rss_kib(r.process.pid());
        ASSERT_GT(peak, 0);
        // Measured about 80 MiB under the sanitizers: the listing's bytes
        // and what is made of them are bounded by the limit.
        EXPECT_LT(peak, 160L * 1024) << "peak resident KiB";
    }
}

// A client that leaves while a server trickles its listing ends the
// listing: the proxy closes the data connection instead of reading on.
TEST(FtpHostile, ClientLeavingEndsTheListing) {
    Script script;
    script.listing_bytes = 3 * MiB;  // below the limit: only the client's leaving ends it
    script.pace_ms = 40;             // 64 KiB at a time: two seconds for the whole
    HostileFtp ftp(script);
    ASSERT_NE(0, ftp.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r, true)) << r.log();
    {
        harness::Client client(r.port);
        ASSERT_TRUE(client.send("GET " + ftp.url("/pub/") + " HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(harness::wait_until([&] { return ftp.listed.load() >= 128 * 1024; }, 10000));
    }
    // Read on, the whole would have gone through.
    ASSERT_TRUE(harness::wait_until([&] { return ftp.list_ended.load(); }, 15000));
    EXPECT_TRUE(ftp.list_cut.load()) << ftp.listed.load();
    EXPECT_TRUE(r.process.running());
}

// Before a download the file's directory is listed for its date and size.
// A listing cut at the limit says nothing sure of them: the file is fetched
// all the same, without a length, and not cached.
TEST(FtpHostile, CutListingBeforeDownloadFetchesUncached) {
    Script script;
    script.listing_bytes = 6 * MiB;
    script.file_line = "-rw-r--r-- 1 ftp ftp 11 Jan 01 2020 file.bin\r\n";
    script.file = "file.bin";
    script.content = "file bytes\n";
    HostileFtp ftp(script);
    ASSERT_NE(0, ftp.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r, true)) << r.log();
    std::string reply = get(r, ftp.url("/pub/file.bin"), 60000);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply.substr(0, 300);
    EXPECT_TRUE(has(reply, "\r\n\r\nfile bytes\n")) << reply.substr(0, 300);
    EXPECT_FALSE(has(reply, "Content-Length:")) << reply.substr(0, 300);
    EXPECT_FALSE(has(reply, "Last-Modified:")) << reply.substr(0, 300);
    EXPECT_EQ(1, ftp.retr_seen.load());
    EXPECT_TRUE(r.logged("ftp: listing of GET " + ftp.url("/pub/file.bin") + " cut at", 5000))
        << r.log();
    EXPECT_TRUE(r.logged("ftp: failed to retrieve FTP file information GET", 5000)) << r.log();
}

// A missing file is a 404 at once in both modes: in active mode the
// server's refusal of RETR ends the wait for a data connection that will
// never come, long before the FTP time-out (60 s).
TEST(FtpHostile, MissingFileAnsweredAtOnceInBothModes) {
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Script script;
        script.listing_bytes = 4096;
        HostileFtp ftp(script);
        ASSERT_NE(0, ftp.port());
        harness::Proxy r;
        ASSERT_TRUE(start_for_ftp(r, passive)) << r.log();
        // A guard well under the FTP time-out.
        std::string reply = get(r, ftp.url("/pub/missing.bin"), 15000);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 404", 0)) << reply;
        EXPECT_EQ(1, ftp.retr_seen.load());
        EXPECT_TRUE(r.logged("ftp: file not found GET " + ftp.url("/pub/missing.bin"), 5000))
            << r.log();
    }
}

// In active mode the proxy takes the file only from the FTP server: a
// stranger who reaches its data port first is turned away, not relayed
// to the client as the file.
TEST(FtpHostile, ActiveDataConnectionIsTakenOnlyFromTheServer) {
    Script script = one_file(file_entry("7", "file.bin"), "file.bin", "genuine");
    script.intruder = "intruder";
    HostileFtp ftp(script);
    ASSERT_NE(0, ftp.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r, false)) << r.log();
    std::string reply = get(r, ftp.url("/pub/file.bin"), 15000);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_TRUE(has(reply, "\r\n\r\ngenuine")) << reply;
    EXPECT_FALSE(has(reply, "intrude")) << reply;
    EXPECT_TRUE(r.logged("ftp: data connection from 127.0.0.2 refused: not the server of " +
                             ftp.url("/pub/file.bin"),
                         5000))
        << r.log();
}

// A file whose data connection brings another count of bytes than its
// listing entry states: the client has been promised the listed length, so
// more bytes would be read as the answer to its next request on the
// connection, and fewer would leave it waiting for the rest.  Either way
// the connection ends after the response, nothing past the length reaches
// the client, and the object is not kept for the next request.
TEST(FtpHostile, FileOfAnotherSizeThanListedEndsTheConnection) {
    HARNESS_NEED(harness::file_exists(harness::kFaketime), "libfaketime is not installed");
    const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
    struct Case {
        const char *what;
        size_t listed;
        std::string content;
    } cases[] = {{"more than listed", 5, "hello" + smuggled}, {"less than listed", 1000, "hello"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script script =
            one_file(file_entry(std::to_string(c.listed), "file.bin"), "file.bin", c.content);
        HostileFtp ftp(script);
        ASSERT_NE(0, ftp.port());
        harness::Proxy r;
        harness::ProxyOptions options({"-a", r.dir.file("access.log")});
        options.store = "store";
        options.clocked = true;  // past the cache's start-up pause: it stores
        ASSERT_TRUE(r.start(config(true, "4M"), options)) << r.log();
        const std::string request =
            "GET " + ftp.url("/pub/file.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        {
            harness::Client client(r.port);
            ASSERT_TRUE(client.send(request));
            harness::Response first = client.read_response(10000);
            EXPECT_EQ(200, first.status) << first.head;
            EXPECT_EQ(std::to_string(c.listed), first.header("Content-Length")) << first.head;
            // The next request on the connection gets no answer made of the
            // file's bytes: the connection ends instead.
            client.send(request);
            EXPECT_TRUE(client.closed(10000));
            EXPECT_FALSE(has(client.extra(), "smuggled")) << client.extra();
        }
        // A new connection: the file is fetched again, not served from a
        // copy whose length and bytes disagree.
        std::string again = get(r, ftp.url("/pub/file.bin"), 10000);
        EXPECT_FALSE(has(again, "X-Cache: HIT")) << again;
        EXPECT_FALSE(has(again, "smuggled")) << again;
        EXPECT_EQ(2, ftp.retr_seen.load());
    }
}

// A check that wants the whole body (here the "raw" command) has a file
// collected.  A server sending without end must not make the proxy hold
// more than the download buffer limit of it.  Past the limit a file the
// listing does not show (no known length) is relayed as it comes; one
// longer than its listing entry fails.
TEST(FtpHostile, CollectedFileIsHeldUpToTheBufferLimit) {
    struct Case {
        const char *listed;  // the file's listing entry
        const char *status;
        size_t body;         // what the client gets after the header
    } cases[] = {{"-rw-r--r-- 1 ftp ftp 11 Jan 01 2020 other.bin\r\n", "HTTP/1.1 200", 48 * MiB},
                 {"-rw-r--r-- 1 ftp ftp 11 Jan 01 2020 file.bin\r\n", "HTTP/1.1 502", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listed);
        Script script = one_file(c.listed, "file.bin", std::string(48 * MiB, 'a'));
        HostileFtp ftp(script);
        ASSERT_NE(0, ftp.port());
        harness::Proxy r;
        ASSERT_TRUE(start_for_ftp(r, true, "4M")) << r.log();
        const std::string url =
            "ftp://xx--raw.127.0.0.1:" + std::to_string(ftp.port()) + "/pub/file.bin";
        harness::Client client(r.port);
        ASSERT_TRUE(client.send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // A guard only: the whole passes in seconds.
        EXPECT_TRUE(client.closed(120000));
        const std::string &reply = client.extra();
        EXPECT_EQ(0u, reply.rfind(c.status, 0)) << reply.substr(0, 300);
        if (c.body > 0) {
            size_t body = reply.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, body) << reply.substr(0, 300);
            EXPECT_EQ(c.body, reply.size() - body - 4);
        }
        long peak = peak_rss_kib(r.process.pid());
        ASSERT_GT(peak, 0);
        // Measured about 70 MiB under the sanitizers; collected whole, the
        // file alone would add its 48 MiB, and the page made of it more.
        EXPECT_LT(peak, 110L * 1024) << "peak resident KiB";
    }
}

// A server that answers a command with a reply whose lines keep coming,
// each well within the FTP time-out, never completes it: the wait ends at
// the time-out all the same, instead of holding the worker for as long as
// the server goes on.
TEST(FtpHostile, EndlessReplyEndsAtTheTimeout) {
    std::atomic<int> lines{0};
    harness::Server server([&](harness::Link &c) {
        c.send_all("220 ready\r\n");
        if (c.line(10000).empty()) return;  // USER
        for (int i = 0; i < 40; i++) {
            if (!c.send_all("220-still logging in\r\n")) return;
            lines++;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    ASSERT_NE(0, server.port());
    std::string text = harness::bundled_config();
    replace(text, "<passive>true</passive>\n        <timeout>60</timeout>",
            "<passive>true</passive>\n        <timeout>2</timeout>");
    harness::Proxy r;
    ASSERT_TRUE(r.start(text)) << r.log();
    // The reply would go on for 20 s; the guard is well below that.
    std::string reply = get(r, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/", 10000);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 404", 0)) << reply;
    EXPECT_LT(lines.load(), 40);
    EXPECT_TRUE(r.logged("ftp: connection failed to GET ftp://127.0.0.1:", 5000)) << r.log();
}

// A listing entry of 4 GiB or more gives no length the response could
// carry (cut to 32 bits it would name a far smaller file): the file goes
// with its date and without a length, the connection ending it.
TEST(FtpHostile, FileListedAtFourGibOrMoreGoesWithoutLength) {
    // "hello": what 4 GiB + 5 cut to 32 bits would promise
    Script script = one_file(file_entry("4294967301", "file.bin"), "file.bin", "hello");
    HostileFtp ftp(script);
    ASSERT_NE(0, ftp.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r, true)) << r.log();
    std::string reply = get(r, ftp.url("/pub/file.bin"), 10000);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_FALSE(has(reply, "Content-Length:")) << reply;
    EXPECT_TRUE(has(reply, "Last-Modified: Wed, 01 Jan 2020 00:00:00 GMT\r\n")) << reply;
    EXPECT_TRUE(has(reply, "\r\n\r\nhello")) << reply;
}

// A file name as long as file systems allow (255 bytes), or a path
// longer than any command buffer, reaches the server whole: a command cut
// short would lose its line end, and the server would wait for the rest.
TEST(FtpHostile, LongestNamesAndPathsAreRetrieved) {
    const std::string name = std::string(251, 'n') + ".bin";
    for (const std::string &dir : {std::string("/pub/"), "/pub/" + std::string(1100, 'd') + "/"}) {
        SCOPED_TRACE(dir.size());
        Script script = one_file(file_entry("11", name), name, "file bytes\n");
        HostileFtp ftp(script);
        ASSERT_NE(0, ftp.port());
        harness::Proxy r;
        ASSERT_TRUE(start_for_ftp(r, true)) << r.log();
        // A guard well under the FTP time-out (60 s).
        std::string reply = get(r, ftp.url(dir + name), 15000);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply.substr(0, 300);
        EXPECT_TRUE(has(reply, "\r\n\r\nfile bytes\n")) << reply.substr(0, 300);
    }
}

// A file of unknown length (its listing does not show it) is ended by the
// connection: when its data connection breaks, the client's connection
// ends with a reset, not with the orderly close that would make the part
// it got look like the whole file.
TEST(FtpHostile, BrokenUnlistedFileEndsWithAReset) {
    Script script = one_file(file_entry("11", "other.bin"), "file.bin", std::string(64 * 1024, 'a'));
    script.cut = std::make_shared<harness::Gate>();
    HostileFtp ftp(script);
    ASSERT_NE(0, ftp.port());
    harness::Proxy r;
    ASSERT_TRUE(start_for_ftp(r, true)) << r.log();
    harness::Client client(r.port);
    ASSERT_TRUE(client.send("GET " + ftp.url("/pub/file.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The file has begun when the data connection breaks.
    ASSERT_TRUE(client.wait_for("\r\n\r\naaaa", 15000)) << client.extra().substr(0, 300);
    EXPECT_EQ(0u, client.extra().rfind("HTTP/1.1 200", 0)) << client.extra().substr(0, 300);
    script.cut->open();
    EXPECT_TRUE(client.read_to_end(15000));
}
