// Forwarding through real upstream peers: squid and tinyproxy as HTTP
// parents (Basic and NTLM, CONNECT), danted and microsocks as SOCKS
// servers, two squids as a CARP array, and scripted parents for what real
// peers will not do.  Every peer runs in the foreground on loopback with a
// private configuration in the test's directory and is stopped by its pid.
#include <ntlm.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "origin.h"

namespace {

// ---------------------------------------------------------------------------
// Scripted loopback peers, on the harness's server

using harness::Link;
using harness::Server;
using origin::header_value;

std::string response(int code, const std::string &reason, const std::string &headers,
                     const std::string &body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The origin: answers every request with "origin <method> <target>" (and
// the size of a body that came), and shows the request lines it saw with
// their Proxy-Authorization and Via.
class Origin : public origin::Origin {
public:
    Origin() : origin::Origin(answer) {}
    // "<request line> | <Proxy-Authorization> | <Via>" per request.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const origin::Request &r : requests())
            out.push_back(r.line() + " | " + r.header("Proxy-Authorization") + " | " + r.header("Via"));
        return out;
    }
    int count(const std::string &part) const {
        int n = 0;
        for (const std::string &s : seen()) n += s.find(part) != std::string::npos;
        return n;
    }

private:
    static origin::Reply answer(const origin::Request &r) {
        const std::string line = r.line();
        std::string target = line.substr(line.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string text = "origin " + line.substr(0, line.find(' ')) + " " + target;
        if (!r.header("Content-Length").empty()) text += " " + std::to_string(r.body.size());
        return origin::Reply(response(200, "OK", "Content-Type: text/plain\r\n", text));
    }
};

// ---------------------------------------------------------------------------
// Real peers

void open_up(const harness::TempDir &dir) {
    // The peers drop to unprivileged users that must reach their files.
    chmod(dir.path().c_str(), 0777);
}

// A peer process started from a configuration in the test's directory and
// stopped by its own pid.
struct Peer {
    harness::Process process;
    std::string ip = "127.0.0.1";
    int port = 0;
    std::string log;  // file the peer logs requests to
    bool start(const std::vector<std::string> &argv, const std::string &out) {
        if (!process.start(argv, out, out)) return false;
        return harness::wait_until([&] { return harness::can_connect(port, ip.c_str()); }, 20000);
    }
    ~Peer() { process.stop(15, 10000); }
};

// squid as a parent: with user set, the "basic" or "ntlm" scheme asks for
// credentials; connect_deny names a port CONNECT may not reach.
struct SquidOptions {
    std::string ip = "127.0.0.1";
    std::string scheme;  // "", "basic" or "ntlm"
    std::string user, password;
    int connect_deny = 1;
};

std::unique_ptr<Peer> start_squid(const harness::TempDir &dir, const std::string &name,
                                  const SquidOptions &o) {
    auto p = std::make_unique<Peer>();
    p->ip = o.ip;
    p->port = harness::free_port();
    std::string base = dir.file(name);
    mkdir(base.c_str(), 0777);
    chmod(base.c_str(), 0777);
    p->log = base + "/access.log";
    std::string conf = "http_port " + o.ip + ":" + std::to_string(p->port) + "\n" +
                       "pid_filename " + base + "/squid.pid\n" + "cache_log " + base +
                       "/cache.log\n" + "access_log stdio:" + p->log + "\n" +
                       "cache_store_log none\ncache deny all\ncache_mem 4 MB\npinger_enable off\n"
                       "cache_effective_user proxy\ncoredump_dir " + base + "\n"
                       "visible_hostname " + name + "\nshutdown_lifetime 0 seconds\n"
                       // squid 5 takes a read into a full request buffer for
                       // the client's close: a buffer larger than any body
                       // sent here never fills.
                       "client_request_buffer_max_size 16 MB\n"
                       "acl noconnect port " + std::to_string(o.connect_deny) + "\n"
                       "http_access deny CONNECT noconnect\n";
    if (o.scheme == "basic") {
        harness::RunResult pw = harness::run({"/usr/bin/openssl", "passwd", "-apr1", o.password});
        std::string file = base + "/passwd";
        {
            std::string line = o.user + ":" + pw.out;
            FILE *f = fopen(file.c_str(), "w");
            fputs(line.c_str(), f);
            fclose(f);
            chmod(file.c_str(), 0644);
        }
        conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + file + "\n"
                "auth_param basic realm velkaro-test\n";
    } else if (o.scheme == "ntlm") {
        conf += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                "auth_param ntlm children 2\nauth_param ntlm keep_alive on\n";
    }
    if (!o.scheme.empty())
        conf += "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
    else
        conf += "http_access allow all\n";
    conf += "http_access deny all\n";
    std::string path = base + "/squid.conf";
    FILE *f = fopen(path.c_str(), "w");
    fputs(conf.c_str(), f);
    fclose(f);
    chmod(path.c_str(), 0644);
    std::string service = "vk" + std::to_string(p->port);
    if (!p->start({"/usr/sbin/squid", "-N", "-n", service, "-f", path}, base + "/out")) {
        ADD_FAILURE() << "squid did not start: " << harness::read_file(base + "/out")
                      << harness::read_file(base + "/cache.log");
        return nullptr;
    }
    return p;
}

// tinyproxy with Basic credentials; CONNECT may reach connect_port only.
std::unique_ptr<Peer> start_tinyproxy(const harness::TempDir &dir, const std::string &user,
                                      const std::string &password, int connect_port) {
    auto p = std::make_unique<Peer>();
    p->port = harness::free_port();
    p->log = dir.file("tinyproxy.log");
    std::string conf = "Port " + std::to_string(p->port) + "\nListen 127.0.0.1\nTimeout 60\n" +
                       "LogFile \"" + p->log + "\"\nLogLevel Info\nPidFile \"" +
                       dir.file("tinyproxy.pid") + "\"\nMaxClients 20\nAllow 127.0.0.1\n" +
                       "BasicAuth " + user + " " + password + "\nConnectPort " +
                       std::to_string(connect_port) + "\n";
    std::string path = dir.write("tinyproxy.conf", conf);
    chmod(path.c_str(), 0644);
    if (!p->start({"/usr/bin/tinyproxy", "-d", "-c", path}, dir.file("tinyproxy.out"))) {
        ADD_FAILURE() << "tinyproxy did not start: " << harness::read_file(dir.file("tinyproxy.out"));
        return nullptr;
    }
    return p;
}

// danted without authentication; blocked_port may not be reached.
std::unique_ptr<Peer> start_danted(const harness::TempDir &dir, int blocked_port) {
    auto p = std::make_unique<Peer>();
    p->port = harness::free_port();
    p->log = dir.file("danted.log");
    std::string conf = "logoutput: " + p->log + "\n" +
                       "internal: 127.0.0.1 port = " + std::to_string(p->port) + "\n" +
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n"
                       "user.unprivileged: nobody\n"
                       "client pass {\n"
                       "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                       "    log: error connect disconnect\n"
                       "}\n"
                       "socks block {\n"
                       "    from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(blocked_port) + "\n"
                       "    log: error connect\n"
                       "}\n"
                       "socks pass {\n"
                       "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                       "    command: connect\n"
                       "    log: error connect\n"
                       "}\n";
    std::string path = dir.write("danted.conf", conf);
    chmod(path.c_str(), 0644);
    if (!p->start({"/usr/sbin/danted", "-f", path, "-N", "1", "-p", dir.file("danted.pid")},
                  dir.file("danted.out"))) {
        ADD_FAILURE() << "danted did not start: " << harness::read_file(dir.file("danted.out"));
        return nullptr;
    }
    return p;
}

std::unique_ptr<Peer> start_microsocks(const harness::TempDir &dir, const std::string &user,
                                       const std::string &password) {
    auto p = std::make_unique<Peer>();
    p->port = harness::free_port();
    if (!p->start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port), "-u",
                   user, "-P", password},
                  dir.file("microsocks.out"))) {
        ADD_FAILURE() << "microsocks did not start";
        return nullptr;
    }
    return p;
}

