// SOCKS4 and SOCKS5 handshakes against scripted peers (for what real
// servers will not do) and against real SOCKS servers started on loopback
// ports: microsocks and danted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

#include "connection.h"
#include "hash.h"
#include "header.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "socket.h"
#include "socks.h"

namespace {

// The process state the handshakes use (net_dns and its cache), made once.
void process_state() {
    // Ignored so that writing to a peer that has already closed returns an error to the caller
    // instead of ending the test process with a signal.
    signal(SIGPIPE, SIG_IGN);
    // Called from every Client constructor; the null checks make the global and its DNS cache once
    // per process and reuse them in all later tests.
    if (global == nullptr) global = new GLOBAL;
    if (global->dnscache == nullptr) global->dnscache = hash_create(8111);
}

// The test's origin behind the SOCKS server: echoes each connection until
// it closes.
using EchoOrigin = harness::Echo;

// A connection record whose server socket is connected to 127.0.0.1:port
// and whose request names host and target_port.
struct Client {
    // Owned by this Client: made in the constructor and released, with its server socket and
    // request, in the destructor.
    CONNECTION_T *conn = nullptr;

    Client(int port, const char *host, int target_port) {
        process_state();
        conn = connection_new();
        // The connect is synchronous, so the handshake functions get a socket already joined to
        // the peer; EXPECT rather than ASSERT, because a constructor cannot return from the test.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, (struct sockaddr *)&a, sizeof a)) << strerror(errno);
        // The Socket takes the descriptor; tests that delete it early also null the field, so the
        // destructor's delete then acts on a null pointer.
        conn->server = new Socket(fd);
        conn->request = header_new();
        // The host and port written here are what the handshake names as its target, not where the
        // socket is connected.
        header_set(&conn->request->host, host);
        conn->request->port = target_port;
    }
    // Socket and request are released and their fields nulled before connection_free runs on the
    // record.
    ~Client() {
        delete conn->server;
        conn->server = nullptr;
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
    }
    // Copies would share conn and delete the same Socket and record twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void credentials(const char *user, const char *password) {
        free(conn->proxy_user);
        free(conn->proxy_password);
        // Each call replaces both values; a null argument leaves the field null, which the SOCKS5
        // cases use for no user or no password.
        conn->proxy_user = user != nullptr ? xstrdup(user) : nullptr;
        conn->proxy_password = password != nullptr ? xstrdup(password) : nullptr;
    }
    // Sends text through the tunnel and returns what comes back.
    std::string echo(const std::string &text) {
        // A failed write yields an empty string, which no echo comparison expects.
        if (conn->server->Write(text.data(), (int)text.size()) == -1) return "";
        std::string back(text.size(), '\0');
        int got = 0;
        // At most 100 reads, each with a timeout argument of 5; the loop stops early once
        // text.size() bytes are in or a read returns 0 or less. For 20 bytes arriving as 12 and 8,
        // got goes to 12, then 20, and the loop ends.
        for (int i = 0; i < 100 && got < (int)text.size(); i++) {
            int r = conn->server->Read(&back[got], (int)text.size() - got, 5);
            if (r <= 0) break;
            got += r;
        }
        // Only the bytes received are returned, so a short echo shows up as a mismatch rather than
        // as trailing NULs.
        return back.substr(0, (size_t)got);
    }
};

// A peer that plays a SOCKS server from a script: for each step it reads
// exactly the expected bytes, then answers in the given segments.  Then it
// records whatever else the client sends until it closes.
struct Step {
    // Compared byte for byte with what the client sends at this point.
    std::string expect;
    // Each string is sent separately, so the client has to reassemble replies that arrive in
    // pieces.
    std::vector<std::string> reply;
};

