/*
 * Tests for the ClamAV check: a fake scanning daemon on its own thread answers each control
 * connection in one of four ways, and a fixture builds fresh general, template and ClamAV sections
 * around a connection whose client end is one half of a socket pair. Each test configures the
 * section, starts a daemon or none, calls clamav_buffcheck or clamav_respcheck, and then checks
 * the daemon's recorded commands and body, the log, the connection's variables and what reached
 * the client. A daemon binding a UNIX path needs that file removed first, and it is destroyed at
 * the end of each loop iteration, which joins its thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "clamav.h"
#include "config_helpers.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "processors.h"
#include "socket.h"
#include "templates.h"

namespace {

// Builds a path under the source tree's conf directory; for example conf("section.xml") gives
// VELKARO_SOURCE_DIR followed by /conf/section.xml.
std::string conf(const char *name) { return std::string(VELKARO_SOURCE_DIR) + "/conf/" + name; }

using Clock = std::chrono::steady_clock;

// A scanning daemon in a thread, on a UNIX socket (or TCP on loopback),
// that answers each control connection as the test says.  Every wait is
// bounded, so a client that misbehaves fails the test instead of hanging it.
class FakeDaemon {
public:
    // Chooses what handle does with each accepted control connection; every mode first reads one
    // command line.
    enum Mode {
        STREAM,      // "PORT n", the data connection, then the verdict
        LINE,        // answers the command with reply and closes
        SILENT,      // reads the command and answers nothing
        UNKNOWN_THEN_INSTREAM,  // refuses STREAM, then takes an INSTREAM exchange
    };
    // An empty unix_path listens on TCP loopback at a port the kernel picks, read back through
    // port(). A UNIX path must not already exist, or bind fails and the EXPECT reports it. The
    // serving thread starts only after listen.
    FakeDaemon(Mode mode, std::string reply, const std::string &unix_path)
        : mode_(mode), reply_(std::move(reply)) {
        if (!unix_path.empty()) {
            listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un a {};
            a.sun_family = AF_UNIX;
            // snprintf cuts a path longer than sun_path instead of writing past it.
            snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
            EXPECT_EQ(0, bind(listener_, (struct sockaddr *)&a, sizeof a));
        } else {
            listener_ = tcp_listener(&port_);
        }
        EXPECT_EQ(0, listen(listener_, 8));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        // Setting stop_ ends every readable() wait within one 20 ms poll, so join returns promptly
        // even in the middle of an exchange. The listener is closed only after the thread that
        // polls it has ended.
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // The command lines and body bytes received, in order.
    std::string commands() {
        // Each accessor copies under m_ because serve() appends from its own thread.
        std::lock_guard<std::mutex> g(m_);
        return commands_;
    }
    std::string body() {
        std::lock_guard<std::mutex> g(m_);
        return body_;
    }
    // Peer address of the last data connection.
    std::string data_peer() {
        std::lock_guard<std::mutex> g(m_);
        return data_peer_;
    }

private:
    static int tcp_listener(int *port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd, (struct sockaddr *)&a, sizeof a));
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr *)&a, &len);
        *port = ntohs(a.sin_port);
        return fd;
    }
    // Waits up to 5 s (or until the test ends) for fd to be readable.
    bool readable(int fd) {
        // 250 polls of 20 ms make the 5 s bound. A hang-up or error also makes poll return 1, so
        // the following recv sees end of stream or failure.
        for (int i = 0; i < 250 && !stop_; i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) return true;
        }
        return false;
    }
    // Returns false on time-out, end of stream or error, and may leave buf partly filled.
    bool read_exact(int fd, char *buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (!readable(fd)) return false;
            ssize_t k = recv(fd, buf + got, n - got, 0);
            if (k <= 0) return false;
            got += (size_t)k;
        }
        return true;
    }
    std::string read_line(int fd) {
        std::string line;
        char c;
        // Reads one byte at a time so nothing past the newline is consumed. It stops at 1024 bytes
        // or on failure and returns what it has, which may lack a newline or be empty.
        while (line.size() < 1024 && read_exact(fd, &c, 1)) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    void record(const std::string &command, const std::string &bytes) {
        std::lock_guard<std::mutex> g(m_);
        commands_ += command;
        body_ += bytes;
    }
    void send_text(int fd, const std::string &text) {
        // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test
        // process. An empty reply sends nothing, so the connection is simply closed.
        if (!text.empty()) send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    void serve() {
        // Serves at most four control connections per daemon and keeps polling while none arrive,
        // until stop_ is set. UNKNOWN_THEN_INSTREAM uses two of them: one refused STREAM and one
        // INSTREAM.
        for (int served = 0; served < 4 && !stop_;) {
            if (!readable(listener_)) continue;
            int c = accept(listener_, nullptr, nullptr);
            if (c == -1) continue;
            served++;
            handle(c);
            close(c);
        }
    }
    void handle(int c) {
        std::string command = read_line(c);
        if (mode_ == SILENT) {
            record(command, "");
            // Returns once the client sends more or closes, or after 5 s, so the client's own
            // time-out is what ends the exchange.
            readable(c);  // until the client gives up and closes
            return;
        }
        // LINE answers every command, while UNKNOWN_THEN_INSTREAM refuses only an exact STREAM
        // line.
        if (mode_ == LINE || (mode_ == UNKNOWN_THEN_INSTREAM && command == "STREAM\n")) {
            record(command, "");
            send_text(c, mode_ == LINE ? reply_ : "UNKNOWN COMMAND\n");
            return;
        }
        if (mode_ == UNKNOWN_THEN_INSTREAM) {
            std::string bytes;
            // Reads INSTREAM chunks, each a 4-byte length in network order followed by that many
            // bytes, with a zero length ending the stream. For example, chunks of 3 and 1 bytes
            // followed by 0 record a 4-byte body. A failed read or a piece over 1,000,000 bytes
            // returns without recording or replying.
            for (int pieces = 0; pieces < 10000; pieces++) {
                uint32_t length = 0;
                if (!read_exact(c, (char *)&length, 4)) return;
                length = ntohl(length);
                if (length == 0) break;
                std::string piece(length, '\0');
                if (length > 1000000 || !read_exact(c, &piece[0], length)) return;
                bytes += piece;
            }
            record(command, bytes);
            send_text(c, reply_);
            return;
        }
        // STREAM opens a second loopback listener and tells the client its port. It takes one data
        // connection and reads until the connection closes, 8 MiB arrive or 5 s pass in silence.
        // Only then does it send the verdict on the control connection.
        int data_port = 0;
        int data_listener = tcp_listener(&data_port);
        listen(data_listener, 1);
        send_text(c, "PORT " + std::to_string(data_port) + "\n");
        std::string bytes;
        // If no data connection arrives within 5 s, the command is still recorded with an empty
        // body and the reply is still sent.
        if (readable(data_listener)) {
            struct sockaddr_in peer {};
            socklen_t len = sizeof peer;
            int d = accept(data_listener, (struct sockaddr *)&peer, &len);
            char text[INET_ADDRSTRLEN] = "";
            // Keeps the data client's address, which the tests expect to be loopback.
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            {
                std::lock_guard<std::mutex> g(m_);
                data_peer_ = text;
            }
            char buf[65536];
            while (bytes.size() < 8 * 1024 * 1024 && readable(d)) {
                ssize_t k = recv(d, buf, sizeof buf, 0);
                if (k <= 0) break;
                bytes.append(buf, (size_t)k);
            }
            close(d);
        }
        close(data_listener);
        record(command, bytes);
        send_text(c, reply_);
    }

    Mode mode_;
    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards the three recorded strings below.
    std::mutex m_;
    std::string commands_, body_, data_peer_;
};

// The bundled section file, the clamav, general and templates sections
// built from it, and a connection whose client is one end of a socket pair.
class ClamAVTest : public testcfg::ConfigTest {
protected:
    // Saves the general and template globals before replacing them, so TearDown can put them back;
    // clamav_section is only cleared there. The three sections stay empty until configure,
    // short_timeouts or a test loads them.
    void SetUp() override {
        ConfigTest::SetUp();
        std::string error;
        ASSERT_TRUE(section_file_load(conf("section.xml").c_str(), error)) << error;
        saved_general_ = general_section;
        saved_templates_ = template_section;
        general_ = std::make_unique<GeneralSection>();
        general_section = general_.get();
        templates_ = std::make_unique<TemplateSection>();
        template_section = templates_.get();
        section_ = std::make_unique<ClamAVSection>();
        clamav_section = section_.get();
        socket_path = dir.file("clamd.sock");
        conn = connection_new();
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // The client end wraps fds[0], and peer_ keeps fds[1], from which client_text reads
        // whatever the check wrote to the client.
        conn->client = new Socket(fds[0]);
        peer_ = fds[1];
        // Gives the connection a parsed request and a 200 response whose Content-Length of 5
        // equals the length of the hello body most tests send.
        conn->request = http_header_parse_request("GET http://a.test/file HTTP/1.1\r\n\r\n");
        conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        conn->keepalive_client = 1;
    }
    void TearDown() override {
        delete conn->client;
        conn->client = nullptr;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        connection_free(conn);
        close(peer_);
        // Takes both check functions out of processors and restores the saved globals, so no state
        // carries into later tests.
        processors.Remove(clamav_respcheck);
        processors.Remove(clamav_buffcheck);
        clamav_section = nullptr;
        general_section = saved_general_;
        template_section = saved_templates_;
        ConfigTest::TearDown();
    }
    // Loads the section: on or off, the daemon's address and port, the
    // section's template and the rules (each a run of field elements).
    void configure(int enabled, const std::string &address, int port, const std::string &page,
                   std::initializer_list<std::string> rules = {"<comment>all</comment>"}) {
        // Builds one clamav section document. Each rule gets its given fields first, followed by
        // enabled, comment, profiles and template elements; the default rule yields
        // <rule><comment>all</comment><enabled>true</enabled>…</rule>.
        std::string text = std::string("<velkaro><clamav><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><address>" + address + "</address><port>" +
                           std::to_string(port) + "</port><template>" + page + "</template>";
        for (const std::string &r : rules)
            text += "<rule>" + r + "<enabled>true</enabled><comment></comment><profiles></profiles>"
                    "<template></template></rule>";
        text += "</clamav></velkaro>";
        section_->load(config_doc(text), 1);
    }
    // Every connection waits at most one second for anything.
    void short_timeouts() {
        // Keeps the silent and unanswered cases from running on until the daemon's own 5 s poll
        // limit.
        general_->load(config_doc("<velkaro><general><rule><enabled>true</enabled><ctimeout>1</ctimeout>"
                                  "<timeout>1</timeout><maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer>"
                                  "<compressout>false</compressout><compressin>"
                                  "false</compressin><xforwardedfor>false</xforwardedfor><via>false"
                                  "</via></rule></general></velkaro>"),
                       1);
    }
    // What the client got so far.
    std::string client_text() {
        std::string out;
        char buf[4096];
        // MSG_DONTWAIT returns only what is already queued, and the first empty or failing recv
        // ends the loop, so this never blocks.
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    int respcheck(const std::string &bytes) {
        Filebuf body;
        // An empty string adds nothing and leaves an empty Filebuf; otherwise Add is expected to
        // return 1.
        if (!bytes.empty()) {
            EXPECT_EQ(1, body.Add(bytes.data(), (int)bytes.size()));
        }
        return clamav_respcheck(conn, &body);
    }

    testcfg::TempDir dir;
    std::string socket_path;
    CONNECTION_T *conn = nullptr;
    std::unique_ptr<ClamAVSection> section_;
    std::unique_ptr<TemplateSection> templates_;
    std::unique_ptr<GeneralSection> general_;

private:
    GeneralSection *saved_general_ = nullptr;
    TemplateSection *saved_templates_ = nullptr;
    int peer_ = -1;
};

TEST_F(ClamAVTest, VerdictsOfTheStreamExchange) {
    struct Case {
        const char *reply;
        int blocked;
        const char *logs;
    } cases[] = {
        {"stream: OK\n", 0, nullptr},
        {"stream: Eicar-Test-Signature FOUND\n", 1, "antivirus: ClamAV: detected Eicar-Test-Signature virus"},
        // A name with blanks makes more than three words: no verdict.
        {"stream: Two Words FOUND\n", 0, "antivirus: error: ClamAV: failed to check file for viruses"},
        {"stream:\n", 0, "antivirus: error: ClamAV: failed to check file for viruses"},
        // The daemon's own failures are no verdict, whatever their length.
        {"stream: ERROR\n", 0, "antivirus: error: ClamAV: failed to check file for viruses"},
        {"Access denied. ERROR\n", 0, "antivirus: error: ClamAV: failed to check file for viruses"},
        {"", 0, "ClamAV: Please Verify the Socket Read Permissions"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.reply);
        testcfg::log_reset();
        // Removes the socket file left by the previous case's daemon, since the next one binds the
        // same path.
        unlink(socket_path.c_str());
        configure(1, socket_path, 0, "");
        FakeDaemon daemon(FakeDaemon::STREAM, tc.reply, socket_path);
        // Returns 1 when the enabled section and its rule apply. The cases of WhenNothingIsScanned
        // get 0.
        EXPECT_EQ(1, clamav_buffcheck(conn, nullptr));
        // Only a one-word name followed by FOUND blocks. Every other reply, including an empty
        // one, leaves the response alone and returns 0.
        EXPECT_EQ(tc.blocked, respcheck("hello"));
        EXPECT_EQ("STREAM\n", daemon.commands());
        EXPECT_EQ("hello", daemon.body());
        // A UNIX socket's data connection goes to loopback.
        EXPECT_EQ("127.0.0.1", daemon.data_peer());
        if (tc.logs != nullptr) {
            EXPECT_TRUE(testcfg::logged(tc.logs)) << testcfg::log_text();
        }
        std::string page = client_text();
        // Only a blocked response writes to the client, and what it writes starts with HTTP/1.1
        // 200.
        EXPECT_EQ(tc.blocked == 1, page.find("HTTP/1.1 200") == 0) << page;
        if (tc.blocked) {
            EXPECT_NE(std::string::npos, page.find("Eicar-Test-Signature")) << page;
            EXPECT_EQ("ClamAV", conn->variables["AVSCANNER"]);
            EXPECT_EQ("Eicar-Test-Signature", conn->variables["VIRUSNAME"]);
            EXPECT_EQ("ClamAV", conn->log.filter);
            EXPECT_EQ("Eicar-Test-Signature", conn->log.reason);
        }
    }
}

TEST_F(ClamAVTest, DaemonOnTcp) {
    // An empty path makes the daemon listen on TCP, and the section is pointed at that loopback
    // port.
    FakeDaemon daemon(FakeDaemon::STREAM, "stream: Bad.Thing FOUND\n", "");
    configure(1, "127.0.0.1", daemon.port(), "");
    EXPECT_EQ(1, respcheck("payload"));
    EXPECT_EQ("payload", daemon.body());
    EXPECT_EQ("Bad.Thing", conn->variables["VIRUSNAME"]);
}

TEST_F(ClamAVTest, UnexpectedControlLinesLetTheResponsePass) {
    struct Case {
        FakeDaemon::Mode mode;
        const char *reply;
        const char *logs;
    } cases[] = {
        {FakeDaemon::LINE, "PORTS 12\n", nullptr},
        {FakeDaemon::LINE, "", "ClamAV: Please Verify the Socket Write Permissions"},
        // Nothing comes within the connection's time-out.
        {FakeDaemon::SILENT, "", "ClamAV: Please Verify the Socket Write Permissions"},
    };
    // One-second limits let the silent daemon's case end on the client's time-out.
    short_timeouts();
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.reply);
        testcfg::log_reset();
        unlink(socket_path.c_str());
        configure(1, socket_path, 0, "");
        FakeDaemon daemon(tc.mode, tc.reply, socket_path);
        EXPECT_EQ(0, respcheck("hello"));
        EXPECT_TRUE(testcfg::logged("antivirus: error: ClamAV: failed to check file for viruses"));
        if (tc.logs != nullptr) {
            EXPECT_TRUE(testcfg::logged(tc.logs)) << testcfg::log_text();
        }
        // None of these replies writes anything to the client.
        EXPECT_EQ("", client_text());
    }
}

TEST_F(ClamAVTest, DaemonWithoutStreamIsAskedWithInstream) {
    // A 200000-byte body checks that the received chunks reassemble into the whole body.
    std::string big(200000, 'v');
    struct Case {
        std::string body;
        const char *reply;
        int blocked;
    } cases[] = {
        {"tiny", "stream: OK\n", 0},
        {big, "stream: Big.Virus FOUND\n", 1},
        {"", "stream: OK\n", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.body.size());
        unlink(socket_path.c_str());
        configure(1, socket_path, 0, "");
        // STREAM is refused on the first connection, so the check must connect again and send
        // INSTREAM. The empty body expects nothing but the zero-length end marker.
        FakeDaemon daemon(FakeDaemon::UNKNOWN_THEN_INSTREAM, tc.reply, socket_path);
        EXPECT_EQ(tc.blocked, respcheck(tc.body));
        EXPECT_EQ("STREAM\nnINSTREAM\n", daemon.commands());
        // Compared with == so that a mismatch prints only the size, not up to 200000 bytes.
        EXPECT_TRUE(daemon.body() == tc.body) << daemon.body().size();
    }
}

// No daemon runs: the socket path in this fresh directory was never bound, and nothing is expected
// to listen on loopback port 1.
TEST_F(ClamAVTest, DaemonNotListening) {
    struct Case {
        std::string address;
        int port;
        const char *hint;
    } cases[] = {
        {socket_path, 0, "ClamAV: Please Verify that ClamAV is listening on "},

        {"127.0.0.1", 1, "ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:1"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.address);
        testcfg::log_reset();
        configure(1, tc.address, tc.port, "");
        EXPECT_EQ(0, respcheck("hello"));
        EXPECT_TRUE(testcfg::logged(tc.hint));
        EXPECT_TRUE(testcfg::logged("antivirus: error: ClamAV: failed to check file for viruses"));
    }
}

TEST_F(ClamAVTest, SocketPathTooLongIsNotCut) {
    // A daemon listens at the longest path that fits; the configured path
    // has one more character.
    std::string fits = dir.path() + "/";
    // sun_path holds 108 bytes on Linux, so 107 characters plus the terminating NUL is the longest
    // path that fits. For example, a 20-character directory gives a slash and then 86 s
    // characters.
    fits += std::string(107 - fits.size(), 's');
    FakeDaemon daemon(FakeDaemon::STREAM, "stream: X FOUND\n", fits);
    // The configured path is 108 characters long. Cutting it to fit would reach this daemon, so
    // the empty command record shows that no connection was made.
    configure(1, fits + "t", 0, "");
    EXPECT_EQ(0, respcheck("hello"));
    EXPECT_TRUE(testcfg::logged("ClamAV: Please Verify that ClamAV is listening on " + fits + "t"));
    EXPECT_EQ("", daemon.commands());
}

TEST_F(ClamAVTest, WhenNothingIsScanned) {
    // One daemon serves all cases, and none of them may send it a command.
    FakeDaemon daemon(FakeDaemon::STREAM, "stream: X FOUND\n", socket_path);
    struct Case {
        const char *what;
        int enabled;
        uint32_t bypass;
        std::string rule;
        const char *profile;
    } cases[] = {
        {"section off", 0, 0, "<comment>all</comment>", nullptr},
        {"bypassed", 1, BYPASS_ANTIVIRUS, "<comment>all</comment>", nullptr},
        {"rule off", 1, 0, "<enabled>false</enabled>", nullptr},
        {"other profiles", 1, 0, "<profiles>!staff</profiles>", "staff"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        configure(tc.enabled, socket_path, 0, "", {tc.rule});
        // Each case resets bypass and profiles, so only its own condition differs from a scanned
        // one.
        conn->bypass = tc.bypass;
        conn->profiles.clear();
        if (tc.profile != nullptr) conn->profiles.push_back(tc.profile);
        EXPECT_EQ(0, clamav_buffcheck(conn, nullptr));
        EXPECT_EQ(0, respcheck("hello"));
    }
    EXPECT_EQ("", daemon.commands());
}

TEST_F(ClamAVTest, CleanCachedObjectIsNotScannedAgain) {
    configure(1, socket_path, 0, "");
    // The cache section global is swapped and restored by hand, because the fixture does not save
    // it.
    CacheSection *saved_cache = cache_section;
    auto cache = std::make_unique<CacheSection>();
    cache_section = cache.get();
    // A local object; cachemap is cleared before the test ends so the connection keeps no pointer
    // to it.
    CACHEMAP object;
    object.flags = CACHE_CLEAN | CACHE_DISK;
    conn->cachemap = &object;
    // Served from the cache: already checked.
    EXPECT_EQ(0, clamav_buffcheck(conn, nullptr));
    // The same object fetched anew and being stored: scanned.
    conn->flags |= CONN_CACHING;
    // CONN_CACHING overrides the clean flag, because the object is being fetched anew and stored.
    EXPECT_EQ(1, clamav_buffcheck(conn, nullptr));
    conn->flags &= ~(uint32_t)CONN_CACHING;
    // Without CACHE_CLEAN the object is scanned even when the connection is not caching.
    object.flags = CACHE_DISK;
    EXPECT_EQ(1, clamav_buffcheck(conn, nullptr));
    conn->cachemap = nullptr;
    cache_section = saved_cache;
}

TEST_F(ClamAVTest, BlockPageOfTheRuleElseTheSection) {
    testcfg::write_file(dir.file("rule.html"), "rule page @VIRUSNAME@");
    testcfg::write_file(dir.file("section.html"), "section page @VIRUSNAME@");
    // Both templates are parsed files in the test directory, so @VIRUSNAME@ in their text becomes
    // the detected name, as the expected bodies show.
    templates_->load(
        config_doc("<velkaro><templates><directory>" + dir.path() + "</directory>" +
                   "<template><enabled>true</enabled><name>rulepage</name><file>rule.html</file>"
                   "<mimetype>text/plain</mimetype><code>-1</code><type>file</type><parse>true</parse>"
                   "</template><template><enabled>true</enabled><name>sectionpage</name>"
                   "<file>section.html</file><mimetype>text/plain</mimetype><code>-1</code>"
                   "<type>file</type><parse>true</parse></template></templates></velkaro>"),
        1);
    struct Case {
        const char *rule_page;
        const char *section_page;
        const char *body;
    } cases[] = {
        {"rulepage", "sectionpage", "rule page W32.Test"},
        {"", "sectionpage", "section page W32.Test"},
        {"", "", "Virus"},  // the built-in page "virus"
    };
    // The rule's template is used when set, otherwise the section's, otherwise the built-in page;
    // the daemon's verdict is the same in every case.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.body);
        unlink(socket_path.c_str());
        configure(1, socket_path, 0, tc.section_page,
                  {std::string("<template>") + tc.rule_page + "</template>"});
        FakeDaemon daemon(FakeDaemon::STREAM, "stream: W32.Test FOUND\n", socket_path);
        EXPECT_EQ(1, respcheck("x"));
        std::string page = client_text();
        // The block page goes out as a 200 response, not an error status.
        EXPECT_EQ(0u, page.find("HTTP/1.1 200 ")) << page;
        EXPECT_NE(std::string::npos, page.find(tc.body)) << page;
    }
}

}  // namespace