// ---------------------------------------------------------------------------
// velkaro with forwarding rules

struct Rule {
    std::string host;
    int port;
    int type;
    std::string user, password, domain;
    int protocols;
    std::string profiles;  // the rule applies to connections with one of these
    Rule(std::string h, int p, int t = 0, std::string u = "", std::string pw = "",
         std::string d = "", int protocols_ = 7, std::string profiles_ = "")
        : host(std::move(h)), port(p), type(t), user(std::move(u)), password(std::move(pw)),
          domain(std::move(d)), protocols(protocols_), profiles(std::move(profiles_)) {}
};

std::string forward_element(bool carp, const std::vector<Rule> &rules) {
    std::string e = std::string("<forward><enabled>true</enabled><carp>") +
                    (carp ? "true" : "false") + "</carp><carpmodulus>0</carpmodulus>";
    for (const Rule &r : rules)
        e += "<rule><enabled>true</enabled><comment></comment><profiles>" + r.profiles +
             "</profiles><host>" + r.host + "</host><user>" + r.user + "</user><password>" + r.password +
             "</password><domain>" + r.domain + "</domain><port>" + std::to_string(r.port) +
             "</port><icprelation>0</icprelation><icpport>3130</icpport><type>" +
             std::to_string(r.type) + "</type><protocols>" + std::to_string(r.protocols) +
             "</protocols></rule>";
    return e + "</forward>";
}

// The bundled configuration with the rules, and CONNECT allowed to any port.
std::string config_with(bool carp, const std::vector<Rule> &rules) {
    std::string config = harness::with_section(harness::bundled_config(), "forward",
                                               forward_element(carp, rules));
    const std::string ports = "<cportrange>443</cportrange>";
    size_t at = config.find(ports);
    if (at != std::string::npos) config.replace(at, ports.size(), "<cportrange></cportrange>");
    return config;
}

struct Velkaro {
    harness::Proxy proxy;
    std::string access;
    // access_element replaces the bundled access section when given.
    bool start(bool carp, const std::vector<Rule> &rules, const std::string &access_element = "") {
        access = proxy.dir.file("access.log");
        std::string config = config_with(carp, rules);
        if (!access_element.empty()) config = harness::with_section(config, "access", access_element);
        return proxy.start(config, {"-a", access, "-d", "134217727"});
    }
};

struct Fetched {
    int status = 0;
    std::string body;
};