class ScriptedPeer {
public:
    // Every connection the server accepts is handed to play on this object; finished() waits for
    // one.
    explicit ScriptedPeer(std::vector<Step> steps)
        : steps_(std::move(steps)), server_([this](harness::Link &l) { play(l); }) {}
    int port() const { return server_.port(); }
    // Everything the client sent; valid once finished() returned.
    const std::string &received() const { return received_; }
    // Waits until the script has played for the one connection.
    void finished() { server_.wait_handled(1, 8000); }

private:
    // received_ grows with everything read, matched or not, so a test comparing it sees exactly
    // what the client sent even when the script broke off early.
    void play(harness::Link &l) {
        for (const Step &s : steps_) {
            // Takes exactly as many bytes as the step expects, waiting up to 5000 for them; a
            // short read leaves got unequal to expect.
            std::string got = l.take(s.expect.size(), 5000);
            received_ += got;
            // On a mismatch no reply is sent and the remaining steps are skipped, so the client is
            // left without an answer.
            if (got != s.expect) break;
            for (size_t i = 0; i < s.reply.size(); i++) {
                // The pause only makes separate segments likely; the outcome
                // must not depend on it.
                if (i > 0) usleep(20000);
                l.send_all(s.reply[i]);
            }
        }
        // Collects anything the client sends after the script; the tests expect this to add
        // nothing, which shows the client stopped after the last expected bytes.
        received_ += l.take(65536, 1000);
    }
    std::vector<Step> steps_;
    std::string received_;
    harness::Server server_;  // last: its threads use the members above
};

// Each int becomes one char, so values 0 to 255 give one byte each: {5, 1, 0} is three bytes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += (char)c;
    return s;
}

// Two bytes, high byte first: 8080 gives 0x1F 0x90, 443 gives 0x01 0xBB.
std::string port_bytes(int port) { return bytes({port >> 8, port & 0xFF}); }

TEST(Socks4, ReplyCodesByCase) {
    struct Case {
        const char *name;
        std::vector<std::string> reply;
        int result;
    };
    const std::string tail = bytes({0x1F, 0x90, 127, 0, 0, 1});
    // 0x5C and 0x5D both map to SOCKS_EIDENT, the unlisted code 0x00 to SOCKS_EFAILED, and a reply
    // of only seven bytes counts as rejected.
    const Case cases[] = {
        {"granted", {bytes({0, 0x5A}) + tail}, SOCKS_GRANTED},
        {"granted in two pieces", {bytes({0, 0x5A, 0x1F}), bytes({0x90, 127, 0, 0, 1})}, SOCKS_GRANTED},
        {"rejected", {bytes({0, 0x5B}) + tail}, SOCKS_EREJECTED},
        {"no identd", {bytes({0, 0x5C}) + tail}, SOCKS_EIDENT},
        {"identd mismatch", {bytes({0, 0x5D}) + tail}, SOCKS_EIDENT},
        {"unknown code", {bytes({0, 0x00}) + tail}, SOCKS_EFAILED},
        {"seven bytes, then close", {bytes({0, 0x5A, 0x1F, 0x90, 127, 0, 0})}, SOCKS_EREJECTED},
    };
    // The SOCKS4 user id comes from this global; it is cleared after the loop so later tests start
    // with none.
    s_strncpy(username, "tester", sizeof username);
    const std::string request = bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1}) + "tester" + bytes({0});
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh peer per case, since each one serves and waits for a single connection.
        ScriptedPeer peer({{request, tc.reply}});
        Client c(peer.port(), "127.0.0.1", 8080);
        EXPECT_EQ(tc.result, proxy_socks4(c.conn));
        // Deleted here and nulled so the Client destructor does not delete it a second time.
        delete c.conn->server;
        c.conn->server = nullptr;
        peer.finished();
        // The client sends the request and nothing more, whatever the reply code.
        EXPECT_EQ(request, peer.received());
    }
    username[0] = '\0';
}