// curl through velkaro; tunnel asks for a CONNECT tunnel first.
// curl through velkaro with extra options (such as a body to post or a
// file for the response header).
Fetched fetch_with(const Velkaro &v, const std::string &url, const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-s", "-m", "20", "-o", "-", "-w",
                                     "\n%{http_code} %{http_connect}", "-x",
                                     "http://127.0.0.1:" + std::to_string(v.proxy.port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    harness::RunResult r = harness::run(argv, 30000);
    Fetched f;
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return f;
    // A refused tunnel has no response code of its own: take the CONNECT's.
    int code = 0, connect_code = 0;
    sscanf(r.out.c_str() + nl + 1, "%d %d", &code, &connect_code);
    f.status = code != 0 ? code : connect_code;
    f.body = r.out.substr(0, nl);
    return f;
}

Fetched fetch(const Velkaro &v, const std::string &url, bool tunnel = false,
              const std::string &proxy_user = "") {
    std::vector<std::string> extra;
    if (tunnel) extra.push_back("-p");
    if (!proxy_user.empty()) extra.insert(extra.end(), {"-U", proxy_user});
    return fetch_with(v, url, extra);
}

bool file_has(const std::string &path, const std::string &part, int ms = 10000) {
    return harness::wait_until(
        [&] { return harness::read_file(path).find(part) != std::string::npos; }, ms);
}


// ---------------------------------------------------------------------------
// A scripted NTLM parent

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(const unsigned char *p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += i + 1 < n ? kB64[v >> 6 & 63] : '=';
        out += i + 2 < n ? kB64[v & 63] : '=';
    }
    return out;
}

std::string b64_decode(const std::string &t) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : t) {
        const char *at = strchr(kB64, c);
        if (c == '=' || c == '\0' || at == nullptr) break;
        v = v << 6 | (unsigned)(at - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)(v >> bits & 0xFF);
        }
    }
    return out;
}

uint32_t le32(const std::string &m, size_t at) {
    if (at + 4 > m.size()) return 0;
    return (uint8_t)m[at] | (uint8_t)m[at + 1] << 8 | (uint8_t)m[at + 2] << 16 |
           (uint32_t)(uint8_t)m[at + 3] << 24;
}

// A field (length, offset) of an NTLM message; "" when it points outside.
std::string ntlm_field(const std::string &m, size_t header_at) {
    uint32_t len = le32(m, header_at) & 0xFFFF, offset = le32(m, header_at + 4);
    if (offset > m.size() || len > m.size() - offset) return "";
    return m.substr(offset, len);
}

enum class NtlmMode {
    kChallenge,       // a proper challenge, then the authenticate message is checked
    kOkToNegotiate,   // 200 to the negotiate message
    kHugeChallenge,   // a challenge that decodes to more than the library's record
    kShortChallenge,  // a challenge shorter than its fixed part
    kBasicOnly,       // a 407 that offers Basic only to the negotiate message
    kSilent,          // no answer to the negotiate message
    kNtlmThenBasic,   // the first 407 offers NTLM, then Basic in a later line
    kBasicAndNegotiate,  // the first 407 offers Basic, then Negotiate on the same line
};