TEST(Socks4, LongUserIdIsCutToFitTheRequest) {
    // Longer than the 64-byte request allows, so the user id has to be shortened.
    std::string user(100, 'u');
    s_strncpy(username, user.c_str(), sizeof username);
    // 8 header bytes, 55 user id bytes and the NUL make 64: the user id is cut to 64 - 9
    // characters, not refused.
    const std::string request =
        bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(64 - 9, 'u') + bytes({0});
    ScriptedPeer peer({{request, {bytes({0, 0x5A, 0, 80, 127, 0, 0, 1})}}});
    Client c(peer.port(), "127.0.0.1", 80);
    EXPECT_EQ(SOCKS_GRANTED, proxy_socks4(c.conn));
    username[0] = '\0';
    delete c.conn->server;
    c.conn->server = nullptr;
    peer.finished();
    EXPECT_EQ(request, peer.received());
}

TEST(Socks5, ExchangesByCase) {
    // Offers one method, 0, for a client without credentials.
    const std::string greet_none = bytes({5, 1, 0});
    // Offers methods 0 and 2 when a user and a password are both set.
    const std::string greet_auth = bytes({5, 2, 0, 2});
    // Version 5, command 1, reserved 0, address type 3 with length 9 for "localhost", then port
    // 8080.
    const std::string connect = bytes({5, 1, 0, 3, 9}) + "localhost" + port_bytes(8080);
    // A success reply with address type 1, four address bytes and port 8080: ten bytes the client
    // must read and no more.
    const std::string bound4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
    // Split across three reply segments in one case, with the length byte 200 in the middle one.
    const std::string domain200 = std::string(200, 'd');
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        std::vector<Step> script;
        int result;
    };
    // Successful replies carry "DATA" right behind them. A user without a password offers only
    // method 0, so a server then choosing 2 is refused; when the server picks 0, no password
    // exchange is sent even though credentials are set.
    const Case cases[] = {
        {"no credentials", nullptr, nullptr,
         {{greet_none, {bytes({5, 0})}}, {connect, {bound4 + "DATA"}}}, SOCKS_GRANTED},
        {"user and password", "user", "secret",
         {{greet_auth, {bytes({5, 2})}},
          {bytes({1, 4}) + "user" + bytes({6}) + "secret", {bytes({1, 0})}},
          {connect, {bound4 + "DATA"}}},
         SOCKS_GRANTED},
        {"credentials the server does not ask for", "user", "secret",
         {{greet_auth, {bytes({5, 0})}}, {connect, {bound4 + "DATA"}}}, SOCKS_GRANTED},
        {"password asked of a rule without one", "user", nullptr,
         {{greet_none, {bytes({5, 2})}}}, SOCKS_EREJECTED},
        {"no acceptable method", nullptr, nullptr, {{greet_none, {bytes({5, 0xFF})}}},
         SOCKS_EREJECTED},
        {"wrong version in the method reply", nullptr, nullptr, {{greet_none, {bytes({4, 0})}}},
         SOCKS_EREJECTED},
        {"password refused", "user", "wrong",
         {{greet_auth, {bytes({5, 2})}},
          {bytes({1, 4}) + "user" + bytes({5}) + "wrong", {bytes({1, 1})}}},
         SOCKS_EREJECTED},
        {"wrong version in the password reply", "user", "secret",
         {{greet_auth, {bytes({5, 2})}},
          {bytes({1, 4}) + "user" + bytes({6}) + "secret", {bytes({5, 0})}}},
         SOCKS_EREJECTED},
        {"connection refused", nullptr, nullptr,
         {{greet_none, {bytes({5, 0})}}, {connect, {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}},
         SOCKS_EREJECTED},
        {"domain of 200 bytes in pieces", nullptr, nullptr,
         {{greet_none, {bytes({5}), bytes({0})}},
          {connect,
           {bytes({5, 0}), bytes({0, 3, 200}) + domain200.substr(0, 150),
            domain200.substr(150) + port_bytes(443) + "DATA"}}},
         SOCKS_GRANTED},
        {"IPv6 bound address", nullptr, nullptr,
         {{greet_none, {bytes({5, 0})}},
          {connect, {bytes({5, 0, 0, 4}) + std::string(16, '\0') + port_bytes(443) + "DATA"}}},
         SOCKS_GRANTED},
        {"unknown address type", nullptr, nullptr,
         {{greet_none, {bytes({5, 0})}}, {connect, {bytes({5, 0, 0, 7, 1, 2, 3, 4, 5, 6})}}},
         SOCKS_EREJECTED},
        {"reply cut short", nullptr, nullptr,
         {{greet_none, {bytes({5, 0})}}, {connect, {bytes({5, 0, 0, 1, 127})}}}, SOCKS_EREJECTED},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string sent;
        // The expected bytes of every step in order; for the refused cases the script ends where
        // the client must stop, so nothing after the refusal may be sent.
        for (const Step &s : tc.script) sent += s.expect;
        ScriptedPeer peer(tc.script);
        Client c(peer.port(), "localhost", 8080);
        c.credentials(tc.user, tc.password);
        EXPECT_EQ(tc.result, proxy_socks5(c.conn));
        if (tc.result == SOCKS_GRANTED) {
            // The reply was read exactly: the tunnel starts at its first byte.
            char data[4];
            // Reading 4 bytes right after the handshake must give "DATA", which fails if
            // proxy_socks5 consumed any byte past its reply.
            EXPECT_EQ(4, c.conn->server->Read(data, 4, 5));
            EXPECT_EQ("DATA", std::string(data, 4));
        }
        delete c.conn->server;
        c.conn->server = nullptr;
        peer.finished();
        EXPECT_EQ(sent, peer.received());
    }
}