const unsigned char kChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Answers like an NTLM parent that authenticates PASSWORD and, after the
// authenticate message, serves "ntlm ok <user>" itself.
class NtlmParent {
public:
    NtlmParent(NtlmMode mode, std::string password)
        : mode_(mode), password_(std::move(password)), server_([this](Link &l) { serve(l); }) {}
    int port() const { return server_.port(); }
    int connections() const { return server_.accepted(); }
    std::vector<std::string> authorizations() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

private:
    void serve(Link &l) {
        for (int i = 0; i < 20; i++) {
            std::string h = l.header(10000);
            if (h.empty()) return;
            std::string length = header_value(h, "Content-Length");
            if (!length.empty()) l.body(std::stoul(length), 10000);
            std::string auth = header_value(h, "Proxy-Authorization");
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.push_back(auth);
            }
            if (auth.compare(0, 6, "Basic ") == 0) {
                bool right = b64_decode(auth.substr(6)) == "alice:" + password_;
                l.send_all(right ? response(200, "OK", "", "basic ok")
                                 : response(407, "Proxy Authentication Required",
                                            "Proxy-Authenticate: Basic realm=\"x\"\r\n",
                                            "wrong password"));
                continue;
            }
            if (auth.compare(0, 5, "NTLM ") != 0) {
                std::string offer = "Proxy-Authenticate: NTLM\r\n";
                if (mode_ == NtlmMode::kNtlmThenBasic)
                    offer += "Proxy-Authenticate: Basic realm=\"x\"\r\n";
                if (mode_ == NtlmMode::kBasicAndNegotiate)
                    offer = "Proxy-Authenticate: Basic realm=\"x\", Negotiate\r\n";
                l.send_all(response(407, "Proxy Authentication Required", offer, "login first"));
                continue;
            }
            std::string m = b64_decode(auth.substr(5));
            uint32_t type = le32(m, 8);
            if (type == 1) {
                negotiate(l);
            } else if (type == 3) {
                // The NT response is the password's answer to our challenge.
                unsigned char expect[24];
                ntlm_smb_nt_encrypt(password_.c_str(), kChallenge, expect);
                std::string nt = ntlm_field(m, 20), user16 = ntlm_field(m, 36), user;
                for (size_t k = 0; k < user16.size(); k += 2) user += user16[k];
                bool right = nt.size() == 24 && memcmp(nt.data(), expect, 24) == 0;
                if (right)
                    l.send_all(response(200, "OK", "", "ntlm ok " + user));
                else
                    l.send_all(response(407, "Proxy Authentication Required",
                                        "Proxy-Authenticate: NTLM\r\n", "wrong password"));
            } else {
                l.send_all(response(400, "Bad Request", "", "bad ntlm"));
            }
        }
    }
    void negotiate(Link &l) {
        tSmbNtlmAuthChallenge c;
        memset(&c, 0, sizeof c);
        memcpy(c.ident, "NTLMSSP", 8);
        c.msgType = 2;
        c.flags = 0x00008201;
        memcpy(c.challengeData, kChallenge, sizeof kChallenge);
        const char domain[] = {'C', 0, 'O', 0, 'R', 0, 'P', 0};
        memcpy(c.buffer, domain, sizeof domain);
        c.uDomain.len = c.uDomain.maxlen = sizeof domain;
        c.uDomain.offset = offsetof(tSmbNtlmAuthChallenge, buffer);
        c.bufIndex = sizeof domain;
        std::string challenge((const char *)&c, SmbLength(&c));
        switch (mode_) {
        case NtlmMode::kChallenge: break;
        case NtlmMode::kOkToNegotiate:
            l.send_all(response(200, "OK", "", "negotiation answered"));
            return;
        case NtlmMode::kHugeChallenge:
            challenge.resize(offsetof(tSmbNtlmAuthChallenge, buffer) + NTLM_MSG_BUFSIZE + 200, 'A');
            break;
        case NtlmMode::kShortChallenge: challenge.resize(40); break;
        case NtlmMode::kBasicOnly:
            l.send_all(response(407, "Proxy Authentication Required",
                                "Proxy-Authenticate: Basic realm=\"x\"\r\n", "basic only"));
            return;
        case NtlmMode::kSilent:
            // Holds the connection until the proxy gives up on it.
            l.header(5000);
            return;
        case NtlmMode::kNtlmThenBasic:
        case NtlmMode::kBasicAndNegotiate: break;
        }
        l.send_all(response(407, "Proxy Authentication Required",
                            "Proxy-Authenticate: NTLM " +
                                b64_encode((const unsigned char *)challenge.data(),
                                           challenge.size()) +
                                "\r\n",
                            "challenge"));
    }
    NtlmMode mode_;
    std::string password_;
    std::mutex lock_;
    std::vector<std::string> seen_;
    Server server_;
};

// ---------------------------------------------------------------------------
// CARP, worked out independently for the expected spread

uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

uint32_t carp(const std::string &url, const std::string &member) {
    auto sum = [](const std::string &t) {
        uint32_t h = 0;
        for (char c : t) h = h + rotr(h, 13) + (uint32_t)(int32_t)(signed char)c;
        return h;
    };
    uint32_t m = member.empty() ? 0 : rotr(sum(member) * 0x62531966u, 11);
    return rotr((sum(url) ^ m) * 0x62531966u, 11);
}

}  // namespace

TEST(Forward, SquidBasicParentWithRightAndWrongCredentials) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    int denied = harness::free_port();
    auto squid = start_squid(dir, "basic", {"127.0.0.1", "basic", "alice", "secret", denied});
    ASSERT_TRUE(squid);
    struct Case {
        const char *password;
        int status;
    };
    const Case cases[] = {{"secret", 200}, {"wrong", 407}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        Velkaro v;
        ASSERT_TRUE(v.start(false, {{"127.0.0.1", squid->port, 0, "alice", c.password}}))
            << v.proxy.log();
        Fetched f = fetch(v, origin.url("/basic"));
        EXPECT_EQ(c.status, f.status) << f.body.substr(0, 300);
        if (c.status == 200) {
            EXPECT_EQ("origin GET /basic", f.body);
            EXPECT_TRUE(file_has(squid->log, "TCP_MISS/200")) << harness::read_file(squid->log);
            EXPECT_TRUE(file_has(squid->log, " alice ")) << harness::read_file(squid->log);
            // CONNECT through the parent, answering its 407 the same way.
            Fetched t = fetch(v, origin.url("/tunnel"), true);
            EXPECT_EQ(200, t.status);
            EXPECT_EQ("origin GET /tunnel", t.body);
            // A body too large to hold goes up whole twice: the parent asks
            // for credentials only once it has seen it.
            std::string upload = dir.write("upload", std::string(2 * 1024 * 1024 + 7, 'u'));
            Fetched post = fetch_with(v, origin.url("/upload"), {"--data-binary", "@" + upload});
            EXPECT_EQ(200, post.status) << post.body.substr(0, 300);
            EXPECT_EQ("origin POST /upload 2097159", post.body);
            // A port the parent refuses to tunnel to.
            Fetched refused = fetch(v, "http://127.0.0.1:" + std::to_string(denied) + "/", true);
            EXPECT_EQ(503, refused.status);
        } else {
            // A complete page, the body of the parent's second refusal.
            EXPECT_NE(std::string::npos, f.body.find("</html>")) << f.body.substr(0, 300);
            EXPECT_EQ(503, fetch(v, origin.url("/tunnel"), true).status);
        }
        EXPECT_TRUE(v.proxy.logged("forwarding: forwarding to 127.0.0.1:" +
                                   std::to_string(squid->port)));
        EXPECT_TRUE(file_has(v.access, "DEFAULT_PARENT")) << harness::read_file(v.access);
    }
    // The parent, never the origin, saw the credentials.
    for (const std::string &seen : origin.seen()) EXPECT_EQ(std::string::npos, seen.find("Basic"));
}

TEST(Forward, SquidNtlmParent) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto squid = start_squid(dir, "ntlm", {"127.0.0.1", "ntlm", "", "", 1});
    ASSERT_TRUE(squid);
    Velkaro v;
    ASSERT_TRUE(v.start(false, {{"127.0.0.1", squid->port, 0, "alice", "secret", "CORP"}}));
    for (const char *path : {"/ntlm1", "/ntlm2"}) {
        SCOPED_TRACE(path);
        Fetched f = fetch(v, origin.url(path));
        EXPECT_EQ(200, f.status);
        EXPECT_EQ(std::string("origin GET ") + path, f.body);
    }
    // CONNECT through the parent, after the same exchange.
    Fetched t = fetch(v, origin.url("/ntlm-tunnel"), true);
    EXPECT_EQ(200, t.status);
    EXPECT_EQ("origin GET /ntlm-tunnel", t.body);
    // The parent let both through once the exchange was done.
    EXPECT_TRUE(file_has(squid->log, "TCP_MISS/200 ")) << harness::read_file(squid->log);
    EXPECT_EQ(1, origin.count("GET /ntlm1 ")) << harness::read_file(squid->log);
    EXPECT_EQ(1, origin.count("GET /ntlm2 ")) << harness::read_file(squid->log);
}

TEST(Forward, NtlmExchangeGoesOnOnlyWhileChallenged) {
    struct Case {
        NtlmMode mode;
        int status;
        const char *body;    // "" for any
        const char *logged;  // "" for nothing in particular
        const char *second;  // how the second message of the exchange starts
    };
    const Case cases[] = {
        {NtlmMode::kChallenge, 200, "ntlm ok alice", "", "NTLM "},
        {NtlmMode::kOkToNegotiate, 503, "", "", "NTLM "},
        {NtlmMode::kHugeChallenge, 407, "challenge", "NTLM challenge refused: no base64 text",
         "NTLM "},
        {NtlmMode::kShortChallenge, 407, "challenge",
         "NTLM challenge refused: 40 bytes, shorter than its fixed part", "NTLM "},
        {NtlmMode::kBasicOnly, 407, "basic only", "", "NTLM "},
        {NtlmMode::kSilent, 503, "", "no NTLM challenge from 127.0.0.1", "NTLM "},
        // Of several Proxy-Authenticate challenges the last one answerable
        // decides.
        {NtlmMode::kNtlmThenBasic, 200, "basic ok", "", "Basic "},
        // A scheme this proxy cannot answer is passed over.
        {NtlmMode::kBasicAndNegotiate, 200, "basic ok", "", "Basic "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        NtlmParent parent(c.mode, "secret");
        Velkaro v;
        ASSERT_TRUE(v.start(false, {{"127.0.0.1", parent.port(), 0, "alice", "secret", "CORP"}}));
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            Fetched f = fetch(v, "http://127.0.0.1:9/ntlm");
            EXPECT_EQ(c.status, f.status) << f.body.substr(0, 300);
            if (c.body[0] != '\0') {
                EXPECT_EQ(c.body, f.body);
            }
        }
        std::vector<std::string> auths = parent.authorizations();
        ASSERT_GE(auths.size(), 2u);
        EXPECT_EQ("", auths[0]);
        EXPECT_EQ(0u, auths[1].find(c.second)) << auths[1];
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(v.proxy.logged(c.logged)) << v.proxy.log();
        }
        if (c.status != 200) {
            // A failed exchange leaves no connection to be used again.
            EXPECT_EQ(2, parent.connections());
        }
    }
}

TEST(Forward, WrongNtlmPasswordGivesTheParentsRefusal) {
    NtlmParent parent(NtlmMode::kChallenge, "secret");
    Velkaro v;
    ASSERT_TRUE(v.start(false, {{"127.0.0.1", parent.port(), 0, "alice", "guess", "CORP"}}));
    Fetched f = fetch(v, "http://127.0.0.1:9/ntlm");
    EXPECT_EQ(407, f.status);
    EXPECT_EQ("wrong password", f.body);
}

TEST(Forward, TinyproxyBasicParentClosingAfterItsChallenge) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto tiny = start_tinyproxy(dir, "alice", "secret", origin.port());
    ASSERT_TRUE(tiny);
    struct Case {
        const char *password;
        int status;
    };
    const Case cases[] = {{"secret", 200}, {"wrong", 401}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        Velkaro v;
        ASSERT_TRUE(v.start(false, {{"127.0.0.1", tiny->port, 0, "alice", c.password}}));
        Fetched f = fetch(v, origin.url("/tiny"));
        EXPECT_EQ(c.status, f.status) << f.body.substr(0, 300);
        if (c.status == 200) {
            EXPECT_EQ("origin GET /tiny", f.body);
            Fetched t = fetch(v, origin.url("/tiny-tunnel"), true);
            EXPECT_EQ(200, t.status);
            EXPECT_EQ("origin GET /tiny-tunnel", t.body);
        }
    }
}