TEST(Socks5, OverlongFieldsAreRefusedBeforeAnythingIsSent) {
    // 256 bytes is one more than a single length byte can hold, so host, user and password are
    // each refused at this length.
    const std::string long_text(256, 'x');
    struct Case {
        const char *name;
        std::string host;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"host", long_text, nullptr, nullptr},
        {"user", "localhost", long_text.c_str(), "secret"},
        {"password", "localhost", "user", long_text.c_str()},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // An empty script: the peer only records, so an empty received() shows the client sent not
        // even its greeting.
        ScriptedPeer peer({});
        Client c(peer.port(), tc.host.c_str(), 80);
        c.credentials(tc.user, tc.password);
        EXPECT_EQ(SOCKS_EREJECTED, proxy_socks5(c.conn));
        delete c.conn->server;
        c.conn->server = nullptr;
        peer.finished();
        EXPECT_EQ("", peer.received());
    }
}

// A real SOCKS server run in the foreground from the test's directory,
// stopped by its own pid.
class RealServer {
public:
    // True only if the process starts, its port accepts a connection within 10000, and it is still
    // running then; the wait also ends early if the process exits, so a server that dies at once
    // fails start instead of waiting out the time.
    bool start(const std::vector<std::string> &argv, const std::string &log, int port) {
        if (!proc_.start(argv, log)) return false;
        return harness::wait_until([&] { return !proc_.running() || harness::can_connect(port); },
                                   10000) &&
               proc_.running();
    }
    // Stops the server whenever the RealServer goes out of scope, including after a failed ASSERT.
    ~RealServer() { proc_.stop(15, 5000); }

private:
    harness::Process proc_;
};