TEST(Forward, ConnectProxyCarriesPlainRequestsThroughItsTunnel) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto squid = start_squid(dir, "tunnel", {"127.0.0.1", "basic", "alice", "secret", 1});
    ASSERT_TRUE(squid);
    Velkaro v;
    ASSERT_TRUE(v.start(false, {{"127.0.0.1", squid->port, 3, "alice", "secret"}}));
    Fetched f = fetch(v, origin.url("/through"));
    EXPECT_EQ(200, f.status);
    EXPECT_EQ("origin GET /through", f.body);
    EXPECT_TRUE(file_has(squid->log, "CONNECT 127.0.0.1:" + std::to_string(origin.port())))
        << harness::read_file(squid->log);
}

TEST(Forward, SocksParents) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin, blocked;
    auto dante = start_danted(dir, blocked.port());
    ASSERT_TRUE(dante);
    auto micro = start_microsocks(dir, "alice", "secret");
    ASSERT_TRUE(micro);
    struct Case {
        const char *what;
        Rule rule;
        std::string url;
        int status;
    };
    const std::string by_name = "http://localhost:" + std::to_string(origin.port());
    const Case cases[] = {
        {"socks4 by address", {"127.0.0.1", dante->port, 1}, origin.url("/s4"), 200},
        {"socks4 to a blocked destination", {"127.0.0.1", dante->port, 1}, blocked.url("/no"), 503},
        {"socks5 by address", {"127.0.0.1", dante->port, 2}, origin.url("/s5"), 200},
        {"socks5 by name", {"127.0.0.1", dante->port, 2}, by_name + "/s5name", 200},
        {"socks5 to a blocked destination", {"127.0.0.1", dante->port, 2}, blocked.url("/no"), 503},
        {"socks5 with a password", {"127.0.0.1", micro->port, 2, "alice", "secret"},
         origin.url("/s5auth"), 200},
        {"socks5 with a wrong password", {"127.0.0.1", micro->port, 2, "alice", "guess"},
         origin.url("/s5wrong"), 503},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Velkaro v;
        ASSERT_TRUE(v.start(false, {c.rule}));
        Fetched f = fetch(v, c.url);
        EXPECT_EQ(c.status, f.status) << f.body.substr(0, 300);
        if (c.status == 200) {
            std::string path = c.url.substr(c.url.find('/', 8));
            EXPECT_EQ("origin GET " + path, f.body);
        }
        if (c.status == 200) {
            // Logged with the peer that carried it, SOCKS5 like SOCKS4.
            EXPECT_TRUE(file_has(v.access, "DEFAULT_PARENT/127.0.0.1"))
                << harness::read_file(v.access);
        } else {
            EXPECT_TRUE(v.proxy.logged(c.rule.type == 1 ? "connection to socks4 server failed"
                                                         : "connection to socks5 server failed"));
        }
    }
    EXPECT_EQ(0, blocked.count("/no"));

    // FTP behind a SOCKS peer would open its data connection directly.
    Velkaro v;
    ASSERT_TRUE(v.start(false, {{"127.0.0.1", dante->port, 2}}));
    Fetched f = fetch(v, "ftp://127.0.0.1:" + std::to_string(origin.port()) + "/file");
    EXPECT_EQ(503, f.status);
    EXPECT_TRUE(v.proxy.logged("forwarding: error: FTP through 127.0.0.1:" +
                               std::to_string(dante->port) + " is not served"));
}

// A peer that cannot be reached never sends a request direct: another peer
// its rules name takes it, or the client gets 503 and the log names the
// peer.  A peer that failed once is tried again rather than skipped into a
// direct connection.
TEST(Forward, StoppedPeerNeverTurnsARequestDirect) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto dante = start_danted(dir, 1);
    ASSERT_TRUE(dante);
    int socks_port = 0, http_port = 0;
    {
        auto micro = start_microsocks(dir, "alice", "secret");
        auto tiny = start_tinyproxy(dir, "alice", "secret", 1);
        ASSERT_TRUE(micro && tiny);
        socks_port = micro->port;
        http_port = tiny->port;
    }  // both stopped
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        int status;
        int failed_port;  // the peer the log names
    };
    const Case cases[] = {
        {"stopped SOCKS5 server", {{"127.0.0.1", socks_port, 2, "alice", "secret"}}, 503, socks_port},
        {"stopped HTTP parent", {{"127.0.0.1", http_port, 0, "alice", "secret"}}, 503, http_port},
        {"stopped SOCKS5 server beside a live one",
         {{"127.0.0.1", socks_port, 2, "alice", "secret"}, {"127.0.0.1", dante->port, 2}}, 200, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Velkaro v;
        ASSERT_TRUE(v.start(false, c.rules));
        for (int i = 0; i < 3; i++) {
            std::string path = "/stopped" + std::to_string(n++);
            Fetched f = fetch(v, origin.url(path));
            EXPECT_EQ(c.status, f.status) << f.body.substr(0, 300);
            EXPECT_EQ(c.status == 200 ? 1 : 0, origin.count("GET " + path + " ")) << path;
        }
        if (c.failed_port != 0)
            EXPECT_TRUE(v.proxy.logged("127.0.0.1:" + std::to_string(c.failed_port) + " failed"))
                << v.proxy.log();
        if (c.status == 200)
            EXPECT_TRUE(file_has(v.access, "DEFAULT_PARENT/127.0.0.1")) << harness::read_file(v.access);
        EXPECT_FALSE(file_has(v.access, "DIRECT/", 200)) << harness::read_file(v.access);
    }
}