TEST(SocksServers, MicrosocksWithAndWithoutPassword) {
    harness::TempDir dir;
    EchoOrigin origin;
    int open_port = harness::free_port();
    RealServer open_server;
    // Without a user option this instance takes the no-credentials handshake; the second one below
    // requires user and secret.
    ASSERT_TRUE(open_server.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)},
                                  dir.file("open.log"), open_port));
    {
        SCOPED_TRACE("no password");
        // The SOCKS request names the loopback echo origin, so the echo shows bytes pass through
        // the tunnel both ways.
        Client c(open_port, "127.0.0.1", origin.port());
        ASSERT_EQ(SOCKS_GRANTED, proxy_socks5(c.conn));
        EXPECT_EQ("hello through socks5", c.echo("hello through socks5"));
    }

    int auth_port = harness::free_port();
    RealServer auth_server;
    ASSERT_TRUE(auth_server.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port),
                                   "-u", "user", "-P", "secret"},
                                  dir.file("auth.log"), auth_port));
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        int result;
    };
    const Case cases[] = {
        {"right password", "user", "secret", SOCKS_GRANTED},
        {"wrong password", "user", "wrong", SOCKS_EREJECTED},
        {"no credentials", nullptr, nullptr, SOCKS_EREJECTED},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c(auth_port, "localhost", origin.port());
        c.credentials(tc.user, tc.password);
        // ASSERT stops the test at the first case whose result differs, before its echo is tried.
        ASSERT_EQ(tc.result, proxy_socks5(c.conn));
        if (tc.result == SOCKS_GRANTED) {
            EXPECT_EQ("through the password", c.echo("through the password"));
        }
    }
}

TEST(SocksServers, DanteSocks4AndSocks5) {
    harness::TempDir dir;
    EchoOrigin origin;
    EchoOrigin blocked;
    int port = harness::free_port();
    // Rule blocks over several lines; the unprivileged user exists on every
    // Debian system and lets the server run when started as root.
    std::string conf = "logoutput: " + dir.file("danted.log") + "\n" +
                       "internal: 127.0.0.1 port = " + std::to_string(port) + "\n" +
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n"
                       "user.privileged: root\n"
                       "user.unprivileged: nobody\n"
                       "client pass {\n"
                       "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                       "}\n"
                       "socks block {\n"
                       "    from: 0.0.0.0/0 to: 127.0.0.1/32 port = " +
                       std::to_string(blocked.port()) + "\n" +
                       "}\n"
                       "socks pass {\n"
                       "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                       "    command: connect\n"
                       "    protocol: tcp\n"
                       "}\n";
    // The configuration passes connects from loopback to any destination, with a socks block rule
    // placed before the pass rule for the blocked origin's port.
    std::string conf_path = dir.write("danted.conf", conf);
    RealServer server;
    // On failure the message adds the server's output and its log file.
    ASSERT_TRUE(server.start({"/usr/sbin/danted", "-f", conf_path, "-N", "1", "-p", dir.file("danted.pid")},
                             dir.file("danted.out"), port))
        << harness::read_file(dir.file("danted.out")) << harness::read_file(dir.file("danted.log"));

    struct Case {
        const char *name;
        int version;
        const char *host;
        bool blocked;
        int result;
    };
    const Case cases[] = {
        {"SOCKS4 to an address", 4, "127.0.0.1", false, SOCKS_GRANTED},
        {"SOCKS4 to a name", 4, "localhost", false, SOCKS_GRANTED},
        {"SOCKS4 to a blocked port", 4, "127.0.0.1", true, SOCKS_EREJECTED},
        {"SOCKS5 to a name", 5, "localhost", false, SOCKS_GRANTED},
        {"SOCKS5 to an address", 5, "127.0.0.1", false, SOCKS_GRANTED},
        {"SOCKS5 to a blocked port", 5, "127.0.0.1", true, SOCKS_EREJECTED},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Blocked cases aim at the blocked origin's port; the rest aim at the echo origin.
        Client c(port, tc.host, tc.blocked ? blocked.port() : origin.port());
        // The case's version picks the handshake; both are checked against the same result codes.
        ASSERT_EQ(tc.result, tc.version == 4 ? proxy_socks4(c.conn) : proxy_socks5(c.conn));
        if (tc.result == SOCKS_GRANTED) {
            EXPECT_EQ(tc.name, c.echo(tc.name));
        }
    }
    // The blocked origin never saw a connection, so the rejections came from the server's rule
    // rather than from a failed connect behind it.
    EXPECT_EQ(0, blocked.connections());
}

}  // namespace