TEST(Forward, CarpSpreadsUrlsOverTwoParentsAndSkipsADeadOne) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto a = start_squid(dir, "carpa", {"127.0.0.2", "", "", "", 1});
    auto b = start_squid(dir, "carpb", {"127.0.0.3", "", "", "", 1});
    ASSERT_TRUE(a && b);
    // A third member that is not there.
    int dead = harness::free_port();
    Velkaro v;
    ASSERT_TRUE(v.start(true, {{"127.0.0.2", a->port}, {"127.0.0.3", b->port}, {"127.0.0.4", dead}}));
    std::map<std::string, int> expected;  // path -> 0 direct, 1 a, 2 b, 3 dead
    int to_dead = 0;
    for (int i = 0; i < 24; i++) {
        std::string path = "/carp" + std::to_string(i);
        std::string url = origin.url(path);
        uint32_t own = carp(url, "localhost"), ha = carp(url, "127.0.0.2"),
                 hb = carp(url, "127.0.0.3"), hd = carp(url, "127.0.0.4");
        uint32_t best = std::max(std::max(ha, hb), hd);
        int who = own >= best ? 0 : best == ha ? 1 : best == hb ? 2 : 3;
        if (who == 3) {
            // The dead member's URLs go to the best live one, or here.
            to_dead++;
            best = std::max(ha, hb);
            who = own >= best ? 0 : best == ha ? 1 : 2;
        }
        expected[path] = who;
        Fetched f = fetch(v, url);
        EXPECT_EQ(200, f.status) << path;
        EXPECT_EQ("origin GET " + path, f.body);
    }
    ASSERT_GE(to_dead, 2) << "choose URLs so that the dead member is asked more than once";
    for (const auto &e : expected) {
        SCOPED_TRACE(e.first);
        std::string line;
        for (const std::string &s : origin.seen())
            if (s.find("GET " + e.first + " ") != std::string::npos) line = s;
        bool via_a = line.find("carpa") != std::string::npos;
        bool via_b = line.find("carpb") != std::string::npos;
        EXPECT_EQ(e.second == 1, via_a) << line;
        EXPECT_EQ(e.second == 2, via_b) << line;
        if (e.second == 1) {
            EXPECT_TRUE(file_has(a->log, e.first, 2000));
        } else if (e.second == 2) {
            EXPECT_TRUE(file_has(b->log, e.first, 2000));
        }
    }
    // The dead member was tried once, then left out.
    std::string log = v.proxy.log();
    size_t failures = 0;
    for (size_t at = log.find("127.0.0.4:" + std::to_string(dead) + " failed");
         at != std::string::npos; at = log.find("127.0.0.4:" + std::to_string(dead) + " failed", at + 1))
        failures++;
    EXPECT_EQ(1u, failures) << log;
    // The CARP choice has a code without a name of its own.
    EXPECT_TRUE(file_has(v.access, "DIRECT/127.0.0.1")) << harness::read_file(v.access);
    EXPECT_TRUE(file_has(v.access, "NONE/127.0.0.2")) << harness::read_file(v.access);
    EXPECT_TRUE(file_has(v.access, "NONE/127.0.0.3")) << harness::read_file(v.access);
}

TEST(Forward, ClientCredentialsReachAParentOnlyWhenThisProxyDidNotCheckThem) {
    // A parent that serves everything itself and shows what it was sent.
    Origin parent;
    const std::string checked =
        "<access><policy>1</policy><allow><enabled>true</enabled><comment>Staff</comment>"
        "<logprofiles>false</logprofiles><labels></labels><interfaces></interfaces>"
        "<ip>127.0.0.0-127.255.255.255</ip><pam>false</pam><username>bob</username>"
        "<password>secret12</password><rights>proxy,connect</rights><bypass>0</bypass>"
        "<interfaceuser></interfaceuser><interfacepassword></interfacepassword>"
        "<profiles></profiles></allow></access>";
    struct Case {
        const char *what;
        std::string access;
        const char *sent;  // Proxy-Authorization the parent saw
    };
    const Case cases[] = {
        {"verified here", checked, ""},
        {"not checked here", "", "Basic Ym9iOnNlY3JldDEy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Velkaro v;
        ASSERT_TRUE(v.start(false, {{"127.0.0.1", parent.port()}}, c.access));
        std::string path = std::string("/creds-") + (c.sent[0] != '\0' ? "passed" : "kept");
        Fetched f = fetch(v, "http://localhost:9" + path, false, "bob:secret12");
        EXPECT_EQ(200, f.status) << f.body.substr(0, 300);
        std::string seen;
        for (const std::string &line : parent.seen())
            if (line.find(path) != std::string::npos) seen = line;
        EXPECT_EQ("GET http://localhost:9" + path + " HTTP/1.1 | " + c.sent + " | ",
                  seen.substr(0, seen.rfind(" | ") + 3));
    }
}

TEST(Forward, ChallengeAfterAStreamedBodyGoesToTheClient) {
    // A parent that reads the whole request, then asks for credentials.
    std::atomic<int> requests{0}, closed{0};
    std::atomic<size_t> received{0};
    Server challenger([&](Link &l) {
        for (int i = 0; i < 5; i++) {
            std::string h = l.header(10000);
            if (h.empty()) {
                closed++;
                return;
            }
            std::string length = header_value(h, "Content-Length");
            received += length.empty() ? 0 : l.body(std::stoul(length), 10000).size();
            requests++;
            l.send_all(response(407, "Proxy Authentication Required",
                                "Proxy-Authenticate: Basic realm=\"parent\"\r\n", "auth please"));
        }
    });
    harness::TempDir dir;
    Velkaro v;
    ASSERT_TRUE(v.start(false, {{"127.0.0.1", challenger.port()}}));
    std::string upload = dir.write("upload", std::string(2 * 1024 * 1024, 'u'));
    std::string headers = dir.file("headers");
    // The client's own credentials, which this proxy does not check, go up
    // with the streamed body; the parent refuses them.
    Fetched f = fetch_with(v, "http://localhost:9/upload",
                           {"-U", "carol:pw", "--data-binary", "@" + upload, "-D", headers});
    EXPECT_EQ(407, f.status);
    EXPECT_EQ("auth please", f.body);
    EXPECT_EQ(std::string::npos, harness::read_file(headers).find("Proxy-Authenticate"))
        << harness::read_file(headers);
    // The body went up once, and the connection it went on was closed.
    EXPECT_TRUE(harness::wait_until([&] { return closed == 1; }, 10000));
    EXPECT_EQ(1, requests);
    EXPECT_EQ(2u * 1024 * 1024, received);
}

// A POST through squid asking for Basic credentials, with curl's own
// "Expect: 100-continue" and without it: the body goes up again with the
// credentials and reaches the origin once, whatever its size.  A parent
// known before the body is read has it buffered; one that only the
// profiles of the authenticated client choose has it streamed.
TEST(Forward, PostThroughSquidAskingForCredentials) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto squid = start_squid(dir, "postauth", {"127.0.0.1", "basic", "alice", "secret", 1});
    ASSERT_TRUE(squid);
    const std::string uploaders =
        "<access><policy>1</policy><allow><enabled>true</enabled><comment>All</comment>"
        "<logprofiles>false</logprofiles><labels></labels><interfaces></interfaces>"
        "<ip>127.0.0.0-127.255.255.255</ip><pam>false</pam><username></username>"
        "<password></password><rights>proxy,connect</rights><bypass>0</bypass>"
        "<interfaceuser></interfaceuser><interfacepassword></interfacepassword>"
        "<profiles>uploaders</profiles></allow></access>";
    struct Setup {
        const char *what;
        std::string profiles;  // of the forwarding rule
        std::string access;    // access section ("" the bundled one)
    };
    const Setup setups[] = {
        {"parent for every connection", "", ""},
        {"parent for a profile of the access entry", "uploaders", uploaders},
    };
    struct Case {
        const char *what;
        size_t size;
        std::vector<std::string> expect;  // curl's Expect option
    };
    const Case cases[] = {
        {"6 MB, curl's Expect", 6 * 1024 * 1024, {}},
        {"6 MB, no Expect", 6 * 1024 * 1024, {"-H", "Expect:"}},
        {"5 bytes, asked Expect", 5, {"-H", "Expect: 100-continue"}},
    };
    int n = 0;
    for (const Setup &s : setups) {
        SCOPED_TRACE(s.what);
        Velkaro v;
        ASSERT_TRUE(v.start(false, {{"127.0.0.1", squid->port, 0, "alice", "secret", "", 7, s.profiles}},
                            s.access));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            std::string path = "/squidpost" + std::to_string(n++);
            std::string upload = dir.write("upload" + path.substr(1), std::string(c.size, 'u'));
            std::vector<std::string> extra = {"--data-binary", "@" + upload};
            extra.insert(extra.end(), c.expect.begin(), c.expect.end());
            Fetched f = fetch_with(v, origin.url(path), extra);
            EXPECT_EQ(200, f.status) << f.body.substr(0, 300);
            EXPECT_EQ("origin POST " + path + " " + std::to_string(c.size), f.body);
            EXPECT_EQ(1, origin.count("POST " + path + " ")) << harness::read_file(squid->log);
        }
    }
}

// tinyproxy asking for Basic credentials: a POST with a small body is
// answered like a GET.
TEST(Forward, PostThroughTinyproxyAskingForCredentials) {
    harness::TempDir dir;
    open_up(dir);
    Origin origin;
    auto tiny = start_tinyproxy(dir, "user", "secret", origin.port());
    ASSERT_TRUE(tiny);
    Velkaro v;
    ASSERT_TRUE(v.start(false, {{"127.0.0.1", tiny->port, 0, "user", "secret"}}));
    int answered = 0;
    for (int i = 0; i < 5; i++) {
        std::string path = "/tinypost" + std::to_string(i);
        Fetched f = fetch_with(v, origin.url(path), {"--data-binary", "hello"});
        if (f.status == 200 && f.body == "origin POST " + path + " 5") answered++;
        EXPECT_EQ(1, origin.count("POST " + path + " "));
    }
    EXPECT_EQ(5, answered) << "of 5 POSTs; " << harness::read_file(tiny->log);
    EXPECT_EQ(200, fetch(v, origin.url("/tinyget")).status);
}
